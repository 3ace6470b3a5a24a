"""The sequence autoencoder training tool: options, experiment identifiers, and real training runs.

The tool parses the process's command line and trains when its module loads, so every run happens
in a worker process; a failed load leaves the module loadable again, so one worker serves all the
runs that stop before training.
"""
import os
import re
import subprocess
import sys

import pytest

pytestmark = pytest.mark.needs_tf

RUN = """
import importlib, sys
sys.argv = ["seq_autoencoder_cli"] + argv
if folder not in sys.path:
    sys.path.append(folder)
mod = importlib.import_module(package + ".seq_autoencoder_cli")
result = {name: getattr(mod, name) for name in names if hasattr(mod, name)}
"""

MAKE_DATA = """
import sys
if folder not in sys.path:
    sys.path.append(folder)
import numpy as np
import common_stuff
descr = [{"name": "kind", "kind": "onehot", "size": 3}, {"name": "text", "kind": "real", "size": 2}]
rng = np.random.default_rng(0)
tensors = {"X_train": rng.random((12, 4, 5)), "Y_train": rng.random((12, 4, 5)),
           "X_dev": rng.random((11, 4, 5)), "Y_dev": rng.random((11, 4, 5))}
for name, (sequence, value) in planted.items():  # one value placed into a tensor, such as "nan"
    if value == "drop":  # the tensor cut to its first `sequence` sequences
        tensors[name] = tensors[name][:sequence]
    else:
        tensors[name][sequence, 1, 2] = float(value)
common_stuff.write_training_file(path, descr, tensors["X_train"], tensors["Y_train"], tensors["X_dev"], tensors["Y_dev"])
"""

REQUIRED = ["-i", "missing.h5", "-rd", "runs", "-ld", "logs", "-e", "1"]


def run_tool(worker, ex, argv, names=()):
    return worker.run(RUN, argv=list(argv), folder=ex.folder, package=ex.PACKAGE, names=list(names))


@pytest.fixture(scope="module")
def tool_worker(module_worker):
    return module_worker


def identifier_of(worker, ex, argv):
    """The experiment identifier, read back from the run-information file written before the data."""
    info = os.path.join(worker.cwd, "info.txt")
    if os.path.exists(info):
        os.remove(info)
    reply = run_tool(worker, ex, REQUIRED + list(argv) + ["-infofn_exploc", "info.txt"])
    assert reply["error"][0] == "FileNotFoundError", reply["error"]
    with open(info) as fh:
        lines = fh.read().splitlines()
    exp_id = lines[0].split("/")[-2]
    return exp_id, lines, reply["out"]


@pytest.mark.parametrize("argv, expected", [
    (["-H", "64", "-nl", "2"], "exp_lr0.0010_LS64x2noL2B10"),
    (["-exp", "run1_", "-subsample_train", "0.5", "-lr", "0.01", "-H", "128", "-nl", "2", "-compress", "10,2,10",
      "-l2", "0.001", "-up_t", "3", "-B", "32", "-train_dev_suffixes", "_train, _dev2", "-dropout", "0.5,0.8,0.9",
      "-dropout_encdec"],
     "run1_TrSubsamp0.50lr0.0100_LS128x2Compr10_2_10L20.0010UsePrevt3B32_trOnTrainDrOutEncDec0.5_0.8_0.9"),
    (["-H", "32", "-nl", "3", "-att", "4", "-AL", "-up", "-use_dev_partition"],
     "exp_lr0.0010_LS32x3noL2AttAL4UsePrevB10_trOnDev"),
    (["-H", "32", "-nl", "1", "-att", "4", "-AL", "-up", "-use_dev_partition"],
     "exp_lr0.0010_LS32x1noL2Att4UsePrevB10_trOnDev"),
    (["-H", "8", "-nl", "1", "-up_t", "0"], "exp_lr0.0010_LS8x1noL2UsePrevB10"),
    (["-H", "8", "-nl", "1", "-att", "0", "-dropout", "0.5,0.5,0.5"], "exp_lr0.0010_LS8x1noL2B10DrOut0.5_0.5_0.5"),
    (["-H", "8", "-nl", "1", "-att", "-3", "-e", " 5 "], "exp_lr0.0010_LS8x1noL2B10"),
], ids=["required-only", "every-piece", "attention-all-layers", "attention-one-layer", "use-previous-from-0",
        "no-attention-with-dropout", "negative-attention"])
