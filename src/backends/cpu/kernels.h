#pragma once

#include "backends/common/operation_list.h"

/// The CPU's implementations of the operations in quorl/operations.h, defined by family in ops/.
namespace quorl::cpu {

QUORL_COMMON_OPERATIONS(QUORL_DECLARE_KERNEL)
Kernel<quorl::conv2d_fwd> conv2d_fwd;
Kernel<quorl::conv2d_fwd> conv2d_fwd_winograd;
Kernel<quorl::conv2d_bwd> conv2d_bwd;
Kernel<quorl::make_tensor_from_shared_mem_file> make_tensor_from_shared_mem_file;

}  // namespace quorl::cpu
