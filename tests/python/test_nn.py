import pytest

np = pytest.importorskip("numpy")
from quorl import quorlpy as q  # noqa: E402
from quorl.quorlpy import Variable, nn  # noqa: E402

pytestmark = pytest.mark.numpy


def var(array, requires_grad=True):
    return Variable(q.tensor(np.asarray(array, dtype=np.float32)), requires_grad)


def values(v):
    return np.asarray(v.data() if isinstance(v, Variable) else v)


class Net(nn.Module):
    def __init__(self):
        super().__init__("Net")
        self.fc = nn.Linear(2, 3)

    def __call__(self, x):
        return self.fc(x)


def test_module_repr_training_and_moves():
    m = nn.Module("Empty")
    assert repr(m) == "Empty: [\n]\n" and m.name() == "Empty" and m.parameters() == []
    net = Net()
    net.eval()
    assert not net.training and not net.fc.training
    net.train()
    assert net.training and net.fc.training
    net.to(q.device_t.CPU)
    assert repr(net).startswith("Net: [\n\tLinear: [\n\t\tbias: shape:[3], dtype:Float32, device:CPU")
    with pytest.raises(AttributeError):
        net.training = False


def test_attribute_assignment_registers_and_replaces_the_child():
    net = Net()
    assert [name for name, _ in net.named_parameters()] == ["Net_fc_Linear_bias", "Net_fc_Linear_weight"]
    replacement = nn.Linear(2, 4, bias=False)
    net.fc = replacement
    assert net.fc is replacement
    assert sorted(net.state_dict()) == ["Net_fc_Linear_weight"]
    assert values(net.state_dict()["Net_fc_Linear_weight"]).shape == (4, 2)
    net.register_module("fc", nn.Linear(2, 5))
    assert values(net.parameters()[0]).shape == (4, 2)
    for value in [Variable(q.Tensor.ones([1])), q.Tensor.ones([1]), 3, None]:
        net.other = value
    net.register_module("number", 3)
    assert len(net.parameters()) == 1


def test_cycles_are_refused_and_nothing_is_stored():
    net = Net()
    with pytest.raises(RuntimeError, match="would make the module its own descendant"):
        net.me = net
    child = Net()
    net.child = child
    with pytest.raises(RuntimeError, match="would make the module its own descendant"):
        child.parent = net
    assert not hasattr(child, "parent")
    assert repr(net).count("Net: [") == 2


def test_plain_module_has_no_attribute_store():
    m = nn.Module("M")
    with pytest.raises(AttributeError):
        m.fc = nn.Linear(1, 1)
    assert len(m.parameters()) == 2


def test_state_dict_is_shared_and_loads_from_tensors_and_variables():
    a, b = Net(), Net()
    state = a.state_dict()
    state["Net_fc_Linear_bias"].fill(2.0)
    assert np.all(values(a.fc.parameters()[0]) == 2)
    b.load_state_dict({k: Variable(t) for k, t in state.items()})
    assert np.array_equal(values(b.state_dict()["Net_fc_Linear_weight"]), values(state["Net_fc_Linear_weight"]))
    with pytest.raises(RuntimeError, match="Missing key 'Net_fc_Linear_bias' in state_dict$"):
        b.load_state_dict({})
    with pytest.raises(RuntimeError, match="load_state_dict: value for 'x' must be a Tensor or a Variable$"):
        b.load_state_dict({"x": 1})


def test_linear_matches_numpy_and_call_ignores_python_forward():
    layer = nn.Linear(2, 3)
    x = np.array([[1.0, -2.0], [0.5, 3.0]], dtype=np.float32)
    bias, weight = (values(p) for p in layer.parameters())
    expected = x @ weight.T + bias
    assert np.allclose(values(layer(var(x))), expected, atol=1e-6)
    assert np.allclose(values(layer.forward(var(x))), expected, atol=1e-6)

    class Shadow(nn.Linear):
        def forward(self, x):
            return x

    shadow = Shadow(2, 3)
    assert values(shadow(var(x))).shape == (2, 3)
    with pytest.raises(TypeError):
        layer(q.tensor(x))


@pytest.mark.parametrize(
    "make",
    [
        lambda: nn.Conv2d(1, 8, 3),
        lambda: nn.Conv2d(1, 8, [3, 3]),
        lambda: nn.Conv2d(1, 8, (3, 3, 9)),
        lambda: nn.Conv2d(1, 8, kernel=3, stride=1, padding=0, dilation=1),
    ],
)
def test_conv2d_forms_build_the_same_layer(make):
    layer = make()
    assert [values(p).shape for p in layer.parameters()] == [(1, 8), (8, 1, 3, 3)]
    assert values(layer(var(np.ones((1, 1, 5, 5))))).shape == (1, 8, 3, 3)


CONV = nn.Conv2d(1, 2, 3, padding=1)