def test_experiment_identifier(tool_worker, ex, argv, expected):
    exp_id, lines, _ = identifier_of(tool_worker, ex, argv)
    assert exp_id == expected
    assert lines == ["Rundir=runs/%s/checkpoints" % expected, "Logdir=logs/%s" % expected]


def test_run_information_and_directory_names(tool_worker, ex):
    argv = ["-H", "8", "-nl", "1"]
    for log_dir in ("logs", "logs/"):
        _, lines, _ = identifier_of(tool_worker, ex, argv + ["-ld", log_dir])
        assert lines[1] == "Logdir=logs/exp_lr0.0010_LS8x1noL2B10"
    _, lines, out = identifier_of(tool_worker, ex, argv + ["-rd", "runs/"])
    assert lines[0] == "Rundir=runs//exp_lr0.0010_LS8x1noL2B10/checkpoints"
    assert "INFO: Logging checkpoint and tensorboard location info to file: info.txt" in out


def test_settings_lines(tool_worker, ex):
    _, _, out = identifier_of(tool_worker, ex, ["-H", "8", "-nl", "1", "-go", "-1", "-tv", "7",
                                                "-train_dev_suffixes", "_a,_b", "-use_dev_partition"])
    assert "non-default go value" not in out
    assert "\n\nWARNING: capping -tv value 7 to 4 - max. supported by tflearn\n\n" in out
    assert "INFO: Will train on DEV partition!\nINFO: Will train/dev on _a/_b \n" in out
    _, _, out = identifier_of(tool_worker, ex, ["-H", "8", "-nl", "1", "-go", "0.5"])
    assert "INFO: Using non-default go value of 0.500000\n" in out


@pytest.mark.parametrize("argv, error, message", [
    (["-B", "10.0"], "ValueError", "invalid literal for int() with base 10: '10.0'"),
    (["-dropout", "0.5,0.5"], "ValueError", 'ERROR: Dropout keep probs must come in threes. ("0.5,0.5"'),
    (["-dropout", "0.5,x,0.5"], "ValueError",
     "could not convert string to float: 'x' (-dropout/--dropout takes three comma-separated keep probabilities for input, "
     "state and output, such as 0.5,0.8,0.9. Got \"0.5,x,0.5\")"),
    (["-att", "2", "-dropout", "0.5,0.5,0.5"], "NotImplementedError", "ERROR: Dropout not implemented for Attention EncDec!"),
    (["-train_dev_suffixes", "_train"], "ValueError", "need more than 1 value to unpack"),
    (["-train_dev_suffixes", "a,b,c"], "ValueError", "too many values to unpack (expected 2)"),
    (["-compress", "10,x"], "ValueError", "invalid literal for int() with base 10: 'x'"),
], ids=["decimal-batch", "two-keep-probs", "keep-prob-not-float", "dropout-with-attention", "one-suffix",
        "three-suffixes", "compress-not-int"])
def test_refused_settings(tool_worker, ex, argv, error, message):
    reply = run_tool(tool_worker, ex, REQUIRED + ["-H", "8", "-nl", "1"] + argv + ["-infofn_exploc", "refused.txt"])
    assert reply["error"][:2] == (error, message)
    assert not os.path.exists(os.path.join(tool_worker.cwd, "refused.txt"))


def test_command_line_refusals_exit_like_the_parser(tool_worker, ex):
    reply = run_tool(tool_worker, ex, ["-rd", "runs", "-ld", "logs", "-e", "1", "-nl", "1", "-H", "8"])
    assert reply["error"][:2] == ("SystemExit", "2")
    assert "the following arguments are required: -i/--inFile" in reply["err"]
    reply = run_tool(tool_worker, ex, ["-h"])
    assert reply["error"][:2] == ("SystemExit", "0")
    text = " ".join(reply["out"].split())
    assert "Encoder-Decoder Autoencoder Trainer." in text
    assert "Initial value to start off the decoder [-1.0]" in text
    assert "Must contain following keys: {descr, X_train,Y_train,X_dev,Y_dev}" in text
    assert not os.path.exists(os.path.join(tool_worker.cwd, "runs"))


