"""Component framework core: registration of blocks and workflows, and look-up by identifier.

``block(id, name, version)`` and ``workflow(id, name, version)`` return class decorators that record
the class in the process-wide registry and hand the class back unchanged. Registering the same class
again (a module reloaded) replaces its entry; a different class under an identifier that is already
taken is refused, so look-ups stay unambiguous.
"""

import threading
from dataclasses import dataclass

__all__ = ["Registration", "block", "workflow", "get_component", "get_block", "get_workflow", "registered"]

_KINDS = ("block", "workflow")
_REGISTRY = {}
# modules that register may be imported on several threads at once: the check of an identifier and
# its entry, and a listing of all entries, each see the registry whole
_LOCK = threading.Lock()


@dataclass(frozen=True)
class Registration:
    """One registered component."""

    kind: str
    id: str
    name: str
    version: str
    cls: type


def _check_text(value, what):
    if not isinstance(value, str) or not value:
        raise TypeError(f"The component {what} must be a non-empty string. Got {value!r} instead.")


def _register(kind, id, name, version):
    for value, what in ((id, "identifier"), (name, "name"), (version, "version")):
        _check_text(value, what)

    def decorate(cls):
        if not isinstance(cls, type):
            raise TypeError(f"Only classes can be registered as a {kind}. Got {cls!r} instead.")
        with _LOCK:
            previous = _REGISTRY.get(id)
            if previous is not None and (previous.cls.__module__, previous.cls.__qualname__) != (
                    cls.__module__, cls.__qualname__):
                raise ValueError(
                    f"The identifier {id!r} is already registered for {previous.cls.__module__}."
                    f"{previous.cls.__qualname__}; choose another identifier for {cls.__module__}.{cls.__qualname__}."
                )
            _REGISTRY[id] = Registration(kind, id, name, version, cls)
        return cls

    return decorate


def block(id, name, version):
    """Return a decorator that registers a class as a block under ``id``."""
    return _register("block", id, name, version)


def workflow(id, name, version):
    """Return a decorator that registers a class as a workflow under ``id``."""
    return _register("workflow", id, name, version)


def get_component(id):
    """The registration under ``id``; ``KeyError`` naming the identifier when there is none."""
    try:
        return _REGISTRY[id]
    except KeyError:
        raise KeyError(f"No block or workflow is registered under {id!r}.") from None


def _get_kind(id, kind):
    entry = get_component(id)
    if entry.kind != kind:
        raise KeyError(f"{id!r} is registered as a {entry.kind}, not as a {kind}.")
    return entry.cls


def get_block(id):
    """The block class registered under ``id``."""
    return _get_kind(id, "block")


def get_workflow(id):
    """The workflow class registered under ``id``."""
    return _get_kind(id, "workflow")


def registered(kind=None):
    """All registrations (of one kind when ``kind`` is "block" or "workflow"), in registration order."""
    if kind is not None and kind not in _KINDS:
        raise ValueError(f"kind must be one of {list(_KINDS)} or None. Got {kind!r} instead.")
    with _LOCK:
        entries = list(_REGISTRY.values())
    return [entry for entry in entries if kind is None or entry.kind == kind]
