"""Message catalogue of the package."""
