"""docs/architecture.md against the tree: its module map is the one tools/house_map.py generates, the
map's names are the modules the installed package holds, includes point down the layers, and modules
write each Python statement the one way the glue offers."""
import importlib.machinery
import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGE = ROOT / "docs" / "architecture.md"
SCRIPT = ROOT / "tools" / "house_map.py"


def _load_script():
    module_spec = importlib.util.spec_from_file_location("house_map", SCRIPT)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


house_map = _load_script()


def run_check(page):
    return subprocess.run([sys.executable, str(SCRIPT), "--check", str(page)], capture_output=True, text=True,
                          cwd=ROOT, timeout=300)


def test_architecture_page_map_matches_the_tree():
    done = run_check(PAGE)
    assert done.returncode == 0, done.stderr


def _first_row(lines):
    return lines.index(house_map.BEGIN + "\n") + 4  # marker, blank line, header, rule


# Each edit changes the page's lines and returns the line the check's diff must show, if any.
def _drop_first_row(lines):
    return "+" + lines.pop(_first_row(lines))


def _add_a_name(lines):
    row = _first_row(lines)
    lines[row] = lines[row].rstrip().removesuffix("|") + ", `not_in_the_tree` |\n"
    return "-" + lines[row]


def _drop_begin_marker(lines):
    lines.remove(house_map.BEGIN + "\n")
    return None


@pytest.mark.parametrize("edit, code, message", [
    (_drop_first_row, 1, "differs from the tree"),
    (_add_a_name, 1, "differs from the tree"),
    (_drop_begin_marker, 2, "Found 0 start and 1 end marker line(s)"),
], ids=["row-dropped", "name-added", "marker-missing"])
def test_check_refuses_a_page_that_does_not_hold_the_tree_map(tmp_path, edit, code, message):
    lines = PAGE.read_text(encoding="utf-8").splitlines(keepends=True)
    shown = edit(lines)
    page = tmp_path / "architecture.md"
    page.write_text("".join(lines), encoding="utf-8")
    done = run_check(page)
    assert done.returncode == code
    assert message in done.stderr
    assert f"python tools/house_map.py --write {page}" in done.stderr
    if shown is not None:
        assert shown in done.stderr


def _extension_stem(path):
    """The file name without its extension-module suffix, or None for any other file."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:  # most specific first
        if path.name.endswith(suffix):
            return path.name[:-len(suffix)]
    return None


def test_compiled_names_on_the_map_are_the_installed_extension_modules():
    package_dir = pathlib.Path(importlib.util.find_spec("vornik_ts_libs").origin).parent
    installed = set()
    for path in package_dir.rglob("*"):
        stem = _extension_stem(path)
        if stem is not None:
            installed.add(".".join(("vornik_ts_libs", *path.parent.relative_to(package_dir).parts, stem)))
    assert installed == set(house_map.compiled_modules())


def test_python_names_on_the_map_are_installed_from_their_files():
    wrong = []
    for name, source in house_map.python_modules().items():
        found = importlib.util.find_spec(name)
        shipped = pathlib.PurePosixPath(source).relative_to("python").as_posix()
        if found is None or found.origin is None or not pathlib.Path(found.origin).as_posix().endswith("/" + shipped):
            wrong.append(f"{name}: {source} -> {found and found.origin}")
    assert wrong == []


# ---------------------------------------------------------------------------------------------
# What may include what

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.M)
SRC = ROOT / "src"
LAYER_DIRS = {"core": SRC / "core", "glue": SRC / "glue"}
# quoted includes each layer may reach: a module reaches its own folder besides these
ALLOWED = {"core": {"core"}, "glue": {"glue", "core"}, "modules": {"glue", "core"}}


def _layer_of(path):
    for layer, folder in LAYER_DIRS.items():
        if path.parent == folder:
            return layer
    return "modules"


def _resolve(including, header):
    """The file a quoted include names: the including file's folder first, then the include path."""
    for folder in (including.parent, LAYER_DIRS["core"], LAYER_DIRS["glue"]):
        candidate = (folder / header).resolve()
        if candidate.is_file():
            return candidate
    return None


def _shared_with(path, target):
    """A header of the file's own folder, or of a package folder around it (shared by its modules)."""
    return target.suffix == ".hpp" and path.parent.is_relative_to(target.parent)


def include_faults(root):
    faults = []
    for path in sorted(p for p in root.resolve().rglob("*") if p.suffix in (".cpp", ".hpp")):
        layer = _layer_of(path)
        for quoted, angled in INCLUDE.findall(path.read_text(encoding="utf-8")):
            where = f"{path.relative_to(root.resolve().parent)} includes {quoted or angled}"
            if angled:
                if layer == "core" and (angled.startswith("pybind11/") or angled == "Python.h"):
                    faults.append(f"{where}: core has no Python")
                continue
            target = _resolve(path, quoted)
            if target is None:
                faults.append(f"{where}: no such header")
            elif not (_layer_of(target) in ALLOWED[layer] or (layer == "modules" and _shared_with(path, target))):
                faults.append(f"{where}: a {layer} file may not include a {_layer_of(target)} file")
    return faults


