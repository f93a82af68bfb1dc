#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backends/gpu/vulkan/runtime/vkdirectbuffer.h"
#include "backends/gpu/vulkan/runtime/vklock.h"
#include "backends/gpu/vulkan/runtime/vkmanager.h"
#include "backends/gpu/vulkan/shaders/gather.h"
#include "backends/gpu/vulkan/shaders/set.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/gpu.h"
#include "quorl/quorl.h"
#include "support/errors.h"

namespace quorl::gpu::vulkan {
namespace {

// Made before the manager, so destroyed after it: its release must find the device gone and do nothing.
std::shared_ptr<Storage> outlives_the_manager;

class VulkanRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VkManager::instance().is_available()) << "no Vulkan device";
    // The tests call below the entries that take the GPU lock.
    lock_.emplace();
    device_ = VkManager::instance().device(0);
  }
  void TearDown() override { lock_.reset(); }

  std::shared_ptr<Storage> storage(std::size_t bytes) { return device_->alloc_device_storage(bytes); }

  template <class T>
  std::shared_ptr<Storage> upload(const std::vector<T>& values) {
    std::shared_ptr<Storage> s = storage(values.size() * sizeof(T));
    gpu_buffer_of(*s).load(s, 0, values.size() * sizeof(T), values.data());
    return s;
  }

  template <class T>
  std::vector<T> download(const std::shared_ptr<Storage>& s, std::size_t count, std::size_t offset = 0) {
    std::vector<T> values(count);
    gpu_buffer_of(*s).store(s, offset * sizeof(T), count * sizeof(T), values.data());
    return values;
  }

  // Fills `count` elements with SET.
  template <class T>
  void fill(const std::shared_ptr<Storage>& s, std::size_t count, T value, dtype_t dtype) {
    auto consts = make_scalar_arithmetics_const(0, Shape({static_cast<long>(count)}), value);
    const u32 local = consts.spec.template get<u32>(0);
    launch(0, {"SET_SPV", SET_SPV, dtype, consts.push, consts.spec, {local, 1, 1}, {consts.groups, 1, 1}},
           {shader_write(s)});
  }

  std::optional<VkLock> lock_;
  std::shared_ptr<VkDevice> device_;
};

TEST_F(VulkanRuntime, DescribesTheDevice) {
  EXPECT_EQ(gpu::device_count(), 1u);
  EXPECT_TRUE(gpu::is_available());
  const std::string name = gpu::get_device_name(0);
  EXPECT_EQ(name.rfind("Device Name    : ", 0), 0u);
  EXPECT_NE(name.find("\nVulkan Version : 1."), std::string::npos);
  // Every call by device index refuses a negative, a past-the-end and a huge one alike, naming the index and
  // the device count.
  const std::pair<const char*, std::function<void(long)>> by_index[] = {
      {"get_device_name", [](long index) { gpu::get_device_name(index); }},
      {"sync", [](long index) { gpu::sync(index); }},
      {"device_memory_stats", [](long index) { gpu::device_memory_stats(index); }},
      {"release_empty_segments", [](long index) { gpu::release_empty_segments(index); }},
      {"upload", [](long index) { Tensor::zeros(TensorProperties(Shape{2})).gpu(index); }},
      {"empty",
       [](long index) { Tensor::empty(TensorProperties(Shape{2}, device_t::GPU, dtype_t::Float32, index)); }},
  };
  for (const auto& [name, call] : by_index) {
    for (const long index : {-1L, 1L, std::numeric_limits<long>::max()}) {
      SCOPED_TRACE(args_to_string(name, "(", index, ")"));
      EXPECT_THAT(std::bind_front(call, index),
                  testing::ThrowsMessage<std::out_of_range>(testing::StrEq(
                      args_to_string("Device index out of range: ", index, " with 1 device"))));
    }
  }
  EXPECT_FALSE(device_->has_int64());
  EXPECT_TRUE(VkManager::instance().validation_enabled());
  // The software device offers every type, 8-bit subgroup operations included.
  VkManager& manager = VkManager::instance();
  EXPECT_TRUE(manager.has_float64(0));
  EXPECT_TRUE(manager.has_int8(0));
  EXPECT_TRUE(device_->has_subgroup_extended_types());
  for (dtype_t dtype : {dtype_t::Float32, dtype_t::Float64, dtype_t::Int32, dtype_t::UInt32, dtype_t::Int8,
                        dtype_t::UInt8, dtype_t::Bool}) {
    EXPECT_NO_THROW(manager.check_subgroup_type_supported(0, dtype)) << dtype;
  }
  EXPECT_EQ(manager.get_max_group_count(0).size(), 3u);
  EXPECT_EQ(manager.get_max_group_size(0)[0], device_->limits().maxComputeWorkGroupSize[0]);
  EXPECT_GE(manager.get_subgroup_size(0), 1u);
  EXPECT_THROW(manager.check_type_supported(1, dtype_t::Float32), std::out_of_range);
}

