"""Gap fillers of the time-series imputation search space."""