def test_includes_point_down_the_layers():
    assert include_faults(SRC) == []


def test_include_rule_finds_upward_and_sideways_includes(tmp_path, monkeypatch):
    src = tmp_path.resolve() / "src"
    files = {
        "core/kernel.hpp": '#include <vector>\n#include "glue.hpp"\n',
        "core/python_kernel.cpp": "#include <pybind11/pybind11.h>\n",
        "glue/glue.hpp": '#include "kernel.hpp"\n',
        "glue/helper.cpp": '#include "glue.hpp"\n#include "../modules/a/own.hpp"\n',
        "modules/a/own.hpp": '#include "glue.hpp"\n#include "kernel.hpp"\n',
        "modules/a/m.cpp": '#include "own.hpp"\n#include "../b/other.hpp"\n#include "missing.hpp"\n'
                           '#include "../package.hpp"\n#include "../b/other.cpp"\n',
        "modules/b/other.hpp": "",
        "modules/b/other.cpp": "",
        "modules/package.hpp": "",
    }
    for name, text in files.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_text(text)
    monkeypatch.setitem(LAYER_DIRS, "core", src / "core")
    monkeypatch.setitem(LAYER_DIRS, "glue", src / "glue")
    assert include_faults(src) == [
        "src/core/kernel.hpp includes glue.hpp: a core file may not include a glue file",
        "src/core/python_kernel.cpp includes pybind11/pybind11.h: core has no Python",
        "src/glue/helper.cpp includes ../modules/a/own.hpp: a glue file may not include a modules file",
        "src/modules/a/m.cpp includes ../b/other.hpp: a modules file may not include a modules file",
        "src/modules/a/m.cpp includes missing.hpp: no such header",
        "src/modules/a/m.cpp includes ../b/other.cpp: a modules file may not include a modules file",
    ]


# Statements the glue gives one spelling, and the other spellings a module may not use: (pattern, what
# it is, what to write instead). Comments are not searched.
SPELLINGS = [
    (r'"\w+"_a\b|\bpy(?:bind11)?::literals\b', "a keyword literal", 'py::arg("name") = value'),
    (r"\bcall_kw\b", "a module's own keyword-call helper", 'py::arg("name") = value, or **dict for run-time names'),
    (r"\bpy(?:bind11)?::raise_from\b", "pybind11's raise_from", "glue::raise_from"),
    (r"\bPyException_Set(?:Cause|Context)\b", "a hand-set exception chain",
     "glue::raise_from or glue::raise_in_handler"),
    (r"\bPyErr_(?:Fetch|NormalizeException|Restore)\b", "a fetched and restored error",
     "glue::raise_from or glue::raise_in_handler"),
    (r"\bPyObject_RichCompare(?:Bool)?\b", "a C API comparison", "glue::compare, glue::equals or glue::rich_compare"),
    (r"\.(?:not_)?equal\(", "pybind11's equal", "glue::equals"),
    (r"\bbool\s+(?:gt|lt|ge|le|eq|ne)\s*\(", "a local comparison helper", "glue::compare"),
    (r"(?:\.attr\([^()]*\)|\bpy::(?:int_|float_|object|str|bool_)\([^()]*\)|\bglue::borrow\([^()]*\))\s*"
     r"(?:<=|>=|<|>)\s*(?:\w+\.attr\(|py::(?:int_|float_|object|str|bool_)\(|glue::borrow\()",
     "pybind11's comparison operator", "glue::compare"),
    (r"\breinterpret_borrow\b", "reinterpret_borrow", "glue::borrow, or glue::self_of for self"),
    (r"\bself_object\b", "a module's own self helper", "glue::self_of"),
    (r"\bmake_callable\b", "make_callable", "glue::function_object"),
    (r"(?:\.matches|\bPyErr_ExceptionMatches)\(\s*PyExc_Exception\b"
     r"|\bPyErr_GivenExceptionMatches\([^()]*,\s*PyExc_Exception\b",
     "a hand-written except Exception", "glue::is_exception(e), glue::except_exception or glue::rethrow_interrupts"),
]
COMMENT = re.compile(r"^[ \t]*//.*$|[ \t]//[ \t].*$", re.M)


def spelling_faults(root):
    faults = []
    for path in sorted((root / "modules").rglob("*")):
        if path.suffix not in {".cpp", ".hpp"}:
            continue
        code = COMMENT.sub("", path.read_text(encoding="utf-8"))
        where = path.relative_to(root.parent).as_posix()
        found = [(code.count("\n", 0, hit.start()) + 1, rule, hit.group(0).strip())
                 for rule, (pattern, _, _) in enumerate(SPELLINGS) for hit in re.finditer(pattern, code)]
        for line, rule, text in sorted(found):
            _, what, instead = SPELLINGS[rule]
            faults.append(f"{where}:{line}: {what} ({text}): write {instead}")
    return faults


def test_modules_write_each_statement_the_glue_way():
    assert spelling_faults(SRC) == []


