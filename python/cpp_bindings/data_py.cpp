#include <string>
#include <vector>

#include "bindings_py.h"
#include "quorl/data/dataloader.h"
#include "quorl/data/dataset.h"
#include "quorl/data/iterator.h"
#include "quorl/data/mnistdataset.h"
#include "quorl/data/sampler.h"

namespace quorl::python {
namespace {

/// The Python iterator over one epoch of a loader. The native iterator reads its first batch when it is first
/// compared, so the first step must not advance it.
struct LoaderIterator {
  Iterator current;
  Iterator end;
  bool first_step = true;

  std::vector<Tensor> next() {
    if (first_step) {
      first_step = false;
    } else {
      ++current;
    }
    if (current == end) {
      // Set again, so that a call after the end compares instead of advancing past it.
      first_step = true;
      throw py::stop_iteration();
    }
    return *current;
  }
};

void register_loader_iterator() {
  if (py::detail::get_type_info(typeid(LoaderIterator), false) != nullptr) return;
  Class<LoaderIterator>(py::handle(), "iterator", py::module_local())
      .def("__iter__", [](LoaderIterator& self) -> LoaderIterator& { return self; })
      .def("__next__", &LoaderIterator::next);
}

}  // namespace

void bind_dataset(py::module_& data) { Class<Dataset>(data, "Dataset"); }

void bind_mnist_dataset(py::module_& data) {
  Class<MNISTDataset, Dataset>(data, "MNISTDataset")
      .def(py::init<const std::string&, const std::string&, bool>(), py::arg("images_file"),
           py::arg("labels_file"), py::arg("flat") = false)
      .def("size", &MNISTDataset::size)
      .def("__len__", &MNISTDataset::size)
      .def("item", &MNISTDataset::item)
      .def("item_size", &MNISTDataset::item_size);
}

void bind_data_loader(py::module_& data) {
  // The native loader borrows its dataset, so the Python loader keeps the dataset object alive.
  Class<DataLoader>(data, "DataLoader")
      .def(py::init<Dataset*, long>(), py::keep_alive<1, 2>())
      .def(
          "__iter__",
          [](DataLoader& self) {
            register_loader_iterator();
            Iterator end = self.end();
            return LoaderIterator{self.begin(), end};
          },
          py::keep_alive<0, 1>())
      .def("__len__", &DataLoader::size);
}

void bind_distributed_sampler(py::module_& data) {
  Class<DistributedSampler>(data, "DistributedSampler")
      .def(py::init<long, long, long, bool, long, bool>(), py::arg("dataset_size"), py::arg("num_replicas"),
           py::arg("rank"), py::arg("shuffle") = true, py::arg("seed") = 0, py::arg("drop_last") = false)
      .def("indices", &DistributedSampler::indices)
      .def("size", &DistributedSampler::size)
      .def("set_epoch", &DistributedSampler::set_epoch)
      .def("__len__", &DistributedSampler::size)
      .def("__iter__", [](const DistributedSampler& self) { return py::iter(py::cast(self.indices())); });
}

}  // namespace quorl::python