TEST_F(VulkanRuntime, UploadsAndDownloadsThroughStaging) {
  const VkSegAllocStats before = gpu::device_memory_stats(0);
  {
    std::vector<float> values(3000);
    std::iota(values.begin(), values.end(), 0.5f);
    auto s = upload(values);
    EXPECT_EQ(gpu_buffer_of(*s).size(), 12288u);
    EXPECT_EQ(gpu::device_memory_stats(0).used_bytes, before.used_bytes + 12288);
    EXPECT_EQ(download<float>(s, 3000), values);
    EXPECT_EQ(download<float>(s, 2, 7), (std::vector<float>{7.5f, 8.5f}));

    VkBufferBase& buffer = gpu_buffer_of(*s);
    EXPECT_ERROR(buffer.load(s, 0, buffer.size() + 1, values.data()), "VkBuffer incompatible size to load");
    EXPECT_ERROR(buffer.load(s, 8, buffer.size(), nullptr), "VkBuffer incompatible size to load");
    // An offset near the top of the range must not wrap around to pass the test.
    EXPECT_ERROR(buffer.store(s, SIZE_MAX - 2, 16, values.data()), "VkBuffer incompatible size to store");
    buffer.load(s, 8, buffer.size() - 8, nullptr);
  }
  gpu::sync(0);
  EXPECT_EQ(gpu::device_memory_stats(0).used_bytes, before.used_bytes);
}

TEST_F(VulkanRuntime, ReusesIdleStagingBuffers) {
  gpu::sync(0);
  const VkStagingPool& pool = device_->staging_pool();
  const std::size_t idle = pool.idle_count();
  // Larger than any idle buffer, so a new one.
  std::shared_ptr<VkStagingStorage> a = device_->acquire_staging(64 * 1024 * 1024 + 1);
  EXPECT_EQ(a->staging().size, 64u * 1024 * 1024 + 4096);
  EXPECT_EQ(pool.idle_count(), idle);
  const VkHostStagingBuffer* first = &a->staging();
  EXPECT_EQ(a->buffer(), nullptr);
  a.reset();
  EXPECT_EQ(pool.idle_count(), idle + 1);
  auto b = device_->acquire_staging(64 * 1024 * 1024 + 4096);
  EXPECT_EQ(&b->staging(), first);
  EXPECT_EQ(pool.idle_count(), idle);
}

TEST_F(VulkanRuntime, IdleStagingFollowsWhatRecentTransfersHoldAndIsGivenBack) {
  gpu::sync(0);
  gpu::release_empty_segments(0);
  const VkStagingPool& pool = device_->staging_pool();
  EXPECT_EQ(pool.idle_bytes(), 0u);
  constexpr std::size_t kStep = 64 * 1024;
  // Small transfers first, so that the earlier tests' are no longer recent.
  for (std::size_t k = 0; k < VkStagingPool::kRecent; ++k) device_->acquire_staging(1);
  // Every size new: without a bound these would keep 700 MiB idle. The idle bytes follow the latest size.
  for (std::size_t k = 1; k <= 150; ++k) {
    device_->acquire_staging(k * kStep);
    ASSERT_LE(pool.idle_bytes(), std::max(VkStagingPool::kIdleFloor, VkStagingPool::kIdleFactor * k * kStep))
        << k;
  }
  EXPECT_GT(pool.idle_bytes(), 0u);
  EXPECT_EQ(gpu::device_memory_stats(0).staging_idle_bytes, pool.idle_bytes());
  gpu::release_empty_segments(0);
  EXPECT_EQ(gpu::device_memory_stats(0).staging_idle_bytes, 0u);

  // A training step: two batches and a small tensor uploaded at once, then a result read back.
  std::size_t created = 0;
  for (int step = 0; step < 20; ++step) {
    {
      auto images = device_->acquire_staging(3 << 20);
      auto labels = device_->acquire_staging(3 << 20);
      auto scale = device_->acquire_staging(200 << 10);
    }
    device_->acquire_staging(1 << 20);
    if (step == 0) created = pool.created_count();
  }
  EXPECT_EQ(pool.created_count(), created);
  EXPECT_GE(pool.idle_bytes(), (6u << 20) + (200u << 10));
}

