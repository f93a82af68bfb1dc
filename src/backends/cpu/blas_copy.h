#pragma once

// The library's own copy of OpenBLAS (cmake/Dependencies.cmake): started as the library loads, its work
// buffers bounded and held over a fork, its core type checked against the processor.
namespace quorl::cpu {

/// Throws, naming `OPENBLAS_CORETYPE` and what the processor lacks, when that variable chose kernels that
/// this processor cannot run; the copy is then never started.
void check_blas_runs();

}  // namespace quorl::cpu
