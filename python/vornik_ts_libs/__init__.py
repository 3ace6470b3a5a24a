"""Time-series AutoML components: forecasting estimators, anomaly detection and window metrics.

Modules are imported by their dotted names; this package file imports nothing so that loading a
single module stays cheap.
"""
