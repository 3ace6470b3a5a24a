"""Shared names of the incident-analysis example: the datasets of the training-tensor HDF5 file.

Stand-in for the example folder's sibling module; the training tool reads these names.
"""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import json

import numpy as np

TRAINSET_DESCR_KEY = "descr"
TRAINSET_X_KEY = "X_train"
TRAINSET_Y_KEY = "Y_train"
DEVSET_X_KEY = "X_dev"
DEVSET_Y_KEY = "Y_dev"


def write_training_file(path, descr, X_train, Y_train, X_dev, Y_dev, extra=None):
    """Write the tensors and the feature descriptor (a JSON document) to the HDF5 file `path`.

    `extra` maps further dataset names (such as "X_dev2") to tensors.
    """
    import_serially("h5py")
    import h5py

    datasets = {TRAINSET_X_KEY: X_train, TRAINSET_Y_KEY: Y_train, DEVSET_X_KEY: X_dev, DEVSET_Y_KEY: Y_dev}
    datasets.update(extra or {})
    with h5py.File(path, "w") as h5f:
        h5f[TRAINSET_DESCR_KEY] = json.dumps(descr)
        for name, tensor in datasets.items():
            h5f[name] = np.asarray(tensor, dtype=np.float32)
