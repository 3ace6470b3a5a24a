"""The class machinery and module-loading rules every compiled module shares."""
import copy
import importlib.util
import inspect
import itertools
import logging
import pickle
import re
import subprocess
import sys
import textwrap
import traceback
import weakref

import joblib
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

from vornik_ts_libs._testing import glue_demo
from vornik_ts_libs._testing.glue_demo import DemoEstimator

X = np.arange(12, dtype=float).reshape(6, 2)


class ChildEstimator(DemoEstimator):
    def __init__(self, alpha=3.0, columns=[0], base_model=None, *, verbose=False, offset=1.0):
        super().__init__(alpha=alpha, columns=columns, base_model=base_model, verbose=verbose)
        self.offset = offset

    def predict(self, X):
        return super().predict(X) + self.offset


def fit_and_predict(est):
    return est.fit(X).predict(X)


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_class_is_an_ordinary_python_class():
    assert DemoEstimator.__module__ == "vornik_ts_libs._testing.glue_demo"
    assert DemoEstimator.__qualname__ == "DemoEstimator"
    assert glue_demo.__file__.endswith(".so")
    est = DemoEstimator()
    est.anything = 1  # instances have a __dict__
    assert vars(est)["anything"] == 1
    assert DemoEstimator.fit.__doc__ == "Fit the column means."
    # functions take weak references, bound methods included
    assert weakref.ref(DemoEstimator.fit)() is DemoEstimator.fit
    method = weakref.WeakMethod(est.scale)
    assert method() == est.scale


def test_signatures_show_object_defaults():
    sig = inspect.signature(DemoEstimator)
    assert list(sig.parameters) == ["alpha", "columns", "base_model", "verbose"]
    assert sig.parameters["columns"].default == [0]
    assert isinstance(sig.parameters["base_model"].default, LinearRegression)
    assert sig.parameters["verbose"].kind is inspect.Parameter.KEYWORD_ONLY
    init = inspect.signature(DemoEstimator.__init__)
    assert list(init.parameters)[0] == "self"
    assert str(inspect.signature(DemoEstimator().scale)) == "(values=[1, 2])"
    assert str(inspect.signature(DemoEstimator.make)) == "(alpha=2.0)"


def test_object_defaults_are_made_once_and_shared():
    a, b = DemoEstimator(), DemoEstimator()
    assert a.columns is b.columns
    assert a.base_model is b.base_model
    assert a.columns is inspect.signature(DemoEstimator).parameters["columns"].default


def test_get_params_set_params_clone_and_repr():
    est = DemoEstimator(alpha=2.0, verbose=True)
    params = est.get_params(deep=False)
    assert params == {"alpha": 2.0, "columns": [0], "base_model": est.base_model, "verbose": True}
    assert est.get_params()["base_model__fit_intercept"] is True
    est.set_params(alpha=4.0, base_model__fit_intercept=False)
    assert est.alpha == 4.0 and est.base_model.fit_intercept is False
    with pytest.raises(ValueError, match="Invalid parameter 'nope'"):
        est.set_params(nope=1)
    copy_ = clone(est)
    assert type(copy_) is DemoEstimator and copy_ is not est
    assert copy_.get_params(deep=False)["alpha"] == 4.0
    assert repr(DemoEstimator(alpha=2.0)) == "DemoEstimator(alpha=2.0)"


@pytest.mark.parametrize(
    "roundtrip",
    [lambda e: pickle.loads(pickle.dumps(e)), lambda e: pickle.loads(pickle.dumps(e, protocol=2)), copy.deepcopy],
    ids=["pickle", "pickle-protocol-2", "deepcopy"],
)
def test_fitted_estimator_survives_copies(roundtrip):
    est = DemoEstimator(alpha=2.0).fit(X)
    restored = roundtrip(est)
    assert type(restored) is DemoEstimator
    np.testing.assert_array_equal(restored.predict(X), est.predict(X))
    assert pickle.loads(pickle.dumps(est.fit)).__self__.alpha == 2.0