@pytest.mark.parametrize("planted, argv, message", [
    ({"X_train": (3, "nan")}, [],
     "The dataset 'X_train' of 'bad.h5' holds NaN or infinite values in 1 of its 12 sequences: training on them gives a NaN "
     "loss. Clean the data file first."),
    ({"Y_dev": (4, "inf")}, ["-use_dev_partition"],
     "The dataset 'Y_dev' of 'bad.h5' holds NaN or infinite values in 1 of its 11 sequences"),
    ({}, ["-subsample_train", "0"],
     "The training set 'X_train' of 'bad.h5' holds no sequences after -subsample_train 0: there is nothing to train on."),
    ({}, ["-subsample_dev", "0.05"],
     "The validation set 'X_dev' of 'bad.h5' holds no sequences after -subsample_dev 0.05: the validation loss needs "
     "at least one. Give a -subsample_dev fraction that keeps some, or choose another validation set with "
     "-train_dev_suffixes."),
    ({"Y_train": (7, "drop")}, [],
     "The datasets 'X_train' and 'Y_train' of 'bad.h5' hold 12 input and 7 target sequences: every input sequence needs "
     "its target."),
    ({"Y_dev": (5, "drop")}, [], "The datasets 'X_dev' and 'Y_dev' of 'bad.h5' hold 11 input and 5 target sequences"),
    ({}, ["-B", "-2"], "-B (the batch size) must be at least 1. Got -2 instead: no batch would be trained."),
    ({}, ["-e", "0"], "-e (the number of epochs) must be at least 1. Got 0 instead: no epoch would be trained."),
    ({}, ["-compress", "4,0,4"], "-compress sizes must each be at least 1 (units of a compression layer). Got 4,0,4 "
                                 "instead."),
    ({}, ["-lr", "0"], "-lr (the learning rate) must be greater than 0. Got 0 instead: no step would lower the loss."),
    ({}, ["-lr", "-0.01"], "-lr (the learning rate) must be greater than 0. Got -0.01 instead"),
    ({}, ["-H", "0"], "-H (the number of units of a layer) must be at least 1. Got 0 instead."),
    ({}, ["-nl", "0"], "-nl (the number of layers) must be at least 1. Got 0 instead."),
    ({}, ["-maxcpt", "-1"], "-maxcpt (the number of most recent checkpoints kept) must be 0 (all of them) or more. Got -1 "
                            "instead: no checkpoint of the run would be left."),
    ({}, ["-subsample_train", "-0.5"], "-subsample_train must be a fraction from 0 to 1 of the sequences to keep. Got "
                                       "-0.5 instead."),
    ({}, ["-subsample_dev", "1.5"], "-subsample_dev must be a fraction from 0 to 1 of the sequences to keep. Got 1.5 "
                                    "instead."),
], ids=["nan-training-input", "inf-target-trained-on", "no-training-rows", "no-validation-rows", "short-training-targets",
        "short-validation-targets", "negative-batch", "no-epoch", "empty-compression-layer", "no-learning-rate",
        "negative-learning-rate", "no-cells", "no-layers", "negative-checkpoints-kept", "negative-fraction",
        "fraction-past-the-set"])
def test_tool_refuses_data_it_cannot_learn_from(tool_worker, ex, planted, argv, message):
    tool_worker.ok(MAKE_DATA, folder=ex.folder, path="bad.h5", planted=planted)
    reply = run_tool(tool_worker, ex, ["-i", "bad.h5", "-rd", "refused-runs", "-ld", "logs", "-e", "1", "-nl", "1", "-H", "4"] + argv)
    assert reply["error"][0] == "ValueError"
    assert reply["error"][1].startswith(message), reply["error"][1]
    assert "Training completed" not in reply["out"]
    assert not os.path.exists(os.path.join(tool_worker.cwd, "refused-runs"))


def test_run_information_file_naming_the_data_file_is_refused_before_it_is_written(tool_worker, ex):
    tool_worker.ok(MAKE_DATA, folder=ex.folder, path="kept.h5", planted={})
    before, _ = tool_worker.ok("result = open('kept.h5', 'rb').read()")
    reply = run_tool(tool_worker, ex, ["-i", "kept.h5", "-rd", "refused-runs", "-ld", "logs", "-e", "1", "-nl", "1", "-H", "4",
                                       "-infofn_exploc", "./kept.h5"])
    assert reply["error"][:2] == ("ValueError", "-infofn_exploc names the data file 'kept.h5' (-i) itself: the run "
                                                "information would replace the data. Choose another path.")
    after, _ = tool_worker.ok("result = open('kept.h5', 'rb').read()")
    assert after == before


