"""Augmentor blocks: perturbed copies of a data set (a data frame or a 2-D array)."""
