"""Small helpers on data-frame schemas."""

__all__ = ["is_present"]


def is_present(columns, names):
    """True when every label in ``names`` (one label or a list of labels) is in ``columns``.

    ``None`` names no column, so it is never present.
    """
    if names is None:
        return False
    if isinstance(names, (list, tuple)):
        return all(name in columns for name in names)
    return names in columns
