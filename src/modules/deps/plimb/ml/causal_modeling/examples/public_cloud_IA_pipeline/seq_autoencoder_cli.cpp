// Command-line trainer of the sequence autoencoder. The module has no functions: loading it parses
// the process's command line and runs one training, binding every setting as a module attribute.
#include "glue.hpp"
#include "function_object.hpp"
#include "module_globals.hpp"
#include "script.hpp"
#include "statements.hpp"

#include <tuple>

namespace vtl::mod::seq_autoencoder_cli {

namespace py = pybind11;
using glue::percent;
using glue::print;
using glue::global;
using glue::set_global;

namespace {

// Published as the module attribute DEFAULT_GO_VALUE, which build_parser uses as the default of
// -go and derive_settings uses to notice a different value.
constexpr int kDefaultGoValue = -1;
constexpr int kMaxTensorboardVerbose = 4;  // the highest level the training logger supports

// Calling Python's own int accepts command-line text and ready-made defaults alike: "10" and 10
// both give 10. Text that is no integer, such as "2.5", raises ValueError.
py::object to_int(py::handle v) { return glue::builtin("int")(v); }
py::object to_float(py::handle v) { return glue::builtin("float")(v); }
// Tests for None alone, so 0 and the empty string count as given. That is how -maxcpt 0 stays
// distinct from leaving the option out.
bool given(py::handle v) { return !v.is_none(); }
std::string s(py::handle v) { return glue::str_of(v); }

// Reads scommon, argparse and DEFAULT_GO_VALUE from the module, so these must be bound before the
// call. No row of the option table carries a type; the numeric settings are converted later with
// to_int and to_float, and errors in them surface there and not in the parser.
py::object build_parser() {
    py::module_ scommon = global("scommon");
    py::object parser = global("argparse").attr("ArgumentParser")(py::arg("description") = "Encoder-Decoder Autoencoder Trainer.");
    const std::string in_help = "preprocessed data file in h5 format. Must contain following keys: {" +
                                s(scommon.attr("TRAINSET_DESCR_KEY")) + ", " + s(scommon.attr("TRAINSET_X_KEY")) + "," +
                                s(scommon.attr("TRAINSET_Y_KEY")) + "," + s(scommon.attr("DEVSET_X_KEY")) + "," +
                                s(scommon.attr("DEVSET_Y_KEY")) + "}";
    const py::object go_default = to_float(global("DEFAULT_GO_VALUE"));
    const std::string go_help = percent("Initial value to start off the decoder [%.1f]", py::make_tuple(go_default));
    const py::object none = py::none();
    // A null object, not Python's None: it marks the required options as having no default, while
    // none is a real default that given() later recognises as "option left out".
    const py::object no_default;
    // The fields of a row are short flag, long flag, attribute name on the parsed arguments,
    // required, default, placeholder in the help, action and help text. The attribute name is what
    // args.attr(...) reads further on, so changing it here breaks those reads.
    const std::vector<glue::CliOption> options = {
        {"-i", "--inFile", "datafn", true, no_default, "<alertsfn>", nullptr, in_help},
        {"-rd", "--runDir", "run_dir", true, no_default, "<dir>", nullptr,
         "Base dir for models + checkpoints. An experiment-specific subdir will be created there."},
        {"-ld", "--logDir", "log_dir", true, no_default, "<dir>", nullptr,
         "Base dir for tensorboard logs. An experiment-specific subdir will be created there."},
        {"-lr", "--learningRate", "lr", false, py::float_(0.001), "<float>", nullptr, "Learning rate."},
        {"-m", "--modelFile", "mdlfn", false, none, "<mdlfn>", nullptr, "Load pre-existing model (continue updating it)"},
        {"-e", "--numEpochs", "num_epochs", true, no_default, "<int>", nullptr, "Number of training epochs over train set"},
        {"-exp", "--expPrefix", "exp_pref", false, py::str("exp_"), "<str>", nullptr,
         "String will be prefixed to experiment-specific signature."},
        {"-compress", "--compress", "compress_layers", false, none, "<int,int,...>", nullptr,
         "comma-separated layer sizes, e.g., 10,2,10"},
        {"-nl", "--numLayers", "num_layers", true, no_default, nullptr, nullptr, "Number of layers."},
        {"-H", "--cellSize", "cell_size", true, no_default, nullptr, nullptr, "Cell size."},
        {"-use_dev_partition", "--use_dev_partition", "use_dev_part", false, py::bool_(false), nullptr, "store_true",
         "Use DEV to train instead of TRAIN (which is used to cros-val)."},
        {"-train_dev_suffixes", "--train_dev_suffixes", "train_dev_suffixes", false, none, "<str, str>", nullptr,
         "Comma-separated list of suffixes identifying partitions within the h5 to train and dev onThe suffixes "
         "must give valid keys in the h5 when affixed to 'X' and 'Y'.Example: \"_train,_dev2\""},
        {"-B", "--batchSize", "batch_size", false, py::int_(10), nullptr, nullptr, "Batch size."},
        {"-maxcpt", "--maxCheckpoints", "max_checkpoints", false, none, nullptr, nullptr,
         "This many most recent checkpoints to keep [All]"},
        {"-tv", "--tensorboardVerbose", "tensorboard_verbose", false, none, nullptr, nullptr,
         "Pass this int value to tensorboard logger [0]"},
        {"-l2", "--l2RegularizerWeight", "l2_weight", false, none, nullptr, nullptr, "L2-regularizer weight [0]"},
        {"-go", "--goValue", "go_value", false, go_default, nullptr, nullptr, go_help},
        {"-att", "--attHeads", "attention_heads", false, none, nullptr, nullptr,
         "Specify number of attention reader heads [Default 0 == no attention]"},
        {"-up", "--usePrevious", "use_previous", false, py::bool_(false), nullptr, "store_true",
         "Train with decoder getting previous output as input [Off]."},
        {"-up_t", "--usePreviousFromT", "use_previous_t", false, none, nullptr, nullptr,
         "As -up but start using previous from t=<value> (0-based indexing)."},
        {"-AL", "--attLayers", "att_all_layers", false, py::bool_(false), nullptr, "store_true",
         "Attention will look at all input layers instead of the top [Off]."},
        {"-dropout", "--dropout", "dropout_str", false, none, nullptr, nullptr,
         "Comma-separated list of keep probs, corresp. to {inp, state, out}"},
        {"-dropout_encdec", "--dropout_encdec", "dropout_encdec", false, py::bool_(false), nullptr, "store_true",
         "Apply dropout to both the encoder and the decoder [Off]."},
        {"-infofn_exploc", "--infofn_exploc", "infofn_exploc", false, none, nullptr, nullptr,
         "File will be created, containing full directory name pointing to the checkpoints."},
        {"-subsample_train", "--subsample_train", "subsample_train_frac", false, none, nullptr, nullptr,
         "Subsample the trainset randomly to a fraction."},
        {"-subsample_dev", "--subsample_dev", "subsample_dev_frac", false, none, nullptr, nullptr,
         "Subsample the devset randomly to a fraction."},
        {"-v", "--v", "verbose", false, py::bool_(false), nullptr, "store_true", "Be verbose."},
    };
    glue::add_options(parser, options);
    return parser;
}

// Run settings, experiment identifier, directory names and the run-information file.
void derive_settings(py::handle args) {
    py::module_ scommon = global("scommon");

    // Compared with Python's own rules, so the float -1.0 equals the integer constant -1 and the
    // default produces no message.
    if (glue::compare(global("go_value"), global("DEFAULT_GO_VALUE"), Py_NE))
        print(percent("INFO: Using non-default go value of %f", py::make_tuple(global("go_value"))));

    // Each setting is a pair of dataset names, inputs first and targets second, and read_data and
    // check_training_data rely on that order. The blocks below may replace the pairs:
    // -use_dev_partition swaps them, and -train_dev_suffixes comes last and so wins when both
    // options are given.
    set_global("what_to_train_on", py::make_tuple(scommon.attr("TRAINSET_X_KEY"), scommon.attr("TRAINSET_Y_KEY")));
    set_global("what_to_validate_on", py::make_tuple(scommon.attr("DEVSET_X_KEY"), scommon.attr("DEVSET_Y_KEY")));
    set_global("train_partition_descr", py::str(""));
    if (glue::truthy(args.attr("use_dev_part"))) {
        set_global("what_to_train_on", py::make_tuple(scommon.attr("DEVSET_X_KEY"), scommon.attr("DEVSET_Y_KEY")));
        set_global("what_to_validate_on", py::make_tuple(scommon.attr("TRAINSET_X_KEY"), scommon.attr("TRAINSET_Y_KEY")));
        set_global("train_partition_descr", py::str("_trOnDev"));
        print("INFO: Will train on DEV partition!");
    }
    if (given(args.attr("train_dev_suffixes"))) {
        py::list stripped;
        for (py::handle piece : args.attr("train_dev_suffixes").attr("split")(",")) stripped.append(piece.attr("strip")());
        // Two suffixes are expected, the training one first. With "_train,_dev2" the run trains on
        // X_train and Y_train and validates on X_dev2 and Y_dev2; blanks around the comma were
        // stripped above.
        const std::vector<py::object> pair = glue::unpack(stripped, 2, glue::TooFew::need_more_than);
        set_global("trsuffix", pair[0]);
        set_global("devsuffix", pair[1]);
        const py::str tr = pair[0], dev = pair[1];
        set_global("what_to_train_on", py::make_tuple(py::str("X") + tr, py::str("Y") + tr));
        set_global("what_to_validate_on", py::make_tuple(py::str("X") + dev, py::str("Y") + dev));
        // The slice from 1 drops the first character of the suffix, its leading underscore, before
        // capitalizing: "_train" adds "_trOnTrain" to the experiment identifier.
        set_global("train_partition_descr", py::str("_trOn") + tr.attr("__getitem__")(py::slice(1, PY_SSIZE_T_MAX, 1)).attr("capitalize")());
        print("INFO: Will train/dev on " + s(tr) + "/" + s(dev) + " ");
    }

    set_global("learning_rate", to_float(args.attr("lr")));
    set_global("num_layers", to_int(args.attr("num_layers")));
    set_global("dec_use_previous", args.attr("use_previous"));
    set_global("dec_use_previous_t", py::int_(0));
    // Giving a start step switches on the feeding of previous outputs by itself, even without -up
    // and even when the step is 0.
    if (given(args.attr("use_previous_t"))) {
        set_global("dec_use_previous_t", to_int(args.attr("use_previous_t")));
        set_global("dec_use_previous", py::bool_(true));
    }
    // A count of 0 or below leaves None, so later code can ask given(attention_heads) to learn
    // whether attention is on, without comparing numbers again.
    set_global("attention_heads", py::none());
    if (given(args.attr("attention_heads"))) {
        py::object heads = to_int(args.attr("attention_heads"));
        if (glue::compare(heads, py::int_(0), Py_GT)) set_global("attention_heads", heads);
    }
    // With a single layer there is no choice between the top layer and all layers, so the flag is
    // forced to False, which also keeps "AL" out of the experiment identifier.
    const bool deep = glue::compare(global("num_layers"), py::int_(1), Py_GT);
    set_global("att_all_layers", deep ? py::object(args.attr("att_all_layers")) : py::object(py::bool_(false)));

    set_global("dropout_keep_probs", py::none());
    set_global("dropout_descr", py::str(""));
    // Must run after attention_heads is settled, because dropout together with attention is
    // refused here. train() depends on this when it picks the model type, as it tests attention
    // first.
    if (given(args.attr("dropout_str"))) {
        if (given(global("attention_heads")))
            glue::raise(PyExc_NotImplementedError, "ERROR: Dropout not implemented for Attention EncDec!");
        py::object text = args.attr("dropout_str");
        py::list probs;
        for (py::handle piece : text.attr("split")(",")) {
            // Python's message for a bad number names only the piece it failed on, so it is
            // extended with the expected form and the whole option text. Errors other than
            // ValueError pass through unchanged.
            try {
                probs.append(to_float(piece));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                glue::raise(PyExc_ValueError, s(e.value()) + " (-dropout/--dropout takes three comma-separated keep probabilities "
                                                             "for input, state and output, such as 0.5,0.8,0.9. Got \"" + s(text) + "\")");
            }
        }
        set_global("dropout_keep_probs", probs);
        if (py::len(probs) != 3)
            glue::raise(PyExc_ValueError, "ERROR: Dropout keep probs must come in threes. (\"" + s(text) + "\"");
        const char* prefix = glue::truthy(args.attr("dropout_encdec")) ? "DrOutEncDec" : "DrOut";
        // The text goes into the identifier as typed, with underscores for commas: "0.5,0.8,0.9"
        // gives "DrOut0.5_0.8_0.9", or the prefix "DrOutEncDec" when the encoder gets dropout too.
        set_global("dropout_descr", py::str(prefix + s(text.attr("replace")(",", "_"))));
    }

    set_global("compress_ls", py::none());
    set_global("compress_descr", py::str(""));
    if (given(args.attr("compress_layers"))) {
        py::list sizes;
        for (py::handle piece : args.attr("compress_layers").attr("split")(",")) sizes.append(to_int(piece));
        set_global("compress_ls", sizes);
        // The label is built from the converted integers and not from the typed text, so "10,
        // 2,10" and "10,2,10" both give "Compr10_2_10" and share one experiment name.
        py::list texts;
        for (py::handle size : sizes) texts.append(py::str(size));
        set_global("compress_descr", py::str("Compr" + s(py::str("_").attr("join")(texts))));
    }
    set_global("subsample_descr", py::str(""));
    // Only the training fraction enters the identifier, rounded to two decimals: 0.25 gives
    // "TrSubsamp0.25". The validation fraction leaves the name as it is.
    if (given(args.attr("subsample_train_frac")))
        set_global("subsample_descr", py::str(percent("TrSubsamp%.2f", py::make_tuple(to_float(args.attr("subsample_train_frac"))))));

    // The identifier names the checkpoint and log directories, so runs whose settings yield the
    // same text share them. With the defaults, -H 64 and -nl 2 it comes out as
    // "exp_lr0.0010_LS64x2noL2B10". Each optional part adds text only when its setting is active,
    // except that a missing L2 weight is spelled out as "noL2".
    std::string exp_id = s(global("exp_pref")) + s(global("subsample_descr"));
    exp_id += percent("lr%.4f", py::make_tuple(global("learning_rate")));
    exp_id += percent("_LS%d", py::make_tuple(to_int(args.attr("cell_size"))));
    exp_id += percent("x%d", py::make_tuple(global("num_layers")));
    exp_id += s(global("compress_descr"));
    if (given(args.attr("l2_weight"))) exp_id += percent("L2%.4f", py::make_tuple(to_float(args.attr("l2_weight"))));
    else exp_id += "noL2";
    // Four heads over all layers add "AttAL4", and over the top layer alone "Att4".
    if (given(global("attention_heads"))) {
        exp_id += "Att";
        if (glue::truthy(global("att_all_layers"))) exp_id += "AL";
        exp_id += percent("%d", py::make_tuple(global("attention_heads")));
    }
    if (glue::truthy(global("dec_use_previous"))) {
        exp_id += "UsePrev";
        // A start step of 0 means the same as plain -up, so both are named "UsePrev"; a start at
        // step 3 gives "UsePrevt3".
        if (glue::compare(global("dec_use_previous_t"), py::int_(1), Py_GE))
            exp_id += percent("t%d", py::make_tuple(global("dec_use_previous_t")));
    }
    exp_id += percent("B%d", py::make_tuple(global("batch_size")));
    exp_id += s(global("train_partition_descr")) + s(global("dropout_descr"));
    set_global("exp_id", py::str(exp_id));

    // The module attribute run_dir is the full checkpoint path, while args.run_dir remains the
    // base directory the user typed.
    set_global("run_dir", py::str(s(args.attr("run_dir")) + "/" + exp_id + "/checkpoints"));
    set_global("max_checkpoints", py::none());
    if (given(args.attr("max_checkpoints"))) set_global("max_checkpoints", to_int(args.attr("max_checkpoints")));
    std::string tb_dir = s(args.attr("log_dir"));
    // The trailing slash is needed because train() joins this directory and log_id by plain string
    // addition: "logs" must become "logs/" to give "logs/exp_...". The emptiness test comes first
    // since back() on an empty string is undefined.
    if (tb_dir.empty() || tb_dir.back() != '/') tb_dir += "/";
    set_global("tensorboard_dir", py::str(tb_dir));
    set_global("tensorboard_verbose", py::int_(0));
    if (given(args.attr("tensorboard_verbose"))) {
        py::object tv = to_int(args.attr("tensorboard_verbose"));
        set_global("tensorboard_verbose", tv);
        // A level of 7 is first stored, then reported and replaced by 4, so the run continues with
        // the highest supported level and does not fail.
        if (glue::compare(tv, py::int_(kMaxTensorboardVerbose), Py_GT)) {
            print(percent("\n\nWARNING: capping -tv value %d to 4 - max. supported by tflearn\n\n", py::make_tuple(tv)));
            set_global("tensorboard_verbose", py::int_(kMaxTensorboardVerbose));
        }
    }
    set_global("log_id", py::str(exp_id));
    set_global("load_model_fn", given(args.attr("mdlfn")) ? py::object(args.attr("mdlfn")) : py::object(py::none()));

    if (given(args.attr("infofn_exploc"))) {
        py::object path = args.attr("infofn_exploc");
        // written before the data are read: naming the data file would replace the data
        if (glue::same_file(path, args.attr("datafn")))
            glue::raise(PyExc_ValueError, "-infofn_exploc names the data file " + s(py::repr(args.attr("datafn"))) +
                                              " (-i) itself: the run information would replace the data. Choose another path.");
        print("INFO: Logging checkpoint and tensorboard location info to file: " + s(path));
        // Mode "wt" empties an existing file at once, which is why the comparison with the data
        // file has to come before this line.
        py::object fh = glue::builtin("open")(path, "wt");
        // The file is closed on both paths, so the text is flushed before training starts and a
        // failed write does not leave the handle open. The Logdir line is the same path that
        // train() creates as aux.
        try {
            fh.attr("write")(percent("Rundir=%s\n", py::make_tuple(global("run_dir"))));
            fh.attr("write")(percent("Logdir=%s\n", py::make_tuple(py::str(tb_dir + exp_id))));
        } catch (...) {
            fh.attr("close")();
            throw;
        }
        fh.attr("close")();
    }
}

// X[subidx] for the first `fraction` of a shuffled list of the sequence numbers.
void subsample(py::handle fraction_text, const char* x_name, const char* y_name, const char* n_name,
               const char* nsub_name, const char* what) {
    py::object X = global(x_name);
    py::object n = py::int_(py::len(X));
    py::object fraction = to_float(fraction_text);
    // a negative count would keep all but the last sequences, and one past the set all of them, each
    // reported as a subsample of that size
    const double share = fraction.cast<double>();
    // Written as a negated range test so that NaN is refused too: "nan" converts to a float
    // without error, but its comparisons are all false.
    if (!(share >= 0.0 && share <= 1.0))
        glue::raise(PyExc_ValueError, std::string(what[0] == 'D' ? "-subsample_dev" : "-subsample_train") +
                                          " must be a fraction from 0 to 1 of the sequences to keep. Got " + s(fraction_text) +
                                          " instead.");
    // int() cuts toward zero: a fraction of 0.25 of 10 sequences keeps 2, and 0.05 of 10 keeps
    // none. An empty result is not refused here but by check_training_data.
    py::object nsub = to_int(fraction * n);
    set_global(n_name, n);
    set_global(nsub_name, nsub);
    py::list idx = glue::builtin("list")(glue::builtin("range")(n));
    set_global("idx", idx);
    // Shuffles the list in place with numpy's global random state, which this module does not
    // seed, so the sequences chosen can differ from run to run.
    global("np").attr("random").attr("shuffle")(idx);
    py::object subidx = idx.attr("__getitem__")(py::slice(py::none(), nsub, py::none()));
    set_global("subidx", subidx);
    // Inputs and targets are indexed with the same list, which keeps every input sequence beside
    // its own target. Using separate lists would pair them at random.
    set_global(x_name, X.attr("__getitem__")(subidx));
    set_global(y_name, global(y_name).attr("__getitem__")(subidx));
    print(percent("INFO Randomly subsampled %s set from %d to %d samples (fraction %.3f)",
                  py::make_tuple(what, n, nsub, fraction)));
}

void read_data(py::handle args, py::handle h5f) {
    py::tuple train_on = global("what_to_train_on");
    py::tuple validate_on = global("what_to_validate_on");
    print(percent("INFO: Loading data from %s", py::make_tuple(global("datafn"))));
    // The shape comes from the open dataset without loading its values, so a training set of the
    // wrong rank is refused before large arrays are read.
    py::object x_dims = h5f[train_on[0]].attr("shape");
    set_global("X_train_dims", x_dims);
    if (py::len(x_dims) != 3)
        glue::raise(PyExc_RuntimeError, percent("ERROR: input data expected to be a 3d-tensor (found %s).", py::make_tuple(x_dims)));
    py::object y_dims = h5f[train_on[1]].attr("shape");
    set_global("Y_train_dims", y_dims);
    if (py::len(y_dims) != 3)
        glue::raise(PyExc_RuntimeError, percent("ERROR: target data expected to be a 3d-tensor (found %s).", py::make_tuple(y_dims)));
    // Indexing an h5py dataset with an empty tuple reads all of it into memory, and for a scalar
    // dataset gives its value. The results therefore remain usable after train() closes the file.
    auto read = [&](py::handle name) { return h5f[name].attr("__getitem__")(py::tuple()); };
    set_global("X_train", read(train_on[0]));
    set_global("Y_train", read(train_on[1]));
    set_global("X_dev", read(validate_on[0]));
    set_global("Y_dev", read(validate_on[1]));
    // The description is stored in the file as JSON text; once parsed, it is handed to the model
    // as its input definition.
    set_global("descr", global("json").attr("loads")(read(global("scommon").attr("TRAINSET_DESCR_KEY"))));
    // Subsampling replaces the arrays but not X_train_dims and Y_train_dims, whose first axis
    // still counts the whole set. train() takes only axis 1 from them, the sequence length, which
    // subsampling does not change.
    if (given(args.attr("subsample_dev_frac")))
        subsample(args.attr("subsample_dev_frac"), "X_dev", "Y_dev", "ndev", "ndevsub", "DEV");
    if (given(args.attr("subsample_train_frac")))
        subsample(args.attr("subsample_train_frac"), "X_train", "Y_train", "ntrain", "nsub", "TRAIN");
}

// Data that training cannot learn from end the run before anything is created: a training set of
// no sequences, a validation set of none (its loss is a mean over its batches), input and target
// sets of other lengths, a batch size below 1, or tensors holding NaN or infinity (the loss would be
// NaN from the first step).
void check_training_data() {
    py::module_ np = global("np");
    const std::string file = s(py::repr(global("datafn")));
    py::tuple train_on = global("what_to_train_on");
    // Builds the part of the message that names a subsampling option as a possible cause, for
    // example " after -subsample_train 0.05". Without that option the text is empty and the
    // message speaks of the file alone.
    auto after_subsampling = [](const char* attribute, const char* option) {
        py::object fraction = global("args").attr(attribute);
        return fraction.is_none() ? std::string("") : " after " + std::string(option) + " " + s(fraction);
    };
    if (py::len(global("X_train")) == 0) {
        glue::raise(PyExc_ValueError, "The training set " + s(py::repr(train_on[0])) + " of " + file +
                                          " holds no sequences" + after_subsampling("subsample_train_frac", "-subsample_train") +
                                          ": there is nothing to train on.");
    }
    py::tuple validate_on = global("what_to_validate_on");
    if (py::len(global("X_dev")) == 0) {
        glue::raise(PyExc_ValueError, "The validation set " + s(py::repr(validate_on[0])) + " of " + file +
                                          " holds no sequences" + after_subsampling("subsample_dev_frac", "-subsample_dev") +
                                          ": the validation loss needs at least one. Give a -subsample_dev fraction that "
                                          "keeps some, or choose another validation set with -train_dev_suffixes.");
    }
    // The trainer's batch feeder fails in a thread of its own when a target set is shorter than its
    // inputs, which left the run waiting for good (or reported a validation loss of 0).
    const std::tuple<const char*, const char*, py::tuple> pairs[] = {{"X_train", "Y_train", train_on},
                                                                     {"X_dev", "Y_dev", validate_on}};
    // Runs after the emptiness tests and on the arrays as they will be fed, so a subsampled pair
    // is compared by its reduced lengths.
    for (const auto& [inputs, targets, datasets] : pairs) {
        const auto n_inputs = py::len(global(inputs)), n_targets = py::len(global(targets));
        if (n_inputs != n_targets)
            glue::raise(PyExc_ValueError, "The datasets " + s(py::repr(datasets[0])) + " and " + s(py::repr(datasets[1])) +
                                              " of " + file + " hold " + std::to_string(n_inputs) + " input and " +
                                              std::to_string(n_targets) + " target sequences: every input sequence needs "
                                              "its target. Clean the data file first.");
    }
    py::object batch_size = global("batch_size");
    if (!glue::compare(batch_size, py::int_(1), Py_GE))
        glue::raise(PyExc_ValueError, "-B (the batch size) must be at least 1. Got " + s(batch_size) +
                                          " instead: no batch would be trained.");
    // no epoch would train anything, yet the run would report it completed
    py::object epochs = global("num_epochs");
    if (!glue::compare(epochs, py::int_(1), Py_GE))
        glue::raise(PyExc_ValueError, "-e (the number of epochs) must be at least 1. Got " + s(epochs) +
                                          " instead: no epoch would be trained.");
    // a rate of 0 leaves the weights as they were and a negative one climbs the loss: either run would
    // report a model trained
    py::object rate = global("learning_rate");
    // The negated comparison refuses NaN along with 0 and negative rates, because NaN > 0 is
    // false. The message quotes the option as typed, not the converted number.
    if (!glue::compare(rate, py::int_(0), Py_GT))
        glue::raise(PyExc_ValueError, "-lr (the learning rate) must be greater than 0. Got " + s(global("args").attr("lr")) +
                                          " instead: no step would lower the loss.");
    for (const auto& [name, option, what] : {std::tuple{"cell_size", "-H", "units of a layer"},
                                             std::tuple{"num_layers", "-nl", "layers"}}) {
        if (!glue::compare(global(name), py::int_(1), Py_GE))
            glue::raise(PyExc_ValueError, std::string(option) + " (the number of " + what + ") must be at least 1. Got " +
                                              s(global(name)) + " instead.");
    }
    // the checkpoint saver reads a negative count as "keep none": every checkpoint it writes is deleted
    // (0 keeps them all)
    py::object kept = global("max_checkpoints");
    // None, meaning the option was left out, is tested first because Python 3 raises TypeError
    // when None is ordered against an integer.
    if (!kept.is_none() && glue::compare(kept, py::int_(0), Py_LT))
        glue::raise(PyExc_ValueError, "-maxcpt (the number of most recent checkpoints kept) must be 0 (all of them) or "
                                      "more. Got " + s(kept) + " instead: no checkpoint of the run would be left.");
    // a layer of no units aborts the deep-learning stack's native code, past any error a caller can read
    py::object compress = global("compress_ls");
    if (!compress.is_none())
        for (py::handle size : compress)
            if (!glue::compare(size, py::int_(1), Py_GE))
                glue::raise(PyExc_ValueError, "-compress sizes must each be at least 1 (units of a compression layer). "
                                              "Got " + s(global("args").attr("compress_layers")) + " instead.");
    const std::pair<const char*, py::object> tensors[] = {
        {"X_train", train_on[0]}, {"Y_train", train_on[1]}, {"X_dev", validate_on[0]}, {"Y_dev", validate_on[1]}};
    for (const auto& [name, dataset] : tensors) {
        py::object tensor = np.attr("asarray")(global(name));
        const std::string kind = s(tensor.attr("dtype").attr("kind"));
        // Only floating-point and complex arrays are examined: integers and booleans cannot hold
        // NaN or infinity, and isfinite raises a TypeError for kinds such as object or text.
        if (kind != "f" && kind != "c") continue;
        py::object finite = np.attr("isfinite")(tensor);
        if (glue::truthy(finite.attr("all")())) continue;
        // Flattens each sequence into one row and asks whether the whole row is finite: an array
        // of 100 x 20 x 8 becomes 100 x 160 and gives 100 flags. The false flags are then counted,
        // so the message reports affected sequences and not single values.
        py::object per_sequence = finite.attr("reshape")(py::len(tensor), -1).attr("all")(py::arg("axis") = 1);
        const auto bad = glue::as_index(np.attr("count_nonzero")(np.attr("logical_not")(per_sequence)));
        glue::raise(PyExc_ValueError, "The dataset " + s(py::repr(dataset)) + " of " + file + " holds NaN or infinite values in " +
                                          std::to_string(bad) + " of its " + std::to_string(py::len(tensor)) +
                                          " sequences: training on them gives a NaN loss. Clean the data file first.");
    }
}

// A training callback that ends the run at the first step whose loss is not finite: training that
// has diverged must not end as "Training completed".
py::object divergence_guard(py::handle learning_rate) {
    // The method is set on this one Callback instance, and Python does not bind functions found on
    // an instance. It is therefore called without self, and its first parameter is the training
    // state.
    py::object guard = py::module_::import("tflearn.callbacks").attr("Callback")();
    // The callback runs later, during fit, so the lambda captures an owning reference to the rate
    // and not the bare handle it was given.
    py::object lr = glue::borrow(learning_rate);
    guard.attr("on_sub_batch_end") = glue::function_object(
        "seq_autoencoder_cli", "on_sub_batch_end", {"training_state", {"train_index", py::int_(0)}}, [lr](glue::Args& a) -> py::object {
            py::handle state = a["training_state"];
            py::object isfinite = py::module_::import("math").attr("isfinite");
            for (const char* which : {"loss_value", "val_loss"}) {
                py::object loss = state.attr(which);
                // A loss of None is skipped, as there is no value to judge at that point;
                // isfinite(None) would raise a TypeError and end a healthy run.
                if (loss.is_none() || glue::truthy(isfinite(loss))) continue;
                glue::raise(PyExc_ValueError, std::string("Training diverged: the ") + (which[0] == 'v' ? "validation " : "") +
                                                  "loss is " + s(loss) + " at step " + s(state.attr("step")) + " (epoch " +
                                                  s(state.attr("epoch")) + "). Lower the learning rate (-lr, got " + s(lr) +
                                                  ") or check the data.");
            }
            return py::none();
        });
    return guard;
}

// Runs after derive_settings, whose module attributes it reads. The order matters: data are loaded
// and checked before any directory is made or model built, so a refused run leaves no empty
// experiment directories. Then the graph is built, earlier weights are loaded into it if asked,
// and fit runs with the divergence guard. Intermediate results are bound as module attributes
// along the way.
void train(py::handle args) {
    py::object os = global("os");

    py::object h5f = global("h5py").attr("File")(global("datafn"), "r");
    set_global("h5f", h5f);
    // The file is closed whether reading succeeds or fails, and the original error goes on to the
    // caller. Nothing below needs the file, as read_data has copied the arrays.
    try {
        read_data(args, h5f);
    } catch (...) {
        h5f.attr("close")();
        throw;
    }
    h5f.attr("close")();
    check_training_data();

    set_global("raw_input_def", global("descr"));
    // Axis 1 of the 3-D shape is the sequence length: a training input of shape (100, 20, 8) gives
    // 20. Input and output lengths are taken separately, so they may differ.
    set_global("raw_inp_seq_len", global("X_train_dims").attr("__getitem__")(1));
    set_global("raw_out_seq_len", global("Y_train_dims").attr("__getitem__")(1));
    const std::string run_dir = s(global("run_dir"));
    // An existing directory is kept and reused, so a second run with the same identifier works in
    // the directory of the first.
    if (glue::truthy(os.attr("path").attr("exists")(run_dir))) {
        print("INFO: Using existing dir \"" + run_dir + "\"");
    } else {
        print("INFO: Creating run dir: \"" + run_dir + "\"");
        os.attr("makedirs")(run_dir);
    }
    // Plain string addition, which relies on the slash derive_settings put at the end of
    // tensorboard_dir. The model itself receives the base directory, and fit gets log_id
    // separately as its run_id.
    py::object aux = global("tensorboard_dir") + global("log_id");
    set_global("aux", aux);
    if (!glue::truthy(os.attr("path").attr("exists")(aux))) os.attr("makedirs")(aux);

    set_global("model_ref", global("regression_encoder_decoder_ae_oh"));
    const bool attention = given(global("attention_heads"));
    const bool dropout = given(global("dropout_keep_probs"));
    // Attention is tested first, but no case is hidden by that: derive_settings has already
    // refused attention combined with dropout.
    set_global("seq2seq_model_type", py::str(attention ? "attention_rnn" : dropout ? "basic_rnn_with_vardropout" : "basic_rnn"));
    // "predict" makes the decoder continue from its own previous output, starting at the step
    // passed below as use_previous_from_t.
    set_global("train_mode", py::str(glue::truthy(global("dec_use_previous")) ? "predict" : "train"));

    py::object l2 = given(args.attr("l2_weight")) ? to_float(args.attr("l2_weight")) : py::object(py::none());
    py::object rmdl = global("model_ref")(global("raw_inp_seq_len"), global("raw_input_def"),
                                       py::arg("verbose") = glue::truthy(args.attr("verbose")),
                                       py::arg("l2_weight") = l2, py::arg("go_value") = global("go_value"),
                                       py::arg("seq2seq_model") = global("seq2seq_model_type"),
                                       py::arg("num_att_heads") = global("attention_heads"),
                                       py::arg("att_look_at_all_layers") = global("att_all_layers"),
                                       py::arg("hidden_state_ae_layers") = global("compress_ls"),
                                       py::arg("out_seq_len") = global("raw_out_seq_len"));
    set_global("rmdl", rmdl);
    const char* keep_names[] = {"input_keep_prob", "state_keep_prob", "output_keep_prob"};
    // The three values of -dropout are taken by position: "0.5,0.8,0.9" sets input 0.5, state 0.8
    // and output 0.9. Without dropout each is 1.0, which keeps every unit, so the call below needs
    // no separate form.
    for (int i = 0; i < 3; ++i)
        set_global(keep_names[i], dropout ? py::object(global("dropout_keep_probs").attr("__getitem__")(i)) : py::object(py::float_(1.0)));

    py::object built = rmdl.attr("get_model_graph")(
        global("train_mode"), py::arg("num_layers") = global("num_layers"), py::arg("cell_size") = global("cell_size"),
        py::arg("checkpoint_path") = global("run_dir"), py::arg("learning_rate") = global("learning_rate"),
        py::arg("tensorboard_verbose") = global("tensorboard_verbose"), py::arg("max_checkpoints") = global("max_checkpoints"),
        py::arg("tensorboard_dir") = global("tensorboard_dir"), py::arg("use_previous_from_t") = global("dec_use_previous_t"),
        py::arg("input_keep_prob") = global("input_keep_prob"), py::arg("state_keep_prob") = global("state_keep_prob"),
        py::arg("output_keep_prob") = global("output_keep_prob"),
        py::arg("apply_encoder_dropout") = args.attr("dropout_encdec"));
    // The model and its graph come back as a pair in this order; the graph is needed below to load
    // earlier weights.
    const std::vector<py::object> pair = glue::unpack(built, 2, glue::TooFew::need_more_than);
    set_global("seq_model", pair[0]);
    set_global("graph", pair[1]);

    py::object load_fn = global("load_model_fn");
    // An empty file name counts as given, so the second test is what keeps it from reaching load.
    if (given(load_fn) && glue::truthy(load_fn)) {
        // Loading happens after the graph is built and with that graph as the default one, since
        // TensorFlow code that names no graph works on the current default.
        glue::with_context(global("graph").attr("as_default")(), [&](py::handle) {
            return py::object(global("seq_model").attr("load")(load_fn));
        });
        print(percent("INFO: loading pre-existing model from %s", py::make_tuple(load_fn)));
    }

    print("");
    print(std::string(33, '='));
    print("INFO: Starting training. Parameters as follows:");
    print("Cellsize=" + s(global("cell_size")));
    print("NumLayers=" + s(global("num_layers")));
    print("Batchsize=" + s(global("batch_size")));
    print("Num epochs=" + s(global("num_epochs")));
    print(percent("Learning rate=%f", py::make_tuple(global("learning_rate"))));
    if (dropout) {
        py::list texts;
        for (py::handle p : global("dropout_keep_probs")) texts.append(py::str(p));
        print("Dropout ACTIVE with pkeep = {" + s(py::str(",").attr("join")(texts)) + "}");
    }
    if (given(load_fn)) print("Starting point=" + s(load_fn));
    if (given(args.attr("max_checkpoints")))
        print(percent("Will only keep most recent %d checkpoints (per option)", py::make_tuple(global("max_checkpoints"))));
    if (given(global("compress_ls"))) print("Compress network active (sizes=" + s(global("compress_descr")) + ")");
    print("\n");

    // Uses the same input definition for all four tensors, so training and validation data are
    // laid out alike.
    auto feed = [&](const char* tensor) { return rmdl.attr("create_input_feed_list")(global("raw_input_def"), global(tensor)); };
    set_global("raw_x_train_feed", feed("X_train"));
    set_global("raw_x_dev_feed", feed("X_dev"));
    set_global("raw_y_train_feed", feed("Y_train"));
    set_global("raw_y_dev_feed", feed("Y_dev"));
    // Each feed is a list and + joins them end to end: the inputs, then the targets twice. The
    // targets of fit are None, so target data reach the model only through this list. The
    // validation list must keep the same order, because both feed the same model inputs.
    py::object inputs = global("raw_x_train_feed") + global("raw_y_train_feed") + global("raw_y_train_feed");
    py::object dev_inputs = global("raw_x_dev_feed") + global("raw_y_dev_feed") + global("raw_y_dev_feed");
    // validation_set mirrors the two leading arguments: the joined feed and an empty list in place
    // of separate targets. shuffle is off, so batches follow the order of the arrays, which is a
    // random one only if the training set was subsampled.
    global("seq_model").attr("fit")(inputs, py::none(), py::arg("n_epoch") = global("num_epochs"), py::arg("shuffle") = false,
                                 py::arg("validation_set") = py::make_tuple(dev_inputs, py::list()),
                                 py::arg("show_metric") = true, py::arg("batch_size") = global("batch_size"),
                                 py::arg("run_id") = global("log_id"), py::arg("callbacks") = divergence_guard(global("learning_rate")));
    print("INFO: Training completed. Locations:\nModel dir = " + run_dir + "\nLog dir = " + s(global("tensorboard_dir")));
}

}  // namespace

}  // namespace vtl::mod::seq_autoencoder_cli

