"""Package of the vornik_ts_libs support layer."""
