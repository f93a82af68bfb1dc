#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>
#include <sstream>
#include <thread>
#include <utility>

#include "backends/gpu/vulkan/runtime/vkmanager.h"
#include "quorl/gpu.h"
#include "quorl/quorl.h"
#include "support/errors.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

Tensor gpu_tensor(const Shape& shape, const Values& values, dtype_t dtype = dtype_t::Float32) {
  return make_tensor(shape, values, dtype, device_t::GPU);
}

Tensor slice(const Tensor& t, long dim, std::optional<long> start, std::optional<long> end, long step = 1) {
  return Tensor(t.impl()->slice(dim, start, end, step));
}

// The layouts that only the GPU's own paths reach: more than four dimensions, a rank-0 element, a repeat.
TEST(GpuTensor, ReadsBackEveryLayoutInRowMajorOrder) {
  const Tensor cpu5 = make_tensor(Shape{2, 3, 2, 2, 3}, iota(72));
  const Tensor permuted = gpu_tensor(Shape{2, 3, 2, 2, 3}, iota(72)).permute({4, 2, 0, 3, 1});
  EXPECT_TRUE(matches(permuted.cpu(), cpu5.permute({4, 2, 0, 3, 1}).contiguous()));
  EXPECT_TRUE(matches(permuted.contiguous().cpu(), cpu5.permute({4, 2, 0, 3, 1}).contiguous()));

  const Tensor line = gpu_tensor(Shape{5}, iota(5, 10));
  float element = 0;
  line.impl()->slice(0, 2, 3, 1)->squeeze(0)->copy_to(&element);
  EXPECT_EQ(element, 12.0f);

  const Tensor square = gpu_tensor(Shape{2, 2}, {1, 2, 3, 4});
  EXPECT_TRUE(has_values(square.repeat(Shape{2, 3}), Shape{4, 6},
                         {1, 2, 1, 2, 1, 2, 3, 4, 3, 4, 3, 4, 1, 2, 1, 2, 1, 2, 3, 4, 3, 4, 3, 4}));
  EXPECT_TRUE(has_values(gpu_tensor(Shape{3}, {1, 2, 3}).expand(Shape{2, 3}).repeat(Shape{2, 2}), Shape{4, 6},
                         {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}));
  EXPECT_TRUE(has_values(square.transpose2d().repeat(Shape{1, 1}), Shape{2, 2}, {1, 3, 2, 4}));
  EXPECT_TRUE(
      has_values(gpu_tensor(Shape{3}, {1, 0, 1}, dtype_t::Bool).repeat(Shape{2}), Values{1, 0, 1, 1, 0, 1}));
}

TEST(GpuTensor, RefusesWhatItCannotDescribe) {
  const Tensor t = gpu_tensor(Shape{2}, {1, 2});
  EXPECT_ERROR(t.repeat(Shape{1, 1, 1, 1, 2}), "Vulkan repeat doesn't support tensor ranges > 4, got 5");
  EXPECT_ERROR(t.impl()->repeat(Shape({-1})), "Vulkan repeat doesn't support negative repeats");
  EXPECT_ERROR(t.impl()->get_int32_at({0}), "Get value method is unavailable for GPU tensors");
  EXPECT_ERROR(t.impl()->share_memory(), "Vulkan Tensor doesn't support memory sharing");
  EXPECT_ERROR(t.impl()->copy_from(*make_tensor(Shape{2}, {1, 2}).impl()),
               "Vulkan Tensor op failed: incompatible devices GPU != CPU");
  EXPECT_ERROR(t.impl()->copy_from(*gpu_tensor(Shape{2}, {1, 2}, dtype_t::Int32).impl()),
               "Vulkan Tensor op failed:: incompatible data types!");
  EXPECT_ERROR(t.impl()->copy_from(*gpu_tensor(Shape{1, 2}, {1, 2}).impl()),
               "TensorImpl::copy_from failed with different shapes");
  EXPECT_ERROR(gpu_tensor(Shape{2, 2}, {1, 2, 3, 4}).transpose2d().view(Shape{4}), "Tensor::view failed");
  EXPECT_ERROR(Tensor(t.impl()->slice(0, 1, {}, 1)).view(Shape{1}),
               "Tensor::view failed: tensor is not contiguous");
}

