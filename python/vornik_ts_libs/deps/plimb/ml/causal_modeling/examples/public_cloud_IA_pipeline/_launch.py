"""Console-script entries of the example's command lines (extension modules cannot run with -m)."""
import importlib
import os
import sys

PACKAGE = "vornik_ts_libs.deps.plimb.ml.causal_modeling.examples.public_cloud_IA_pipeline"
EXAMPLE_FOLDER = os.path.dirname(os.path.abspath(__file__))


def _with_example_folder():
    # The tools import the example's sibling modules by their bare names.
    if EXAMPLE_FOLDER not in sys.path:
        sys.path.append(EXAMPLE_FOLDER)


def train_sequence_autoencoder():
    """Train the sequence autoencoder: loading the tool's module parses sys.argv and trains."""
    _with_example_folder()
    importlib.import_module(PACKAGE + ".seq_autoencoder_cli")
    return 0


def build_embedding_cache():
    """Build the embedding database of an alert file and write its cache file."""
    _with_example_folder()
    importlib.import_module(PACKAGE + ".window_embedding_ranker")._command_line()
    return 0
