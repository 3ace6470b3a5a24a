"""How long the reconstruction models train by default."""

__all__ = ["training_passes"]


def training_passes(least, most, budget, read_per_pass):
    """Passes over the training windows: ``least``, or more, up to ``most``, until the passes have read
    ``budget`` (in the units of ``read_per_pass``, what one pass reads)."""
    return min(max(least, -(-budget // max(read_per_pass, 1))), most)
