"""Decorators that hand functions their time-series arguments as series objects."""

import functools
import inspect

from vornik_ts_libs.deps.ondrel_ts.data_model.conversions import describe_source, from_plimb, to_plimb

__all__ = ["plimb_arg"]


def plimb_arg(arg_name, inverse_conversion=False, persist_source_args=False):
    """Return a decorator converting the argument ``arg_name`` to a series object before the call.

    Parameters
    ----------
    arg_name : str
        Parameter of the decorated function that receives time-series data.
    inverse_conversion : bool, default False
        Convert a series result back to the layout of the caller's argument.
    persist_source_args : bool, default False
        Record what the argument was (its kind and frame columns) on the result, as
        ``_source_info``, so that later calls can be checked against it.
    """

    def decorate(func):
        signature = inspect.signature(func)
        if arg_name not in signature.parameters:
            raise TypeError(f"{func.__qualname__} has no parameter {arg_name!r} to convert.")

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            source = bound.arguments.get(arg_name)
            bound.arguments[arg_name] = to_plimb(source)
            result = func(*bound.args, **bound.kwargs)
            if inverse_conversion:
                result = from_plimb(result, like=source)
            if persist_source_args and hasattr(result, "__dict__"):
                result._source_info = describe_source(source)
            return result

        return wrapper

    return decorate
