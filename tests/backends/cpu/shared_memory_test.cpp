#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "support/errors.h"
#include "support/tensors.h"

namespace quorl {
namespace {

using test::has_values;
using test::iota;
using test::make_tensor;
using test::Values;

struct SegmentFacts {
  long bytes;
  mode_t mode;
  std::uint32_t count;
};

// Read from the system, not through the library.
SegmentFacts facts_of(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return {-1, 0, 0};
  struct stat status {};
  fstat(fd, &status);
  void* header = mmap(nullptr, sizeof(std::uint32_t), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  const std::uint32_t count = *static_cast<const std::uint32_t*>(header);
  munmap(header, sizeof(std::uint32_t));
  return {static_cast<long>(status.st_size), status.st_mode & 0777, count};
}

// Runs `body` in a child process; its exit code is the number of failed checks. The child leaves through
// `leave`: `_exit` skips every release at exit, `std::exit` runs them as a return from main does.
template <class Body>
int in_child(const Body& body, void (*leave)(int) = _exit) {
  std::fflush(nullptr);  // else the child prints the parent's buffered output again
  const pid_t child = fork();
  if (child == 0) leave(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SharedMemory, ASecondProcessOpensTheSegmentAndItsWritesAreSeen) {
  const TensorProperties props(Shape{10});
  std::string name;
  {
    Tensor tensor = make_tensor(props.shape(), iota(10));
    EXPECT_ERROR(tensor.impl()->share_filename(), "Tensor is not shared, share_filename missed");
    EXPECT_ERROR(tensor.impl()->inc_shared_refcounter(), "Tensor is not shared, shared storage missed");
    tensor.share_memory();
    ASSERT_TRUE(tensor.is_shared());
    name = tensor.share_filename();
    EXPECT_EQ(name.rfind("/quorl_" + std::to_string(getpid()) + "_", 0), 0U) << name;

    const SegmentFacts created = facts_of(name);
    EXPECT_EQ(created.bytes, 104);
    EXPECT_EQ(created.mode, 0600U);
    EXPECT_EQ(created.count, 1U);

    // Too many elements for the segment: refused before the count changes.
    EXPECT_ERROR(Tensor::from_shared_mem_file(name, TensorProperties(Shape{1000000})), name);
    EXPECT_EQ(facts_of(name).count, 1U);

    const int failures = in_child([&] {
      Tensor opened = Tensor::from_shared_mem_file(name, props);
      int failed = facts_of(name).count != 2;
      failed += opened.share_filename() != name;
      failed += opened.impl()->get_float32_at({3}) != 3.0F;
      opened.index_put_({indexing::Slice{3, 4}}, make_tensor(Shape{1}, {42}));
      return failed;
    });
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(facts_of(name).count, 1U);
    EXPECT_TRUE(has_values(tensor, {0, 1, 2, 42, 4, 5, 6, 7, 8, 9}));

    tensor.inc_shared_refcounter();
    EXPECT_EQ(facts_of(name).count, 2U);
    tensor.dec_shared_refcounter();
  }
  EXPECT_EQ(facts_of(name).bytes, -1) << "the segment outlived its last tensor";
  EXPECT_ERROR(Tensor::from_shared_mem_file(name, props),
               "Unable to open shared file: " + name + ", errno: 2");
}

TEST(SharedMemory, AForkedChildThatExitsNormallyLeavesTheCountAndTheName) {
  const TensorProperties props(Shape{4});
  Tensor tensor = make_tensor(props.shape(), iota(4));
  tensor.share_memory();
  const std::string name = tensor.share_filename();
  const int failures = in_child(
      [&] {
        {
          Tensor opened = Tensor::from_shared_mem_file(name, props);
          opened.index_put_({indexing::Slice{1, 2}}, make_tensor(Shape{1}, {42}));
        }
        // The child's copy of the parent's handle goes, as it would on the way out of main.
        tensor = Tensor();
        return static_cast<int>(facts_of(name).count != 1);
      },
      std::exit);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(facts_of(name).count, 1U);
  EXPECT_TRUE(has_values(Tensor::from_shared_mem_file(name, props), {0, 42, 2, 3}));
}

TEST(SharedMemory, AViewIsSharedAsItsRowMajorElements) {
  Tensor base = make_tensor(Shape{8}, iota(8));
  Tensor view = base.index({indexing::Slice{2, 5}});
  view.share_memory();
  EXPECT_TRUE(view.is_contiguous());
  const Tensor opened = Tensor::from_shared_mem_file(view.share_filename(), TensorProperties(Shape{3}));
  EXPECT_TRUE(has_values(opened, {2, 3, 4}));

  // The view has left the base's storage: a write through one is not seen through the other.
  view.index_put_({indexing::Slice{0, 1}}, make_tensor(Shape{1}, {-1}));
  EXPECT_TRUE(has_values(base, iota(8)));
  EXPECT_TRUE(has_values(opened, {-1, 3, 4}));

  // Sharing again moves the elements into a new segment.
  const std::string first = view.share_filename();
  view.share_memory();
  EXPECT_NE(view.share_filename(), first);
}

// Two mappings of one segment lie at two addresses, yet hold one set of elements: an update that writes
// through one and reads through the other reads each element as it was before.
TEST(SharedMemory, TwoMappingsOfOneSegmentAreOneBufferToTheOperations) {
  static constexpr long kCount = 10000;
  const TensorProperties props(Shape{kCount});
  Values shifted_sums(kCount, 0);
  Values shifted(kCount, 0);
  for (long i = 1; i < kCount; ++i) {
    shifted_sums[i] = 2.0 * static_cast<double>(i) - 1;
    shifted[i] = static_cast<double>(i - 1);
  }
  const auto front = [](const Tensor& tensor) { return tensor.index({indexing::Slice{1, kCount}}); };
  const auto back = [](const Tensor& tensor) { return tensor.index({indexing::Slice{0, kCount - 1}}); };
  const std::pair<const char*, std::function<void(Tensor&, const Tensor&)>> updates[] = {
      {"add", [&](Tensor& t, const Tensor& u) { front(t) += back(u); }},
      {"copy", [&](Tensor& t, const Tensor& u) { front(t).copy_from(back(u)); }},
      {"index_put",
       [&](Tensor& t, const Tensor& u) {
         t.index_put_({indexing::Slice{1, kCount}}, back(u));
       }},
  };
  for (const auto& [name, update] : updates) {
    SCOPED_TRACE(name);
    Tensor t = make_tensor(Shape{kCount}, iota(kCount));
    t.share_memory();
    const Tensor u = Tensor::from_shared_mem_file(t.share_filename(), props);
    update(t, u);
    const Values& expected = std::string(name) == "add" ? shifted_sums : shifted;
    EXPECT_TRUE(has_values(t, expected));
    EXPECT_TRUE(has_values(u, expected));
  }
}

}  // namespace
}  // namespace quorl
