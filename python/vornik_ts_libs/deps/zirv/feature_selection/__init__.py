"""Feature selection steps of the classification search space."""
