"""scikit-learn compatible containers of the package."""
