/*
 * Exposes process group control, the tensor collectives and the `DistributedModule` wrapper to
 * Python as a `distributed` submodule. The group functions are bound directly, while the
 * collectives go through lambdas that fix the argument types and add defaults. Those lambdas
 * return nothing, so Python sees a result only in the tensors it passed in.
 */
#include <memory>
#include <vector>

#include "bindings_py.h"
#include "quorl/distributed/distributed_module.h"
#include "quorl/distributed/process_group.h"

namespace quorl::python {

void bind_distributed(py::module_& module) {
  using namespace quorl::distributed;
  py::module_ distributed = make_submodule(module, "distributed", "Distributed training primitives");

  // Must precede the functions below: pybind11 converts a default such as `ReduceOp::SUM` to a
  // Python object while `def` runs, which fails for a type not yet registered.
  py::enum_<ReduceOp>(distributed, "ReduceOp").value("SUM", ReduceOp::SUM).value("AVG", ReduceOp::AVG);

  distributed.def("init_process_group", &init_process_group);
  distributed.def("destroy_process_group", &destroy_process_group);
  distributed.def("get_rank", &get_rank);
  distributed.def("get_world_size", &get_world_size);
  distributed.def("is_distributed", &is_distributed);
  distributed.def("barrier", &barrier);
  distributed.def(
      "all_reduce", [](Tensor& tensor, ReduceOp op) { all_reduce(tensor, op); }, py::arg("tensor"),
      py::arg("op") = ReduceOp::SUM);
  // The copied handles share the tensors of the Python objects, so the results land there.
  distributed.def(
      "all_reduce_coalesced",
      [](std::vector<Tensor> tensors, ReduceOp op) { all_reduce_coalesced(tensors, op); }, py::arg("tensors"),
      py::arg("op") = ReduceOp::SUM);
  distributed.def(
      "broadcast", [](Tensor& tensor, long src_rank) { broadcast(tensor, src_rank); }, py::arg("tensor"),
      py::arg("src_rank") = 0);

  // Gradient syncing defaults to AVG, unlike the bare reductions above, which default to SUM.
  Class<DistributedModule>(distributed, "DistributedModule")
      // A holder argument would take None as a null module.
      .def(py::init<std::shared_ptr<Module>, long, bool, bool>(), py::arg("module").none(false),
           py::arg("src_rank") = 0, py::arg("auto_sync") = true, py::arg("bucketed") = false)
      .def("sync_gradients", &DistributedModule::sync_gradients, py::arg("op") = ReduceOp::AVG)
      .def("parameters", &DistributedModule::parameters)
      .def_property_readonly("bucketed", &DistributedModule::bucketed);
}

}  // namespace quorl::python
