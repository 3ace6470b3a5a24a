"""Per-node recurrent network of the STRAND causal learner and its trainer.

For node i the network reads the event vectors of all nodes at time t, x(t), and predicts node i's
next event vector x_i(t+1):

    r(t)   = relu(W[r] u(t-1) + b[r])                      feedback
    phi(t) = relu(W[in] x(t) + W[f] r(t) + b[phi])         recurrent statistics
    u_j(t) = a_j u_j(t-1) + (1 - a_j) phi(t)               one summary per time scale a_j in A
    o(t)   = relu(W[o] u(t) + b[o])                        nonlinear causal features
    y(t)   = W[y] o(t) + b[y]                              prediction of x_i(t+1)

W[in] is the first `n_inp_channels` columns of `lin_xr2phi.weight`; after training with the group
penalty its column blocks (one per input node) say how strongly each node drives node i.
"""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "torch")

import math

import numpy as np
import torch
from torch import nn


class STRANDNet(nn.Module):
    """Recurrent unit with multi-scale summary statistics for one node.

    Parameters
    ----------
    n_inp_channels : int
        Length of the input vector x(t) (all nodes' event vectors).
    n_out_channels : int
        Length of the predicted event vector of the node.
    dim_iid_stats : int
        Dimension of phi(t); every time-scale summary has this dimension.
    dim_rec_stats : int
        Dimension of each time-scale summary as requested by the caller. The linear mixing of a
        summary with phi(t) ties it to `dim_iid_stats`, so the summary vector holds
        ``len(A) * dim_iid_stats`` values.
    dim_rec_stats_feedback : int
        Dimension of the feedback vector r(t).
    dim_final_stats : int
        Dimension of o(t).
    A : sequence of float
        Mixing weights of the time scales, each in [0, 1].
    device : torch.device
        Device of the hidden state.
    """

    def __init__(self, n_inp_channels, n_out_channels, dim_iid_stats, dim_rec_stats,
                 dim_rec_stats_feedback, dim_final_stats, A, device):
        super().__init__()
        alphas = [float(a) for a in A]
        if not alphas or any(not 0.0 <= a <= 1.0 for a in alphas):
            raise ValueError(f"The time-scale weights A must be a non-empty list of numbers in [0, 1]. Got {A!r} instead.")
        self.n_inp_channels = int(n_inp_channels)
        self.n_out_channels = int(n_out_channels)
        self.dim_iid_stats = int(dim_iid_stats)
        self.dim_rec_stats = int(dim_rec_stats)
        self.dim_rec_stats_feedback = int(dim_rec_stats_feedback)
        self.dim_final_stats = int(dim_final_stats)
        self.device = torch.device(device)
        self.num_scales = len(alphas)
        dim_summary = self.num_scales * self.dim_iid_stats
        # float64 throughout: the training data come from numpy frames as they are
        self.register_buffer("alphas", torch.tensor(alphas, dtype=torch.float64).repeat_interleave(self.dim_iid_stats))
        self.lin_r = nn.Linear(dim_summary, self.dim_rec_stats_feedback).double()
        self.lin_xr2phi = nn.Linear(self.n_inp_channels + self.dim_rec_stats_feedback, self.dim_iid_stats).double()
        self.lin_o = nn.Linear(dim_summary, self.dim_final_stats).double()
        self.lin_y = nn.Linear(self.dim_final_stats, self.n_out_channels).double()
        self.u_t_prev = torch.zeros(dim_summary, dtype=torch.float64, device=self.device)

    def reset_state(self):
        self.u_t_prev = torch.zeros_like(self.u_t_prev)

    def forward(self, x_t):
        """Predicts the node's next event vector from one input row; advances `u_t_prev`."""
        x_t = torch.as_tensor(x_t, dtype=torch.float64, device=self.alphas.device).reshape(-1)
        u_prev = self.u_t_prev.to(self.alphas.device)
        r_t = torch.relu(self.lin_r(u_prev))
        phi_t = torch.relu(self.lin_xr2phi(torch.cat((x_t, r_t))))
        u_t = self.alphas * u_prev + (1.0 - self.alphas) * phi_t.repeat(self.num_scales)
        o_t = torch.relu(self.lin_o(u_t))
        self.u_t_prev = u_t
        return self.lin_y(o_t)


def _input_groups(n_inp_channels, n_features):
    # W[in] columns of one input node form one group of the penalty
    return [slice(k, k + n_features) for k in range(0, n_inp_channels, n_features)]