TEST_F(VulkanRuntime, IdleStagingFallsOnceSmallTransfersFollowALargeOne) {
  gpu::sync(0);
  gpu::release_empty_segments(0);
  const VkStagingPool& pool = device_->staging_pool();
  constexpr std::size_t kLarge = 64 << 20, kRow = 64 << 10;
  std::vector<std::uint8_t> host(kLarge);
  std::iota(host.begin(), host.end(), std::uint8_t{0});
  std::shared_ptr<Storage> s = storage(kLarge);
  VkBufferBase& buffer = gpu_buffer_of(*s);
  buffer.load(s, 0, kLarge, host.data());
  std::vector<std::uint8_t> back(kLarge);
  buffer.store(s, 0, kLarge, back.data());
  ASSERT_EQ(back, host);
  std::vector<std::uint8_t> row(kRow);
  for (std::size_t i = 0; i < 300; ++i) {
    const std::size_t offset = (i % 64) * kRow + i;
    buffer.store(s, offset, kRow, row.data());
    ASSERT_TRUE(std::equal(row.begin(), row.end(), host.begin() + static_cast<long>(offset))) << i;
  }
  EXPECT_LE(pool.idle_bytes(), 8u << 20);
}

TEST_F(VulkanRuntime, StagingTakesNoBufferManyTimesItsSizeAndKeepsAtMostTheCap) {
  gpu::sync(0);
  gpu::release_empty_segments(0);
  const VkStagingPool& pool = device_->staging_pool();
  device_->acquire_staging(8 << 10);
  device_->acquire_staging(1 << 20);
  ASSERT_EQ(pool.idle_count(), 2u);
  {
    // Neither fits: 8 KiB is too small, 1 MiB too large.
    auto small = device_->acquire_staging(10000);
    EXPECT_EQ(small->staging().size, 12u << 10);
    auto half = device_->acquire_staging((512 << 10) + 1);
    EXPECT_EQ(half->staging().size, 1u << 20);
  }
  EXPECT_EQ(pool.idle_count(), 3u);

  // However much the recent transfers held at once, the idle bytes stay within the cap.
  constexpr std::size_t kQuarter = VkStagingPool::kIdleCap / 4;
  {
    std::vector<std::shared_ptr<VkStagingStorage>> held;
    held.reserve(5);
    for (int i = 0; i < 5; ++i) held.push_back(device_->acquire_staging(kQuarter));
  }
  EXPECT_GT(pool.idle_bytes(), 3 * kQuarter);
  EXPECT_LE(pool.idle_bytes(), VkStagingPool::kIdleCap);
}

TEST_F(VulkanRuntime, AStagingBufferPastTheBoundGoesAloneAndTheIdleOnesStay) {
  gpu::sync(0);
  gpu::release_empty_segments(0);
  const VkStagingPool& pool = device_->staging_pool();
  constexpr std::size_t kBuffer = 8 << 20;
  {
    std::vector<std::shared_ptr<VkStagingStorage>> held;
    held.reserve(4);
    for (int i = 0; i < 4; ++i) held.push_back(device_->acquire_staging(kBuffer));
  }
  ASSERT_EQ(pool.idle_bytes(), 4 * kBuffer);
  // Past the cap: no pool could keep it.
  device_->acquire_staging(VkStagingPool::kIdleCap + 1);
  EXPECT_EQ(pool.idle_bytes(), 4 * kBuffer);
  const std::size_t created = pool.created_count();
  device_->acquire_staging(kBuffer);
  EXPECT_EQ(pool.created_count(), created);
}

