"""Package attributes that load their submodule on first use.

The import system locks a submodule before it imports the submodule's package, while a package whose
``__init__`` imports its own submodules holds the package's lock while it waits for theirs. Two
threads importing a package and one of its submodules for the first time can then each hold the lock
the other waits for (``_DeadlockError``, or a name missing from a partially initialised module). A
package of this library therefore imports nothing of its own when it loads: it names what it offers
here, and each name is imported when it is first read.

Third-party packages have the same cycles inside them, out of this library's reach: every module of
the library therefore imports the third-party modules it uses through ``import_serially``, one thread
at a time. See there.
"""
import contextlib
import importlib
import os
import sys
import threading

# Held while one thread imports third-party modules for this library; reentrant, so that an import
# that reaches another such call does not wait for itself.
_STACK_LOCK = threading.RLock()

# Top-level packages whose first import imports distutils (see _prepare_distutils_shim).
_DISTUTILS_IMPORTERS = frozenset({"tensorflow", "tflearn"})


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

    Every module of this library calls this before its other imports, naming the third-party modules
    its top level imports (numpy, pandas, scikit-learn's submodules, the deep-learning stack, ...), and
    so does a function that imports one as it runs; the import statements then find them loaded. Those packages import their own submodules in cycles:
    two threads first-importing different parts of one package at once each hold a module lock the
    other needs, and the import system breaks the tie by handing one of them a partially initialised
    module (``cannot import name 'core' from partially initialized module 'numpy'``,
    ``_DeadlockError``). Here only one thread at a time first-imports third-party code for this
    library, so no such cycle forms between two of its imports.

    Why waiting here cannot deadlock: a thread waiting for the lock holds only the module locks of the
    imports under way in its own stack, which are modules of this library (this call comes before their
    third-party imports) and whatever imported them. The thread holding the lock imports third-party
    modules, which never import this library's modules, so it never needs a lock a waiting thread
    holds. It may wait for a thread that imports the same third-party module without this lock (user
    code); that thread is inside third-party code, which never reaches this call, so it does not wait
    here. A cycle can therefore only run through module locks alone, which the import system detects.
    Hence the rule: the named modules must not import this library's modules. A call made when they
    are all loaded takes no lock, so that a function importing a module as it runs never waits for
    another thread's import of something else (of one of them still in its first import, it waits for
    that import alone, under that module's lock, which the same reasoning keeps free of cycles).

    The deep-learning stack's first import passes setuptools' distutils shim, whose finder imports
    modules while it holds the import system's global lock: a thread importing anything at that moment
    can hold a module lock that import needs and wait for the global lock, and the process hangs. What
    the shim imports is therefore imported first, outside that lock (``_prepare_distutils_shim``).
    """
    if all(sys.modules.get(name) is not None for name in names):
        # a module another thread is still initialising is handed over complete: the import system
        # waits for that thread's import under the module's own lock, and returns a loaded module at once
        return [importlib.import_module(name) for name in names]
    with _STACK_LOCK:
        if any(name.partition(".")[0] in _DISTUTILS_IMPORTERS and name not in sys.modules for name in names):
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

    Setuptools' first import also puts the shim's finder at the front of ``sys.meta_path`` and takes it
    out again (``_distutils_hack.shim``). Another thread's import walks that list meanwhile, and a removal
    makes the walk skip the finder after its current one: skipping the path finder, it reports an
    installed module missing (``No module named 'sklearn.utils.metaestimators'``). The finder is in the
    list already when we get here, so that insertion and removal change nothing and are left out.

    That takes setuptools' private ``_distutils_hack.shim``, the one place that does the insertion and
    removal: setuptools offers no public way to be imported without them. The public road is the
    caller's: a program that imports the deep-learning stack in its main thread before it starts
    threads never needs this, as no other thread walks the list then. Here this library cannot know
    which of its threads comes first. A setuptools release without ``shim`` leaves the list changes
    in place again; ``test_preparing_the_distutils_shim_leaves_the_finder_list_alone`` then fails.
    """
    if "distutils" in sys.modules:
        return
    for finder in list(sys.meta_path):
        if type(finder).__module__ == "_distutils_hack":
            hack = sys.modules["_distutils_hack"]
            shim = getattr(hack, "shim", None)
            if shim is not None:
                # the finder is in place already: its insertion and removal are to do nothing
                hack.shim = contextlib.nullcontext
            try:
                finder.find_spec("distutils", None)
            finally:
                if shim is not None:
                    hack.shim = shim


def _release_in_child():
    """Give a forked child its own free lock: the thread that held it exists only in the parent."""
    global _STACK_LOCK
    _STACK_LOCK = threading.RLock()


os.register_at_fork(after_in_child=_release_in_child)
