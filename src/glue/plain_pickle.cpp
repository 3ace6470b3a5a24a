#include "plain_pickle.hpp"
#include "function_object.hpp"
#include "script.hpp"
#include "statements.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

namespace glue {

namespace {

// Element kinds of plain data: bool, signed and unsigned integers, floats, complex, bytes, str.
constexpr const char* kPlainKinds = "biufcSU";
constexpr std::size_t kMaxDims = 32;  // numpy's own limit
constexpr std::size_t kShown = 80;    // characters of a refused value quoted in a message
// Arrays, deques, default dictionaries and slices release what they hold by plain recursion, without
// the interpreter's guard against deep nesting: a chain of them some thousands deep overflows the C
// stack when it is freed. No file of plain data nests them anywhere near this deep.
constexpr long kMaxNesting = 32;
// Hashing a tuple hashes its items first, by plain recursion too: a tuple nested some ten thousand
// deep overflows the C stack when it becomes a dictionary key or a set member.
constexpr long kMaxTupleNesting = 100;
constexpr long kReadChunk = 1 << 20;  // bytes read at once where the file declares a larger size

py::object unpickling_error() { return py::module_::import("pickle").attr("UnpicklingError"); }

[[noreturn]] void refuse(const std::string& message) { raise_obj(unpickling_error().ptr(), py::str(message)); }

std::string shown(py::handle obj) {
    std::string text = py::repr(obj).cast<std::string>();
    if (text.size() > kShown) text = text.substr(0, kShown) + "...";
    return text;
}

bool is_exact_int(py::handle obj) { return PyLong_CheckExact(obj.ptr()) != 0; }

// numpy's reconstruction functions, wherever this numpy keeps them (numpy 2 moved them to _core).
py::object numpy_function(const char* submodule, const char* name) {
    try {
        return py::module_::import((std::string("numpy._core.") + submodule).c_str()).attr(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return py::module_::import((std::string("numpy.core.") + submodule).c_str()).attr(name);
}

bool is_numpy_global(const std::string& module, const char* submodule) {
    return module == std::string("numpy.core.") + submodule || module == std::string("numpy._core.") + submodule;
}

// A dtype of plain elements: no fields, no sub-array, a plain kind (or the object kind when the
// caller's elements are loaded under the same rules).
void check_plain_dtype(py::handle dt, bool allow_object, const std::string& where) {
    if (!py::isinstance(dt, numpy().attr("dtype"))) refuse(where + " has the element type " + shown(dt) + ", which is not a numpy dtype");
    const std::string kind = py::str(dt.attr("kind"));
    const bool object = kind == "O";
    const bool plain = kind.size() == 1 && std::string(kPlainKinds).find(kind) != std::string::npos;
    const bool whole = dt.attr("fields").is_none() && dt.attr("subdtype").is_none() && dt.attr("itemsize").cast<long>() > 0 &&
                       truthy(dt.attr("hasobject")) == object;
    if (!((plain || (object && allow_object)) && whole)) {
        refuse(where + " has the element type " + shown(dt) +
               ": only plain numbers, booleans and fixed-width strings" + (allow_object ? " (or objects)" : "") +
               " are allowed, without fields or sub-arrays");
    }
}

// The element count of `shape`, a tuple of non-negative integers as numpy writes it.
py::object element_count(py::handle shape, const std::string& where) {
    if (!PyTuple_CheckExact(shape.ptr()) || py::len(shape) > kMaxDims)
        refuse(where + " has the shape " + shown(shape) + ", which is not a tuple of at most 32 sizes");
    py::object count = py::int_(1);
    for (py::handle n : shape) {
        if (!is_exact_int(n) || compare(n, py::int_(0), Py_LT))
            refuse(where + " has the shape " + shown(shape) + ": sizes must be non-negative integers");
        count = count * py::reinterpret_borrow<py::object>(n);
    }
    return count;
}

// A payload of `count` elements of `dt`: a list of the elements for the object type, otherwise
// bytes (or a bytearray where `allow_bytearray`) of exactly count * itemsize.
void check_payload(py::handle data, py::handle dt, py::handle count, bool allow_bytearray, const std::string& where) {
    if (py::str(dt.attr("kind")).cast<std::string>() == "O") {
        if (!PyList_CheckExact(data.ptr()) || !compare(py::int_(py::len(data)), count, Py_EQ))
            refuse(where + " has " + py::str(count).cast<std::string>() + " object elements but its contents are " +
                   (PyList_CheckExact(data.ptr()) ? "a list of " + std::to_string(py::len(data)) : shown(data)));
        return;
    }
    const bool bytes_like = PyBytes_CheckExact(data.ptr()) || (allow_bytearray && PyByteArray_CheckExact(data.ptr()));
    py::object expected = count * dt.attr("itemsize");
    if (!bytes_like || !compare(py::int_(py::len(data)), expected, Py_EQ)) {
        refuse(where + " needs " + py::str(expected).cast<std::string>() + " bytes of contents but holds " +
               (bytes_like ? std::to_string(py::len(data)) + " bytes" : shown(data)));
    }
}

bool same_plain_value(py::handle got, py::handle expected) {
    if (expected.is_none()) return got.is_none();
    return Py_TYPE(got.ptr()) == Py_TYPE(expected.ptr()) && compare(got, expected, Py_EQ);
}

// The objects one load works with: numpy's functions, the stand-in for the ndarray class, and the
// arrays made empty by the reconstruction call that still wait for their contents.
struct LoadState {
    py::object reconstruct = numpy_function("multiarray", "_reconstruct");
    py::object scalar = numpy_function("multiarray", "scalar");
    py::object frombuffer = numpy_function("numeric", "_frombuffer");
    // Stands for numpy.ndarray, which may only name the class of a reconstructed array: calling the
    // constructor would allocate memory by a size the file names and leave it unfilled.
    py::object ndarray_marker = function_object("numpy", "ndarray", {glue::var_args("args")}, [](Args&) -> py::object {
        refuse("numpy.ndarray is called directly, which allocates memory that the file does not fill; arrays may only be "
               "reconstructed by numpy from their contents");
    });
    py::dict pending;  // id -> array
    // What find_class handed out (id -> object): classes and functions of the process, which a file
    // may call but never give a state.
    py::dict globals;
    // Containers that release their contents recursively, as built so far (id -> (object, nesting
    // depth)), and the ids of those another of them holds: a held one may not grow deeper, since the
    // depth of its holders was counted already.
    py::dict nested;
    py::set held;
    // Tuples that hold tuples, as built so far (id -> (tuple, nesting depth)); any other tuple the
    // file builds is one level deep.
    py::dict tuples;
    py::object deque = py::module_::import("collections").attr("deque");
    py::object defaultdict = py::module_::import("collections").attr("defaultdict");
    py::object ndarray = numpy().attr("ndarray");
    // Bytes the file's reads returned so far, for the messages on a file that is no pickle.
    long long bytes_read = 0;
};

py::int_ id_of(py::handle obj) { return py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr())); }

bool releases_recursively(const LoadState& s, py::handle obj) {
    py::handle type = py::type::handle_of(obj);
    return type.is(s.deque) || type.is(s.defaultdict) || PySlice_Check(obj.ptr()) || py::isinstance(obj, s.ndarray);
}

long nesting_of(const LoadState& s, py::handle obj) {
    py::int_ key = id_of(obj);
    if (s.nested.contains(key)) return s.nested[key].cast<py::tuple>()[1].cast<long>();
    return releases_recursively(s, obj) ? 1 : 0;
}

// `parent` (an array, deque, default dictionary or slice) now holds `children`: the longest chain of
// such containers through it stays within kMaxNesting.
void hold(LoadState& s, py::handle parent, py::handle children) {
    py::int_ key = id_of(parent);
    long depth = nesting_of(s, parent);
    const bool parent_held = s.held.contains(key);
    for (py::handle child : children) {
        const long d = nesting_of(s, child);
        if (d == 0 || child.is(parent)) continue;  // a container that holds itself is freed by the collector
        if (parent_held)
            refuse("an array, deque, default dictionary or slice is given another one after it was put inside a third, "
                   "which no file of plain data does");
        py::int_ child_key = id_of(child);
        s.held.add(child_key);
        s.nested[child_key] = py::make_tuple(child, d);
        depth = std::max(depth, d + 1);
        if (depth > kMaxNesting)
            refuse("it nests arrays, deques, default dictionaries or slices more than " + std::to_string(kMaxNesting) +
                   " deep inside one another, which the interpreter cannot release safely");
    }
    s.nested[key] = py::make_tuple(parent, depth);
}

// A tuple just built: its nesting depth follows from those of the tuples it holds, which were built
// before it.
void check_tuple(LoadState& s, py::handle tuple) {
    long depth = 1;
    for (py::handle item : tuple) {
        if (!PyTuple_Check(item.ptr())) continue;
        PyObject* known = PyDict_GetItemWithError(s.tuples.ptr(), id_of(item).ptr());
        if (!known && PyErr_Occurred()) throw py::error_already_set();
        depth = std::max(depth, (known ? PyLong_AsLong(PyTuple_GET_ITEM(known, 1)) : 1) + 1);
    }
    if (depth > kMaxTupleNesting)
        refuse("it nests tuples more than " + std::to_string(kMaxTupleNesting) +
               " deep inside one another, which the interpreter cannot hash safely");
    if (depth > 1) s.tuples[id_of(tuple)] = py::make_tuple(tuple, depth);
}

// What a newly built container of that kind holds (an array's contents come with its state).
py::object contents_of(const LoadState& s, py::handle obj) {
    py::handle type = py::type::handle_of(obj);
    if (type.is(s.deque)) return builtin("list")(obj);
    if (type.is(s.defaultdict)) {
        py::list held = py::list(obj.attr("values")());
        held.append(obj.attr("default_factory"));
        return held;
    }
    if (PySlice_Check(obj.ptr())) return py::make_tuple(obj.attr("start"), obj.attr("stop"), obj.attr("step"));
    return py::tuple();
}

// numpy.dtype(obj, align, copy) for the type strings numpy writes for plain element types.
py::object make_dtype(Args& a) {
    py::handle obj = a["obj"];
    if (!PyUnicode_CheckExact(obj.ptr())) refuse("a dtype is described by " + shown(obj) + " instead of a type string");
    if (!PyBool_Check(a["align"].ptr()) || !PyBool_Check(a["copy"].ptr())) refuse("a dtype has non-boolean flags");
    py::object dtype = numpy().attr("dtype");
    py::object dt;
    try {
        dt = dtype(obj);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        refuse("the dtype " + shown(obj) + " is not a numpy type");
    }
    check_plain_dtype(dt, true, "an array");
    return dtype(obj, a["align"], py::bool_(true));
}

// BUILD of a dtype: only the state numpy itself writes for that plain type in that byte order.
void build_dtype(py::handle inst, py::handle state) {
    if (!PyTuple_CheckExact(state.ptr()) || py::len(state) != 8)
        refuse("the dtype " + shown(inst) + " comes with the state " + shown(state) + ", which numpy does not write");
    py::tuple st = py::reinterpret_borrow<py::tuple>(state);
    py::object ref = py::reinterpret_borrow<py::object>(inst);
    if (PyUnicode_CheckExact(st[1].ptr()) && (compare(st[1], py::str("<"), Py_EQ) || compare(st[1], py::str(">"), Py_EQ)))
        ref = ref.attr("newbyteorder")(st[1]);
    py::tuple expected = ref.attr("__reduce__")()[py::int_(2)];
    bool same = py::len(expected) == py::len(st);
    for (std::size_t i = 0; same && i < py::len(st); ++i) same = same_plain_value(st[i], expected[i]);
    if (!same) {
        refuse("the dtype " + shown(inst) + " comes with the state " + shown(state) +
               ", which numpy writes only for structured or sub-array types");
    }
    inst.attr("__setstate__")(expected);
}

// BUILD of an array made by the reconstruction call: (1, shape, dtype, is_fortran, contents).
void build_array(LoadState& s, py::handle inst, py::handle state) {
    py::int_ key(reinterpret_cast<std::uintptr_t>(inst.ptr()));
    if (!s.pending.contains(key)) refuse("an array is given contents twice, or without being reconstructed");
    if (!PyTuple_CheckExact(state.ptr()) || py::len(state) != 5)
        refuse("an array comes with the state " + shown(state) + ", which numpy does not write");
    py::tuple st = py::reinterpret_borrow<py::tuple>(state);
    if (!is_exact_int(st[0]) || !compare(st[0], py::int_(1), Py_EQ))
        refuse("an array comes with the state " + shown(state) + ", which numpy does not write");
    const std::string where = "an array";
    py::object count = element_count(st[1], where);
    check_plain_dtype(st[2], true, where);
    if (!PyBool_Check(st[3].ptr())) refuse("an array has a non-boolean memory-order flag");
    check_payload(st[4], st[2], count, false, where);
    if (py::str(st[2].attr("kind")).cast<std::string>() == "O") hold(s, inst, st[4]);
    PyDict_DelItem(s.pending.ptr(), key.ptr());
    inst.attr("__setstate__")(state);
}

py::object make_unpickler_class(const std::shared_ptr<LoadState>& s, const std::vector<PickleGlobal>& allowed) {
    py::module_ pickle = py::module_::import("pickle");
    py::object base = pickle.attr("_Unpickler");
    auto admitted = std::make_shared<std::set<PickleGlobal>>(allowed.begin(), allowed.end());

    py::object dtype_factory = function_object("numpy", "dtype", {"obj", {"align", py::bool_(false)}, {"copy", py::bool_(false)}}, make_dtype);
    py::object reconstruct = function_object("numpy", "_reconstruct", {"subtype", "shape", "typecode"}, [s](Args& a) -> py::object {
        py::handle shape = a["shape"];
        const bool empty_shape = PyTuple_CheckExact(shape.ptr()) && py::len(shape) == 1 &&
                                 is_exact_int(PyTuple_GET_ITEM(shape.ptr(), 0)) &&
                                 compare(PyTuple_GET_ITEM(shape.ptr(), 0), py::int_(0), Py_EQ);
        const bool as_numpy_writes = a["subtype"].is(s->ndarray_marker) && empty_shape &&
                                     PyBytes_CheckExact(a["typecode"].ptr()) && compare(a["typecode"], py::bytes("b"), Py_EQ);
        if (!as_numpy_writes) refuse("an array is reconstructed from " + shown(py::make_tuple(a["subtype"], a["shape"], a["typecode"])) +
                                     " instead of an empty numpy array");
        py::object arr = s->reconstruct(numpy().attr("ndarray"), a["shape"], a["typecode"]);
        s->pending[py::int_(reinterpret_cast<std::uintptr_t>(arr.ptr()))] = arr;
        return arr;
    });
    py::object scalar = function_object("numpy", "scalar", {"dtype", "obj"}, [s](Args& a) -> py::object {
        check_plain_dtype(a["dtype"], false, "a numpy scalar");
        check_payload(a["obj"], a["dtype"], py::int_(1), false, "a numpy scalar");
        return s->scalar(a["dtype"], a["obj"]);
    });
    py::object frombuffer = function_object("numpy", "_frombuffer", {"buf", "dtype", "shape", "order"}, [s](Args& a) -> py::object {
        const std::string where = "an array";
        py::object count = element_count(a["shape"], where);
        check_plain_dtype(a["dtype"], false, where);
        if (!PyUnicode_CheckExact(a["order"].ptr()) ||
            !(compare(a["order"], py::str("C"), Py_EQ) || compare(a["order"], py::str("F"), Py_EQ)))
            refuse("an array has the memory order " + shown(a["order"]));
        check_payload(a["buf"], a["dtype"], count, true, where);
        return s->frombuffer(a["buf"], a["dtype"], a["shape"], a["order"]);
    });

    // Pickle writers of protocols 0 to 2 store bytes as a call of these two: admitted for exactly that
    // use, so that nothing is allocated by a size the file names.
    py::object encode = function_object("_codecs", "encode", {"obj", "encoding"}, [](Args& a) -> py::object {
        const bool latin1 = PyUnicode_CheckExact(a["encoding"].ptr()) &&
                            (compare(a["encoding"], py::str("latin1"), Py_EQ) || compare(a["encoding"], py::str("latin-1"), Py_EQ));
        if (!PyUnicode_CheckExact(a["obj"].ptr()) || !latin1)
            refuse("bytes are written as " + shown(py::make_tuple(a["obj"], a["encoding"])) +
                   " instead of a text and the encoding 'latin1'");
        return a["obj"].attr("encode")("latin-1");
    });
    py::object empty_bytes = function_object("builtins", "bytes", {glue::var_args("args")}, [](Args& a) -> py::object {
        if (py::len(a.varargs()) != 0) refuse("bytes are made by a call with arguments, which allocates by a size the file names");
        return py::bytes("");
    });

    py::object find_class = function_object(
        "pickle", "find_class", {"self", "module", "name"}, [=](Args& a) -> py::object {
            // Writers of protocols 0 to 2 name the globals of Python 2 (__builtin__.set), which the
            // interpreter maps to its own before it looks them up: the allow-list is checked on those.
            py::object names = py::make_tuple(a["module"], a["name"]);
            if (compare(a.self().attr("proto"), py::int_(3), Py_LT) && truthy(a.self().attr("fix_imports"))) {
                py::module_ compat = py::module_::import("_compat_pickle");
                if (compat.attr("NAME_MAPPING").contains(names)) names = compat.attr("NAME_MAPPING")[names];
                else if (compat.attr("IMPORT_MAPPING").contains(a["module"]))
                    names = py::make_tuple(compat.attr("IMPORT_MAPPING")[a["module"]], a["name"]);
            }
            const std::string module = str_of(names[py::int_(0)]);
            const std::string name = str_of(names[py::int_(1)]);
            py::object found;
            if (module == "numpy" && name == "dtype") found = dtype_factory;
            else if (module == "numpy" && name == "ndarray") found = s->ndarray_marker;  // only _reconstruct's first argument
            else if (is_numpy_global(module, "multiarray") && name == "_reconstruct") found = reconstruct;
            else if (is_numpy_global(module, "multiarray") && name == "scalar") found = scalar;
            else if (is_numpy_global(module, "numeric") && name == "_frombuffer") found = frombuffer;
            else if (module == "_codecs" && name == "encode") found = encode;
            else if (module == "builtins" && name == "bytes") found = empty_bytes;
            else if (!admitted->count({module, name}))
                refuse("global '" + module + "." + name + "' is not allowed in this file: it may hold only plain data");
            else
                found = py::module_::import("pickle").attr("_Unpickler").attr("find_class")(a.self(), a["module"], a["name"]);
            s->globals[id_of(found)] = found;
            return found;
        });

    py::object plain_build = pickle.attr("_Unpickler").attr("dispatch")[pickle.attr("BUILD")[py::int_(0)]];
    py::object load_build = function_object("pickle", "load_build", {"self"}, [s, plain_build](Args& a) -> py::object {
        py::list stack = a.self().attr("stack");
        py::object state = stack.attr("pop")();
        py::object inst = stack[py::len(stack) - 1];
        py::module_ np = numpy();
        if (py::isinstance(inst, np.attr("dtype"))) {
            build_dtype(inst, state);
        } else if (py::isinstance(inst, np.attr("ndarray"))) {
            build_array(*s, inst, state);
        } else if (py::isinstance(inst, np.attr("generic"))) {
            refuse("a numpy scalar comes with a state, which numpy does not write");
        } else if (s->globals.contains(id_of(inst)) || PyType_Check(inst.ptr()) || PyModule_Check(inst.ptr())) {
            // Reading a file builds objects; it must not change the classes and functions of the process.
            refuse("the global " + shown(inst) + " is given the state " + shown(state) +
                   ": a file of plain data may give a state only to the objects it builds");
        } else {
            stack.append(state);
            plain_build(a.self());
            // a default dictionary's factory may come by its slot state
            if (releases_recursively(*s, inst)) hold(*s, inst, contents_of(*s, inst));
        }
        return py::none();
    });

    // A copy: the interpreter's own table serves every other unpickling in the process.
    py::dict dispatch = builtin("dict")(base.attr("dispatch"));
    dispatch[pickle.attr("BUILD")[py::int_(0)]] = load_build;
    auto opcode = [&](const char* name) -> py::object { return pickle.attr(name)[py::int_(0)]; };
    // Operations that make a new object on top of the stack: a container of the recursively released
    // kinds is counted with what it holds.
    for (const char* name : {"REDUCE", "NEWOBJ", "NEWOBJ_EX", "OBJ", "INST"}) {
        py::object plain = dispatch[opcode(name)];
        dispatch[opcode(name)] = function_object("pickle", "load_made", {"self"}, [s, plain](Args& a) -> py::object {
            plain(a.self());
            py::list stack = a.self().attr("stack");
            if (py::len(stack) > 0) {
                py::object made = stack[py::len(stack) - 1];
                if (releases_recursively(*s, made)) hold(*s, made, contents_of(*s, made));
                if (PyTuple_Check(made.ptr())) check_tuple(*s, made);
            }
            return py::none();
        });
    }
    for (const char* name : {"TUPLE", "TUPLE1", "TUPLE2", "TUPLE3"}) {
        py::object plain = dispatch[opcode(name)];
        dispatch[opcode(name)] = function_object("pickle", "load_tuple", {"self"}, [s, plain](Args& a) -> py::object {
            plain(a.self());
            py::list stack = a.self().attr("stack");
            check_tuple(*s, stack[py::len(stack) - 1]);
            return py::none();
        });
    }
    // Operations that add to an object already built: APPEND and SETITEM take the one or two items on
    // top of the stack, the others the items after the last mark.
    for (const char* name : {"APPEND", "SETITEM", "APPENDS", "SETITEMS", "ADDITEMS"}) {
        const std::size_t single = std::string(name) == "APPEND" ? 1 : std::string(name) == "SETITEM" ? 2 : 0;
        py::object plain = dispatch[opcode(name)];
        dispatch[opcode(name)] = function_object("pickle", "load_added", {"self"}, [s, plain, single](Args& a) -> py::object {
            py::list stack = a.self().attr("stack");
            py::object target, items;
            if (single > 0 && py::len(stack) > single) {
                target = stack[py::len(stack) - single - 1];
                items = stack[py::slice(static_cast<py::ssize_t>(py::len(stack) - single), static_cast<py::ssize_t>(py::len(stack)), 1)];
            } else if (single == 0) {
                py::list metastack = a.self().attr("metastack");
                if (py::len(metastack) > 0 && py::len(metastack[py::len(metastack) - 1]) > 0) {
                    py::list below = metastack[py::len(metastack) - 1];
                    target = below[py::len(below) - 1];
                    items = py::list(stack);
                }
            }
            plain(a.self());
            if (target && releases_recursively(*s, target)) hold(*s, target, items);
            return py::none();
        });
    }
    // Bytes of a size the file declares are read from the file, not allocated first.
    dispatch[opcode("BYTEARRAY8")] = function_object("pickle", "load_bytearray8", {"self"}, [](Args& a) -> py::object {
        py::object read = a.self().attr("read");
        py::object size = py::int_(0).attr("from_bytes")(read(8), "little");
        py::object data = read(size);
        if (!compare(py::int_(py::len(data)), size, Py_EQ))
            refuse("it declares " + str_of(size) + " bytes of data where only " + std::to_string(py::len(data)) +
                   " remain: the file is cut short or damaged");
        a.self().attr("append")(builtin("bytearray")(data));
        return py::none();
    });
    // The interpreter resolves an extension code once per process and keeps what it found, which would
    // skip find_class, and so the allow-list, ever after.
    py::object get_extension = function_object("pickle", "get_extension", {"self", "code"}, [](Args& a) -> py::object {
        py::object key = py::module_::import("copyreg").attr("_inverted_registry").attr("get")(a["code"]);
        if (key.is_none())
            refuse("it names the extension code " + str_of(a["code"]) + ", which is not registered in this process");
        a.self().attr("append")(a.self().attr("find_class")(key[py::int_(0)], key[py::int_(1)]));
        return py::none();
    });
    py::dict ns;
    ns["find_class"] = find_class;
    ns["get_extension"] = get_extension;
    ns["dispatch"] = dispatch;
    return builtin("type")("RestrictedUnpickler", py::make_tuple(base), ns);
}

[[noreturn]] void raise_with_cause(py::handle type, const std::string& message, py::error_already_set& cause) {
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());
    raise_obj(type.ptr(), error);
}

}  // namespace

