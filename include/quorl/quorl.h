#pragma once

// The whole public interface.
#include "quorl/autograd/grad_guard.h"
#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/batch_slicer.h"
#include "quorl/gpu.h"
#include "quorl/index_utils.h"
#include "quorl/irange.h"
#include "quorl/logging.h"
#include "quorl/math_utils.h"
#include "quorl/operations.h"
#include "quorl/output_size.h"
#include "quorl/tensor.h"
