// Runtime of the static alert embedder: alerts are encoded into feature vectors, go through a trained
// static autoencoder as one batch, and the bottleneck activations are their embeddings.
#include "glue.hpp"
#include "function_object.hpp"
#include "module_globals.hpp"
#include "script.hpp"
#include "statements.hpp"
#include "plain_pickle.hpp"

namespace vtl::mod::static_embedding_server {

namespace py = pybind11;
using glue::global;

namespace {

// The same dotted name registers the module at the bottom and labels the sort-key function built
// in json_to_vec, so both report one origin.
constexpr const char* kModule = "vornik_ts_libs.deps.plimb.ml.causal_modeling.examples.public_cloud_IA_pipeline.static_embedding_server";

// Construction does all the slow work: it stores the settings, loads and checks the dictionaries,
// builds the network, then restores its weights. The dictionaries come first, so an unusable file
// raises before any graph is built.
py::object server_init(glue::Args& a) {
    py::handle self = a.self();
    self.attr("layer_sizes") = a["layer_sizes"];
    self.attr("l2_weight") = a["l2_weight"];
    self.attr("modelfn") = a["modelfn"];
    self.attr("X_descr") = a["fea_descr"];
    self.attr("dicts_fn") = a["dicts_fn"];
    self.attr("dropout_prob") = a["dropout_prob"];
    // Stays None until the file has been read and checked; encode hands this attribute to the
    // alert encoder on every call.
    self.attr("dicts") = py::none();
    self.attr("tokenize_func") = global("fe").attr("my_tokenize");
    self.attr("verbose") = a["verbose"];
    self.attr("timefield") = a["timefield"];
    self.attr("idfield") = a["idfield"];
    self.attr("encoder_version") = a["encoder_version"];
    self.attr("static_encoder_func") = global("fe").attr("encode_one_tessil_alert_v4");
    self.attr("DNNmodel") = py::none();
    self.attr("graph") = py::none();

    // The dictionaries file keeps its pickle format but may hold plain data only. Their inner form is
    // the alert encoder's; what the server hands it as its master dictionary must be a dictionary.
    const std::string what = "the feature-dictionaries file " + glue::str_of(py::repr(self.attr("dicts_fn")));
    py::object dicts = glue::load_plain_data_file(self.attr("dicts_fn"), glue::data_pickle_globals(), what);
    // The check is exact, so a dict subclass is refused as well as a list or None.
    if (!PyDict_CheckExact(dicts.ptr())) {
        glue::raise(PyExc_ValueError, "Cannot use " + what + ": it holds a " +
                                          glue::str_of(py::type::handle_of(dicts).attr("__name__")) +
                                          " instead of the dictionary of the alert encoder's feature dictionaries.");
    }
    self.attr("dicts") = dicts;
    if (glue::truthy(self.attr("verbose")))
        glue::print_obj(py::str("INFO: Read dictionaries from %s").attr("__mod__")(py::make_tuple(self.attr("dicts_fn"))));

    py::object builder = global("static_autoencoder_oh")(self.attr("X_descr"));
    py::object built = builder.attr("get_model_graph")(self.attr("layer_sizes"), py::arg("dropoutp") = self.attr("dropout_prob"),
                                                       py::arg("tensorboard_dir") = "/dev/null",
                                                       py::arg("checkpoint_path") = "/dev/null", py::arg("which_loss") = "CE");
    // The builder must return two values, the model and the graph it lives in. Both are kept
    // because later calls have to re-enter that graph.
    const std::vector<py::object> pair = glue::unpack(built, 2, glue::TooFew::need_more_than);
    self.attr("DNNmodel") = pair[0];
    self.attr("graph") = pair[1];
    // The weights are restored with the model's own graph as the default one, the same graph
    // get_embeddings_of_feed enters before it runs the session.
    glue::with_context(self.attr("graph").attr("as_default")(), [&](py::handle) {
        glue::print(glue::percent("INFO: loading model from %s", py::make_tuple(self.attr("modelfn"))));
        self.attr("DNNmodel").attr("load")(self.attr("modelfn"));
        return py::object(py::none());
    });
    return py::none();
}

// Shared by both encoding passes in json_to_vec. With generate_descr true the result is unpacked
// there as a pair whose second item is the feature description; with false the result is used
// directly as the feature row.
py::object encode(py::handle self, py::handle alert, bool generate_descr) {
    return self.attr("static_encoder_func")(alert, py::arg("master_dict") = self.attr("dicts"),
                                            py::arg("text_preproc_fct") = self.attr("tokenize_func"),
                                            py::arg("generate_descr") = generate_descr);
}

// Alerts are encoded in ascending time order (a stable sort), so that rows and times come out the
// way the window search reads them; the third list holds each alert's epoch time.
py::object json_to_vec(glue::Args& a) {
    py::handle self = a.self();
    py::handle alerts = a["json_input"];
    py::object timefield = self.attr("timefield");
    // The key function captures timefield by value, so it holds its own reference and needs
    // nothing from self. It reads the nested alert[timefield]["epoch_time"], so an alert without
    // either key makes the sort raise.
    py::object key = glue::function_object(kModule, "alert_time", {"alert"}, [timefield](glue::Args& k) -> py::object {
        return k["alert"][timefield]["epoch_time"];
    });
    // sorted builds a new list and leaves the caller's order untouched: epoch times 30, 10, 20 are
    // encoded as 10, 20, 30.
    py::list ordered = glue::builtin("sorted")(alerts, py::arg("key") = key);

    // This extra encoding of the first alert as given, not the earliest one, serves only to obtain
    // the description. The input must therefore be indexable and hold at least one alert.
    const std::vector<py::object> first = glue::unpack(encode(self, alerts[py::int_(0)], true), 2, glue::TooFew::need_more_than);
    // The network's inputs were laid out from X_descr, so an encoder that describes its features
    // differently would feed values into the wrong inputs. The comparison is skipped when Python
    // assertions are disabled.
    if (glue::assertions_enabled() && !glue::equals(first[1], self.attr("X_descr")))
        glue::raise(PyExc_AssertionError, "ERROR: feature encoder discrepancy?");

    py::list F, info, timeids;
    py::object idfield = self.attr("idfield");
    // The three lists grow together, one item per alert, so index i means the same alert in each
    // of them.
    for (py::handle alert : ordered) {
        F.append(encode(self, alert, false));
        // Keeps the whole time record beside the id, while timeids gets only its epoch number.
        info.append(py::make_tuple(alert[idfield], alert[timefield]));
        timeids.append(alert[timefield]["epoch_time"]);
    }
    return py::make_tuple(F, info, timeids);
}

// Splits the feature matrix into the model's input list according to X_descr, the same description
// the network was built from.
py::object get_feed(glue::Args& a) {
    return global("static_autoencoder_oh").attr("create_input_feed_list")(a.self().attr("X_descr"), a["fea_vec"]);
}

// Turns predictions into probabilities along the last axis by exponentiating and dividing by the
// sum. A row [0, ln 3] becomes [1, 3], sums to 4 and comes out as [0.25, 0.75].
py::object get_output_probs(glue::Args& a) {
    py::object np = global("np");
    py::object preds = a.self().attr("DNNmodel").attr("predict")(a["X_feed"]);
    py::object predsp = np.attr("exp")(preds);
    // The summed axis is put back with length 1, so each row is divided by its own total through
    // broadcasting.
    py::object sums = np.attr("expand_dims")(np.attr("sum")(predsp, py::arg("axis") = -1), py::arg("axis") = -1);
    // Divides in place; the array written to is the fresh result of exp, so the model's
    // predictions are not changed.
    return predsp.attr("__itruediv__")(sums);
}

py::object get_embeddings_of_feed(glue::Args& a) {
    py::handle self = a.self();
    // The collection lookup below reads the default graph, so it must run inside this context to
    // find this model's tensors.
    return glue::with_context(self.attr("graph").attr("as_default")(), [&](py::handle) {
        py::object model = self.attr("DNNmodel");
        // The training-mode flag is a graph variable, saved on during training and restored on with
        // the model: dropout would then draw new units on every call.
        global("tflearn").attr("is_training")(false, py::arg("session") = model.attr("session"));
        // No targets are passed, since only the activations are computed and no loss is needed.
        py::object feed_dict = global("tflearn").attr("utils").attr("feed_dict_builder")(a["X_feed"], py::none(), model.attr("inputs"), py::none());
        py::object tf = global("tf");
        py::object fetches = tf.attr("get_collection")(tf.attr("GraphKeys").attr("BOTTLENECK"));
        py::object values = model.attr("session").attr("run")(fetches, py::arg("feed_dict") = feed_dict);
        // The fetches are a list, so the session returns a list too; its first item holds the
        // activations of the first tensor in the bottleneck collection.
        return py::object(values[py::int_(0)]);
    });
}

// Chains encoding, feed building and the network run for the whole batch. The result is
// embeddings, (id, time record) pairs and epoch times, all in ascending time order rather than the
// caller's order. The steps are called through self, so a Python subclass can override them.
py::object get_embeddings(glue::Args& a) {
    py::handle self = a.self();
    py::object np = global("np");
    const std::vector<py::object> parts = glue::unpack(self.attr("_json_to_vec")(a["json_inp"]), 3, glue::TooFew::need_more_than);
    // Stacks the per-alert feature rows into one matrix, which requires rows of equal length.
    py::object X = np.attr("asarray")(parts[0]);
    py::object feed = self.attr("_get_feed")(X);
    return py::make_tuple(self.attr("_get_embeddings")(feed), np.attr("asarray")(parts[1]), np.attr("asarray")(parts[2]));
}

}  // namespace

}  // namespace vtl::mod::static_embedding_server