@pytest.mark.parametrize(
    "loss",
    [
        lambda x: (x * 2).sum(),
        lambda x: (x.split(1, 2)[0] * 2).sum(),
        lambda x: sum((piece * (i + 1.0)).sum() for i, piece in enumerate(x.chunk(2, 3))),
        lambda x: (CONV(x) * 2).sum(),
    ],
    ids=["times a scalar", "split", "chunk", "conv2d"],
)
def test_leaf_switched_on_later_gets_the_same_gradient(loss):
    data = np.random.default_rng(1).standard_normal((1, 1, 4, 4)).astype(np.float32)
    fresh = var(data)
    loss(fresh).backward()
    switched = var(data, requires_grad=False)
    switched.requires_grad(True)
    assert not switched.grad().defined()
    loss(switched).backward()
    assert switched.grad().defined()
    assert np.array_equal(values(switched.grad()), values(fresh.grad()))


def test_conv2d_weights_are_shared_and_bias_may_be_missing():
    layer = nn.Conv2d(1, 1, 1, bias=False)
    t = q.tensor(np.full((1, 1, 1, 1), 2.0, dtype=np.float32))
    layer.set_weights(t)
    t.fill(3.0)
    assert values(layer(var([[[[2.0]]]]))).item() == 6.0
    assert values(layer.weights()).item() == 3.0
    with pytest.raises(RuntimeError, match="Variable is not defined!"):
        layer.set_bias(t)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: nn.Conv2d(1, 8, [3, 3], stride=2), TypeError),
        (lambda: nn.Conv2d(1, 8, [3]), ValueError),
        (lambda: nn.Conv2d(1, 8, [3, 3], stride=[]), ValueError),
        (lambda: nn.MaxPool2d([2], [1, 1]), ValueError),
        (lambda: nn.AvgPool2d([2, 2], padding=[0]), ValueError),
        (lambda: nn.MaxPool2d([2, 2], dilation=[1]), ValueError),
        (lambda: nn.Linear(0, 2), RuntimeError),
        (lambda: nn.Conv2d(3, 8, 3, groups=2), RuntimeError),
        (lambda: nn.MaxPool2d(2, 0), RuntimeError),
    ],
)
def test_bad_layer_arguments_raise(make, error):
    with pytest.raises(error):
        make()


