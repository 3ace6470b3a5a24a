"""Feature descriptors shared by the example's autoencoder graph builders.

A descriptor is a list of groups [{"name": ..., "kind": "onehot" | "real", "size": n}, ...] that
splits the last axis of a feature tensor; a one-hot group is reconstructed with a softmax
cross-entropy, a real group with a squared error.
"""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import numpy as np


def group_sizes(descr):
    sizes = [int(group["size"]) for group in descr]
    if not sizes or min(sizes) < 1:
        raise ValueError("A feature descriptor needs at least one group, each of positive size. Got %r instead." % (descr,))
    return sizes


def split_groups(descr, tensor):
    """The tensor's last axis cut into one float32 array per group, in descriptor order."""
    tensor = np.asarray(tensor, dtype=np.float32)
    sizes = group_sizes(descr)
    if tensor.shape[-1] != sum(sizes):
        raise ValueError("The feature width %d does not match the descriptor's total width %d."
                         % (tensor.shape[-1], sum(sizes)))
    bounds = np.cumsum([0] + sizes)
    return [tensor[..., bounds[i]:bounds[i + 1]] for i in range(len(sizes))]


def reconstruction_loss(tf, descr, outputs, targets, which_loss="CE"):
    """Mean reconstruction loss over the groups: softmax cross-entropy ("CE") or squared error
    for one-hot groups, squared error for real groups."""
    losses = []
    for group, out, target in zip(descr, outputs, targets):
        if group["kind"] == "onehot" and which_loss == "CE":
            losses.append(tf.reduce_mean(tf.nn.softmax_cross_entropy_with_logits_v2(labels=target, logits=out)))
        else:
            losses.append(tf.reduce_mean(tf.square(out - target)))
    return tf.add_n(losses) / float(len(losses))
