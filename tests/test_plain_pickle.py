"""The checked reader of plain-data pickle files (cache and dictionaries files): what it refuses
without a crash, what it loads, and that a load keeps nothing of what it read."""
import collections
import os
import pickle
import struct
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

from vornik_ts_libs._testing.glue_demo import load_plain_data

P = pickle


def text(s):
    return P.BINUNICODE + struct.pack("<I", len(s.encode())) + s.encode()


def deep_tuple(depth):
    """A tuple nested `depth` deep around None, on the stack of a pickle being written."""
    return P.NONE + P.TUPLE1 * depth


# Pickles that hash a tuple nested 200,000 deep: as a dict key, a set or frozenset member, a Counter
# key, or through a call of set().
DEEP = 200_000
HASHED = {
    "dict-key": P.PROTO + b"\x02" + P.EMPTY_DICT + deep_tuple(DEEP) + P.NONE + P.SETITEM + P.STOP,
    "set-member": P.PROTO + b"\x04" + P.EMPTY_SET + P.MARK + deep_tuple(DEEP) + P.ADDITEMS + P.STOP,
    "frozenset-member": P.PROTO + b"\x04" + P.MARK + deep_tuple(DEEP) + P.FROZENSET + P.STOP,
    "counter-key": (P.PROTO + b"\x02" + P.GLOBAL + b"collections\nCounter\n" + P.EMPTY_TUPLE + P.REDUCE +
                    deep_tuple(DEEP) + P.BININT1 + b"\x01" + P.SETITEM + P.STOP),
    "set-call": (P.PROTO + b"\x02" + P.GLOBAL + b"builtins\nset\n" + P.EMPTY_LIST + deep_tuple(DEEP) + P.APPEND +
                 P.TUPLE1 + P.REDUCE + P.STOP),
}


def default_factory_chain(levels):
    """defaultdicts each given the one before as its default_factory by BUILD's slot state."""
    out = [P.PROTO + b"\x02", P.GLOBAL + b"collections\ndefaultdict\n", P.BINPUT + b"\x00", P.POP,
           P.NONE, P.BINPUT + b"\x01", P.POP]
    level = (P.BINGET + b"\x00" + P.EMPTY_TUPLE + P.REDUCE + P.NONE + P.EMPTY_DICT + text("default_factory") +
             P.BINGET + b"\x01" + P.SETITEM + P.TUPLE2 + P.BUILD + P.BINPUT + b"\x01" + P.POP)
    return b"".join(out) + level * levels + P.BINGET + b"\x01" + P.STOP


def run_child(code, cwd, timeout=120):
    """Runs `code` in a fresh interpreter in `cwd`; a crash shows as a negative return code."""
    prelude = "import os, pickle, sys\nfrom vornik_ts_libs._testing.glue_demo import load_plain_data\n"
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


REFUSAL = """
try:
    load_plain_data(sys.argv[1] if len(sys.argv) > 1 else "crafted.pkl")
except pickle.UnpicklingError as e:
    print("refused:", e)
else:
    print("loaded")
"""


@pytest.mark.parametrize("case", sorted(HASHED))
def test_deeply_nested_tuples_are_refused_before_they_are_hashed(tmp_path, case):
    (tmp_path / "crafted.pkl").write_bytes(HASHED[case])
    run = run_child(REFUSAL, tmp_path)
    assert run.returncode == 0, run.stderr[-2000:]
    assert "refused: Cannot load the file 'crafted.pkl': it nests tuples more than" in run.stdout, run.stdout


def test_shallow_tuples_still_serve_as_keys(tmp_path):
    data = {(1, (2, (3, ("a", None)))): frozenset({(4, (5,))}), "s": {((6,),)}}
    for protocol in range(P.HIGHEST_PROTOCOL + 1):
        (tmp_path / "plain.pkl").write_bytes(pickle.dumps(data, protocol=protocol))
        assert load_plain_data(str(tmp_path / "plain.pkl")) == data


@pytest.mark.parametrize("levels", [40, 1_000_000])
def test_chained_default_factories_are_counted_and_refused_without_a_crash(tmp_path, levels):
    (tmp_path / "crafted.pkl").write_bytes(default_factory_chain(levels))
    run = run_child(REFUSAL, tmp_path)
    assert run.returncode == 0, run.stderr[-2000:]
    assert "it nests arrays, deques, default dictionaries or slices more than 32 deep" in run.stdout, run.stdout


def test_a_short_default_factory_chain_still_loads(tmp_path):
    (tmp_path / "chain.pkl").write_bytes(default_factory_chain(3))
    got = load_plain_data(str(tmp_path / "chain.pkl"))
    assert type(got.default_factory.default_factory) is collections.defaultdict
    assert got.default_factory.default_factory.default_factory is None


