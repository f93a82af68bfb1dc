"""The same small network trained on both devices from the same weights."""
import random

import pytest

from quorl import quorlpy as q
from quorl.quorlpy import Shape, Tensor, TensorProperties, Variable, nn

STEPS = 20
TOLERANCE = 1e-4


class Net(nn.Module):
    def __init__(self):
        super().__init__("Net")
        self.conv = nn.Conv2d(1, 4, 3, padding=1)
        self.bn = nn.BatchNorm2d(4)
        self.pool = nn.MaxPool2d(2, 2)
        self.fc = nn.Linear(16, 3)

    def __call__(self, x):
        return self.fc(self.pool(nn.relu(self.bn(self.conv(x)))).flatten(1))


def batches():
    rng = random.Random(5)
    for _ in range(STEPS):
        pixels = [rng.uniform(-1, 1) for _ in range(8 * 16)]
        labels = [rng.randrange(3) for _ in range(8)]
        yield (Tensor(pixels, TensorProperties(Shape([8, 1, 4, 4]), q.CPU, q.Float32)),
               Tensor(labels, TensorProperties(Shape([8, 1]), q.CPU, q.Int32)))


def values(tensor):
    flat = tensor.cpu().reshape(-1)
    return [flat.at([i]) for i in range(flat.shape().dim(0))]


def assert_close(actual, expected, what):
    assert len(actual) == len(expected), what
    for a, e in zip(actual, expected):
        assert abs(a - e) <= TOLERANCE * max(1.0, abs(e)), f"{what}: {a} != {e}"


@pytest.fixture
def gpu():
    if not q.gpu.is_available():
        pytest.fail("no GPU device")


def test_a_gpu_network_follows_the_cpu_step_by_step(gpu):
    on_cpu, on_gpu = Net(), Net()
    on_gpu.load_state_dict(on_cpu.state_dict())
    on_gpu.gpu()
    # Plain steps: Adam would blow the rounding noise of gradients that are nearly zero (the bias before the
    # normalization) up to whole steps.
    cpu_optimizer = nn.SGD(on_cpu.parameters(), lr=0.05, momentum=0.9)
    gpu_optimizer = nn.SGD(on_gpu.parameters(), lr=0.05, momentum=0.9)
    for step, (images, labels) in enumerate(batches()):
        losses = []
        for model, optimizer, device in ((on_cpu, cpu_optimizer, q.CPU), (on_gpu, gpu_optimizer, q.GPU)):
            optimizer.zero_grad()
            x, y = (images, labels) if device == q.CPU else (images.gpu(), labels.gpu())
            loss = q.loss.cross_entropy_with_logits(model(Variable(x, False)), Variable(y, False))
            loss.backward()
            losses.append(loss.data().cpu().item())
        assert_close([losses[1]], [losses[0]], f"loss of step {step}")
        for (name, expected), (_, actual) in zip(on_cpu.named_parameters(), on_gpu.named_parameters()):
            if expected.requires_grad():
                assert_close(values(actual.grad()), values(expected.grad()), f"{name} gradient, step {step}")
        cpu_optimizer.step()
        gpu_optimizer.step()
    for (name, expected), (_, actual) in zip(on_cpu.state_dict().items(), on_gpu.state_dict().items()):
        assert_close(values(actual), values(expected), name)


def test_rank_zero_parameters_step_as_on_the_cpu(gpu):
    def stepped(device, optimizer):
        values = Tensor([1.0, 2.0], TensorProperties(Shape([2]), q.CPU, q.Float32)).to(device)
        parameter = Variable(values.sum(0), True)
        step = optimizer([parameter])
        for _ in range(2):
            step.zero_grad()
            (parameter * parameter).backward()
            step.step()
        assert str(parameter.data().properties().shape) == "[]"
        return parameter.data().cpu().item()

    for optimizer in (lambda p: nn.Adam(p, lr=0.1), lambda p: nn.SGD(p, lr=0.1, momentum=0.9)):
        assert_close([stepped(q.GPU, optimizer)], [stepped(q.CPU, optimizer)], "rank-0 parameter")


def test_device_memory_stays_level_from_step_to_step(gpu):
    model = Net()
    model.gpu()
    optimizer = nn.Adam(model.parameters(), lr=0.01)
    used = []
    for images, labels in batches():
        optimizer.zero_grad()
        x, y = Variable(images.gpu(), False), Variable(labels.gpu(), False)
        q.loss.cross_entropy_with_logits(model(x), y).backward()
        optimizer.step()
        q.gpu.sync()
        used.append(q.gpu.device_memory_stats(0).used_bytes)
    # The first steps make the optimizer's state; after that every step gives back what it took.
    assert len(set(used[3:])) == 1, used
