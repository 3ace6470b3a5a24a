"""Native kernels that the stand-ins of outside components call."""
