"""Preprocessing steps of the pipeline forecaster."""
