"""Anomaly-detector blocks: scores of the wrapped detector."""

__all__ = ["ZIRVAnomalyDetectorMixin"]


class ZIRVAnomalyDetectorMixin:
    """Anomaly scores (larger for more anomalous rows) of a fitted wrapped detector.

    Labels come from ``predict``: -1 for an anomaly, 1 for a normal row.
    """

    def anomaly_score(self, X, **kwargs):
        """One score per row of ``X``, larger for a more anomalous row."""
        model = self._fitted()
        X = self._to_internal(X)
        if hasattr(model, "anomaly_score"):
            return model.anomaly_score(X, **kwargs)
        if hasattr(model, "score_samples"):
            return -model.score_samples(X, **kwargs)
        raise AttributeError(f"{type(model).__name__} gives no anomaly scores (no anomaly_score or score_samples).")

    def decision_function(self, X, **kwargs):
        """The wrapped detector's decision function, or its anomaly scores when it has none."""
        model = self._fitted()
        if hasattr(model, "decision_function"):
            return model.decision_function(self._to_internal(X), **kwargs)
        return self.anomaly_score(X, **kwargs)
