"""Base class of the causal learners."""
from vornik_ts_libs._lazy import import_serially

import_serially("sklearn.base")

from sklearn.base import BaseEstimator


class CausalityEstimator(BaseEstimator):
    """A learner of a causal graph over the variables of a multivariate time series.

    Subclasses learn the graph in `fit` and give it back through the `causalgraph_as_*` exports.
    """

    def __init__(self):
        pass

    def fit(self, *args, **kwargs):
        raise NotImplementedError(f"{type(self).__name__} does not implement fit.")

    def get_weighted_causes(self, *args, **kwargs):
        raise NotImplementedError(f"{type(self).__name__} does not give weighted causes.")

    def causalgraph_as_adjmatrix(self):
        raise NotImplementedError(f"{type(self).__name__} does not export an adjacency matrix.")