def test_extension_codes_go_through_the_allow_list(tmp_path):
    run = run_child("""
        import collections, copyreg
        copyreg.add_extension("os", "mkdir", 0xf1)
        copyreg.add_extension("collections", "OrderedDict", 0xf2)
        assert pickle.loads(b"\\x80\\x02\\x82\\xf1.") is os.mkdir  # the process has met the code once
        for name, data in (("mkdir.pkl", b"\\x80\\x02\\x82\\xf1X\\x05\\x00\\x00\\x00pwned\\x85R."),
                           ("ordered.pkl", pickle.dumps(collections.OrderedDict(a=1), protocol=2)),
                           ("unknown.pkl", b"\\x80\\x02\\x82\\xf3.")):
            with open(name, "wb") as fh:
                fh.write(data)
            try:
                print(name, repr(load_plain_data(name)))
            except Exception as e:
                print(name, type(e).__name__, e)
        print("made:", os.path.exists("pwned"))
    """, tmp_path)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.splitlines()
    assert lines[0] == ("mkdir.pkl UnpicklingError Cannot load the file 'mkdir.pkl': global 'os.mkdir' is not allowed "
                        "in this file: it may hold only plain data"), lines
    assert lines[1] == "ordered.pkl OrderedDict([('a', 1)])"
    assert lines[2].startswith("unknown.pkl UnpicklingError Cannot load the file 'unknown.pkl': "), lines
    assert "extension code 243" in lines[2]
    assert lines[3] == "made: False"


def arrays_file(path, megabytes, then=None):
    """Four arrays of `megabytes` in all, followed by `then` when given."""
    arrays = {i: np.full(megabytes * 2**20 // 8 // 4, float(i)) for i in range(4)}
    path.write_bytes(pickle.dumps(arrays if then is None else [arrays, then], protocol=4))


def test_loaded_arrays_are_held_by_the_result_only(tmp_path):
    arrays_file(tmp_path / "arrays.pkl", 1)
    got = load_plain_data(str(tmp_path / "arrays.pkl"))
    first = weakref.ref(got[0])
    refs = sys.getrefcount(got[0])  # the dictionary's and the call argument's
    assert refs == 2
    assert got[3][0] == 3.0
    del got
    assert first() is None


@pytest.mark.parametrize("ending", ["loaded", "refused"])
def test_repeated_loads_keep_the_memory_of_one(tmp_path, ending):
    # refused: the arrays are built, then a global outside the allow-list ends the load
    arrays_file(tmp_path / "arrays.pkl", 40, then=os.system if ending == "refused" else None)
    run = run_child("""
        def resident_mb():
            with open("/proc/self/statm") as fh:
                return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
        def load():
            try:
                load_plain_data("arrays.pkl")
            except pickle.UnpicklingError:
                pass
            return resident_mb()
        first = load()
        print(max(load() for _ in range(5)) - first)
    """, tmp_path)
    assert run.returncode == 0, run.stderr[-2000:]
    # each load builds 40 MB of arrays: kept, five more loads would add 200 MB
    assert float(run.stdout) < 20, run.stdout


def test_a_fifo_is_refused_without_blocking(tmp_path):
    os.mkfifo(tmp_path / "fifo.pkl")
    run = run_child("""
        try:
            load_plain_data("fifo.pkl")
        except ValueError as e:
            print(e)
    """, tmp_path, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.startswith("Cannot load the file 'fifo.pkl': it is a FIFO (named pipe), not a regular file, and "
                                 "holds no data to load. Give the path of a regular file."), run.stdout


def test_other_paths_fail_as_open_does(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        load_plain_data(str(tmp_path / "missing.pkl"))
    with pytest.raises(IsADirectoryError) as folder:
        load_plain_data(str(tmp_path))
    assert (missing.value.filename, folder.value.filename) == (str(tmp_path / "missing.pkl"), str(tmp_path))


@pytest.mark.parametrize("protocol", range(P.HIGHEST_PROTOCOL + 1))
def test_sets_complex_numbers_and_slices_load_in_every_protocol(tmp_path, protocol):
    data = {"set": {1, "a"}, "frozen": frozenset({2.5}), "complex": 1 - 2j, "slice": slice(1, None, 3),
            "empty": (set(), frozenset())}
    (tmp_path / "plain.pkl").write_bytes(pickle.dumps(data, protocol=protocol))
    got = load_plain_data(str(tmp_path / "plain.pkl"))
    assert got == data
    assert [type(v) for v in got.values()] == [type(v) for v in data.values()]
