"""Workflows: wrapped estimators built from a list of steps."""

from vornik_ts_libs.deps.ondrel_ts.blocks.sklearn_mixins import SKLearnEstimatorMixin

__all__ = ["SKLearnWorkflowMixin"]


class SKLearnWorkflowMixin(SKLearnEstimatorMixin):
    """A wrapped estimator whose ``steps`` parameter may hold blocks: they are unwrapped, through
    ``_unwrap_steps``, into the plain estimators the wrapped class takes."""

    @classmethod
    def _unwrap_steps(cls, steps):
        return [cls._unwrap_object(step) for step in steps]

    def _unwrapped_params(self):
        params = super()._unwrapped_params()
        if self._params.get("steps") is not None:
            params["steps"] = type(self)._unwrap_steps(self._params["steps"])
        return params
