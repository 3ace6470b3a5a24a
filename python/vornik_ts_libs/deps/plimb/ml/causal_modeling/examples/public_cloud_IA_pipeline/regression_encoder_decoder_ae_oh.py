"""Encoder-decoder sequence autoencoder of alert feature sequences, built as a TF1 graph with TFLearn
(stand-in for the example folder's sibling module).

The model's inputs are, in order, the encoder input groups, the decoder input groups and the target
groups (one placeholder per feature group each); `fit` is called with the three feed lists
concatenated and no separate targets. The decoder starts from `go_value` and is fed the previous
target step ("train") or, from step `use_previous_from_t` on, its own previous output ("predict").
The encoder's final state (through the optional compression layers, whose middle layer is the
embedding) initialises the decoder; optional attention heads read the encoder outputs.
"""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "tensorflow.compat.v1", "tflearn")

import os

import numpy as np
import tensorflow.compat.v1 as tf
import tflearn

from _feature_groups import group_sizes, reconstruction_loss, split_groups

if not hasattr(tf.GraphKeys, "BOTTLENECK"):
    tf.GraphKeys.BOTTLENECK = "bottleneck"

MODEL_TYPES = ("basic_rnn", "attention_rnn", "basic_rnn_with_vardropout")
TRAIN_MODES = ("train", "predict")