std::vector<PickleGlobal> data_pickle_globals() {
    std::vector<PickleGlobal> out;
    for (const char* name : {"dict", "list", "set", "frozenset", "tuple", "str", "int", "float", "complex", "bool", "slice"})
        out.emplace_back("builtins", name);
    for (const char* name : {"OrderedDict", "defaultdict", "deque", "Counter"}) out.emplace_back("collections", name);
    out.emplace_back("copyreg", "_reconstructor");
    return out;
}

namespace {

// Lets go of all that the load holds, so that what it built lives as long as the caller's hold on the
// result and no longer: the state's tables (the functions find_class handed out hold the state, which
// held them: a cycle the collector cannot see) and the unpickler's memo and stacks. After a refusal,
// the containers that release their contents recursively are emptied first, so that what was built
// is freed one object at a time, however it nests.
void end_load(LoadState& s, py::handle unpickler, bool refused) {
    if (refused) {
        for (auto entry : s.nested) {
            py::object obj = py::reinterpret_borrow<py::tuple>(entry.second)[0];
            py::handle type = py::type::handle_of(obj);
            try {
                if (type.is(s.defaultdict)) obj.attr("default_factory") = py::none();
                if (type.is(s.deque) || type.is(s.defaultdict)) obj.attr("clear")();
                else if (py::isinstance(obj, s.ndarray) && truthy(obj.attr("dtype").attr("hasobject"))) obj.attr("fill")(py::none());
            } catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;  // the refusal that ends the load is the error to report
            }
        }
    }
    for (py::dict table : {s.pending, s.globals, s.nested, s.tuples}) table.clear();
    s.held.clear();
    for (const char* name : {"memo", "stack", "metastack"})
        if (py::hasattr(unpickler, name)) unpickler.attr(name).attr("clear")();
}

