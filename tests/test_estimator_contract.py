"""Every estimator class of the library goes through the same sklearn protocol checks."""
import importlib
import inspect
import pickle

import pytest
from sklearn.base import clone

# (module, class name, constructor keywords)
ESTIMATORS = [
    ("vornik_ts_libs._testing.glue_demo", "DemoEstimator", {"alpha": 2.0}),
]


def build(module, name, kwargs):
    return getattr(importlib.import_module(module), name)(**kwargs)


def same_params(a, b):
    pa, pb = a.get_params(deep=False), b.get_params(deep=False)
    assert pa.keys() == pb.keys()
    for key in pa:
        va, vb = pa[key], pb[key]
        if hasattr(va, "get_params"):
            assert type(va) is type(vb)
        else:
            assert va == vb, key


@pytest.mark.parametrize("module, name, kwargs", ESTIMATORS, ids=[e[1] for e in ESTIMATORS])
def test_estimator_protocol(module, name, kwargs):
    est = build(module, name, kwargs)
    init_params = [p for p in inspect.signature(type(est)).parameters.values()
                   if p.kind not in (p.VAR_KEYWORD, p.VAR_POSITIONAL)]
    assert sorted(est.get_params(deep=False)) == sorted(p.name for p in init_params)
    for key, value in kwargs.items():
        assert est.get_params(deep=False)[key] is value

    copy_ = clone(est)
    assert type(copy_) is type(est)
    same_params(copy_, est)
    assert clone(copy_).get_params(deep=False).keys() == est.get_params(deep=False).keys()

    assert repr(est).startswith(name + "(")
    same_params(pickle.loads(pickle.dumps(est)), est)

    first = init_params[0]
    assert est.set_params(**{first.name: getattr(est, first.name)}) is est
