#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorl/backends/cpu/tensorimpl.h"
#include "support/child_wait.h"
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

// Runs `body` in a child process; its exit code is the number of failed checks, -1 where it died or hung
// (killed after a minute). The child leaves through `leave`: `_exit` skips every release at exit,
// `std::exit` runs them as a return from main does.
template <class Body>
int in_child(const Body& body, void (*leave)(int) = _exit) {
  std::fflush(nullptr);  // else the child prints the parent's buffered output again
  const pid_t child = fork();
  if (child == 0) leave(body());
  const std::optional<int> status =
      quorl::test::wait_for_child(child, std::chrono::steady_clock::now() + std::chrono::minutes(1));
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// A child process that runs `body`, sends the line it returns to the parent, and then waits, keeping the
// tensors that `body` put in `held`, until the parent ends it.
class Child {
 public:
  explicit Child(const std::function<std::string(std::vector<Tensor>& held)>& body) {
    int to_parent[2];
    int to_child[2];
    if (pipe(to_parent) != 0 || pipe(to_child) != 0) std::abort();
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(to_parent[0]);
      close(to_child[1]);
      std::vector<Tensor> held;
      const std::string line = body(held) + "\n";
      if (write(to_parent[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(90);
      char order = 0;
      if (read(to_child[0], &order, 1) != 1) _exit(91);
      if (order == kRelease) held.clear();
      // Leaves as a return from main does; whatever `held` still has is never destroyed.
      std::exit(0);
    }
    close(to_parent[1]);
    close(to_child[0]);
    from_child_ = to_parent[0];
    to_child_ = to_child[1];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) kill();
    close(from_child_);
    close(to_child_);
  }

  // The line that `body` returned.
  std::string line() {
    std::string text;
    char c = 0;
    while (read(from_child_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  // Lets the child go on to its exit, releasing its tensors first or not; its exit code, -1 for a signal.
  int exit(bool release) {
    const char order = release ? kRelease : kKeep;
    if (write(to_child_, &order, 1) != 1) return -2;
    return reap();
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  static constexpr char kRelease = 'r';
  static constexpr char kKeep = 'k';

  int reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = 0;
  int from_child_ = -1;
  int to_child_ = -1;
};

// Keeps `tensor` on a detached thread that reads its elements until the process ends.
void read_until_exit(const Tensor& tensor) {
  std::thread([tensor] {
    const auto* elements =
        static_cast<const volatile float*>(static_cast<const cpu::TensorImpl&>(*tensor.impl()).data());
    const long count = tensor.shape().numel();
    for (;;) {
      for (long i = 0; i < count; ++i) static_cast<void>(elements[i]);  // volatile: each read happens
    }
  }).detach();
}

Tensor shared_iota(long count) {
  Tensor tensor = make_tensor(Shape{count}, iota(count));
  tensor.share_memory();
  return tensor;
}

// Each sweep runs in a new process, since a process sweeps once.
int share_in_new_process() {
  static constexpr unsigned kSweepSeconds = 30;
  return in_child([] {
    alarm(kSweepSeconds);  // a sweep that waits for good fails instead
    shared_iota(1);
    return 0;
  });
}

bool exists(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd >= 0) close(fd);
  return fd >= 0;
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

// Holds that nothing released by the end of the process, such as a thread's that still reads the elements,
// are dropped by the exit, and the mapping stays for that thread until the process is gone.
TEST(SharedMemory, AProcessDropsTheHoldsItStillHasWhenItExits) {
  Child creator([](std::vector<Tensor>& held) {
    read_until_exit(shared_iota(1000));
    held.push_back(shared_iota(4));
    return held.back().share_filename();
  });
  const std::string created = creator.line();
  EXPECT_EQ(facts_of(created).count, 1U);
  EXPECT_EQ(creator.exit(false), 0);
  EXPECT_EQ(facts_of(created).bytes, -1) << "the segment outlived the process that held it";

  const Tensor tensor = shared_iota(1000);
  const std::string name = tensor.share_filename();
  Child consumer([&](std::vector<Tensor>& held) {
    held.push_back(Tensor::from_shared_mem_file(name, tensor.properties()));
    read_until_exit(held.back());
    return std::to_string(facts_of(name).count);
  });
  EXPECT_EQ(consumer.line(), "2");
  EXPECT_EQ(consumer.exit(false), 0);
  EXPECT_EQ(facts_of(name).count, 1U);
}

// What ended processes left is removed by the next process that shares memory, but not while a live process
// holds it.
TEST(SharedMemory, ALaterShareRemovesWhatOnlyEndedProcessesHeld) {
  const TensorProperties props(Shape{4});
  struct Case {
    const char* what;
    bool creator_first;
    bool kill_first;
    bool kill_second;
  };
  const Case cases[] = {
      {"the consumer is killed, then the creator lets go and exits", false, true, false},
      {"the creator is killed, then the consumer lets go and exits", true, true, false},
      {"both are killed", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Child creator([](std::vector<Tensor>& held) {
      held.push_back(shared_iota(4));
      return held.back().share_filename();
    });
    const std::string name = creator.line();
    Child consumer([&](std::vector<Tensor>& held) {
      held.push_back(Tensor::from_shared_mem_file(name, props));
      return std::string();
    });
    consumer.line();
    Child& first = c.creator_first ? creator : consumer;
    Child& second = c.creator_first ? consumer : creator;
    const auto end = [](Child& child, bool killed) { killed ? child.kill() : void(child.exit(true)); };

    end(first, c.kill_first);
    EXPECT_EQ(share_in_new_process(), 0);
    ASSERT_TRUE(exists(name)) << "removed while a live process held it";
    EXPECT_TRUE(has_values(Tensor::from_shared_mem_file(name, props), iota(4)));

    end(second, c.kill_second);
    EXPECT_EQ(facts_of(name).count, 1U + static_cast<unsigned>(c.kill_second));
    EXPECT_EQ(share_in_new_process(), 0);
    EXPECT_FALSE(exists(name)) << "left behind by processes that all ended";
  }

  // A count raised by hand keeps the segment while the process that made it lives.
  Child creator([](std::vector<Tensor>& /*held*/) {
    Tensor tensor = shared_iota(4);
    tensor.inc_shared_refcounter();
    return tensor.share_filename();
  });
  const std::string name = creator.line();
  EXPECT_EQ(share_in_new_process(), 0);
  EXPECT_EQ(facts_of(name).count, 1U);
  EXPECT_EQ(creator.exit(true), 0);
  EXPECT_EQ(share_in_new_process(), 0);
  EXPECT_FALSE(exists(name));
}

// Root may open and remove any file, but a name like ours does not make a file our segment: another user's
// file and a FIFO, which an open without O_NONBLOCK would wait on for good, stay.
TEST(SharedMemory, ASweepRemovesOnlyRegularFilesOfItsOwnUser) {
  const bool root = geteuid() == 0;
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  const auto name_of = [&](int number) {
    return "/quorl_" + std::to_string(ended) + "_1_" + std::to_string(number);
  };
  const auto make_file = [](const std::string& name, uid_t owner) {
    const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    const bool made = fd >= 0 && fchown(fd, owner, owner) == 0;
    if (fd >= 0) close(fd);
    return made;
  };
  static constexpr uid_t kOtherUser = 65534;
  const std::string ours = name_of(1);
  const std::string theirs = name_of(2);
  const std::string fifo = name_of(3);
  ASSERT_TRUE(make_file(ours, geteuid()));
  ASSERT_TRUE(!root || make_file(theirs, kOtherUser));
  ASSERT_EQ(mkfifo(("/dev/shm" + fifo).c_str(), 0600), 0);

  EXPECT_EQ(share_in_new_process(), 0);
  EXPECT_FALSE(exists(ours)) << "an ended segment of this user was left";
  EXPECT_TRUE(!root || exists(theirs)) << "another user's file was removed";
  EXPECT_EQ(access(("/dev/shm" + fifo).c_str(), F_OK), 0) << "the FIFO was removed";
  shm_unlink(theirs.c_str());
  shm_unlink(fifo.c_str());
  if (!root) GTEST_SKIP() << "only root can make a file of another user";
}

}  // namespace
}  // namespace quorl