VTL_MODULE(static_embedding_server, vtl::mod::static_embedding_server::kModule, m) {
    using namespace vtl::mod::static_embedding_server;
    glue::require_builtins({"open", "print", "sorted"});
    m.attr("__doc__") = "\nRuntime of the static embedder of Tessil alerts. Used only as a baseline in experiments.\n";
    glue::import_serially({"tensorflow", "tensorflow.compat.v1", "tflearn", "numpy"});
    py::object tf = py::module_::import("tensorflow._api.v2.compat.v1");
    // The functions above look up tf, np, fe, tflearn and static_autoencoder_oh by these attribute
    // names when they run, so renaming one here means changing its global() calls too.
    m.attr("tf") = tf;
    // Graph collections and explicit sessions, which the embedding code relies on, belong to
    // TensorFlow 1 behaviour, so this has to run before any graph is built.
    tf.attr("disable_v2_behavior")();
    py::object logging = tf.attr("compat").attr("v1").attr("logging");
    logging.attr("set_verbosity")(logging.attr("ERROR"));
    m.attr("regression_encoder_decoder_ae_oh") =
        glue::from_import("regression_encoder_decoder_ae_oh", "regression_encoder_decoder_ae_oh");
    m.attr("static_autoencoder_oh") = glue::from_import("static_autoencoder_graph_oh", "static_autoencoder_oh");
    m.attr("com") = py::module_::import("common_stuff");
    m.attr("fe") = py::module_::import("app_adapter_tessil_features");
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("np") = py::module_::import("numpy");
    m.attr("tflearn") = py::module_::import("tflearn");

    glue::ClassDef def;
    def.name = "StaticEmbeddingServer";
    def.bases = py::make_tuple(glue::builtin("object"));
    // Parameter names must match the keys the functions read from their arguments, and their order
    // is what positional callers depend on. The quoted method names are also the ones
    // get_embeddings looks up on self.
    def.methods = {
        glue::method("__init__",
                     {"self", "modelfn", "layer_sizes", "dropout_prob", "l2_weight", "dicts_fn", "fea_descr",
                      {"verbose", py::bool_(true)}, {"encoder_version", py::str("v2")},
                      {"timefield", py::str("updateTime")}, {"idfield", py::str("id")}},
                     server_init),
        glue::method("_json_to_vec", {"self", "json_input"}, json_to_vec),
        glue::method("_get_feed", {"self", "fea_vec"}, get_feed),
        glue::method("_get_output_probs", {"self", "X_feed"}, get_output_probs),
        glue::method("_get_embeddings", {"self", "X_feed"}, get_embeddings_of_feed),
        glue::method("get_embeddings", {"self", "json_inp"}, get_embeddings),
    };
    glue::make_class(m, std::move(def));
}
