"""Windowed alert encoder of the incident-analysis example (stand-in for the sibling module).

Each alert's feature vector (`app_adapter_tessil_features`) is joined with a time-decayed average of
the feature vectors of the alerts before it within `window_secs`, and the pair is projected to
`embedding_dim` dimensions by a fixed random projection (seeded) followed by tanh. This stands in
for a trained windowed autoencoder: it gives every alert a context-aware vector of fixed width.
"""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import numpy as np

import app_adapter_tessil_features as fe


class RuntimeWindowedAEServer(object):
    def __init__(self, dicts_fn, embedding_dim=16, window_secs=1800, decay_secs=600, seed=0,
                 timefield="updateTime", idfield="id", verbose=True):
        self.dicts_fn = dicts_fn
        self.embedding_dim = int(embedding_dim)
        self.window_secs = float(window_secs)
        self.decay_secs = float(decay_secs)
        self.timefield = timefield
        self.idfield = idfield
        self.verbose = verbose
        self.dicts = fe.load_master_dict(dicts_fn)
        self.width = sum(group["size"] for group in fe.describe(self.dicts))
        rng = np.random.default_rng(seed)
        self.projection = rng.normal(size=(2 * self.width, self.embedding_dim)) / np.sqrt(2 * self.width)
        if verbose:
            print("INFO: windowed encoder ready (%d features -> %d dimensions)" % (self.width, self.embedding_dim))

    def _ordered(self, alerts):
        return sorted(alerts, key=lambda alert: alert[self.timefield]["epoch_time"])

    def _records(self, alerts):
        info = np.empty((len(alerts), 2), dtype=object)
        for i, alert in enumerate(alerts):
            info[i, 0] = alert[self.idfield]
            info[i, 1] = alert[self.timefield]
        times = np.asarray([alert[self.timefield]["epoch_time"] for alert in alerts])
        return info, times

    def get_oh_encodings(self, alerts):
        """(one-hot feature vectors, (id, time field) records, epoch times), in ascending time order."""
        alerts = self._ordered(alerts)
        F = np.asarray([fe.encode_one_tessil_alert_v4(a, master_dict=self.dicts) for a in alerts]).reshape(len(alerts), self.width)
        info, times = self._records(alerts)
        return F, info, times

    def get_embeddings(self, alerts):
        """(embeddings, (id, time field) records, epoch times), in ascending time order."""
        F, info, times = self.get_oh_encodings(alerts)
        t = times.astype(float)
        first = np.searchsorted(t, t - self.window_secs, side="left")
        context = np.zeros_like(F)
        for i in range(len(F)):
            if first[i] < i:
                weights = np.exp(-(t[i] - t[first[i]:i]) / self.decay_secs)
                context[i] = weights @ F[first[i]:i] / weights.sum()
        return np.tanh(np.hstack([F, context]) @ self.projection), info, times