@torch.no_grad()
def _proximal_step(model, n_features, l1_step, group_step):
    """Soft-thresholds every weight but W[in] entrywise and W[in] by column group."""
    w_all = model.lin_xr2phi.weight
    n_inp = model.n_inp_channels
    if l1_step > 0:
        for name, param in model.named_parameters():
            target = param[:, n_inp:] if name == "lin_xr2phi.weight" else param
            target.copy_(torch.sign(target) * torch.clamp(target.abs() - l1_step, min=0.0))
    if group_step > 0:
        for cols in _input_groups(n_inp, n_features):
            block = w_all[:, cols]
            norm = torch.linalg.norm(block)
            block.mul_(torch.clamp(1.0 - group_step / norm, min=0.0) if norm > 0 else 0.0)


def _penalty(model, n_features, mu1, mu2):
    with torch.no_grad():
        n_inp = model.n_inp_channels
        l1 = 0.0
        if mu1 > 0:
            for name, param in model.named_parameters():
                l1 += (param[:, n_inp:] if name == "lin_xr2phi.weight" else param).abs().sum().item()
        group = 0.0
        if mu2 > 0:
            w_in = model.lin_xr2phi.weight[:, :n_inp]
            group = sum(torch.linalg.norm(w_in[:, cols]).item() for cols in _input_groups(n_inp, n_features))
        return mu1 * l1 + mu2 * group


def train_STRANDNet(model, data, device, num_batches, batch_size, block_size, predicted_idx, n_features,
                    max_iters, mu1, mu2, learning_rate, learning_rate_gamma, learning_rate_update_gap,
                    staggering_train_window, stopping_threshold, verbosity):
    """Trains `model` to predict node `predicted_idx`'s next event vector.

    `data` holds one row per input channel and one column per time point. Iteration k trains on
    batch k modulo `num_batches` (the whole series when it is shorter than one batch): a window of
    `block_size` points, from the batch start or, with `staggering_train_window`, from a random
    offset, run from a zero hidden state. Each Adam step (learning rate decayed by
    `learning_rate_gamma` every `learning_rate_update_gap` iterations) is followed by the proximal
    steps of the L1 (`mu1`) and group (`mu2`) penalties. Training stops after 10 successive
    iterations whose loss is below `stopping_threshold`, and fails with ValueError at the first
    iteration whose loss is not finite (a diverged training).

    Returns the trained model (in training mode, hidden state from the last window) and a
    ``(max_iters, 2)`` tensor of the smooth and the regularisation loss of each iteration (zeros
    after an early stop).
    """
    data = torch.as_tensor(data, dtype=torch.float64).to(device)
    if data.dim() != 2:
        raise ValueError(f"The training data must be 2-dimensional (channels x time points). Got {data.dim()} dimensions instead.")
    n_time = data.shape[1]
    batch_size = int(batch_size)
    block_size = int(min(block_size, batch_size))
    if num_batches < 1:
        batch_size = n_time
        block_size = min(block_size, n_time)
        num_batches = 1
    if block_size < 2:
        raise ValueError(f"Training needs windows of at least 2 time points. Got {n_time} time points and block size {block_size}.")
    rows = slice(predicted_idx * n_features, (predicted_idx + 1) * n_features)
    model.train()
    optimiser = torch.optim.Adam(model.parameters(), lr=learning_rate)
    scheduler = torch.optim.lr_scheduler.StepLR(optimiser, step_size=learning_rate_update_gap, gamma=learning_rate_gamma)
    loss_record = torch.zeros(int(max_iters), 2, dtype=torch.float64)
    generator = np.random.default_rng(predicted_idx)
    quiet_run = 0
    for it in range(int(max_iters)):
        start = (it % num_batches) * batch_size
        offset = 0
        if staggering_train_window and batch_size > block_size:
            offset = int(generator.integers(0, batch_size - block_size + 1))
        window = data[:, start + offset:start + offset + block_size]
        model.reset_state()
        optimiser.zero_grad()
        preds = torch.stack([model(window[:, t]) for t in range(window.shape[1] - 1)])
        loss = torch.mean((preds - window[rows, 1:].T) ** 2)
        loss.backward()
        optimiser.step()
        lr = optimiser.param_groups[0]["lr"]
        _proximal_step(model, n_features, mu1 * lr, mu2 * lr)
        scheduler.step()
        model.u_t_prev = model.u_t_prev.detach()
        smooth = loss.item()
        if not math.isfinite(smooth):
            raise ValueError(f"The training of the node at position {predicted_idx} diverged: its loss is {smooth} at iteration {it}. "
                             f"Lower learning_rate (got {learning_rate}) or scale the data.")
        loss_record[it, 0] = smooth
        loss_record[it, 1] = _penalty(model, n_features, mu1, mu2)
        if verbosity and it % max(1, int(max_iters) // 10) == 0:
            print(f"node {predicted_idx}: iteration {it}, loss {smooth:.6g}, penalty {loss_record[it, 1].item():.6g}")
        quiet_run = quiet_run + 1 if smooth < stopping_threshold else 0
        if quiet_run >= 10:
            break
    return model, loss_record