TEST_F(VulkanRuntime, RoundsOfManyTransfersReuseTheirStagingBuffers) {
  const VkStagingPool& pool = device_->staging_pool();
  constexpr std::size_t kBatch = 16 << 20, kRow = 64 << 10;
  const std::vector<std::uint8_t> batch(kBatch, 1);
  std::vector<std::uint8_t> row(kRow);
  std::shared_ptr<Storage> s = storage(kBatch);
  VkBufferBase& buffer = gpu_buffer_of(*s);
  // A training step's round: upload a batch, then read rows back.
  for (const std::size_t transfers : {71, 200}) {
    gpu::sync(0);
    gpu::release_empty_segments(0);
    const std::size_t before = pool.created_count();
    std::vector<std::size_t> made;
    for (int round = 0; round < 5; ++round) {
      buffer.load(s, 0, kBatch, batch.data());
      for (std::size_t i = 1; i < transfers; ++i) buffer.store(s, i * kRow % kBatch, kRow, row.data());
      made.push_back(pool.created_count());
    }
    // The batch's buffer and one row's, both made in the first round.
    EXPECT_EQ(made, std::vector<std::size_t>(5, before + 2)) << transfers << " transfers a round";
  }
  EXPECT_EQ(row, std::vector<std::uint8_t>(kRow, 1));
}

// The fill shader in every variant, read back per element type.
TEST_F(VulkanRuntime, FillsEveryElementType) {
  auto f32 = storage(4 * 5000);
  fill(f32, 5000, 2.5f, dtype_t::Float32);
  EXPECT_EQ(download<float>(f32, 5000), std::vector<float>(5000, 2.5f));
  auto f64 = storage(8 * 100);
  fill(f64, 100, -1.25, dtype_t::Float64);
  EXPECT_EQ(download<double>(f64, 100), std::vector<double>(100, -1.25));
  auto i32 = storage(4 * 70);
  fill(i32, 70, -7, dtype_t::Int32);
  EXPECT_EQ(download<int>(i32, 70), std::vector<int>(70, -7));
  auto u32 = storage(4 * 70);
  fill(u32, 70, 4000000000u, dtype_t::UInt32);
  EXPECT_EQ(download<unsigned>(u32, 70), std::vector<unsigned>(70, 4000000000u));
  auto i8 = upload(std::vector<std::int8_t>(9, 1));
  fill(i8, 7, std::int8_t{-3}, dtype_t::Int8);
  std::vector<std::int8_t> expected(9, -3);
  expected[7] = expected[8] = 1;
  EXPECT_EQ(download<std::int8_t>(i8, 9), expected);
  auto u8 = storage(10);
  fill(u8, 10, std::uint8_t{200}, dtype_t::UInt8);
  EXPECT_EQ(download<std::uint8_t>(u8, 10), std::vector<std::uint8_t>(10, 200));
}

// GATHER of a transposed 3 x 4 view, after an upload and before a read-back: the barriers order all three.
TEST_F(VulkanRuntime, GathersAStridedView) {
  std::vector<int> values(12);
  std::iota(values.begin(), values.end(), 0);
  auto in = upload(values);
  auto out = storage(48);
  VkShaderConstants push(VkShaderConstantsDesc{{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}});
  const u32 fields[] = {12, 0, 0, 2, 4, 3,
                        0,  0, 1, 4, 0, 0};  // n, offsets, rank, dims [4, 3], strides [1, 4]
  for (std::size_t i = 0; i < 12; ++i) push.set(i, fields[i]);
  launch(0, {"GATHER_SPV", GATHER_SPV, dtype_t::Int32, push, VkShaderConstants(64), {64, 1, 1}, {1, 1, 1}},
         {shader_read(in), shader_write(out)});
  std::vector<int> expected;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 3; ++r) expected.push_back(values[r * 4 + c]);
  EXPECT_EQ(download<int>(out, 12), expected);
}

