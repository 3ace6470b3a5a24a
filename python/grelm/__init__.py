"""Forecasting toolkit (the parts this package uses): regression methods over data frames."""
