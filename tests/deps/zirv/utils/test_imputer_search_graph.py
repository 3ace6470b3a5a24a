import numpy as np
import pytest

from vornik_ts_libs.deps.zirv.utils import imputer_search_graph as isg

NAMES = ["akimaimputer", "barycentricimputer", "cubicimputer", "quadraticimputer", "linearimputer",
         "polynomialimputer", "splineImputer"]


def test_one_stage_of_seven_imputers():
    assert isg.__file__.endswith(".so")
    stages = isg.get_timeseries_imputers_dag()
    assert isinstance(stages, list) and len(stages) == 1
    assert [name for name, _ in stages[0]] == NAMES
    assert all(isinstance(entry, tuple) and len(entry) == 2 for entry in stages[0])
    assert [type(obj).__name__ for _, obj in stages[0]] == [
        "AkimaImputer", "BaryCentricImputer", "CubicImputer", "QuadraticImputer", "LinearImputer",
        "PolynomialImputer", "SplineImputer"]


def test_every_call_builds_new_objects():
    a, b = isg.get_timeseries_imputers_dag(), isg.get_timeseries_imputers_dag()
    assert a is not b and a[0] is not b[0]
    assert all(x is not y and x[1] is not y[1] for x, y in zip(a[0], b[0]))
    assert len({id(obj) for _, obj in a[0]}) == 7


def test_every_imputer_fills_the_gaps_of_a_series():
    t = np.arange(30.0)
    series = np.c_[np.sin(t / 5), 0.1 * t]
    gappy = series.copy()
    gappy[[4, 5, 12, 20, 21, 22], 0] = np.nan
    gappy[[8, 9], 1] = np.nan
    for name, imputer in isg.get_timeseries_imputers_dag()[0]:
        filled = imputer.fit(gappy).transform(gappy)
        assert not np.isnan(filled).any(), name
        np.testing.assert_allclose(filled, series, atol=0.1, err_msg=name)


@pytest.mark.parametrize("args, kwargs", [((None,), {}), ((), {"n": 1})], ids=["positional", "keyword"])
def test_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError, match="get_timeseries_imputers_dag"):
        isg.get_timeseries_imputers_dag(*args, **kwargs)


def test_docstring():
    assert isg.get_timeseries_imputers_dag.__doc__ == (
        "this function should return a list of imputers as DAG that can be directly feeded inside the\n"
        "    ZIRV DAG for the imputation")
