/*
 * Checks a column-major matrix product, picks one of three tiled compute kernels by the output's
 * shape and the device's limits, and splits the work into as many dispatches as those limits need.
 * Both entry points validate their operands first and then share one splitting loop; gemm launches
 * each dispatch itself, while gemm_async records into the caller's open step with a pipeline
 * prepared beforehand. Push-constant layout, specialization values and tile sizes describe the
 * shader modules, so they have to change together with them.
 */
#include "backends/gpu/vulkan/ops/gemm.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "backends/gpu/vulkan/shaders/gemm_l_c.h"
#include "backends/gpu/vulkan/shaders/gemm_m_c.h"
#include "backends/gpu/vulkan/shaders/gemm_t_c.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/math_utils.h"

namespace quorl::gpu::vulkan {
namespace {

// A side of 127 is below the threshold and one of 128 is not, so a 127 x 128 product is neither
// small nor large and takes the medium kernel.
constexpr long kSmallBelow = 128;
// Some drivers end a shader's loops after this many iterations per invocation, without an error. The inner
// loops have constant bounds and are unrolled, so an invocation loops once per K tile.
constexpr u32 kLoopIterationLimit = 65535;

// Builds a block of u32 specialization constants in which the i-th value of the list becomes
// constant i, so the order of the list matters.
VkShaderConstants spec_of(std::initializer_list<u32> values) {
  VkShaderConstants spec(VkShaderConstantsDesc{std::vector<std::uint64_t>(values.size(), sizeof(u32))});
  std::size_t i = 0;
  for (u32 value : values) spec.set(i++, value);
  return spec;
}

// Int8 counts 4 bytes here although its push constants take 1, so this is not the tensor's element
// size.
std::size_t tile_element_size(dtype_t dtype) { return dtype == dtype_t::Float64 ? 8 : 4; }

// Int32 and Int8 have modules and are prepared, but no product records them.
VkShaderConstantsDesc push_layout_of(dtype_t dtype) {
  // Each number is the byte size of one member, in the order in which push_block writes them:
  // seven u32 for sizes, tile count and offsets, then alpha and beta in the element type, then the
  // three leading dimensions. Only members 7 and 8, counted from 0, vary with the type.
  switch (dtype) {
    case dtype_t::Float32:
    case dtype_t::Int32: return {std::vector<std::uint64_t>(12, 4)};
    case dtype_t::Float64: return {{4, 4, 4, 4, 4, 4, 4, 8, 8, 4, 4, 4}};
    case dtype_t::Int8: return {{4, 4, 4, 4, 4, 4, 4, 1, 1, 4, 4, 4}};
    default: QUORL_THROW("GemmPushConstants: unsupported dtype ", dtype);
  }
}

// Stricter than push_layout_of, which lets Int32 and Int8 through: a context can be prepared for
// those two, but recording a product with them throws here.
void check_float(dtype_t dtype) {
  QUORL_CHECK(dtype == dtype_t::Float32 || dtype == dtype_t::Float64,
              "a.properties().dtype() is not supported in currect context");
}

void check_float(const TensorImpl& a) { check_float(a.properties().dtype()); }

// The product in 64 bits, as the callers give it.
struct GemmArgs {
  long m, n, k;
  // These stay float for Float64 products as well; push_block widens them to double.
  float alpha, beta;
  long a_offset, lda, b_offset, ldb, c_offset, ldc;
};

// Throws unless every element that the convention addresses lies in the buffer and is a 32-bit index.
void check_matrix(const char* which, const TensorImpl& t, long offset, long ld, long rows, long cols) {
  QUORL_CHECK(rows >= 0 && cols >= 0, "gemm: ", which, " of ", rows, " x ", cols, " elements");
  // The lower bound is 1 even for a matrix without rows.
  QUORL_CHECK(ld >= std::max(rows, 1L), "gemm: ", which, " has a leading dimension of ", ld, " for ", rows,
              " rows");
  safe_downcast<u32>(ld);
  safe_downcast<u32>(offset);
  // An empty matrix is valid and addresses nothing, so the buffer is not consulted; its leading
  // dimension and offset have still been checked above.
  if (rows == 0 || cols == 0) return;
  // The last element is (cols - 1) * ld + offset + rows - 1. For 3 rows, 2 columns, ld 4 and
  // offset 5 that is 4 + 7 = 11, so the buffer needs at least 12 elements.
  long last = 0;
  const bool overflows =
      __builtin_mul_overflow(cols - 1, ld, &last) || __builtin_add_overflow(last, offset + rows - 1, &last);
  QUORL_CHECK(!overflows, "Cast failed: out of range!");
  safe_downcast<u32>(last);
  // Counts the whole buffer and not the tensor's shape, because the offsets start at the buffer's
  // beginning.
  const long elements = static_cast<long>(t.buffer().size() / element_size(t.properties().dtype()));
  QUORL_CHECK(last < elements, "gemm: ", which, " reaches element ", last, " of a buffer of ", elements);
}

// Runs before any dispatch is recorded, so a refused operand leaves no partly recorded product.
// A's type is tested directly, and B and C are compared with A.
GemmArgs checked_args(long device, long m, long n, long k, float alpha, const TensorImpl& a,
                      unsigned long a_offset, long lda, const TensorImpl& b, unsigned long b_offset, long ldb,
                      float beta, const TensorImpl& c, unsigned long c_offset, long ldc) {
  check_float(a);
  a.check_dev_type_compatibility(b);
  a.check_dev_type_compatibility(c);
  QUORL_CHECK(a.device_id() == device, "gemm: the operands are on device ", a.device_id(), ", not ", device);
  // One buffer bound for reading and for writing in one dispatch would get no barrier for its writes.
  QUORL_CHECK(c.storage() != a.storage() && c.storage() != b.storage(),
              "gemm: C shares a buffer with A or B");
  const GemmArgs args{.m = m,
                      .n = n,
                      .k = k,
                      .alpha = alpha,
                      .beta = beta,
                      .a_offset = safe_downcast<long>(a_offset),
                      .lda = lda,
                      .b_offset = safe_downcast<long>(b_offset),
                      .ldb = ldb,
                      .c_offset = safe_downcast<long>(c_offset),
                      .ldc = ldc};
  // With A as m x k, B as k x n and C as m x n, lda and ldc are held against m and ldb against k.
  check_matrix("A", a, args.a_offset, lda, m, k);
  check_matrix("B", b, args.b_offset, ldb, k, n);
  check_matrix("C", c, args.c_offset, ldc, m, n);
  // The whole buffer is measured, not the part that the product addresses, so a small product
  // inside a buffer above the range is refused too.
  const u32 range = VkManager::instance().device(device)->limits().maxStorageBufferRange;
  for (const TensorImpl* t : {&a, &b, &c}) {
    QUORL_CHECK(t->buffer().size() <= range, "gemm: an operand of ", t->buffer().size(),
                " bytes exceeds the device's storage-buffer range of ", range);
  }
  return args;
}

// T has to match the layout: double where alpha and beta take 8 bytes, float where they take 4.
// The twelve values follow the member order of push_layout_of.
template <class T>
VkShaderConstants push_block(const VkShaderConstantsDesc& layout, u32 m, u32 n, u32 k, u32 num_tiles,
                             u32 a_offset, u32 b_offset, u32 c_offset, float alpha, float beta, u32 lda,
                             u32 ldb, u32 ldc) {
  VkShaderConstants push(layout);
  std::size_t i = 0;
  for (u32 value : {m, n, k, num_tiles, a_offset, b_offset, c_offset}) push.set(i++, value);
  push.set(i++, static_cast<T>(alpha));
  push.set(i++, static_cast<T>(beta));
  for (u32 value : {lda, ldb, ldc}) push.set(i++, value);
  return push;
}

// Calls `record(push, gx, gy)` once per dispatch. Rows and columns beyond the device's group counts and K
// tiles beyond the loop limit go to further dispatches; those along k add into C (beta 1 after the first),
// and the buffer transitions of each order it after the previous one.
template <class Record>
void for_each_dispatch(const GemmArgs& args, dtype_t dtype, const VkShaderConstantsDesc& layout, u32 tile_k,
                       u32 tile_mn, const GemmDispatchLimits& limits, Record&& record) {
  if (args.m == 0 || args.n == 0) return;
  // With 65535 groups and tiles of 32, one dispatch covers 65535 * 32 = 2097120 rows; one more row
  // starts a second pass of this loop.
  const long rows_per = long{tile_mn} * limits.groups_x;
  const long cols_per = long{tile_mn} * limits.groups_y;
  const long depth_per = long{tile_k} * limits.tiles;
  for (long r0 = 0; r0 < args.m; r0 += rows_per) {
    const long rows = std::min(rows_per, args.m - r0);
    for (long c0 = 0; c0 < args.n; c0 += cols_per) {
      const long cols = std::min(cols_per, args.n - c0);
      // The test for p0 == 0 lets k = 0 through once, with depth 0 and no tiles, so that beta
      // still reaches the shader. Otherwise k is cut by depth: with K tiles of 32 and 65535 tiles
      // per dispatch, k = 3000000 becomes 2097120 and 902880.
      for (long p0 = 0; p0 == 0 || p0 < args.k; p0 += depth_per) {
        const long depth = std::min(depth_per, args.k - p0);
        // Within the checked ranges: each offset is an element of its matrix, or its own start.
        const u32 a_offset = safe_downcast<u32>(args.a_offset + p0 * args.lda + r0);
        const u32 b_offset = safe_downcast<u32>(args.b_offset + c0 * args.ldb + p0);
        // Independent of p0: the passes along k write the same outputs, whereas A moves on by
        // whole columns and B by rows.
        const u32 c_offset = safe_downcast<u32>(args.c_offset + c0 * args.ldc + r0);
        // Applying the caller's beta again would scale the partial sums already in C; a beta of 0
        // would discard them.
        const float beta = p0 == 0 ? args.beta : 1.0F;
        const u32 num_tiles = safe_downcast<u32>(ceil_div(depth, tile_k));
        // The element type is known only at run time and push_block needs it as a template
        // argument, hence the templated lambda with one call per type.
        const auto block = [&]<class T>() {
          return push_block<T>(layout, safe_downcast<u32>(rows), safe_downcast<u32>(cols),
                               safe_downcast<u32>(depth), num_tiles, a_offset, b_offset, c_offset, args.alpha,
                               beta, safe_downcast<u32>(args.lda), safe_downcast<u32>(args.ldb),
                               safe_downcast<u32>(args.ldc));
        };
        const VkShaderConstants push = dtype == dtype_t::Float64 ? block.template operator()<double>()
                                                                 : block.template operator()<float>();
        // Group counts round up: 100 rows in tiles of 32 take 4 groups, which would cover 128. The
        // exact row count travels in the push constants.
        record(push, safe_downcast<u32>(ceil_div(rows, tile_mn)),
               safe_downcast<u32>(ceil_div(cols, tile_mn)));
      }
    }
  }
}

}  // namespace

void check_gemm_type(dtype_t dtype) {
  // Called only for its exception, and first, so that a type without a layout gets the
  // push-constant message and not the one from check_float.
  push_layout_of(dtype);
  check_float(dtype);
}

GemmKernel small_gemm_kernel() {
  constexpr u32 tile = 32;
  // The shared memory is 2 * 32 * 32 = 2048 elements: 8192 bytes in Float32 and 16384 in Float64.
  return {"GEMM_T_C", &GEMM_T_C_SPV, spec_of({tile, tile}), {tile, tile}, tile, tile, 2 * tile * tile};
}

GemmKernel medium_gemm_kernel() {
  constexpr u32 tile = 32;
  constexpr u32 columns = 4;
  // These numbers meet the minimum limits that Vulkan guarantees: 32 * 4 = 128 invocations, and
  // 2048 shared elements, which are 16384 bytes in Float64. A bigger tile or more columns would
  // break the universal fit on which the fallback in gemm_kernel_for rests.
  return {"GEMM_M_C", &GEMM_M_C_SPV,  spec_of({tile, columns, tile / columns}), {tile, columns}, tile,
          tile,       2 * tile * tile};
}

GemmKernel large_gemm_kernel(u32 side, u32 block) {
  // For side 32 and block 4 a tile is 128 wide and the shared memory is 32 * 128 + 128 * 34 = 8448
  // elements. That is 33792 bytes in Float32, so a device offering 32768 does not fit it and gets
  // the medium kernel.
  const u32 tile = side * block;
  return {"GEMM_L_C",
          &GEMM_L_C_SPV,
          spec_of({side, tile, side, block, block}),
          {side, side},
          side,
          tile,
          side * tile + tile * (side + 2)};
}

GemmDispatchLimits gemm_dispatch_limits(long device) {
  const vk::PhysicalDeviceLimits& limits = VkManager::instance().device(device)->limits();
  // Rows are spread along x and columns along y, as in for_each_dispatch. The tile limit is a
  // fixed constant and not a property of the device.
  return {limits.maxComputeWorkGroupCount[0], limits.maxComputeWorkGroupCount[1], kLoopIterationLimit};
}

bool gemm_kernel_fits(const GemmKernel& kernel, long device, dtype_t dtype) {
  const vk::PhysicalDeviceLimits& limits = VkManager::instance().device(device)->limits();
  // Widening to size_t keeps the product of the two u32 sides from wrapping. The default large
  // kernel asks for 32 * 32 = 1024 invocations.
  return kernel.local[0] <= limits.maxComputeWorkGroupSize[0] &&
         kernel.local[1] <= limits.maxComputeWorkGroupSize[1] &&
         std::size_t{kernel.local[0]} * kernel.local[1] <= limits.maxComputeWorkGroupInvocations &&
         kernel.shared_elements * tile_element_size(dtype) <= limits.maxComputeSharedMemorySize;
}

GemmKernel gemm_kernel_for(long device, long m, long n, dtype_t dtype) {
  const bool small = m < kSmallBelow && n < kSmallBelow;
  const bool large = m >= kSmallBelow && n >= kSmallBelow;
  // On a device of CPU type one output per invocation ran about twice as long as a strip of eight.
  const bool software = VkManager::instance().device(device)->is_software();
  // The device type affects only the small case; a product with both sides at 128 or more gets the
  // large kernel on a CPU device as well, if it fits.
  GemmKernel kernel = large                ? large_gemm_kernel()
                      : small && !software ? small_gemm_kernel()
                                           : medium_gemm_kernel();
  // The medium kernel is returned without a test of its own, as the last resort.
  return gemm_kernel_fits(kernel, device, dtype) ? std::move(kernel) : medium_gemm_kernel();
}

GemmContext prepare_gemm(long device, long m, long n, long, dtype_t dtype) {
  push_layout_of(dtype);  // Refuses the type before anything is looked up.
  return prepare_gemm(device, gemm_kernel_for(device, m, n, dtype), dtype);
}

GemmContext prepare_gemm(long device, const GemmKernel& kernel, dtype_t dtype) {
  VkShaderConstantsDesc layout = push_layout_of(dtype);
  QUORL_CHECK(gemm_kernel_fits(kernel, device, dtype), kernel.name, " does not fit device ", device, " in ",
              dtype);
  GemmContext context;
  // The 3 stands for the bindings A, B and C, in the order in which gemm_async lists its
  // transitions.
  context.shader = VkManager::instance().make_shader("prepare_gemm", device, kernel.name, dtype, kernel.spirv,
                                                     3, layout, kernel.spec);
  // Moved only after make_shader has used it. The context keeps the layout because gemm_async
  // builds a new push block for each dispatch.
  context.push_layout = std::move(layout);
  context.tile_k = kernel.tile_k;
  context.tile_mn = kernel.tile_mn;
  context.device = device;
  context.dtype = dtype;
  context.limits = gemm_dispatch_limits(device);
  return context;
}

void gemm(long device, long m, long n, long k, float alpha, const TensorImpl& a, unsigned long a_offset,
          long lda, const TensorImpl& b, unsigned long b_offset, long ldb, float beta, TensorImpl& c,
          unsigned long c_offset, long ldc) {
  const GemmArgs args =
      checked_args(device, m, n, k, alpha, a, a_offset, lda, b, b_offset, ldb, beta, c, c_offset, ldc);
  const dtype_t dtype = a.properties().dtype();
  // Chosen anew on each call from m and n, whereas gemm_async keeps to the kernel of its context.
  const GemmKernel kernel = gemm_kernel_for(device, m, n, dtype);
  const VkShaderConstantsDesc layout = push_layout_of(dtype);
  for_each_dispatch(
      args, dtype, layout, kernel.tile_k, kernel.tile_mn, gemm_dispatch_limits(device),
      [&](const VkShaderConstants& push, u32 gx, u32 gy) {
        // C is bound for reading as well as writing, since beta may be nonzero and later passes
        // along k add to what earlier ones wrote.
        launch(device,
               {kernel.name,
                kernel.spirv,
                dtype,
                push,
                kernel.spec,
                {kernel.local[0], kernel.local[1], 1},
                {gx, gy, 1}},
               {shader_read(a.storage()), shader_read(b.storage()), shader_readwrite(c.storage())});
      });
}

void gemm_async(const GemmContext& context, long device, long m, long n, long k, float alpha,
                const TensorImpl& a, unsigned long a_offset, long lda, const TensorImpl& b,
                unsigned long b_offset, long ldb, float beta, TensorImpl& c, unsigned long c_offset,
                long ldc) {
  const GemmArgs args =
      checked_args(device, m, n, k, alpha, a, a_offset, lda, b, b_offset, ldb, beta, c, c_offset, ldc);
  const dtype_t dtype = a.properties().dtype();
  // The push layout depends on the type, and the pipeline and limits on the device, so both must
  // match. The sizes given at preparation are not compared: the split uses the context's own
  // tiles, whatever m and n are now.
  QUORL_CHECK(context.dtype == dtype && context.device == device, "gemm_async: a context prepared for ",
              context.dtype, " on device ", context.device, " runs ", dtype, " on device ", device);
  // Leaves before the bind, so that an empty product records nothing.
  if (m == 0 || n == 0) return;
  VkManager& manager = VkManager::instance();
  // One bind serves the whole split, because its dispatches differ only in push constants and
  // group counts.
  manager.bind_shader(device, context.shader);
  for_each_dispatch(args, dtype, context.push_layout, context.tile_k, context.tile_mn, context.limits,
                    [&](const VkShaderConstants& push, u32 gx, u32 gy) {
                      // In binding order, one statement each: when A and B are one tensor, the barrier
                      // must come with the first of its bindings.
                      std::vector<VkBufferTransition> transitions;
                      transitions.push_back(a.buffer_for_read());
                      transitions.push_back(b.buffer_for_read());
                      transitions.push_back(c.buffer_for_compute_readwrite());
                      // Has to precede the launch: the transition of C is what makes a later pass
                      // along k wait for the sums of the one before.
                      manager.record_buffers(device, context.shader, transitions);
                      manager.record_launch(device, context.shader, push, gx, gy, 1);
                    });
}

}  // namespace quorl::gpu::vulkan
