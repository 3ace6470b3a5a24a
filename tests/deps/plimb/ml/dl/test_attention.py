import re

import numpy as np
import pytest

pytestmark = [
    pytest.mark.needs_tf,
    # once seeded, keras draws each layer's seed with random.randint(1, 1e9), which Python deprecates
    pytest.mark.filterwarnings("ignore:non-integer arguments to randrange:DeprecationWarning"),
]

tf = pytest.importorskip("tensorflow")
attention = pytest.importorskip("vornik_ts_libs.deps.plimb.ml.dl.attention")
BiLSTMAttention, LSTMAttention = attention.BiLSTMAttention, attention.LSTMAttention

MASK = np.array([[1, 1, 1, 0, 0], [1, 0, 1, 1, 1], [1, 1, 1, 1, 1], [0, 0, 0, 0, 1]], dtype=bool)


@pytest.fixture(autouse=True)
def seeded():
    """Every test starts from the same layer weights, whatever ran before it in the process."""
    tf.keras.utils.set_random_seed(0)


@pytest.fixture
def values():
    return np.random.default_rng(0).normal(size=(4, 5, 3)).astype("float32")


def test_bilstm_outputs_and_weight(values):
    layer = BiLSTMAttention(return_attention=True, name="att")
    h_star, alpha = layer(values)
    assert h_star.shape == (4, 3) and alpha.shape == (4, 5)
    assert [w.name for w in layer.trainable_weights] == ["att/att_w:0"] and layer.w.shape == (3, 1)
    np.testing.assert_allclose(alpha.numpy().sum(axis=1), 1.0, rtol=1e-6, atol=1e-6)
    w = layer.w.numpy()[:, 0]
    logits = np.tanh(values) @ w
    expected = np.exp(logits - logits.max(axis=1, keepdims=True))
    expected /= expected.sum(axis=1, keepdims=True)
    np.testing.assert_allclose(alpha.numpy(), expected, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(h_star.numpy(), np.tanh((values * expected[..., None]).sum(axis=1)), rtol=1e-5, atol=1e-6)
    assert BiLSTMAttention()(values).shape == (4, 3)


@pytest.mark.parametrize("make, pick", [
    (lambda: BiLSTMAttention(return_attention=True), lambda out: out[1]),
    (lambda: LSTMAttention(units=4), lambda out: out[1]),
], ids=["bilstm", "lstm"])
def test_masked_steps_get_zero_weight(values, make, pick):
    weights = pick(make()(values, mask=MASK)).numpy()
    assert weights.shape == (4, 5)
    assert np.all(weights[~MASK] == 0) and np.all(weights[MASK] > 0)
    np.testing.assert_allclose(weights.sum(axis=1), 1.0, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("make", [lambda: BiLSTMAttention(return_attention=True), lambda: LSTMAttention()],
                         ids=["bilstm", "lstm"])
def test_fully_masked_sample_is_nan(values, make):
    mask = MASK.copy()
    mask[0] = False
    context, weights = make()(values, mask=mask)
    assert np.isnan(weights.numpy()[0]).all() and np.isnan(context.numpy()[0]).all()
    assert not np.isnan(weights.numpy()[1:]).any()


def test_lstm_attention_weights_and_config(values):
    layer = LSTMAttention()
    context, weights = layer(values)
    assert context.shape == (4, 3) and weights.shape == (4, 5, 1)
    score = layer.V(tf.nn.tanh(layer.W(values))).numpy()[..., 0]
    expected = np.exp(score) / np.exp(score).sum(axis=1, keepdims=True)
    np.testing.assert_allclose(weights.numpy()[..., 0], expected, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(context.numpy(), (values * expected[..., None]).sum(axis=1), rtol=1e-5, atol=1e-6)
    assert layer.get_config()["units"] == 10 and LSTMAttention.from_config(LSTMAttention(7).get_config()).units == 7


def test_large_scores_do_not_overflow(values):
    lstm = LSTMAttention(units=2)
    lstm(values)
    lstm.V.set_weights([np.full((2, 1), 500.0, "float32"), np.array([-400.0], "float32")])
    bilstm = BiLSTMAttention(return_attention=True)
    bilstm(values)
    bilstm.w.assign(np.full((3, 1), 1e4, "float32"))
    for weights in (lstm(values)[1], lstm(values, mask=MASK)[1], bilstm(values)[1], bilstm(values, mask=MASK)[1]):
        weights = weights.numpy()
        assert np.isfinite(weights).all()
        np.testing.assert_allclose(weights.sum(axis=1), 1.0, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("units", [0, 2.5], ids=["zero", "fraction"])
def test_lstm_attention_refuses_units_that_are_no_positive_integer(units):
    with pytest.raises(ValueError, match=re.escape("units must be a positive integer (the number of outputs of the scoring "
                                                   "layer W). Got %r instead." % units)):
        LSTMAttention(units=units)


@pytest.mark.parametrize("call", [lambda layer: layer.build((4, 3)), lambda layer: layer(np.zeros((4, 3), "float32"))],
                         ids=["build", "call"])
def test_other_ranks_are_refused_naming_the_shape(call):
    with pytest.raises(AssertionError, match=re.escape(
            "BiLSTMAttention takes inputs of three dimensions, (batch, time steps, features), such as the sequences of "
            "a bidirectional LSTM with return_sequences=True. Got input_shape (4, 3).")):
        call(BiLSTMAttention())


@pytest.mark.parametrize("layer", ["bilstm", "lstm"])
def test_small_model_trains_with_a_propagated_mask(values, layer):
    inputs = tf.keras.Input((5, 3))
    hidden = tf.keras.layers.Masking(mask_value=0.0)(inputs)
    if layer == "bilstm":
        hidden = tf.keras.layers.Bidirectional(tf.keras.layers.LSTM(4, return_sequences=True))(hidden)
        pooled = BiLSTMAttention()(hidden)
    else:
        hidden = tf.keras.layers.LSTM(4, return_sequences=True)(hidden)
        pooled, _ = LSTMAttention(units=3)(hidden)
    model = tf.keras.Model(inputs, tf.keras.layers.Dense(1)(pooled))
    model.compile(tf.keras.optimizers.Adam(0.05), "mse")
    x = np.where(MASK[..., None], values, 0.0).astype("float32")
    y = values[:, 0, :1]
    history = model.fit(x, y, epochs=20, batch_size=4, verbose=0).history["loss"]
    assert np.isfinite(history).all() and history[-1] < 0.5 * history[0]
