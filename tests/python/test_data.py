import struct

import pytest

from quorl import quorlpy as q
from quorl.quorlpy import data


@pytest.fixture
def mnist(tmp_path):
    """A dataset of `count` 2×3 images whose pixels and label all hold the item's own index."""

    def make(count):
        images, labels = tmp_path / "images", tmp_path / "labels"
        images.write_bytes(struct.pack(">4i", 2051, count, 2, 3) + bytes(i for i in range(count) for _ in range(6)))
        labels.write_bytes(struct.pack(">2i", 2049, count) + bytes(range(count)))
        return data.MNISTDataset(str(images), str(labels))

    return make


def labels_of(batch):
    image, label = batch
    return [label.at([i, 0]) for i in range(label.shape().dim(0))]


def test_mnist_items(mnist):
    ds = mnist(3)
    assert len(ds) == ds.size() == 3 and ds.item_size() == 2
    image, label = ds.item(2)
    assert str(image.shape()) == str(q.Shape([1, 2, 3])) and label.item() == 2
    assert image.at([0, 1, 2]) == pytest.approx(2 / 255)
    with pytest.raises(RuntimeError, match="Invalid item index for MNIST dataset"):
        ds.item(3)


def test_bad_files_raise(tmp_path, mnist):
    mnist(2)
    (tmp_path / "short").write_bytes(b"\0\0\x08\x03")
    with pytest.raises(RuntimeError, match="Failed to open file"):
        data.MNISTDataset(str(tmp_path / "missing"), str(tmp_path / "labels"))
    with pytest.raises(RuntimeError, match="MNISTDataset got invalid images file"):
        data.MNISTDataset(str(tmp_path / "short"), str(tmp_path / "labels"))
    with pytest.raises(TypeError):
        data.Dataset()


@pytest.mark.parametrize("count, batch, length, sizes", [(10, 4, 2, [4, 4, 2]), (3, 4, 0, [3])])
def test_loader_yields_every_item_once_per_epoch(mnist, count, batch, length, sizes):
    loader = data.DataLoader(mnist(count), batch)
    assert len(loader) == length
    batches = list(loader)
    assert [b[0].shape().dim(0) for b in batches] == sizes
    # Every batch stays readable after the epoch and holds its own items.
    assert sorted(label for b in batches for label in labels_of(b)) == list(range(count))
    for image, label in batches:
        assert image.at([0, 0, 1, 1]) == pytest.approx(label.at([0, 0]) / 255)


def test_iterator_outlives_its_loader_and_stays_exhausted(mnist):
    it = iter(data.DataLoader(mnist(5), 5))
    assert iter(it) is it
    assert next(it)[1].shape().dims() == [5, 1]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)


def test_loader_arguments(mnist):
    with pytest.raises(RuntimeError, match="Dataloader can't be initialized with nullptr dataset"):
        data.DataLoader(None, 4)
    with pytest.raises(RuntimeError):
        data.DataLoader(mnist(2), 0)
    with pytest.raises(TypeError):
        data.DataLoader(mnist(2), batch_size=2)


@pytest.mark.parametrize(
    "drop_last, rank, expected", [(False, 0, [0, 3, 6, 9]), (False, 2, [2, 5, 8, 1]), (True, 2, [2, 5, 8])]
)
def test_sampler_splits_in_order(drop_last, rank, expected):
    sampler = data.DistributedSampler(10, 3, rank, shuffle=False, drop_last=drop_last)
    assert sampler.indices() == list(sampler) == expected
    assert len(sampler) == sampler.size() == len(expected)


def test_sampler_shuffles_alike_across_replicas_and_epochs():
    def epoch(e):
        samplers = [data.DistributedSampler(12, 3, r, seed=5) for r in range(3)]
        for s in samplers:
            s.set_epoch(e)
        return [s.indices() for s in samplers]

    first = epoch(0)
    assert sorted(i for part in first for i in part) == list(range(12))
    assert epoch(0) == first and epoch(1) != first


@pytest.mark.parametrize(
    "args, message",
    [
        ((10, 0, 0), "num_replicas must be positive"),
        ((10, 2, 2), r"rank must be in \[0, num_replicas\)"),
        ((0, 2, 0), "dataset_size must be positive"),
    ],
)
def test_sampler_arguments(args, message):
    with pytest.raises(RuntimeError, match=message + "$"):
        data.DistributedSampler(*args)
