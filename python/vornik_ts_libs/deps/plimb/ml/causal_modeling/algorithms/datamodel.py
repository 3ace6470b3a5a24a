"""Time-event sequences: the event vectors of several nodes over time."""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import numpy as np


class tes:
    """Event vectors of nodes over time, read from a frame with (node, feature) column pairs."""

    def __init__(self, frame):
        pairs = list(frame.columns)
        if any(not isinstance(p, tuple) or len(p) != 2 for p in pairs):
            raise ValueError("The columns must be (node, feature) pairs.")
        self.nodes = list(dict.fromkeys(node for node, _ in pairs))
        self.features = {node: [f for n, f in pairs if n == node] for node in self.nodes}
        self.frame = frame

    def events(self, node):
        """The (time points x features) array of one node's event vectors."""
        return np.asarray(self.frame[node])
