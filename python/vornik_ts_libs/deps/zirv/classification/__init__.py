"""Classifiers of the imbalanced-classification search space."""