TEST_F(VulkanRuntime, EqualRequestsShareOnePipeline) {
  VkManager& manager = VkManager::instance();
  const VkShaderConstantsDesc push{{4, 4}};
  auto a = manager.make_shader("here", 0, "SET_SPV", dtype_t::Int32, SET_SPV, 1, push, VkShaderConstants(32));
  const std::size_t cached = manager.shader_cache_size();
  auto b = manager.make_shader("there", 0, "other", dtype_t::Int32, SET_SPV, 1, push, VkShaderConstants(32));
  EXPECT_EQ(a.lock(), b.lock());
  EXPECT_EQ(manager.shader_cache_size(), cached);
  auto c =
      manager.make_shader("here", 0, "SET_SPV", dtype_t::Int32, SET_SPV, 1, push, VkShaderConstants(32, 0));
  EXPECT_NE(a.lock(), c.lock());
  auto d = manager.make_shader("here", 0, "SET_SPV", dtype_t::Float64, SET_SPV, 1,
                               VkShaderConstantsDesc{{4, 8}}, VkShaderConstants(32));
  EXPECT_NE(a.lock(), d.lock());
  EXPECT_EQ(manager.shader_cache_size(), cached + 2);
  EXPECT_ERROR(manager.make_shader("", 0, "", dtype_t::Bool, SET_SPV, 1, push, VkShaderConstants(32)),
               "SET shader called with unsupported type Bool");
  EXPECT_ERROR(manager.launch(0, std::weak_ptr<VkShader>(), {}, VkShaderConstants(1), 1, 1, 1),
               "VkShader is already destroyed!");
  EXPECT_ERROR(manager.launch(5, std::weak_ptr<VkShader>(), {}, VkShaderConstants(1), 1, 1, 1),
               "VkShader is already destroyed!");
}

// A refused launch records nothing and leaves the buffer's recorded state alone, so the next launch still
// orders itself after earlier work.
TEST_F(VulkanRuntime, RefusesLaunchesBeyondTheDeviceLimits) {
  auto s = storage(64);
  fill(s, 16, 5, dtype_t::Int32);
  const VkBufferBase& buffer = gpu_buffer_of(*s);
  const u32 written = buffer.access;
  auto consts = make_scalar_arithmetics_const(0, Shape({16}), 9);
  const auto& limits = device_->limits();
  VkLaunch work{"SET_SPV", SET_SPV, dtype_t::Int32, consts.push, consts.spec, {16, 1, 1}, {1, 1, 1}};
  work.groups[0] = limits.maxComputeWorkGroupCount[0] + 1;
  EXPECT_ERROR(launch(0, work, {shader_write(s)}), "exceed the device's limit");
  work.groups[0] = 1;
  work.local[0] = limits.maxComputeWorkGroupSize[0] + 1;
  EXPECT_ERROR(launch(0, work, {shader_write(s)}), "outside the device's limit");
  work.local = {32, 32, 2};
  EXPECT_ERROR(launch(0, work, {shader_write(s)}), "invocations exceeds the device's limit");
  work.local = {16, 1, 1};
  work.dtype = dtype_t::Bool;
  EXPECT_ERROR(launch(0, work, {shader_write(s)}), "unsupported type Bool");
  EXPECT_EQ(buffer.access, written);
  auto big = storage(std::size_t{limits.maxStorageBufferRange} + 1);
  work.dtype = dtype_t::Int32;
  EXPECT_ERROR(launch(0, work, {shader_write(big)}), "exceeds the device's storage-buffer range");
  EXPECT_EQ(download<int>(s, 16), std::vector<int>(16, 5));
}

TEST_F(VulkanRuntime, BatchesSixteenOperationsPerSubmission) {
  ASSERT_TRUE(device_->has_timeline_semaphore());
  gpu::sync(0);
  auto s = storage(64);
  const std::size_t submits = device_->submit_count();
  for (int i = 0; i < 15; ++i) fill(s, 16, i, dtype_t::Int32);
  EXPECT_EQ(device_->submit_count(), submits);
  EXPECT_EQ(device_->launch_count(), 15u);
  fill(s, 16, 15, dtype_t::Int32);
  EXPECT_EQ(device_->submit_count(), submits + 1);
  EXPECT_EQ(device_->launch_count(), 0u);
  EXPECT_EQ(download<int>(s, 16), std::vector<int>(16, 15));
}