py::object run_load(const std::shared_ptr<LoadState>& state, py::handle unpickler, py::handle file, const std::string& what) {
    // Every read goes through this one, so that a size declared by the file is read in pieces up to the
    // end of the file rather than allocated first.
    py::object file_read = file.attr("read");
    unpickler.attr("_file_read") = function_object("pickle", "read", {"n"}, [state, file_read](Args& a) -> py::object {
        py::handle n = a["n"];
        py::object data;
        if (!is_exact_int(n) || compare(n, py::int_(kReadChunk), Py_LE)) {
            data = file_read(n);
        } else {
            py::list pieces;
            py::object left = py::reinterpret_borrow<py::object>(n);
            while (compare(left, py::int_(0), Py_GT)) {
                py::object piece = file_read(compare(left, py::int_(kReadChunk), Py_LT) ? left : py::int_(kReadChunk));
                if (py::len(piece) == 0) break;
                pieces.append(piece);
                left = left - py::int_(py::len(piece));
            }
            data = py::bytes("").attr("join")(pieces);
        }
        state->bytes_read += static_cast<long long>(py::len(data));
        if (is_exact_int(n) && compare(n, py::int_(1), Py_GT) && !compare(py::int_(py::len(data)), n, Py_EQ))
            refuse("it declares " + str_of(n) + " bytes of data where only " + std::to_string(py::len(data)) +
                   " remain: the file is cut short or damaged");
        return data;
    });
    py::object result;
    try {
        result = unpickler.attr("load")();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) || !is_exception(e)) throw;
        py::object error_type = unpickling_error();
        if (e.matches(error_type)) raise_with_cause(error_type, "Cannot load " + what + ": " + str_of(e.value()), e);
        std::string reason;
        if (e.matches(PyExc_EOFError)) {
            reason = state->bytes_read == 0 ? "the file is empty" : "the file ends before its pickle does: it is cut short";
        } else if (py::type::handle_of(e.value()).is(py::handle(PyExc_KeyError)) && py::len(e.value().attr("args")) == 1 &&
                   is_exact_int(e.value().attr("args")[py::int_(0)])) {
            // The unpickler met a byte that is no pickle operation.
            const int byte = e.value().attr("args")[py::int_(0)].cast<int>();
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", byte & 0xff);
            reason = std::string("it is not a pickle file (the byte ") + hex + " is no pickle operation)";
            if (byte == 0x1f && state->bytes_read == 1) reason += "; a gzip-compressed file begins so: decompress it first";
        } else if (e.matches(PyExc_MemoryError)) {
            reason = "it declares more data than this process can hold";
        } else {
            reason = "it is not a pickle of plain data (" + str_of(py::type::handle_of(e.value()).attr("__name__")) + ": " +
                     str_of(e.value()) + ")";
        }
        raise_with_cause(error_type, "Cannot load " + what + ": " + reason, e);
    }
    if (py::len(state->pending) > 0) {
        raise(unpickling_error().ptr(), "Cannot load " + what + ": it holds an array that numpy was asked to reconstruct but never "
                                        "given its contents");
    }
    return result;
}

}  // namespace

