"""Evaluation of anomaly scores against 0/1 labels, choosing the score threshold on the way."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.metrics")

import numbers

import numpy as np
from sklearn.metrics import average_precision_score, roc_auc_score

__all__ = ["AnomalyScoreEvaluator"]

SCORING_METHODS = ("average", "topk")
SCORING_METRICS = ("anomaly_f1", "anomaly_acc", "roc_auc", "pr_auc")


def _best_cut(scores, labels, metric):
    """Threshold t (a row is an anomaly when its score > t) that maximises the metric on these rows."""
    positives = labels.astype(bool)
    order = np.argsort(scores, kind="stable")
    ranked, ranked_pos = scores[order], positives[order]
    uniq = np.unique(ranked)
    if uniq.size == 1:
        # scores that are all alike (constant readings) tell no row from another; a cut below them
        # would flag every row, so none is flagged
        return float(uniq[0])
    last = np.searchsorted(ranked, uniq, side="right") - 1
    n_pos, n_neg = int(positives.sum()), int((~positives).sum())
    # a cut at a score flags the rows above it; the first cut (below every score) flags all rows
    cuts = np.concatenate(([np.nextafter(uniq[0], -np.inf)], uniq))
    tp = np.concatenate(([n_pos], n_pos - np.cumsum(ranked_pos)[last]))
    fp = np.concatenate(([n_neg], n_neg - np.cumsum(~ranked_pos)[last]))
    fn = positives.sum() - tp
    tn = (~positives).sum() - fp
    if metric == "anomaly_acc":
        value = (tp + tn) / labels.size
    elif metric == "roc_auc":
        # Youden's J: the cut farthest above the chance diagonal
        value = tp / max(positives.sum(), 1) - fp / max((~positives).sum(), 1)
    else:  # anomaly_f1 and pr_auc: the cut with the best F1
        denom = 2 * tp + fp + fn
        value = np.divide(2 * tp, denom, out=np.zeros(len(cuts)), where=denom > 0)
    best = int(np.argmax(value))
    if 0 < best < len(cuts) - 1:
        # halfway to the smallest flagged score, so that new rows near either class keep their side;
        # taken as a sum of halves, which cannot overflow. A midpoint that is not strictly between
        # (neighbouring doubles, an infinite score above) would unflag that score: the cut stays put.
        low, high = cuts[best], cuts[best + 1]
        middle = low / 2.0 + high / 2.0
        return float(middle) if low < middle < high else float(low)
    return float(cuts[best])


def _metric(scores, labels, threshold, metric):
    if metric == "roc_auc":
        return float(roc_auc_score(labels, scores))
    if metric == "pr_auc":
        return float(average_precision_score(labels, scores))
    flagged = scores > threshold
    positives = labels.astype(bool)
    if metric == "anomaly_acc":
        return float(np.mean(flagged == positives))
    tp = np.sum(flagged & positives)
    denom = 2 * tp + np.sum(flagged & ~positives) + np.sum(~flagged & positives)
    return float(2 * tp / denom) if denom else 0.0


class AnomalyScoreEvaluator:
    """Scores anomaly scores against 0/1 labels (1 = anomaly) and keeps the threshold it chose.

    Parameters
    ----------
    scoring_method : {"average", "topk"}
        How several score columns become one score per row: their mean, or the mean of the
        ``scoring_topk_param`` largest.
    scoring_metric : {"anomaly_f1", "anomaly_acc", "roc_auc", "pr_auc"}
        F1 or accuracy of the labels given by the chosen threshold, or the rank metrics of the scores.
    scoring_topk_param : int
        Number of columns averaged by the "topk" method.
    score_validation : float in (0, 1]
        Share of each class's rows (in order) on which the threshold is chosen; the metric is measured
        on the rest. A class whose rows cannot be shared out this way lends its rows to both parts,
        and 1 uses every row for both.
    """

    def __init__(self, scoring_method="average", scoring_metric="anomaly_f1", scoring_topk_param=5,
                 score_validation=0.5):
        self.scoring_method = scoring_method
        self.scoring_metric = scoring_metric
        self.scoring_topk_param = scoring_topk_param
        self.score_validation = score_validation
        self.best_thresholds_ = None

    def _check_settings(self):
        if self.scoring_method not in SCORING_METHODS:
            raise ValueError(f"scoring_method must be one of {SCORING_METHODS}. Got {self.scoring_method!r} instead.")
        if self.scoring_metric not in SCORING_METRICS:
            raise ValueError(f"scoring_metric must be one of {SCORING_METRICS}. Got {self.scoring_metric!r} instead.")
        k = self.scoring_topk_param
        if isinstance(k, bool) or not isinstance(k, numbers.Integral) or k < 1:
            raise ValueError(f"scoring_topk_param must be a positive integer. Got {k!r} instead.")
        v = self.score_validation
        if isinstance(v, bool) or not isinstance(v, numbers.Real) or not 0 < v <= 1:
            raise ValueError(f"score_validation must be a number in (0, 1]. Got {v!r} instead.")

    @staticmethod
    def _columns(anomaly_scores, n_labels):
        scores = np.asarray(anomaly_scores, dtype=float)
        if scores.ndim == 1:
            scores = scores.reshape(-1, 1)
        if scores.ndim != 2 or scores.shape[0] != n_labels:
            raise ValueError(f"anomaly_scores must hold one row per label ({n_labels}). Got shape {scores.shape} instead.")
        if np.isnan(scores).any():
            raise ValueError("anomaly_scores contain NaN; score only complete rows.")
        return scores

    def _combine(self, scores):
        if self.scoring_method == "topk":
            k = min(int(self.scoring_topk_param), scores.shape[1])
            return np.sort(scores, axis=1)[:, -k:].mean(axis=1)
        return scores.mean(axis=1)

    def _split(self, labels):
        """Rows that choose the threshold and rows that measure it."""
        if self.score_validation == 1:
            rows = np.arange(labels.size)
            return rows, rows
        choose, measure = [], []
        for cls in (0, 1):
            rows = np.flatnonzero(labels == cls)
            cut = int(round(self.score_validation * rows.size))
            if cut < 1 or cut >= rows.size:
                choose.append(rows)
                measure.append(rows)
            else:
                choose.append(rows[:cut])
                measure.append(rows[cut:])
        return np.sort(np.concatenate(choose)), np.sort(np.concatenate(measure))

    def score(self, anomaly_scores, labels):
        """Metric of the scores against the labels (higher is better); keeps the chosen threshold."""
        self._check_settings()
        y = np.asarray(labels).ravel()
        if not np.isin(y, (0, 1)).all() or np.unique(y).size != 2:
            raise ValueError("labels must hold both classes, 0 for normal and 1 for anomaly.")
        y = y.astype(int)
        scores = self._columns(anomaly_scores, y.size)
        combined = self._combine(scores)
        choose, measure = self._split(y)
        threshold = _best_cut(combined[choose], y[choose], self.scoring_metric)
        # each column is labelled against its own threshold, so each is chosen on its own column's
        # scale (the combined score's threshold fits none of several columns of other scales)
        if scores.shape[1] == 1:
            self.best_thresholds_ = np.array([threshold])
        else:
            self.best_thresholds_ = np.array([_best_cut(column[choose], y[choose], self.scoring_metric)
                                              for column in scores.T])
        return _metric(combined[measure], y[measure], threshold, self.scoring_metric)

    def get_best_thresholds(self):
        """Thresholds chosen by the last ``score`` call, one per score column, or None."""
        return self.best_thresholds_