def test_joblib_workers_import_and_run_the_class():
    results = joblib.Parallel(n_jobs=2, backend="loky")(
        joblib.delayed(fit_and_predict)(DemoEstimator(alpha=a)) for a in (1.0, 2.0))
    np.testing.assert_array_equal(results[1], 2 * results[0])


def test_python_subclass_with_super():
    child = ChildEstimator(offset=10.0)
    np.testing.assert_array_equal(child.fit(X).predict(X), DemoEstimator(alpha=3.0).fit(X).predict(X) + 10.0)
    assert repr(clone(child)) == "ChildEstimator(offset=10.0)"
    assert pickle.loads(pickle.dumps(child)).offset == 10.0


def test_classmethod_property_and_var_keywords():
    made = DemoEstimator.make()
    wrapper = vars(DemoEstimator)["make"]
    assert wrapper.__wrapped__ is DemoEstimator.make.__func__
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__) == ("make", "DemoEstimator.make", None)
    assert type(made) is DemoEstimator and made.alpha == 2.0
    assert type(ChildEstimator.make(alpha=1.0)) is ChildEstimator
    assert DemoEstimator(alpha=3.0).alpha_squared == 9.0
    assert DemoEstimator().describe(n=1, colour="red") == "1.0 {'colour': 'red'}"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: DemoEstimator(1, 2, 3, 4), "DemoEstimator.__init__() takes from 1 to 4 positional arguments but 5 were given"),
        (lambda: DemoEstimator(verbos=True), "DemoEstimator.__init__() got an unexpected keyword argument 'verbos'"),
        (lambda: DemoEstimator().fit(), "DemoEstimator.fit() missing 1 required positional argument: 'X'"),
        (lambda: DemoEstimator().fit(X, X, X), "DemoEstimator.fit() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: DemoEstimator(1.0, alpha=2.0), "DemoEstimator.__init__() got multiple values for argument 'alpha'"),
        (lambda: DemoEstimator.fit(), "DemoEstimator.fit() missing 2 required positional arguments: 'self' and 'X'"),
    ],
    ids=["too-many", "unexpected", "missing", "too-many-with-default", "twice", "missing-two"],
)
def test_wrong_calls_raise_the_interpreters_type_errors(call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()


@pytest.mark.skipif(importlib.util.find_spec("tensorflow") is None, reason="needs TensorFlow")
def test_type_error_texts_stay_whole_after_tensorflow_is_loaded():
    # the first such message of the process, formatted with TensorFlow already loaded
    result = run_python("""
        import tensorflow
        from vornik_ts_libs._testing.glue_demo import DemoEstimator
        for call in (lambda: DemoEstimator().fit(), lambda: DemoEstimator(1, 2, 3, 4)):
            try:
                call()
            except TypeError as e:
                print(e)
    """)
    assert result.stdout.splitlines() == [
        "DemoEstimator.fit() missing 1 required positional argument: 'X'",
        "DemoEstimator.__init__() takes from 1 to 4 positional arguments but 5 were given"], result.stderr


def every_kind(a, b=2, *args, c, d=4, **kwargs):
    return (a, b, args, c, d, kwargs)


def keyword_only(a, *, b, c=3):
    return (a, b, c)


def outcome(function, args, kwargs):
    try:
        return "ok", function(*args, **kwargs)
    except TypeError as e:
        return "TypeError", str(e)


@pytest.mark.parametrize("python_function", [every_kind, keyword_only], ids=lambda f: f.__name__)
def test_argument_binding_matches_a_python_function(python_function):
    compiled = getattr(glue_demo, python_function.__name__)
    assert str(inspect.signature(compiled)) == str(inspect.signature(python_function))
    names = ["a", "b", "c", "d", "args", "kwargs", "e", "c\x00", "\udc80"]
    for n_positional in range(5):
        for keywords in itertools.chain.from_iterable(itertools.combinations(names, k) for k in range(4)):
            args, kwargs = tuple(range(n_positional)), {k: k.upper() for k in keywords}
            assert outcome(compiled, args, kwargs) == outcome(python_function, args, kwargs), (args, kwargs)


def test_errors_warnings_and_logging(caplog):
    with pytest.raises(ValueError, match=re.escape("X must be two-dimensional. Got 1 dimension(s) instead.")):
        DemoEstimator().fit(np.ones(3))
    with pytest.raises(AssertionError, match="n must not be negative"):
        DemoEstimator().describe(n=-1)
    with pytest.warns(UserWarning, match="large n"):
        DemoEstimator().describe(n=101)
    with caplog.at_level(logging.INFO, logger="vornik_ts_libs._testing.glue_demo"):
        DemoEstimator().fit(X)
    assert caplog.records[-1].getMessage() == "fitted on 6 rows"
    assert caplog.records[-1].name == "vornik_ts_libs._testing.glue_demo"


def test_assertions_are_skipped_under_optimize():
    result = subprocess.run(
        [sys.executable, "-O", "-c",
         "from vornik_ts_libs._testing.glue_demo import DemoEstimator; print(DemoEstimator().describe(n=-1))"],
        capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1.0 {}"


MODULE = "vornik_ts_libs.deps.zirv.utils.window_metrics"


def test_second_initialisation_is_refused():
    result = run_python(f"""
        import importlib, sys
        name = "{MODULE}"
        module = importlib.import_module(name)
        function = module.get_window_accuracy
        assert importlib.reload(module) is module and module.get_window_accuracy is function
        del sys.modules[name]
        try:
            importlib.import_module(name)
        except RuntimeError as e:
            print(e)
    """)
    assert result.stdout.strip() == (
        f"Module '{MODULE}' has already been imported. Re-initialisation is not supported.")


def test_second_interpreter_is_refused():
    result = run_python(f"""
        import _xxsubinterpreters as interpreters
        import {MODULE}
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import {MODULE}")
        except Exception as e:
            print(type(e).__name__, e)
    """)
    assert "ImportError" in result.stdout
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." \
        in result.stdout


def test_builtins_are_looked_up_before_the_top_level_imports():
    result = run_python(f"""
        import builtins, sys
        sys.modules["numpy"] = None
        del builtins.min
        try:
            import {MODULE}
        except Exception as e:
            print(type(e).__name__, e)
    """)
    assert result.stdout.strip() == "NameError name 'min' is not defined", result.stderr


def test_missing_builtin_fails_the_load_with_a_traceback_entry():
    result = run_python(f"""
        import builtins, traceback
        saved = builtins.enumerate
        del builtins.enumerate
        try:
            import {MODULE}
        except NameError as e:
            error = e
        builtins.enumerate = saved
        print(error)
        print("".join(traceback.format_tb(error.__traceback__)))
        import sys
        print("{MODULE}" in sys.modules)
        import {MODULE}
        print("loaded on retry")
    """)
    lines = result.stdout
    assert "name 'enumerate' is not defined" in lines, result.stderr
    assert f"init {MODULE}" in lines
    assert "False" in lines
    assert "loaded on retry" in lines


def run_python_limited(code, timeout=120):
    """Runs code in a fresh interpreter; a crash shows as a negative return code, a hang as a timeout."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("first_import", [None, MODULE], ids=["nothing-imported", "another-module-imported"])
def test_sub_interpreter_importing_first_is_refused(first_import):
    target = "vornik_ts_libs.deps.zirv.time_series.models.TrendStackForecaster"
    result = run_python_limited(f"""
        import _xxsubinterpreters as interpreters
        {"import " + first_import if first_import else "pass"}
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import {target}")
        except Exception as e:
            print(type(e).__name__, e)
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." \
        in result.stdout


# Each call converts a strided float64 view whose C-order copy (960 MB) does not fit under the
# address-space limit set just before the call.
FAILED_COPY_CALLS = {
    "windowed-estimator-predict": "est.predict(big)",
    "trend-stack-supporting-features": "ts.predict(supporting_features=tall)",
    "difference-regressor-predict": "gd.predict(big)",
    "glue-demo-fit": "DemoEstimator().fit(big)",
}


@pytest.mark.parametrize("call", FAILED_COPY_CALLS.values(), ids=FAILED_COPY_CALLS.keys())
def test_float64_copy_that_cannot_be_allocated_raises_memory_error(call):
    result = run_python_limited(f"""
        import resource
        import numpy as np
        from sklearn.linear_model import LinearRegression
        import vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators as ze
        import vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer as tst
        import vornik_ts_libs.deps.zirv.time_series.models.TrendStackForecaster as tsf
        from vornik_ts_libs._testing.glue_demo import DemoEstimator
        A = np.cumsum(np.random.default_rng(0).normal(size=(40, 10)), axis=0)
        flat = tst.Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=3, pred_win=1,
                           look_ahead_fcol_index=[])
        est = ze.ZIRVTimeSeriesEstimator([("f", flat), ("m", LinearRegression())], [0], [0], lookback_win=3,
                                         pred_win=1).fit(A)
        ts = tsf.TrendStackForecaster(feature_columns=[0, 1], lookback_win=3).fit(A[:, :2])
        gd = tsf.GeneralizedDifferenceRegressor().fit(A[:, :3], A[:, 3])
        big = np.broadcast_to(np.ones(10), (12_000_000, 10))
        tall = np.broadcast_to(np.ones(1), (120_000_000, 1))
        status = open("/proc/self/status").read().split("VmSize:")[1]
        used = int(status.split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (used + 400 * 2**20, resource.RLIM_INFINITY))
        try:
            {call}
            print("no error")
        except MemoryError:
            print("MemoryError")
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "MemoryError"


class RecordingContext:
    """A context manager that records what its __exit__ sees; `exit_returns` is what __exit__ answers."""

    def __init__(self, exit_returns=False, exit_raises=None):
        self.exit_returns = exit_returns
        self.exit_raises = exit_raises
        self.calls = []

    def __enter__(self):
        self.calls.append("enter")
        return self

    def __exit__(self, exc_type, exc, tb):
        self.calls.append((exc_type, exc))
        if self.exit_raises is not None:
            raise self.exit_raises
        return self.exit_returns


def raising(error):
    def body():
        raise error

    return body


BLOCK_ENDINGS = {
    "python-error": ("python", ValueError, "python error in the block"),
    "native-error": ("native", IndexError, "native error in the block"),
    "keyboard-interrupt": (raising(KeyboardInterrupt("stop")), KeyboardInterrupt, "stop"),
    "system-exit": (raising(SystemExit(3)), SystemExit, "3"),
}


def test_with_block_exits_once_after_a_completed_body():
    cm = RecordingContext()
    assert glue_demo.with_block(cm, "return") == "block result"
    assert cm.calls == ["enter", (None, None)]


@pytest.mark.parametrize("how, error, text", BLOCK_ENDINGS.values(), ids=BLOCK_ENDINGS.keys())
def test_with_block_exits_on_every_error_and_the_error_propagates(how, error, text):
    cm = RecordingContext()
    with pytest.raises(error) as info:
        glue_demo.with_block(cm, how)
    assert str(info.value) == text
    assert cm.calls[0] == "enter" and len(cm.calls) == 2
    seen_type, seen = cm.calls[1]
    assert seen_type is error and isinstance(seen, error) and str(seen) == text


@pytest.mark.parametrize("how, error, text", BLOCK_ENDINGS.values(), ids=BLOCK_ENDINGS.keys())
def test_with_block_error_suppressed_by_exit_yields_none(how, error, text):
    cm = RecordingContext(exit_returns=True)
    assert glue_demo.with_block(cm, how) is None
    assert cm.calls[1][0] is error


def test_with_block_error_raised_by_exit_keeps_the_block_error_as_context():
    cm = RecordingContext(exit_raises=RuntimeError("exit failed"))
    with pytest.raises(RuntimeError, match="exit failed") as info:
        glue_demo.with_block(cm, "python")
    assert isinstance(info.value.__context__, ValueError)


class EnterOnInstance:
    def __init__(self):
        self.__enter__ = lambda: self
        self.__exit__ = lambda *exc: None


class EnterOnly:
    def __enter__(self):
        return self


@pytest.mark.parametrize("cm", [1, EnterOnInstance(), EnterOnly()], ids=["int", "instance-attributes", "no-exit"])
def test_with_block_refuses_what_the_with_statement_refuses(cm):
    with pytest.raises(TypeError) as expected:
        with cm:
            pass
    with pytest.raises(TypeError, match=re.escape(str(expected.value))):
        glue_demo.with_block(cm, "return")


@pytest.mark.parametrize("how, error, text", list(BLOCK_ENDINGS.values())[:2], ids=list(BLOCK_ENDINGS)[:2])
def test_except_exception_hands_errors_to_the_handler(how, error, text):
    outcome, caught = glue_demo.except_exception(how)
    assert outcome == "caught" and type(caught) is error and str(caught) == text
    assert glue_demo.except_exception("return") == "block result"


@pytest.mark.parametrize("how, error, text", list(BLOCK_ENDINGS.values())[2:], ids=list(BLOCK_ENDINGS)[2:])
def test_except_exception_lets_interrupts_and_exits_through(how, error, text):
    with pytest.raises(error, match=text):
        glue_demo.except_exception(how)


@pytest.mark.parametrize("how, error, text", list(BLOCK_ENDINGS.values())[1:], ids=list(BLOCK_ENDINGS)[1:])
def test_python_only_handler_lets_native_errors_interrupts_and_exits_through(how, error, text):
    outcome, caught = glue_demo.except_python_exception("python")
    assert outcome == "caught" and type(caught) is ValueError and str(caught) == "python error in the block"
    with pytest.raises(error, match=text):
        glue_demo.except_python_exception(how)


def python_raise_in_handler(explicit_cause):
    try:
        raise ValueError("python error in the block")
    except ValueError as error:
        if explicit_cause:
            raise RuntimeError("raised in the handler") from error
        raise RuntimeError("raised in the handler")


def chain_of(call, in_callers_handler):
    """The chained error `call` raises, and the report the traceback module prints for it."""
    try:
        if in_callers_handler:
            try:
                raise KeyError("the caller's own")
            except KeyError:
                call()
        else:
            call()
    except RuntimeError as raised:
        lines = traceback.format_exception(raised)
        return raised, [line for line in lines if not line.startswith(" ")]
    pytest.fail("no error raised")


@pytest.mark.parametrize("in_callers_handler", [False, True], ids=["alone", "in-callers-handler"])
@pytest.mark.parametrize("explicit_cause", [True, False], ids=["raise-from", "raise-in-handler"])
def test_raise_in_handler_chains_as_python_does(explicit_cause, in_callers_handler):
    def block():
        glue_demo.raise_in_handler(raising(ValueError("python error in the block")), explicit_cause)

    ours, our_report = chain_of(block, in_callers_handler)
    theirs, their_report = chain_of(lambda: python_raise_in_handler(explicit_cause), in_callers_handler)
    assert our_report == their_report
    for raised in (ours, theirs):
        assert type(raised.__context__) is ValueError and raised.__suppress_context__ is explicit_cause
        assert raised.__cause__ is (raised.__context__ if explicit_cause else None)
        assert raised.__context__.__traceback__ is not None
        assert type(raised.__context__.__context__) is (KeyError if in_callers_handler else type(None))


@pytest.mark.parametrize("how, error", [("python", ValueError), ("native", IndexError)])
def test_raise_in_handler_chains_an_error_raised_in_the_body(how, error):
    with pytest.raises(RuntimeError) as info:
        glue_demo.raise_in_handler(how, True)
    assert type(info.value.__cause__) is error and info.value.__cause__ is info.value.__context__


def test_value_computed_once_by_threads_that_release_the_gil_meanwhile(threads_at_once):
    # A function-local static holding the value hangs here: the first thread sleeps inside the
    # computation with the GIL released, and the next one blocks on the static's guard holding it.
    out = threads_at_once("""
        import time
        from vornik_ts_libs._testing import glue_demo
        calls = []
        def compute():
            calls.append(1)
            time.sleep(0.2)
            if len(calls) == 1:
                raise ValueError("first computation fails")
            return object()
        try:
            glue_demo.computed_once(compute)
        except ValueError:
            pass
    """, "glue_demo.computed_once(compute)", """
        print(len(calls), len(results), len({id(r) for r in results}))
    """)
    assert out.split() == ["2", "4", "1"]