py::object restricted_pickle_load(py::handle file, const std::vector<PickleGlobal>& allowed, const std::string& what) {
    auto state = std::make_shared<LoadState>();
    // The interpreter's own unpickler, in its Python form: only there can the rebuilding of numpy
    // dtypes and arrays be checked before numpy applies it.
    py::object unpickler = make_unpickler_class(state, allowed)(file);
    try {
        py::object result = run_load(state, unpickler, file, what);
        end_load(*state, unpickler, false);
        return result;
    } catch (...) {
        end_load(*state, unpickler, true);
        throw;
    }
}

py::object load_plain_data_file(py::handle path, const std::vector<PickleGlobal>& allowed, const std::string& what) {
    py::module_ os = py::module_::import("os");
    // Opened without waiting for a writer, so that a FIFO is refused at once rather than waited on.
    py::object fd = os.attr("open")(path, os.attr("O_RDONLY") | os.attr("O_NONBLOCK"));
    py::object file;
    try {
        py::object mode = os.attr("fstat")(fd).attr("st_mode");
        if (truthy(py::module_::import("stat").attr("S_ISDIR")(mode))) {
            const int code = py::module_::import("errno").attr("EISDIR").cast<int>();
            raise_obj(PyExc_IsADirectoryError, builtin("IsADirectoryError")(code, os.attr("strerror")(code), path));
        }
        const std::string kind = special_kind(mode);
        if (!kind.empty())
            raise(PyExc_ValueError, "Cannot load " + what + ": it is " + kind +
                                        ", not a regular file, and holds no data to load. Give the path of a regular file.");
        os.attr("set_blocking")(fd, true);
        file = builtin("open")(fd, "rb");
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    return with_context(file, [&](py::handle f) { return restricted_pickle_load(f, allowed, what); });
}

}  // namespace glue
