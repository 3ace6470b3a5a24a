"""Feature generation steps of the classification search space."""
