"""Feature-engineering steps."""