def test_spelling_rule_finds_each_other_spelling(tmp_path):
    src = tmp_path.resolve() / "src"
    planted = {
        "modules/a/m.cpp": (
            '#include "glue.hpp"\n'
            "using namespace pybind11::literals;\n"
            'py::object f(py::handle g) { return g("k"_a = 1); }\n'
            "// comments may name call_kw, .equal( and reinterpret_borrow\n"
            'py::object h(py::handle g) { return call_kw(g, {{"k", py::int_(1)}}); }  // not here: .equal(\n'
            'void r(py::error_already_set& e) { py::raise_from(e, PyExc_ValueError, "x"); }\n'
            "void c(PyObject* v, PyObject* w) { PyException_SetContext(v, w); PyErr_NormalizeException(&v, &v, &v); }\n"
        ),
        "modules/a/shared.hpp": (
            "bool gt(py::handle a, py::handle b);\n"
            "inline bool e(py::handle a, py::handle b) { return py::reinterpret_borrow<py::object>(a).equal(b); }\n"
            'inline bool o(py::handle s) { return s.attr("terms") > s.attr("period"); }\n'
            "inline int q(PyObject* a) { return PyObject_RichCompareBool(a, a, Py_EQ); }\n"
            'inline py::object k() { return glue::make_callable("k", "m", {}, nullptr); }\n'
            "inline py::object s(glue::Args& a) { return self_object(a); }\n"
            "inline bool x(py::error_already_set& e) { return e.matches(PyExc_Exception); }\n"
            "inline bool y() { return PyErr_ExceptionMatches(PyExc_Exception); }\n"
            "inline bool z(PyObject* t) { return PyErr_GivenExceptionMatches(t, PyExc_Exception); }\n"
        ),
        "modules/b.cpp": (
            'py::object ok(glue::Args& a) { return glue::global("f")(py::arg("k") = 1, **a.varkw()); }\n'
            "bool ok(py::error_already_set& e) { return glue::is_exception(e) && !e.matches(PyExc_ExceptionGroup); }\n"
        ),
        "glue/plain_pickle.cpp": "bool r(py::error_already_set& e) { return e.matches(PyExc_Exception); }\n",
        "glue/runtime.cpp": "void r() { PyException_SetCause(nullptr, nullptr); }\n",
    }
    for name, text in planted.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_text(text)
    found = [fault.split(": write")[0] for fault in spelling_faults(src)]
    assert found == [
        "src/modules/a/m.cpp:2: a keyword literal (pybind11::literals)",
        'src/modules/a/m.cpp:3: a keyword literal ("k"_a)',
        "src/modules/a/m.cpp:5: a module's own keyword-call helper (call_kw)",
        "src/modules/a/m.cpp:6: pybind11's raise_from (py::raise_from)",
        "src/modules/a/m.cpp:7: a hand-set exception chain (PyException_SetContext)",
        "src/modules/a/m.cpp:7: a fetched and restored error (PyErr_NormalizeException)",
        "src/modules/a/shared.hpp:1: a local comparison helper (bool gt()",
        "src/modules/a/shared.hpp:2: pybind11's equal (.equal()",
        "src/modules/a/shared.hpp:2: reinterpret_borrow (reinterpret_borrow)",
        'src/modules/a/shared.hpp:3: pybind11\'s comparison operator (.attr("terms") > s.attr()',
        "src/modules/a/shared.hpp:4: a C API comparison (PyObject_RichCompareBool)",
        "src/modules/a/shared.hpp:5: make_callable (make_callable)",
        "src/modules/a/shared.hpp:6: a module's own self helper (self_object)",
        "src/modules/a/shared.hpp:7: a hand-written except Exception (.matches(PyExc_Exception)",
        "src/modules/a/shared.hpp:8: a hand-written except Exception (PyErr_ExceptionMatches(PyExc_Exception)",
        "src/modules/a/shared.hpp:9: a hand-written except Exception (PyErr_GivenExceptionMatches(t, PyExc_Exception)",
    ]


def test_core_builds_alone_without_python(tmp_path):
    """The core is its own CMake target: configured with VTL_CORE_ONLY it needs neither Python nor
    pybind11, and every core file compiles with only the core folder on the include path."""
    build = tmp_path / "core"
    configure = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DVTL_CORE_ONLY=ON",
                                "-DCMAKE_BUILD_TYPE=Release"], capture_output=True, text=True, timeout=300)
    assert configure.returncode == 0, configure.stdout + configure.stderr
    cache = (build / "CMakeCache.txt").read_text()
    assert "pybind11_DIR" not in cache and "Python_EXECUTABLE" not in cache
    compiled = subprocess.run(["cmake", "--build", str(build), "--target", "vtl_core", "--parallel", "2",
                               "--", "VERBOSE=1"], capture_output=True, text=True, timeout=600)
    assert compiled.returncode == 0, compiled.stdout + compiled.stderr
    compile_lines = [line for line in compiled.stdout.splitlines() if " -c " in line and "/src/core/" in line]
    assert len(compile_lines) == len(list((SRC / "core").glob("*.cpp")))
    for line in compile_lines:
        assert "python" not in line.lower() and "pybind11" not in line and ".gch" not in line, line