// Printing reads elements one by one, which the GPU does not serve: refused before anything is written.
TEST(GpuTensor, PrintsOnlyAfterCopyingToTheCpu) {
  const Tensor t = gpu_tensor(Shape{2}, {1, 2});
  std::ostringstream stream;
  EXPECT_ERROR(stream << t, "Can't print a GPU tensor: print its copy from cpu()");
  EXPECT_ERROR(stream << Variable(t, true), "Can't print a GPU tensor: print its copy from cpu()");
  EXPECT_EQ(stream.str(), "");
  EXPECT_EQ(t.cpu().to_string(), "shape:[2], dtype:Float32, device:CPU, device_id:0\n[1, 2]\n");
}

// A source that shares the destination's storage is read whole before anything is written.
TEST(GpuTensor, CopiesBetweenOverlappingViewsOfOneStorage) {
  Tensor shifted = gpu_tensor(Shape{6}, iota(6));
  slice(shifted, 0, 1, {}).copy_from(slice(shifted, 0, {}, 5));
  EXPECT_TRUE(has_values(shifted, Values{0, 0, 1, 2, 3, 4}));

  Tensor square = gpu_tensor(Shape{3, 3}, iota(9));
  square.copy_from(square.transpose2d());
  EXPECT_TRUE(has_values(square, Shape{3, 3}, {0, 3, 6, 1, 4, 7, 2, 5, 8}));

  Tensor self = gpu_tensor(Shape{4}, iota(4));
  self.copy_from(self);
  EXPECT_TRUE(has_values(self, Values{0, 1, 2, 3}));
}

// Copies between tensors take one buffer copy where both lie contiguously, at any rank. copy_from keeps its
// four-dimension limit on a strided path, and copy_to on a strided destination; copy_to into a dense tensor,
// clones and fills reach every rank.
TEST(GpuTensor, CopiesAndFillsTensorsOfHighRank) {
  const Shape shape{2, 3, 2, 2, 3};
  const Tensor source = gpu_tensor(shape, iota(72));
  Tensor dense = Tensor::zeros(TensorProperties(shape, device_t::GPU));
  dense.copy_from(source);
  EXPECT_TRUE(has_values(dense, shape, iota(72)));
  Tensor into = Tensor::zeros(TensorProperties(shape, device_t::GPU));
  source.copy_to(into);
  EXPECT_TRUE(has_values(into, shape, iota(72)));

  const Tensor permuted = source.permute({4, 2, 0, 3, 1});
  // A tensor made from a view's properties is row-major from offset 0.
  Tensor target = Tensor::zeros(permuted.properties());
  EXPECT_TRUE(target.is_contiguous());
  EXPECT_ERROR(target.copy_from(permuted), "Vulkan copy_from doesn't support tensor ranks > 4");
  Tensor strided_target = Tensor::zeros(TensorProperties(shape, device_t::GPU)).permute({4, 2, 0, 3, 1});
  EXPECT_ERROR(target.copy_to(strided_target), "Vulkan copy_from doesn't support tensor ranks > 4");
  // Reading a strided side into a dense one has no rank limit.
  const Tensor cpu_permuted = make_tensor(shape, iota(72)).permute({4, 2, 0, 3, 1}).contiguous();
  permuted.copy_to(target);
  EXPECT_TRUE(matches(target.cpu(), cpu_permuted));
  EXPECT_TRUE(matches(permuted.clone().cpu(), cpu_permuted));

  // Filling a permuted view writes the storage through its layout: every element once.
  Tensor base = gpu_tensor(shape, iota(72));
  Tensor view = base.permute({4, 2, 0, 3, 1});
  fill(view, Scalar(5.0f));
  EXPECT_TRUE(has_values(base, shape, Values(72, 5.0)));

  // A row slice lies contiguously at an offset: the clone copies from there.
  const Tensor row = slice(gpu_tensor(Shape{3, 4}, iota(12)), 0, 1, 2);
  EXPECT_TRUE(has_values(row.clone(), Shape{1, 4}, {4, 5, 6, 7}));
  EXPECT_TRUE(has_values(slice(gpu_tensor(Shape{3, 4}, iota(12)), 1, 1, 3).clone(), Shape{3, 2},
                         {1, 2, 5, 6, 9, 10}));
}