class regression_encoder_decoder_ae_oh(object):
    def __init__(self, inp_seq_len, input_def, verbose=False, l2_weight=None, go_value=-1.0, seq2seq_model="basic_rnn",
                 num_att_heads=None, att_look_at_all_layers=False, hidden_state_ae_layers=None, out_seq_len=None):
        if seq2seq_model not in MODEL_TYPES:
            raise ValueError("seq2seq_model must be one of %s. Got %r instead." % (MODEL_TYPES, seq2seq_model))
        self.inp_seq_len = int(inp_seq_len)
        self.out_seq_len = int(out_seq_len) if out_seq_len is not None else self.inp_seq_len
        self.input_def = input_def
        self.sizes = group_sizes(input_def)
        self.verbose = bool(verbose)
        self.l2_weight = l2_weight
        self.go_value = float(go_value)
        self.seq2seq_model = seq2seq_model
        self.num_att_heads = num_att_heads if num_att_heads and num_att_heads > 0 else None
        self.att_look_at_all_layers = bool(att_look_at_all_layers)
        self.hidden_state_ae_layers = list(hidden_state_ae_layers) if hidden_state_ae_layers else None

    @staticmethod
    def create_input_feed_list(input_def, tensor):
        """Feed for one block of inputs: the (sequences, steps, features) tensor cut into its feature groups."""
        return split_groups(input_def, tensor)

    def _cell(self, cell_size, keep_probs):
        cell = tf.nn.rnn_cell.GRUCell(cell_size)
        if keep_probs is not None:
            inp, state, out = keep_probs
            cell = tf.nn.rnn_cell.DropoutWrapper(cell, input_keep_prob=inp, state_keep_prob=state,
                                                 output_keep_prob=out)
        return cell

    def get_model_graph(self, train_mode, num_layers=1, cell_size=32, checkpoint_path=None, learning_rate=0.001,
                        tensorboard_verbose=0, max_checkpoints=None, tensorboard_dir="/tmp/tflearn_logs/",
                        use_previous_from_t=0, input_keep_prob=1.0, state_keep_prob=1.0, output_keep_prob=1.0,
                        apply_encoder_dropout=False):
        """Build the model in a new graph; returns (TFLearn model, graph).

        Checkpoints are written into the directory `checkpoint_path` (files "model-<step>").
        """
        if train_mode not in TRAIN_MODES:
            raise ValueError("train_mode must be one of %s. Got %r instead." % (TRAIN_MODES, train_mode))
        num_layers, cell_size = int(num_layers), int(cell_size)
        if num_layers < 1 or cell_size < 1:
            raise ValueError("num_layers and cell_size must be positive. Got %d and %d instead." % (num_layers, cell_size))
        dropout = self.seq2seq_model == "basic_rnn_with_vardropout"
        width = sum(self.sizes)
        graph = tf.Graph()
        with graph.as_default():
            keep = None
            if dropout:
                # Keep probabilities apply while training; inference keeps every unit.
                training = tflearn.get_training_mode()
                keep = tuple(tf.cond(training, lambda p=float(p): tf.constant(p), lambda: tf.constant(1.0))
                             for p in (input_keep_prob, state_keep_prob, output_keep_prob))
            enc_in = [tflearn.input_data([None, self.inp_seq_len, s], name="enc_in_%d" % i) for i, s in enumerate(self.sizes)]
            dec_in = [tflearn.input_data([None, self.out_seq_len, s], name="dec_in_%d" % i) for i, s in enumerate(self.sizes)]
            target = [tflearn.input_data([None, self.out_seq_len, s], name="target_%d" % i) for i, s in enumerate(self.sizes)]

            # Encoder: one recurrent layer after the other, so attention can read every layer.
            layer_in = tf.concat(enc_in, axis=2) if len(enc_in) > 1 else enc_in[0]
            layer_outputs, states = [], []
            for layer in range(num_layers):
                with tf.variable_scope("encoder_%d" % layer):
                    cell = self._cell(cell_size, keep if apply_encoder_dropout else None)
                    out, state = tf.nn.dynamic_rnn(cell, layer_in, dtype=tf.float32)
                layer_outputs.append(out)
                states.append(state)
                layer_in = out

            # Hidden-state autoencoder: the encoder states squeezed through the compression layers.
            hidden = tf.concat(states, axis=1)
            embedding = hidden
            if self.hidden_state_ae_layers:
                sizes = self.hidden_state_ae_layers
                net = hidden
                for i, size in enumerate(sizes):
                    net = tflearn.fully_connected(net, size, activation="tanh", name="compress_%d" % i)
                    if i == len(sizes) // 2:
                        embedding = net
                hidden = tflearn.fully_connected(net, num_layers * cell_size, activation="tanh", name="decompress")
            tf.add_to_collection(tf.GraphKeys.BOTTLENECK, embedding)
            init_states = tf.split(hidden, num_layers, axis=1)

            memory = tf.concat(layer_outputs, axis=2) if (self.att_look_at_all_layers and num_layers > 1) else layer_outputs[-1]

            # Decoder, unrolled step by step so that it can feed back its own previous output.
            dec_cells = [self._cell(cell_size, keep) for _ in range(num_layers)]
            dec_state = list(init_states)
            teacher = tf.concat(dec_in, axis=2) if len(dec_in) > 1 else dec_in[0]
            go = tf.fill(tf.stack([tf.shape(teacher)[0], width]), self.go_value)
            proj_w = tf.get_variable("out_w", [cell_size, width])
            proj_b = tf.get_variable("out_b", [width], initializer=tf.zeros_initializer())
            step_outputs = []
            prev = None
            for t in range(self.out_seq_len):
                if t == 0:
                    x = go
                elif train_mode == "predict" and t >= use_previous_from_t:
                    x = prev
                else:
                    x = teacher[:, t - 1, :]
                for layer, cell in enumerate(dec_cells):
                    with tf.variable_scope("decoder_%d" % layer, reuse=tf.AUTO_REUSE):
                        x, dec_state[layer] = cell(x, dec_state[layer])
                if self.num_att_heads:
                    x = self._attend(x, memory, cell_size, t)
                prev = tf.matmul(x, proj_w) + proj_b
                step_outputs.append(prev)
            output = tf.stack(step_outputs, axis=1)

            bounds = np.cumsum([0] + self.sizes)
            out_groups = [output[:, :, bounds[i]:bounds[i + 1]] for i in range(len(self.sizes))]
            loss = reconstruction_loss(tf, self.input_def, out_groups, target)
            if self.l2_weight:
                loss = loss + self.l2_weight * tf.add_n([tf.nn.l2_loss(v) for v in tf.trainable_variables()])
            net = tflearn.regression(output, placeholder=None, loss=loss, optimizer="adam", learning_rate=learning_rate)
            if checkpoint_path:
                checkpoint_path = os.path.join(checkpoint_path, "model")
            model = tflearn.DNN(net, tensorboard_verbose=tensorboard_verbose, tensorboard_dir=tensorboard_dir,
                                checkpoint_path=checkpoint_path,
                                max_checkpoints=max_checkpoints if max_checkpoints is not None else 1000000)
        if self.verbose:
            print("INFO: built %s model (%d layer(s) of %d, mode %s)" % (self.seq2seq_model, num_layers, cell_size, train_mode))
        return model, graph

    def _attend(self, query, memory, cell_size, t):
        """Multi-head dot-product attention of the decoder output over the encoder outputs."""
        heads = []
        with tf.variable_scope("attention", reuse=tf.AUTO_REUSE):
            mem_width = memory.get_shape().as_list()[-1]
            for h in range(self.num_att_heads):
                wq = tf.get_variable("wq_%d" % h, [cell_size, mem_width])
                scores = tf.einsum("bd,btd->bt", tf.matmul(query, wq), memory)
                weights = tf.nn.softmax(scores, axis=1)
                heads.append(tf.einsum("bt,btd->bd", weights, memory))
            wo = tf.get_variable("wo", [cell_size + self.num_att_heads * mem_width, cell_size])
        return tf.tanh(tf.matmul(tf.concat([query] + heads, axis=1), wo))