// Importing the module is the run itself: the body parses the command line, trains, and returns
// when training ends. An error at any step makes the import fail, and argparse ends the process
// through SystemExit on a bad command line or after printing help.
VTL_MODULE(seq_autoencoder_cli, "vornik_ts_libs.deps.plimb.ml.causal_modeling.examples.public_cloud_IA_pipeline.seq_autoencoder_cli", m) {
    using namespace vtl::mod::seq_autoencoder_cli;
    glue::require_builtins({"int", "float", "print", "open", "list", "range"});
    m.attr("__doc__") = "\nCommand-line trainer of the autoencoder embedder used in the IA pipeline.\n";
    glue::import_serially({"h5py", "numpy"});
    // These attributes are what global("...") looks up in the functions above, so they must be
    // bound before build_parser, derive_settings and train are called.
    m.attr("h5py") = py::module_::import("h5py");
    m.attr("os") = py::module_::import("os");
    m.attr("argparse") = py::module_::import("argparse");
    m.attr("json") = py::module_::import("json");
    m.attr("np") = py::module_::import("numpy");
    m.attr("scommon") = py::module_::import("common_stuff");
    // The module and the object inside it share one name; the attribute holds the inner object,
    // which train() calls to create the model.
    m.attr("regression_encoder_decoder_ae_oh") =
        glue::from_import("regression_encoder_decoder_ae_oh", "regression_encoder_decoder_ae_oh");
    m.attr("DEFAULT_GO_VALUE") = py::int_(kDefaultGoValue);

    py::object parser = build_parser();
    m.attr("parser") = parser;
    py::object args = parser.attr("parse_args")();
    m.attr("args") = args;
    // The converted numbers are bound under the same names as the raw options, so args.batch_size
    // remains what the parser delivered while the module attribute batch_size is an integer.
    // num_layers and learning_rate are converted in derive_settings instead.
    m.attr("num_epochs") = to_int(args.attr("num_epochs"));
    m.attr("datafn") = args.attr("datafn");
    m.attr("exp_pref") = args.attr("exp_pref");
    m.attr("batch_size") = to_int(args.attr("batch_size"));
    m.attr("cell_size") = to_int(args.attr("cell_size"));
    m.attr("go_value") = to_float(args.attr("go_value"));

    // The order is fixed: derive_settings reads the attributes bound just above, such as exp_pref,
    // batch_size and go_value, and train reads the names and directories that derive_settings
    // sets.
    derive_settings(args);
    train(args);
}
