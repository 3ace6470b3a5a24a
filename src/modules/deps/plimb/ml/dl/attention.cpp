// vornik_ts_libs.deps.plimb.ml.dl.attention: Keras layers that pool a sequence of recurrent outputs
// over time into one vector per sample, weighting the time steps by attention.
#include "glue.hpp"
#include "module_globals.hpp"
#include "class_def.hpp"

#include <limits>

namespace vtl::mod::attention {

namespace py = pybind11;
using glue::global;

namespace {

constexpr const char* kModuleName = "vornik_ts_libs.deps.plimb.ml.dl.attention";

py::tuple pair(py::handle a, py::handle b) { return py::make_tuple(a, b); }

// The layers reduce the time axis, so their outputs carry no time-step mask.
py::object no_output_mask(glue::Args&) { return py::none(); }

// exp(score - m) on the unmasked steps times the mask weight, 0 on masked steps, m being each sample's
// largest unmasked score (a constant of the gradient). The shift cancels in the normalisation and keeps
// large scores from overflowing; leaving masked steps out of both the shift and the exponent keeps a
// masked step with a far larger score from turning the sample's weights into 0 / 0 or inf * 0. A sample
// without unmasked steps still gets 0 / 0.
py::object masked_exp(py::handle scores, py::handle weights) {
    py::object tf = global("tf");
    py::object floor = tf.attr("fill")(tf.attr("shape")(scores),
                                       tf.attr("constant")(-std::numeric_limits<double>::infinity(), scores.attr("dtype")));
    py::object visible = tf.attr("where")(tf.attr("greater")(weights, 0.0), scores, floor);
    py::object shift = tf.attr("stop_gradient")(tf.attr("reduce_max")(visible, py::arg("axis") = 1, py::arg("keepdims") = true));
    return tf.attr("exp")(visible - shift) * tf.attr("cast")(weights, scores.attr("dtype"));
}

// ---------------------------------------------------------------------------------------------
// BiLSTMAttention

py::object bilstm_init(glue::Args& a) {
    py::handle self = a.self();
    self.attr("init") = global("initializers").attr("get")("uniform");
    self.attr("supports_masking") = true;
    self.attr("return_attention") = a["return_attention"];
    glue::super(a).attr("__init__")(**a.varkw());
    return py::none();
}

py::object bilstm_build(glue::Args& a) {
    py::handle self = a.self();
    py::handle input_shape = a["input_shape"];
    py::list input_specs;
    input_specs.append(global("InputSpec")(py::arg("ndim") = 3));
    self.attr("input_spec") = input_specs;
    glue::check_assert(py::len(input_shape) == 3,
                       "BiLSTMAttention takes inputs of three dimensions, (batch, time steps, features), such as the "
                       "sequences of a bidirectional LSTM with return_sequences=True. Got input_shape " +
                           std::string(py::str(py::repr(glue::builtin("tuple")(input_shape)))) + ".");
    py::object w = self.attr("add_weight")(py::arg("shape") = pair(input_shape[py::int_(2)], py::int_(1)),
                                           py::arg("name") = py::str("{}_w").attr("format")(self.attr("name")),
                                           py::arg("initializer") = self.attr("init"));
    self.attr("w") = w;
    self.attr("trainable_weights").attr("append")(w);
    glue::super(a).attr("build")(input_shape);
    return py::none();
}

// alpha = softmax over time of w^T tanh(h) (shifted by each sample's maximum, masked steps zeroed);
// output tanh(sum_t alpha_t h_t).
py::object bilstm_call(glue::Args& a) {
    py::handle self = a.self();
    py::handle h = a["h"], mask = a["mask"];
    py::object K = global("K");
    py::object shape = K.attr("shape")(h);
    py::object batch = shape[py::int_(0)], steps = shape[py::int_(1)];
    py::object m = K.attr("tanh")(h);
    py::object logits = K.attr("reshape")(K.attr("dot")(m, self.attr("w")), pair(batch, steps));
    py::object alpha;
    if (mask.is_none()) {
        alpha = K.attr("exp")(logits - K.attr("max")(logits, py::arg("axis") = -1, py::arg("keepdims") = true));
    } else {
        py::object weights = K.attr("cast")(mask, K.attr("floatx")());
        alpha = masked_exp(logits, weights);
    }
    alpha = alpha / K.attr("sum")(alpha, py::arg("axis") = 1, py::arg("keepdims") = true);
    py::object r = K.attr("sum")(glue::borrow(h) * K.attr("expand_dims")(alpha), py::arg("axis") = 1);
    py::object h_star = K.attr("tanh")(r);
    if (glue::truthy(self.attr("return_attention"))) {
        py::list out;
        out.append(h_star);
        out.append(alpha);
        return out;
    }
    return h_star;
}

// ---------------------------------------------------------------------------------------------
// LSTMAttention

py::object lstm_init(glue::Args& a) {
    py::handle self = a.self();
    py::handle units = a["units"];
    // the dense scoring layer would accept 0 outputs and give every step the same weight
    if (PyBool_Check(units.ptr()) || !PyIndex_Check(units.ptr()) || !glue::compare(units, py::int_(1), Py_GE)) {
        glue::raise(PyExc_ValueError, "units must be a positive integer (the number of outputs of the scoring layer W). Got " +
                                          py::repr(units).cast<std::string>() + " instead.");
    }
    glue::super(a).attr("__init__")(**a.varkw());
    self.attr("units") = a["units"];
    py::object dense = global("tf").attr("keras").attr("layers").attr("Dense");
    self.attr("W") = dense(a["units"]);
    self.attr("V") = dense(1);
    return py::none();
}

// Weights: softmax over time of V(tanh(W(values))), masked steps zeroed; output sum_t weight_t value_t.
py::object lstm_call(glue::Args& a) {
    py::handle self = a.self();
    py::object values = glue::borrow(a["values"]);
    py::handle mask = a["mask"];
    py::object tf = global("tf");
    py::object shape = tf.attr("shape")(values);
    py::object batch = shape[py::int_(0)], steps = shape[py::int_(1)];
    py::object score = self.attr("V")(tf.attr("nn").attr("tanh")(self.attr("W")(values)));
    py::object e;
    if (!mask.is_none()) {
        py::object weights = tf.attr("cast")(mask, tf.attr("float32"));
        score = tf.attr("reshape")(score, pair(batch, steps));
        e = masked_exp(score, weights);
    } else {
        // shifted by each sample's largest score, so large scores do not overflow
        py::object shift = tf.attr("stop_gradient")(tf.attr("reduce_max")(score, py::arg("axis") = 1, py::arg("keepdims") = true));
        e = tf.attr("exp")(score - shift);
    }
    py::object attention_weights = e / tf.attr("reduce_sum")(e, py::arg("axis") = 1, py::arg("keepdims") = true);
    py::object context_vector = tf.attr("reduce_sum")(
        tf.attr("reshape")(attention_weights, py::make_tuple(batch, steps, 1)) * values, py::arg("axis") = 1);
    return pair(context_vector, attention_weights);
}

py::object lstm_get_config(glue::Args& a) {
    py::handle self = a.self();
    py::object config = glue::super(a).attr("get_config")();
    py::dict extra;
    extra["units"] = self.attr("units");
    config.attr("update")(extra);
    return config;
}

}  // namespace

}  // namespace vtl::mod::attention

