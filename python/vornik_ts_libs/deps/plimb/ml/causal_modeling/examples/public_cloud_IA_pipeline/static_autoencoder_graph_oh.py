"""Static autoencoder of alert feature vectors (stand-in for the example folder's sibling module).

One feature vector per alert, no sequence axis: dense encoder layers down to a bottleneck, mirrored
decoder layers, and a reconstruction loss per feature group. The bottleneck activations are placed
first in the graph collection `tf.GraphKeys.BOTTLENECK`, from which servers read the embeddings.
"""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "tensorflow.compat.v1", "tflearn")

import numpy as np
import tensorflow.compat.v1 as tf
import tflearn

from _feature_groups import group_sizes, reconstruction_loss, split_groups

if not hasattr(tf.GraphKeys, "BOTTLENECK"):
    tf.GraphKeys.BOTTLENECK = "bottleneck"


class static_autoencoder_oh(object):
    def __init__(self, X_descr):
        self.X_descr = X_descr
        self.sizes = group_sizes(X_descr)

    @staticmethod
    def create_input_feed_list(X_descr, fea_vec):
        """Feed for the model's inputs: one array per feature group."""
        return split_groups(X_descr, fea_vec)

    def get_model_graph(self, layer_sizes, dropoutp=None, tensorboard_dir="/tmp/tflearn_logs/",
                        checkpoint_path=None, which_loss="CE", learning_rate=0.01, tensorboard_verbose=0):
        """Build the autoencoder in a new graph; returns (TFLearn model, graph).

        `layer_sizes` are the encoder widths, the last one the bottleneck; `dropoutp` the keep
        probability of the hidden layers while training (None: no dropout). "/dev/null" as
        checkpoint path means no checkpoints.
        """
        layer_sizes = [int(s) for s in layer_sizes]
        if not layer_sizes:
            raise ValueError("layer_sizes needs at least the bottleneck width. Got an empty list instead.")
        graph = tf.Graph()
        with graph.as_default():
            inputs = [tflearn.input_data(shape=[None, size], name="in_%d" % i) for i, size in enumerate(self.sizes)]
            net = tf.concat(inputs, axis=1) if len(inputs) > 1 else inputs[0]
            for i, width in enumerate(layer_sizes):
                last = i == len(layer_sizes) - 1
                net = tflearn.fully_connected(net, width, activation="linear" if last else "tanh", name="enc_%d" % i)
                if not last and dropoutp is not None:
                    net = tflearn.dropout(net, dropoutp)
            tf.add_to_collection(tf.GraphKeys.BOTTLENECK, net)
            for i, width in enumerate(reversed(layer_sizes[:-1])):
                net = tflearn.fully_connected(net, width, activation="tanh", name="dec_%d" % i)
            outputs = [tflearn.fully_connected(net, size, activation="linear", name="out_%d" % i)
                       for i, size in enumerate(self.sizes)]
            loss = reconstruction_loss(tf, self.X_descr, outputs, inputs, which_loss)
            recon = tf.concat(outputs, axis=1) if len(outputs) > 1 else outputs[0]
            net = tflearn.regression(recon, placeholder=None, loss=loss, optimizer="adam", learning_rate=learning_rate)
            if checkpoint_path == "/dev/null":
                checkpoint_path = None
            model = tflearn.DNN(net, tensorboard_verbose=tensorboard_verbose, tensorboard_dir=tensorboard_dir,
                                checkpoint_path=checkpoint_path)
        return model, graph


def train_static_autoencoder(X_descr, fea_vecs, layer_sizes, modelfn, n_epoch=20, batch_size=16,
                             dropout_prob=None, learning_rate=0.01, tensorboard_dir="/tmp/tflearn_logs/"):
    """Train a static autoencoder on the feature vectors (one row per alert) and save it to `modelfn`.

    Returns (model, graph)."""
    builder = static_autoencoder_oh(X_descr)
    model, graph = builder.get_model_graph(layer_sizes, dropoutp=dropout_prob, tensorboard_dir=tensorboard_dir,
                                           checkpoint_path="/dev/null", learning_rate=learning_rate)
    feed = static_autoencoder_oh.create_input_feed_list(X_descr, np.asarray(fea_vecs))
    with graph.as_default():
        model.fit(feed, None, n_epoch=n_epoch, batch_size=batch_size, shuffle=True, show_metric=False)
        model.save(modelfn)
    return model, graph
