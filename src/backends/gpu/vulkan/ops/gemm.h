#pragma once

#include <array>
#include <memory>

#include "backends/gpu/vulkan/runtime/vkmanager.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "quorl/backends/gpu/vulkan/vkconsts.h"

// The general matrix product on the device: C = alpha * A * B + beta * C in the column-major convention of
// BLAS. A(r, p) = a[a_offset + p * lda + r] is m x k, B(p, c) = b[b_offset + c * ldb + p] is k x n and
// C(r, c) = c[c_offset + c * ldc + r] is m x n; offsets count elements from the start of each tensor's
// buffer, whatever the tensor's own offset. C is not read when beta is 0. Float32 and Float64 only.
namespace quorl::gpu::vulkan {

/// One of the three tiled kernels with the tiles it runs with.
struct GemmKernel {
  const char* name;
  ShaderAccessor spirv;
  VkShaderConstants spec;
  std::array<u32, 2> local;
  u32 tile_k;
  u32 tile_mn;
  /// Workgroup-shared elements, each of 8 bytes in Float64 and 4 otherwise.
  u32 shared_elements;
};

/// `GEMM_T_C`: 32 x 32 outputs per workgroup of 32 x 32 invocations, one each.
GemmKernel small_gemm_kernel();
/// `GEMM_M_C`: 32 x 32 outputs per workgroup of 32 x 4 invocations, 8 each. Fits every Vulkan device.
GemmKernel medium_gemm_kernel();
/// `GEMM_L_C`: a square workgroup of `side` x `side` invocations, each owning a block of `block` x `block`
/// outputs, with K tiles of `side`. The product's own choice is 32 and 4.
GemmKernel large_gemm_kernel(u32 side = 32, u32 block = 4);

/// Whether `kernel` fits the device's workgroup and shared-memory limits for `dtype`.
bool gemm_kernel_fits(const GemmKernel& kernel, long device, dtype_t dtype);

/// The kernel for an m x n product: small below 128 in both, large from 128 in both, medium otherwise. On a
/// device of CPU type, and wherever the choice does not fit the device, the medium one.
GemmKernel gemm_kernel_for(long device, long m, long n, dtype_t dtype);

/// Beyond these a product is split over dispatches: the device's group counts, and the K tiles that one
/// invocation may loop over (some drivers silently end longer loops).
struct GemmDispatchLimits {
  u32 groups_x;
  u32 groups_y;
  u32 tiles;
};
GemmDispatchLimits gemm_dispatch_limits(long device);

/// A product prepared for one device, kernel and element type: the cached pipeline (owned by the device's
/// cache) and what a dispatch needs. Reusable for any number of `gemm_async` calls.
struct GemmContext {
  std::weak_ptr<VkShader> shader;
  VkShaderConstantsDesc push_layout;
  u32 tile_k = 0;
  u32 tile_mn = 0;
  long device = 0;
  dtype_t dtype = dtype_t::Float32;
  GemmDispatchLimits limits{};
};

/// Throws what preparing and recording a product of `dtype` would: "GemmPushConstants: unsupported dtype "
/// for UInt32, UInt8 and Bool, "a.properties().dtype() is not supported in currect context" for Int32 and
/// Int8. For callers that must refuse a type before their first launch.
void check_gemm_type(dtype_t dtype);

/// Looks up the pipeline of the kernel for (m, n); k is not used. Throws "GemmPushConstants: unsupported
/// dtype " for UInt32, UInt8 and Bool before any lookup.
GemmContext prepare_gemm(long device, long m, long n, long k, dtype_t dtype);
/// The same with the kernel given; throws when it does not fit the device.
GemmContext prepare_gemm(long device, const GemmKernel& kernel, dtype_t dtype);

/// One complete launch step computing C = alpha * A * B + beta * C.
///
/// Throws before anything is recorded: "a.properties().dtype() is not supported in currect context" for an
/// A that is neither Float32 nor Float64; for a B or C of another element type or device; for a matrix that
/// reaches past its buffer or a leading dimension below its row count; "Cast failed: out of range!" for an
/// index beyond 32 bits. A k beyond what one dispatch may loop over is split over dispatches that add into C.
void gemm(long device, long m, long n, long k, float alpha, const TensorImpl& a, unsigned long a_offset,
          long lda, const TensorImpl& b, unsigned long b_offset, long ldb, float beta, TensorImpl& c,
          unsigned long c_offset, long ldc);

/// The same product recorded into the step that the caller opened on `device` with
/// `VkManager::start_record`, with the pipeline of `context`; nothing is submitted. Throws as `gemm` does,
/// and for a context of another element type or device, before anything is recorded.
void gemm_async(const GemmContext& context, long device, long m, long n, long k, float alpha,
                const TensorImpl& a, unsigned long a_offset, long lda, const TensorImpl& b,
                unsigned long b_offset, long ldb, float beta, TensorImpl& c, unsigned long c_offset,
                long ldc);

}  // namespace quorl::gpu::vulkan