// Thousands of fills, copies and uploads with dropped temporaries and no sync read back exactly, and the
// memory they used comes back.
TEST_F(VulkanRuntime, LongUnsyncedWorkReadsBackExactly) {
  gpu::sync(0);
  const VkSegAllocStats before = gpu::device_memory_stats(0);
  constexpr int kSteps = 5000;
  auto target = storage(4 * 1024);
  for (int i = 0; i < kSteps; ++i) {
    auto temporary = upload(std::vector<int>(256, i));
    if (i % 3 == 0) fill(temporary, 128, -i, dtype_t::Int32);
    device_->copy_buffer(temporary, 0, target, 4 * 256 * static_cast<std::size_t>(i % 4), 4 * 256);
  }
  std::vector<int> expected;
  for (int i = kSteps - 4; i < kSteps; ++i) {
    expected.insert(expected.end(), 128, i % 3 == 0 ? -i : i);
    expected.insert(expected.end(), 128, i);
  }
  EXPECT_EQ(download<int>(target, 1024), expected);
  target.reset();
  gpu::sync(0);
  EXPECT_EQ(device_->inflight_count(), 0u);
  EXPECT_EQ(gpu::device_memory_stats(0).used_bytes, before.used_bytes);
}

// A mapped buffer moves data by plain copies between host barriers and is ordered against shaders like any
// other buffer.
TEST_F(VulkanRuntime, DirectBufferTransfersBetweenHostBarriers) {
  auto direct = std::make_shared<VkBufferStorage>(VkDirectBuffer::create(device_, 256));
  VkBufferBase& buffer = gpu_buffer_of(*direct);
  EXPECT_EQ(buffer.access, kShaderRead);
  EXPECT_EQ(buffer.stage, kComputeStage);
  std::vector<int> values(64);
  std::iota(values.begin(), values.end(), 0);
  buffer.load(direct, 0, 256, values.data());
  EXPECT_EQ(buffer.access, kShaderRead | kShaderWrite);
  fill(direct, 16, -1, dtype_t::Int32);
  // The host read waits for the fill.
  std::vector<int> expected = values;
  std::fill(expected.begin(), expected.begin() + 16, -1);
  EXPECT_EQ(download<int>(direct, 64), expected);
  EXPECT_EQ(download<int>(direct, 2, 62), (std::vector<int>{62, 63}));
  buffer.load(direct, 8, 8, values.data());
  expected[2] = 0;
  expected[3] = 1;
  EXPECT_EQ(download<int>(direct, 64), expected);
  // A device copy out of it sees the host's writes.
  auto copy = storage(256);
  device_->copy_buffer(direct, 0, copy, 0, 256);
  EXPECT_EQ(download<int>(copy, 64), expected);

  EXPECT_ERROR(buffer.load(direct, 8, 256, nullptr), "VkDirectBuffer incompatible size to load");
  EXPECT_ERROR(buffer.store(direct, SIZE_MAX - 2, 16, values.data()),
               "VkDirectBuffer incompatible size to store");
  const std::size_t submits = device_->submit_count();
  buffer.load(direct, 0, 256, nullptr);
  buffer.store(direct, 0, 256, nullptr);
  EXPECT_EQ(device_->submit_count(), submits);
}

