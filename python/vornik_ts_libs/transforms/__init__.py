"""Series transforms of the package."""