TEST(GpuTensor, FillsOnlyTheViewsOwnElements) {
  Tensor t = gpu_tensor(Shape{3, 4}, iota(12));
  Tensor row = slice(t, 0, 1, 2);
  fill(row, Scalar(-1.0f));
  EXPECT_TRUE(has_values(t, Shape{3, 4}, {0, 1, 2, 3, -1, -1, -1, -1, 8, 9, 10, 11}));
  Tensor column = slice(t, 1, 0, {}, 3);
  fill_zero(column);
  EXPECT_TRUE(has_values(t, Shape{3, 4}, {0, 1, 2, 0, 0, -1, -1, 0, 0, 9, 10, 0}));

  Tensor flags = gpu_tensor(Shape{3}, {0, 0, 0}, dtype_t::Bool);
  fill(flags, Scalar(7));
  EXPECT_TRUE(has_values(flags, Values{1, 1, 1}));

  // An expanded view is as large as its storage: its count is checked first, and a fill of it allocates
  // nothing beyond the storage.
  Tensor one = gpu_tensor(Shape{1}, {4}, dtype_t::UInt8);
  gpu::sync();
  const std::size_t committed = gpu::device_memory_stats(0).committed_bytes;
  Tensor too_many = one.expand(Shape{(1L << 32) + 5});
  EXPECT_ERROR(fill(too_many, Scalar(1)), "Cast failed: out of range!");
  Tensor many = one.expand(Shape{2, 1L << 30});
  fill(many, Scalar(9));
  EXPECT_TRUE(has_values(one, Values{9}));
  EXPECT_EQ(gpu::device_memory_stats(0).committed_bytes, committed);

  // A stepped row repeated, and an element without dimensions at an offset.
  Tensor base = gpu_tensor(Shape{4, 3}, Values(12, 0));
  Tensor repeated = slice(base.transpose2d(), 0, 0, 1).expand(Shape{5, 4});
  fill(repeated, Scalar(2.0f));
  EXPECT_TRUE(has_values(base, Shape{4, 3}, {2, 0, 0, 2, 0, 0, 2, 0, 0, 2, 0, 0}));
  Tensor element = base.index({indexing::Index{1}, indexing::Index{2}});
  fill(element, Scalar(6.0f));
  EXPECT_TRUE(has_values(base, Shape{4, 3}, {2, 0, 0, 2, 0, 6, 2, 0, 0, 2, 0, 0}));
}