// Several dispatches count as one operation of the batch; a refused one records none of them.
TEST_F(VulkanRuntime, LaunchesSeveralDispatchesInOneRecording) {
  gpu::sync(0);
  auto a = storage(4 * 12);
  auto b = storage(4 * 12);
  auto set = make_scalar_arithmetics_const(0, Shape({12}), 4);
  const u32 local = set.spec.get<u32>(0);
  VkLaunch fill_a{"SET_SPV", SET_SPV, dtype_t::Int32, set.push, set.spec, {local, 1, 1}, {set.groups, 1, 1}};
  VkShaderConstants push(VkShaderConstantsDesc{{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}});
  const u32 fields[] = {6, 0, 6, 1, 6, 0,
                        0, 0, 1, 0, 0, 0};  // n, offsets 0 and 6, rank 1, dims [6], strides [1]
  for (std::size_t i = 0; i < 12; ++i) push.set(i, fields[i]);
  VkLaunch copy_half{"GATHER_SPV",          GATHER_SPV, dtype_t::Int32, push,
                     VkShaderConstants(64), {64, 1, 1}, {1, 1, 1}};
  auto set_b = make_scalar_arithmetics_const(0, Shape({6}), 9);
  VkLaunch fill_b{"SET_SPV", SET_SPV, dtype_t::Int32, set_b.push, set_b.spec, {local, 1, 1}, {1, 1, 1}};

  const u32 before = gpu_buffer_of(*a).access;
  VkLaunch refused = copy_half;
  refused.groups[1] = device_->limits().maxComputeWorkGroupCount[1] + 1;
  EXPECT_ERROR(launch_all(0, {{fill_a, {shader_write(a)}}, {refused, {shader_read(a), shader_write(b)}}}),
               "exceed the device's limit");
  EXPECT_EQ(device_->launch_count(), 0u);
  EXPECT_EQ(gpu_buffer_of(*a).access, before);

  launch_all(0, {{fill_a, {shader_write(a)}},
                 {fill_b, {shader_write(b)}},
                 {copy_half, {shader_read(a), shader_write(b)}}});
  EXPECT_EQ(device_->launch_count(), 1u);
  std::vector<int> expected(6, 9);
  expected.insert(expected.end(), 6, 4);
  EXPECT_EQ(download<int>(b, 12), expected);
}

TEST_F(VulkanRuntime, CopiesOverlappingRangesOfOneBuffer) {
  std::vector<int> values(64);
  std::iota(values.begin(), values.end(), 0);
  auto s = upload(values);
  device_->copy_buffer(s, 0, s, 16, 4 * 32);  // forward, overlapping
  device_->copy_buffer(s, 0, s, 0, 4 * 64);   // onto itself
  std::vector<int> expected = values;
  std::copy(values.begin(), values.begin() + 32, expected.begin() + 4);
  EXPECT_EQ(download<int>(s, 64), expected);
  // Disjoint ranges right after an upload: one barrier from the upload to both uses of the buffer.
  auto t = upload(values);
  device_->copy_buffer(t, 4 * 60, t, 0, 4 * 2);
  expected = values;
  expected[0] = 60;
  expected[1] = 61;
  EXPECT_EQ(download<int>(t, 64), expected);
  EXPECT_ERROR(device_->copy_buffer(s, 4096, s, 0, 4), "source range out of bounds");
}

// An error inside a recording bracket leaves an open submit; sync submits it and recording goes on.
TEST_F(VulkanRuntime, SyncRecoversAnOpenSubmit) {
  auto s = storage(64);
  device_->start_record();
  device_->record_buffer_memory_barriers({make_transition(s, kShaderWrite, kComputeStage)});
  gpu::sync(0);
  EXPECT_EQ(device_->launch_count(), 0u);
  fill(s, 16, 3, dtype_t::Int32);
  EXPECT_EQ(download<int>(s, 16), std::vector<int>(16, 3));
  EXPECT_ERROR(device_->end_record_sync_with_fence(device_->next_read_fence()), "not started");
  EXPECT_EQ(device_->launch_count(), 0u);
  gpu::sync(0);
}

TEST_F(VulkanRuntime, StorageMayOutliveTheManager) {
  outlives_the_manager = upload(std::vector<int>(8, 1));
  EXPECT_EQ(download<int>(outlives_the_manager, 8), std::vector<int>(8, 1));
}

TEST_F(VulkanRuntime, HandsOutReadFencesInTurn) {
  constexpr int kFences = 17;
  std::vector<vk::Fence> fences;
  fences.reserve(kFences);
  for (int i = 0; i < kFences; ++i) fences.push_back(device_->next_read_fence());
  EXPECT_EQ(fences[0], fences[16]);
  EXPECT_NE(fences[0], fences[1]);
}

