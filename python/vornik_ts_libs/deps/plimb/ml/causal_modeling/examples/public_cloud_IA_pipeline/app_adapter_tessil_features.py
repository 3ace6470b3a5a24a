"""Alert-to-vector encoding of the incident-analysis example (stand-in for the sibling module).

An alert becomes one feature vector: a one-hot group per categorical field (one slot per value
seen when the dictionaries were built, plus one for unseen values) and a bag-of-words group over
the text fields, normalised to unit sum. The feature descriptor lists the groups in vector order:
[{"name": ..., "kind": "onehot" | "real", "size": ...}, ...].
"""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import pickle
import re

import numpy as np

CATEGORICAL_FIELDS = ("datacenter", "severity", "service")
TEXT_FIELDS = ("summary",)
UNKNOWN = "<unk>"


def my_tokenize(text):
    """Lower-case word tokens of `text`."""
    return re.findall(r"[a-z0-9]+", str(text).lower())


def build_master_dict(alerts, text_preproc_fct=my_tokenize, categorical_fields=CATEGORICAL_FIELDS,
                      text_fields=TEXT_FIELDS, max_vocab=64):
    """Dictionaries of the encoding, built from a list of alerts (values and tokens in first-seen order)."""
    categorical = {field: {} for field in categorical_fields}
    counts = {}
    for alert in alerts:
        for field in categorical_fields:
            if field in alert:
                categorical[field].setdefault(str(alert[field]), len(categorical[field]))
        for field in text_fields:
            for token in text_preproc_fct(alert.get(field, "")):
                counts[token] = counts.get(token, 0) + 1
    ranked = sorted(counts, key=lambda t: -counts[t])[:max_vocab]
    return {"categorical": categorical, "vocab": {token: i for i, token in enumerate(ranked)},
            "text_fields": list(text_fields)}


def save_master_dict(master_dict, path):
    with open(path, "wb") as fh:
        pickle.dump(master_dict, fh)


class _PlainDataUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if module == "builtins" and name in {"dict", "list", "set", "tuple", "str", "int", "float", "bool"}:
            return super().find_class(module, name)
        raise pickle.UnpicklingError("global '%s.%s' is not allowed in a dictionaries file" % (module, name))


def load_master_dict(path):
    """The dictionaries pickled at `path`; only plain builtin data is admitted."""
    with open(path, "rb") as fh:
        return _PlainDataUnpickler(fh).load()


def describe(master_dict):
    groups = [{"name": field, "kind": "onehot", "size": len(values) + 1}
              for field, values in master_dict["categorical"].items()]
    groups.append({"name": "text", "kind": "real", "size": max(len(master_dict["vocab"]), 1)})
    return groups


def encode_one_tessil_alert_v4(alert, master_dict, text_preproc_fct=my_tokenize, generate_descr=False):
    """Feature vector of one alert; with `generate_descr`, the pair (vector, descriptor)."""
    parts = []
    for field, values in master_dict["categorical"].items():
        onehot = np.zeros(len(values) + 1)
        onehot[values.get(str(alert.get(field, UNKNOWN)), len(values))] = 1.0
        parts.append(onehot)
    vocab = master_dict["vocab"]
    words = np.zeros(max(len(vocab), 1))
    for field in master_dict["text_fields"]:
        for token in text_preproc_fct(alert.get(field, "")):
            if token in vocab:
                words[vocab[token]] += 1.0
    if words.sum() > 0:
        words /= words.sum()
    parts.append(words)
    vec = np.concatenate(parts)
    if generate_descr:
        return vec, describe(master_dict)
    return vec
