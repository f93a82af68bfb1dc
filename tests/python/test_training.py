"""A few training steps of a small network, end to end and without NumPy."""

import random

from quorl import quorlpy as q
from quorl.quorlpy import Shape, Tensor, TensorProperties, Variable, nn
from quorl.quorlpy.serialize import FileInput, FileOutput


class Tiny(nn.Module):
    def __init__(self):
        super().__init__("Tiny")
        self.conv = nn.Conv2d(1, 4, 3, padding=1)
        self.bn = nn.BatchNorm2d(4)
        self.pool = nn.MaxPool2d(2, 2)
        self.fc = nn.Linear(16, 2)

    def __call__(self, x):
        return self.fc(self.pool(nn.relu(self.bn(self.conv(x)))).flatten(1))


def batch(count):
    """Images of 4×4 pixels: class 1 is bright on the left half, class 0 on the right."""
    rng = random.Random(3)
    pixels, labels = [], []
    for _ in range(count):
        label = rng.randrange(2)
        for _row in range(4):
            for column in range(4):
                pixels.append(float((column < 2) == label) + rng.uniform(-0.2, 0.2))
        labels.append(label)
    images = Tensor(pixels, TensorProperties(Shape([count, 1, 4, 4]), q.CPU, q.Float32))
    targets = Tensor(labels, TensorProperties(Shape([count, 1]), q.CPU, q.Int32))
    return Variable(images, False), Variable(targets, False)


def test_steps_lower_the_loss_and_a_checkpoint_restores_the_network(tmp_path):
    model = Tiny()
    optimizer = nn.Adam(model.parameters(), lr=0.05)
    x, y = batch(32)
    losses = []
    for _ in range(30):
        optimizer.zero_grad()
        loss = q.loss.cross_entropy_with_logits(model(x), y)
        loss.backward()
        optimizer.step()
        losses.append(loss.data().item())
    assert losses[-1] < 0.2 * losses[0]

    path = str(tmp_path / "tiny.ckpt")
    out = FileOutput(path)
    model.save(out)
    out.write_dict({"optimizer": optimizer.state_dict()})
    del out
    restored, restored_optimizer = Tiny(), nn.Adam(Tiny().parameters())
    checkpoint = FileInput(path)
    restored.load(checkpoint)
    restored_optimizer.load_state_dict(checkpoint.read_dict()["optimizer"])
    assert restored_optimizer.lr() == optimizer.lr()
    model.eval()
    restored.eval()
    assert memoryview(restored(x).data()).tolist() == memoryview(model(x).data()).tolist()