def test_diverging_training_ends_the_tool_with_an_error(make_worker, tmp_path, ex):
    make_worker().ok(MAKE_DATA, folder=ex.folder, path="train.h5", planted={})
    code = ("import sys; from %s import _launch; sys.argv = ['vornik-train-seq-autoencoder'] + sys.argv[1:]; "
            "sys.exit(_launch.train_sequence_autoencoder())" % ex.PACKAGE)
    done = subprocess.run([sys.executable, "-c", code, "-i", "train.h5", "-rd", "runs", "-ld", "logs", "-e", "2", "-nl", "1",
                           "-H", "4", "-B", "2", "-lr", "1e30"], cwd=tmp_path, capture_output=True, text=True,
                          env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2"))
    assert done.returncode == 1
    assert re.search(r"ValueError: Training diverged: the (validation )?loss is (nan|-?inf) at step \d+ \(epoch \d\)\. "
                     r"Lower the learning rate \(-lr, got 1e\+30\) or check the data\.", done.stderr), done.stderr[-2000:]
    assert "Training completed" not in done.stdout


def test_tool_trains_writes_checkpoints_and_restores(make_worker, tmp_path, ex):
    first = make_worker()
    first.ok(MAKE_DATA, folder=ex.folder, path="train.h5", planted={})
    argv = ["-i", "train.h5", "-rd", "runs", "-ld", "logs", "-e", " 2 ", "-nl", "2", "-H", "6", "-B", "4",
            "-compress", "6,2,6", "-subsample_dev", "0.5", "-up", "-v"]
    names = ["exp_id", "run_dir", "seq2seq_model_type", "train_mode", "X_dev", "X_train", "raw_inp_seq_len",
             "input_keep_prob", "ndev", "ndevsub"]
    reply = run_tool(first, ex, argv, names)
    assert reply["error"] is None, reply["error"]
    got, out = reply["result"], reply["out"]
    assert got["exp_id"] == "exp_lr0.0010_LS6x2Compr6_2_6noL2UsePrevB4"
    assert (got["seq2seq_model_type"], got["train_mode"], got["input_keep_prob"]) == ("basic_rnn", "predict", 1.0)
    assert (got["ndev"], got["ndevsub"], got["X_dev"].shape, got["X_train"].shape) == (11, 5, (5, 4, 5), (12, 4, 5))
    assert "INFO Randomly subsampled DEV set from 11 to 5 samples (fraction 0.500)" in out
    assert '\nINFO: Creating run dir: "%s"\n' % got["run_dir"] in out
    summary = ("\n" + "=" * 33 + "\nINFO: Starting training. Parameters as follows:\nCellsize=6\nNumLayers=2\n"
               "Batchsize=4\nNum epochs=2\nLearning rate=0.001000\nCompress network active (sizes=Compr6_2_6)\n\n\n")
    assert summary in out
    assert out.endswith("INFO: Training completed. Locations:\nModel dir = %s\nLog dir = logs/\n" % got["run_dir"])
    run_dir = tmp_path / got["run_dir"]
    steps = sorted(int(m.group(1)) for m in (re.match(r"model-(\d+)\.index$", f) for f in os.listdir(run_dir)) if m)
    assert steps, os.listdir(run_dir)
    assert (tmp_path / "logs" / got["exp_id"]).is_dir()

    # A second process continues from the last checkpoint and reuses the run directory.
    second = make_worker()
    checkpoint = "%s/model-%d" % (got["run_dir"], steps[-1])
    reply = run_tool(second, ex, argv + ["-m", checkpoint], ["load_model_fn"])
    assert reply["error"] is None, reply["error"]
    assert '\nINFO: Using existing dir "%s"\n' % got["run_dir"] in reply["out"]
    assert "INFO: loading pre-existing model from %s\n" % checkpoint in reply["out"]
    assert "\nStarting point=%s\n" % checkpoint in reply["out"]