def test_pooling_matches_numpy():
    x = np.arange(16, dtype=np.float32).reshape(1, 1, 4, 4)
    windows = x.reshape(1, 1, 2, 2, 2, 2).transpose(0, 1, 2, 4, 3, 5)
    assert np.array_equal(values(nn.MaxPool2d(2, 2)(var(x))), windows.max(axis=(4, 5)))
    assert np.allclose(values(nn.AvgPool2d([2, 2], [2, 2])(var(x))), windows.mean(axis=(4, 5)))
    # The stride defaults to 1, not to the kernel.
    assert values(nn.MaxPool2d(2)(var(x))).shape == (1, 1, 3, 3)
    assert repr(nn.AvgPool2d(2)) == "AvgPool2d: [\n]\n"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "Upsample requires either size or scale_factor"),
        ({"size": 4, "scale_factor": 2.0}, "Upsample cannot have both size and scale_factor"),
        ({"size": 4, "scale_factor": [1.0, 2.0, 3.0]}, "scale_factor must be a float or a tuple/list of 2 floats"),
        ({"size": [1, 2, 3]}, "size must be an int or a tuple/list of 2 ints"),
        ({"mode": "Nearest"}, "Invalid upsample mode: Nearest, expected 'nearest' or 'bilinear'"),
    ],
)
def test_upsample_argument_errors(kwargs, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        nn.Upsample(**kwargs)


def test_upsample_resizes():
    x = np.arange(4, dtype=np.float32).reshape(1, 1, 2, 2)
    assert np.array_equal(values(nn.Upsample(scale_factor=2)(var(x))), x.repeat(2, axis=2).repeat(2, axis=3))
    assert values(nn.Upsample(size=(6, 8), mode="bilinear", align_corners=True)(var(x))).shape == (1, 1, 6, 8)
    assert nn.Upsample(size=3).parameters() == []
    with pytest.raises(RuntimeError):
        nn.Upsample(size=2.0)


def test_batchnorm_normalises_per_channel_in_training():
    bn = nn.BatchNorm2d(2)
    x = np.random.default_rng(0).normal(3.0, 2.0, (4, 2, 3, 3)).astype(np.float32)
    mean = x.mean(axis=(0, 2, 3), keepdims=True)
    expected = (x - mean) / np.sqrt(x.var(axis=(0, 2, 3), keepdims=True) + np.float32(1e-5))
    assert np.allclose(values(bn(var(x))), expected, atol=1e-4)
    assert [values(p).shape for p in bn.parameters()] == [(2,)] * 4
    running_mean = values(bn.state_dict()["BatchNorm2d_running_mean"])
    assert np.allclose(running_mean, 0.1 * mean.ravel(), atol=1e-5)
    bn.eval()
    assert not bn.training


def test_activations_match_numpy():
    x = np.array([-2.0, -0.5, 0.0, 1.5], dtype=np.float32)
    sigmoid = 1 / (1 + np.exp(-x))
    for function, expected in [
        (nn.relu, np.maximum(x, 0)),
        (lambda v: nn.leaky_relu(v, 0.1), np.where(x > 0, x, np.float32(0.1) * x)),
        (nn.sigmoid, sigmoid),
        (nn.silu, x * sigmoid),
        (nn.identity, x),
    ]:
        assert np.allclose(values(function(var(x))), expected, atol=1e-4)
    with pytest.raises(TypeError):
        nn.leaky_relu(var(x))


def test_losses_match_numpy_and_reach_the_inputs():
    a, b = var([[1.0, 2.0]]), var([[3.0, 1.0]])
    loss = q.loss.MSE(a, b)
    assert values(loss).item() == pytest.approx(2.5)
    loss.backward()
    assert np.allclose(values(a.grad()), [[-2.0, 1.0]])
    logits = np.array([[1.0, 2.0, 0.5], [0.0, -1.0, 3.0]], dtype=np.float32)
    target = Variable(q.tensor(np.array([[1], [2]], dtype=np.int32)), False)
    log_softmax = logits - np.log(np.exp(logits).sum(axis=1, keepdims=True))
    expected = -log_softmax[[0, 1], [1, 2]]
    assert np.allclose(values(q.loss.cross_entropy_with_logits_none(var(logits), target)).ravel(), expected)
    assert values(q.loss.cross_entropy_with_logits(var(logits), target)).item() == pytest.approx(expected.mean())
    with pytest.raises(TypeError):
        q.loss.MSE(a, None)


def snapshot(state):
    return {k: values(t).copy() for k, t in state.items()}


def same_state(a, b):
    return a.keys() == b.keys() and all(np.array_equal(a[k], b[k]) for k in a)


@pytest.mark.parametrize(
    "make",
    [lambda ps: nn.Adam(ps, lr=0.1), lambda ps: nn.SGD(ps, lr=0.1, momentum=0.9)],
    ids=["Adam", "SGD"],
)
def test_loaded_state_is_the_optimizers_own(make):
    a, b = var([1.0, 2.0]), var([1.0, 2.0])
    first, second = make([a]), make([b])
    (a * var([1.0, -2.0], False)).sum().backward()
    first.step()
    second.load_state_dict(first.state_dict())
    loaded = snapshot(second.state_dict())
    assert same_state(loaded, snapshot(first.state_dict()))

    first.step()
    assert same_state(snapshot(second.state_dict()), loaded)
    stepped = snapshot(first.state_dict())
    (b * 7).sum().backward()
    second.step()
    assert same_state(snapshot(first.state_dict()), stepped)


def test_sgd_and_adam_take_steps_and_keep_state():
    w = var([1.0, -2.0])
    sgd = nn.SGD(parameters=[w], lr=0.5, momentum=0.9)
    assert sgd.momentum() == pytest.approx(0.9) and sgd.weight_decay() == 0.0
    (w * w).sum().backward()
    sgd.step()
    assert np.allclose(values(w), [0.0, 0.0])
    assert sorted(sgd.state_dict()) == ["lr", "momentum", "velocity_0", "weight_decay"]
    sgd.zero_grad()
    assert np.all(values(w.grad()) == 0)

    net = Net()
    adam = nn.Adam(params=(p for p in net.parameters()))
    assert adam.lr() == 0.0010000000474974513
    assert sorted(adam.state_dict()) == ["beta1", "beta2", "eps", "lr"]
    net(var([[1.0, 2.0]])).sum().backward()
    adam.step()
    keys = sorted(adam.state_dict())
    assert [k for k in keys if "_" in k] == [
        "exp_avg_0", "exp_avg_1", "exp_avg_sq_0", "exp_avg_sq_1", "step_0", "step_1"]
    copy = nn.Adam(net.parameters())
    copy.load_state_dict({"lr": 0.5})
    assert copy.lr() == 0.5
    copy.load_state_dict(adam.state_dict())
    assert copy.lr() == adam.lr()
    with pytest.raises(RuntimeError, match="value must be a Tensor, int, float, bool or a list of ints/bools$"):
        copy.load_state_dict({"lr": Variable(q.Tensor.ones([1]))})
    assert copy.lr() == adam.lr()
    with pytest.raises(TypeError):
        nn.Adam(parameters=net.parameters())
    with pytest.raises(TypeError):
        nn.SGD([1, 2])