// Whether thread `id` of this process is blocked in a futex wait, as on a lock.
bool waits_in_futex(long id) {
  std::ifstream call("/proc/self/task/" + std::to_string(id) + "/syscall");
  long number = -1;
  return call >> number && number == SYS_futex;
}

// Each call runs on a thread of its own while this one holds the lock: it must wait for the lock from its
// start, since the tensor's and the manager's methods are entries of their own, reached without an operation.
TEST_F(VulkanRuntime, TensorAndManagerCallsWaitForALockThatAnotherThreadHolds) {
  const Tensor a = Tensor::ones(TensorProperties(Shape{4, 8}, device_t::GPU));
  const Tensor b = Tensor::ones(TensorProperties(Shape{8}, device_t::GPU));
  std::vector<float> host(32);
  const VkManager& manager = VkManager::instance();
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"add", [&] { a.impl()->add(*b.impl()); }},
      {"sum", [&] { a.impl()->sum(0); }},
      {"topk", [&] { a.impl()->topk(2, 1, true); }},
      {"copy_to", [&] { a.impl()->copy_to(host.data()); }},
      {"has_float64", [&] { manager.has_float64(0); }},
      {"get_subgroup_size", [&] { manager.get_subgroup_size(0); }},
      {"check_type_supported", [&] { manager.check_type_supported(0, dtype_t::Float32); }},
  };
  for (const auto& entry : calls) {
    SCOPED_TRACE(entry.first);
    std::atomic<bool> done{false};
    std::atomic<long> worker_id{0};
    std::string error;
    std::thread worker([&] {
      worker_id = gettid();
      try {
        entry.second();
      } catch (const std::exception& e) {
        error = e.what();
      }
      done = true;
    });
    // 50 ms from the worker's first wait, which may come late on a busy machine.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && !waits_in_futex(worker_id) && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done) << "finished while another thread held the lock";
    lock_.reset();
    worker.join();
    EXPECT_EQ(error, "");
    lock_.emplace();
  }
  // Each call ran whole, once: the copy read the tensor after the one addition.
  EXPECT_EQ(host, std::vector<float>(32, 2.0f));
}

// Refused operations, then work left recorded at exit: the driver builds that work's shaders only while the
// manager is destroyed, and the process must still end cleanly. A process of its own, since this one syncs
// before it ends; not of the fixture, whose hold on the device would outlive the manager.
TEST(VulkanRuntimeExit, EndsCleanlyWithWorkRecordedAfterRefusedOperations) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto on_gpu = [](Shape shape, dtype_t dtype) {
    return TensorProperties(std::move(shape), device_t::GPU, dtype);
  };
  const std::vector<std::function<void()>> refused = {
      [&] {
        softmax_fwd(Tensor::ones(on_gpu({2, 3}, dtype_t::Float32)), 5);
      },
      [&] {
        gather_fwd(Tensor::ones(on_gpu({4}, dtype_t::Bool)), 0, Tensor::zeros(on_gpu({2}, dtype_t::Int32)));
      },
      [&] {
        masked_select_fwd(Tensor::ones(on_gpu({4}, dtype_t::Float32)),
                          Tensor::ones(on_gpu({4}, dtype_t::Int32)));
      },
      // Reads the mask's count back, so the driver has built shaders before the process ends.
      [&] {
        masked_select_fwd(Tensor::ones(on_gpu({4}, dtype_t::Float32)),
                          Tensor::zeros(on_gpu({4}, dtype_t::Bool)));
      },
      [&] { relu_fwd(Tensor::ones(on_gpu({4}, dtype_t::Int8))); },
      [&] {
        Tensor::ones(on_gpu({2, 3}, dtype_t::Int32)).matmul(Tensor::ones(on_gpu({3, 2}, dtype_t::Int32)));
      },
  };
  EXPECT_EXIT(
      {
        for (const auto& operation : refused) {
          try {
            operation();
            std::exit(2);
          } catch (const Exception&) {
          }
        }
        // Recorded, never read back.
        const Tensor kept = relu_fwd(Tensor::full(Scalar(-1.0f), on_gpu({8}, dtype_t::Float32)));
        std::exit(kept.shape().numel() == 8 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorl::gpu::vulkan
