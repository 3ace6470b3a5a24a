"""Package attributes that load their submodule on first use.

The import system locks a submodule before it imports the submodule's package, while a package whose
``__init__`` imports its own submodules holds the package's lock while it waits for theirs. Two
threads importing a package and one of its submodules for the first time can then each hold the lock
the other waits for (``_DeadlockError``, or a name missing from a partially initialised module). A
package of this library therefore imports nothing of its own when it loads: it names what it offers
here, and each name is imported when it is first read.

A large third-party stack is imported by one thread at a time (``import_serially``): see there.
"""
import importlib
import sys
import threading

# Held while one thread imports a stack for the modules that call import_serially; reentrant, so
# that a stack whose import reaches another such call does not wait for itself.
_STACK_LOCK = threading.RLock()


def lazy_attributes(package, names):
    """Return ``(__getattr__, __dir__)`` for the module ``package``.

    Parameters
    ----------
    package : str
        Dotted name of the package (its ``__name__``).
    names : dict of str to str
        Each attribute offered, mapped to the submodule (relative to the package) it comes from. An
        attribute named like its submodule is the submodule itself.
    """

    def __getattr__(name):
        submodule = names.get(name)
        if submodule is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        module = importlib.import_module(f"{package}.{submodule}")
        value = module if submodule == name else getattr(module, name)
        setattr(sys.modules[package], name, value)
        return value

    def __dir__():
        return sorted(set(vars(sys.modules[package])) | set(names))

    return __getattr__, __dir__


def import_serially(*names):
    """Import the named modules, one thread at a time, and return them.

    The first import of the deep-learning stack passes setuptools' distutils shim, whose finder
    imports a module while it holds the import system's global lock. A thread importing anything at
    that moment can hold a module lock that import needs and wait for the global lock: the process
    hangs. What the shim imports is therefore imported first, outside that lock (see
    ``_prepare_distutils_shim``), and a compiled module that imports such a stack calls this before any
    other import, so that while the stack loads, the other threads of this library wait here holding no
    lock it needs, and later calls find the modules loaded. The named modules must not import this library's
    modules.
    """
    with _STACK_LOCK:
        _prepare_distutils_shim()
        return [importlib.import_module(name) for name in names]


def _prepare_distutils_shim():
    """Let setuptools' distutils shim import what it needs while no global lock is held.

    The import system asks every finder of ``sys.meta_path`` for a module while it holds its global
    lock. The shim's finder answers a first ``import distutils`` by importing setuptools, which
    imports dozens of modules: one of them may be in the middle of its first import in another thread,
    whose own next import waits for that global lock. Asking the finder here, outside the import
    system, runs those imports under their module locks alone; the stack's own ``import distutils``
    then finds them loaded.
    """
    if "distutils" in sys.modules:
        return
    for finder in list(sys.meta_path):
        if type(finder).__module__ == "_distutils_hack":
            finder.find_spec("distutils", None)