// The most memory that the process has held so far.
long peak_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Shaders index elements in 32 bits. An operation whose result would count more refuses before it takes any
// memory, on the device or on the host, whatever the operation; the CPU computes these.
TEST(GpuTensor, OperationsRefuseAResultPastTheShadersCountBeforeTakingMemory) {
  constexpr long kTooMany = (1L << 32) + 5;
  // 65537 x 65537 is past 2^32 too, with each dimension within it.
  constexpr long kSide = (1L << 16) + 1;
  const Tensor one = gpu_tensor(Shape{1}, {0.5});
  const Tensor big = one.expand(Shape{kTooMany});
  const Tensor square = one.reshape(Shape{1, 1}).expand(Shape{kSide, kSide});
  const Tensor flags = gpu_tensor(Shape{1}, {1}, dtype_t::Bool).expand(Shape{kTooMany});
  // Bytes, so that a host buffer taken before the refusal shows as 4 GiB rather than more.
  const Tensor bytes = gpu_tensor(Shape{1}, {4}, dtype_t::UInt8).expand(Shape{kTooMany});
  const Tensor host_bytes = make_tensor(Shape{1}, {4}, dtype_t::UInt8).expand(Shape{kTooMany});
  const std::pair<const char*, std::function<void()>> operations[] = {
      {"empty", [] { Tensor::empty(TensorProperties(Shape{kTooMany}, device_t::GPU)); }},
      {"contiguous", [&] { big.contiguous(); }},
      {"clone", [&] { big.clone(); }},
      {"repeat", [&] { one.repeat(Shape{kTooMany}); }},
      {"cat",
       [&] {
         return Tensor::cat({big, one});
       }},
      {"conversion", [&] { big.to(dtype_t::Int32); }},
      {"negation", [&] { -big; }},
      {"exp", [&] { big.exp(); }},
      {"pow", [&] { big.pow(Scalar(2.0f)); }},
      {"add a scalar", [&] { big + Scalar(1.0f); }},
      {"add a tensor", [&] { big + big; }},
      {"multiply by a broadcast tensor", [&] { return big * one; }},
      {"sum", [&] { big.sum(); }},
      {"mean", [&] { big.mean(); }},
      {"max", [&] { big.max(); }},
      {"sum along a dimension", [&] { square.sum(0); }},
      {"amax along a dimension", [&] { square.amax(1); }},
      {"argmin along a dimension", [&] { square.argmin(0); }},
      {"max of the last dimension", [&] { square.max_last_dim(); }},
      {"greater than", [&] { big.gt_(Scalar(0.0f)); }},
      {"equal", [&] { big.eq_(big); }},
      {"minimum", [&] { big.minimum(big); }},
      {"where", [&] { flags.where(big, big); }},
      {"clamp", [&] { big.clamp(Scalar(0.0f), Scalar(1.0f)); }},
      {"relu", [&] { relu_fwd(big); }},
      {"atan", [&] { big.atan(); }},
      {"softmax", [&] { square.softmax(0); }},
      {"masked select", [&] { masked_select_fwd(big, flags); }},
      {"download", [&] { bytes.cpu(); }},
      {"upload", [&] { host_bytes.gpu(); }},
  };
  // Positions past Int32 are refused sooner, by the check that both devices share.
  const std::pair<const char*, std::function<void()>> positioned[] = {
      {"topk", [&] { big.topk(1); }},
      {"unique", [&] { big.unique(); }},
  };
  gpu::sync();
  const std::size_t used = gpu::device_memory_stats(0).used_bytes;
  const long peak = peak_resident_kib();
  const auto refuses = [&](const char* name, const std::function<void()>& operation, const char* message) {
    SCOPED_TRACE(name);
    EXPECT_THAT(operation, testing::ThrowsMessage<Exception>(testing::HasSubstr(message)));
    gpu::sync();
    EXPECT_EQ(gpu::device_memory_stats(0).used_bytes, used);
  };
  for (const auto& [name, operation] : operations) refuses(name, operation, "Cast failed: out of range!");
  for (const auto& [name, operation] : positioned) {
    refuses(name, operation, "a length of 4294967301 has positions beyond Int32");
  }
  constexpr long kGibibyteInKib = 1L << 20;
  EXPECT_LT(peak_resident_kib() - peak, kGibibyteInKib);
}

// Random fills draw the CPU's numbers in its order and write them into the target's storage, which every
// handle of it sees.
TEST(GpuTensor, RandomFillsWriteInPlaceTheCpusNumbers) {
  Tensor gpu = Tensor::zeros(TensorProperties(Shape{2, 3}, device_t::GPU));
  // A second handle, not a needless copy: what it reads shows that the handles share the storage.
  const Tensor other = gpu;  // NOLINT(performance-unnecessary-copy-initialization)
  Tensor transposed = gpu.transpose2d();
  Tensor cpu = Tensor::zeros(TensorProperties(Shape{3, 2}));
  std::thread([&] { fill_normal(0, 1, transposed); }).join();
  std::thread([&] { fill_normal(0, 1, cpu); }).join();
  EXPECT_TRUE(matches(other.transpose2d().cpu(), cpu));
}

TEST(GpuTensor, DeviceMemoryReturnsAfterTensorsAreDropped) {
  gpu::sync();
  const std::size_t before = gpu::vulkan::VkManager::instance().device_memory_stats(0).used_bytes;
  {
    const Tensor small = Tensor::empty(TensorProperties(Shape{3}, device_t::GPU));
    EXPECT_EQ(gpu::vulkan::VkManager::instance().device_memory_stats(0).used_bytes, before + 4096);
    Tensor t = Tensor::full(Scalar(2.0f), TensorProperties(Shape{64, 64}, device_t::GPU));
    Tensor copy = t.transpose2d().contiguous();
    EXPECT_TRUE(has_values(Tensor(copy.impl()->slice(0, 0, 1, 1)), Shape{1, 64}, Values(64, 2.0)));
  }
  gpu::sync();
  EXPECT_EQ(gpu::vulkan::VkManager::instance().device_memory_stats(0).used_bytes, before);
}

}  // namespace
}  // namespace quorl::test