VTL_MODULE(attention, vtl::mod::attention::kModuleName, m) {
    using namespace vtl::mod::attention;
    glue::import_serially({"tensorflow"});
    py::object tf = py::module_::import("tensorflow");
    py::object keras = tf.attr("keras");
    m.attr("K") = keras.attr("backend");
    m.attr("initializers") = keras.attr("initializers");
    py::object layer = keras.attr("layers").attr("Layer");
    m.attr("Layer") = layer;
    m.attr("InputSpec") = keras.attr("layers").attr("InputSpec");
    m.attr("tf") = tf;

    glue::define_class(
        m, "BiLSTMAttention",
        py::make_tuple(layer),
        "Attention pooling over time for the outputs of a bidirectional LSTM.\n\n"
        "M = tanh(H), alpha = softmax(w^T M) over the time steps (masked steps get weight 0), r = H alpha^T and\n"
        "h* = tanh(r). Input (batch, time, features), optional mask (batch, time); output h* of shape\n"
        "(batch, features), or [h*, alpha] when `return_attention` is true.",
        {
            glue::method("__init__", {"self", {"return_attention", py::bool_(false)}, glue::var_kwargs("kwargs")}, bilstm_init),
            glue::method("build", {"self", "input_shape"}, bilstm_build),
            glue::method("call", {"self", "h", {"mask", py::none()}}, bilstm_call),
            glue::method("compute_mask", {"self", "inputs", {"mask", py::none()}}, no_output_mask),
        });

    glue::define_class(
        m, "LSTMAttention",
        py::make_tuple(layer),
        "Additive attention pooling over time: score = V(tanh(W(values))), weights = softmax of the scores over the\n"
        "time steps (masked steps get weight 0), context = sum of the weighted values.\n\n"
        "Returns (context of shape (batch, features), weights of shape (batch, time, 1), or (batch, time) with a mask).",
        {
            glue::method("__init__", {"self", {"units", py::int_(10)}, glue::var_kwargs("kwargs")}, lstm_init),
            glue::method("call", {"self", "values", {"mask", py::none()}}, lstm_call),
            glue::method("compute_mask", {"self", "inputs", {"mask", py::none()}}, no_output_mask),
            glue::method("get_config", {"self"}, lstm_get_config),
        });
}
