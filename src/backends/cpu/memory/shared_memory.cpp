#include "quorl/backends/cpu/shared_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "backends/cpu/access.h"
#include "backends/cpu/kernels.h"
#include "process_end.h"

namespace quorl::cpu {
namespace {

constexpr mode_t kSegmentMode = 0600;
constexpr std::size_t kHeaderBytes = SharedMemoryManager::kHeaderBytes;
constexpr std::string_view kNamePrefix = "/quorl_";
// Where `shm_open` keeps its objects on Linux.
constexpr const char* kSegmentFolder = "/dev/shm";

// The header's first word: the number of mappings in all processes, plus manual changes.
std::atomic<std::uint32_t>& count_of(void* base) { return *static_cast<std::atomic<std::uint32_t>*>(base); }

std::string make_shm_filename() {
  static std::atomic<std::uint64_t> counter{0};
  // Never destroyed: other threads may share memory while the process exits.
  static std::random_device& rd = *new std::random_device;
  static std::mutex& rd_mutex = *new std::mutex;
  const std::uint64_t number = counter.fetch_add(1);
  std::uint32_t random = 0;
  {
    const std::lock_guard lock(rd_mutex);
    random = static_cast<std::uint32_t>(rd());
  }
  return args_to_string(kNamePrefix, static_cast<long>(getpid()), "_", random, "_", number);
}

// What tells one segment from another while it is mapped: its file, not its name, which may be reused
// once removed, nor its address, which differs from mapping to mapping.
struct SegmentFile {
  dev_t device;
  ino_t inode;
  bool operator==(const SegmentFile&) const = default;
};

SegmentFile file_of(int fd, const std::string& name) {
  struct stat status {};
  QUORL_CHECK(fstat(fd, &status) == 0, "Unable to read shared memory file: ", name, ", errno: ", errno);
  return {status.st_dev, status.st_ino};
}

// Owns a descriptor until it is released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Every mapping keeps its segment's descriptor open with a shared lock, which the kernel drops when the
// process ends, however it ends: a segment that nobody locks has no live holder.
void take_hold(const Descriptor& fd, const std::string& name) {
  int locked = 0;
  while ((locked = flock(fd.get(), LOCK_SH)) != 0 && errno == EINTR) {
  }
  QUORL_CHECK(locked == 0, "Unable to lock shared memory file: ", name, ", errno: ", errno);
}

// Lowers the header count for one hold, and removes the name with the last; 0, or -1 with errno set.
int drop_count(void* base, const std::string& name) {
  return count_of(base).fetch_sub(1) == 1 ? shm_unlink(name.c_str()) : 0;
}

class SharedMemoryBuffer;

// The holds of this process that nothing has released yet, which its exit drops.
class Holds {
 public:
  static Holds& instance() {
    // Never destroyed: threads may release segments while the process exits.
    static Holds& holds = []() -> Holds& {
      auto& made = *new Holds;
      // A child has the forking thread alone, and would wait for good on a lock that another thread held.
      pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] { instance().mutex_.unlock(); });
      return made;
    }();
    return holds;
  }

  // Called before a process first shares or opens a segment; `sweep` removes what ended processes left.
  void enter(bool sweep);
  void add(const SharedMemoryBuffer* buffer) {
    const std::lock_guard lock(mutex_);
    live_.insert(buffer);
  }
  // Whether the hold was still there to release: the exit may have dropped it already.
  bool remove(const SharedMemoryBuffer* buffer) {
    const std::lock_guard lock(mutex_);
    return live_.erase(buffer) == 1;
  }

 private:
  Holds() = default;
  static void drop_at_exit();

  std::mutex mutex_;
  std::unordered_set<const SharedMemoryBuffer*> live_;
  pid_t hooked_by_ = 0;
  pid_t swept_by_ = 0;
};

// A mapping counted in the header by the process that made or opened it. A child made by `fork` inherits the
// mapping but not the count, so only the counting process may lower it.
class SharedMemoryBuffer final : public SharedBuffer {
 public:
  SharedMemoryBuffer(void* base, std::string filename, std::size_t mapped, SegmentFile file, Descriptor fd)
      : base_(base),
        filename_(std::move(filename)),
        mapped_(mapped),
        file_(file),
        counted_by_(getpid()),
        fd_(fd.release()) {
    Holds::instance().add(this);
  }
  SharedMemoryBuffer(const SharedMemoryBuffer&) = delete;
  SharedMemoryBuffer& operator=(const SharedMemoryBuffer&) = delete;
  ~SharedMemoryBuffer() override {
    Holds::instance().remove(this);
    if (fd_ >= 0) close(fd_);
  }

  std::size_t size() const override { return mapped_ - kHeaderBytes; }
  bool is_shared() const override { return true; }
  void* ptr() const override { return static_cast<char*>(base_) + kHeaderBytes; }
  const std::string& filename() const override { return filename_; }
  bool same_segment(const SharedBuffer& other) const override {
    const auto* theirs = dynamic_cast<const SharedMemoryBuffer*>(&other);
    return theirs != nullptr && theirs->file_ == file_;
  }
  void incref() override { count_of(base_).fetch_add(1); }
  void decref() override { count_of(base_).fetch_sub(1); }

  void* base() const { return base_; }
  std::size_t mapped() const { return mapped_; }
  bool counted_here() const { return counted_by_ == getpid(); }
  // Gives up the lock with the descriptor; 0, or -1 with errno set.
  int close_file() { return close(std::exchange(fd_, -1)); }

 private:
  void* base_;
  std::string filename_;
  std::size_t mapped_;
  SegmentFile file_;
  pid_t counted_by_;
  int fd_;
};

void Holds::drop_at_exit() {
  Holds& holds = instance();
  const std::lock_guard lock(holds.mutex_);
  // Only the count: other threads may still read the mappings while the process ends.
  for (const SharedMemoryBuffer* buffer : holds.live_) {
    if (buffer->counted_here()) drop_count(buffer->base(), buffer->filename());
  }
  holds.live_.clear();
}

// The creator's process id from a segment's name, or 0 for a name that this library did not make.
pid_t creator_of(std::string_view name) {
  if (name.substr(0, kNamePrefix.size()) != kNamePrefix) return 0;
  name.remove_prefix(kNamePrefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  return error == std::errc() && end != name.data() + name.size() && *end == '_' ? pid : 0;
}

bool process_lives(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Whether the opened file can be a segment of this process's user: a regular file that the user owns. Root
// can open and remove any user's file, and a name like ours does not make a file ours; the opened file,
// unlike the name, cannot change under the check.
bool segment_of_this_user(const Descriptor& fd) {
  struct stat status {};
  return fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid();
}

// Removes this user's segments whose creator has ended and that no live process holds. One whose creator
// lives is left alone: it may be between making the name and taking its hold, or keep a count raised by hand.
void remove_leftovers() {
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(kSegmentFolder), closedir);
  if (folder == nullptr) return;
  while (const dirent* entry = readdir(folder.get())) {
    const std::string name = args_to_string("/", entry->d_name);
    const pid_t creator = creator_of(name);
    if (creator <= 0 || process_lives(creator)) continue;
    // Without blocking: opening a FIFO under such a name would wait for a writer.
    const Descriptor fd(shm_open(name.c_str(), O_RDONLY | O_NONBLOCK, 0));
    if (fd.get() >= 0 && segment_of_this_user(fd) && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      shm_unlink(name.c_str());
    }
  }
}

void Holds::enter(bool sweep) {
  const std::lock_guard lock(mutex_);
  const pid_t self = getpid();
  // Registered in each process, since a forked child may end before the handlers it inherited run.
  if (hooked_by_ != self) {
    register_exit_handler([](int /*status*/, void* /*unused*/) { drop_at_exit(); });
    hooked_by_ = self;
  }
  if (sweep && swept_by_ != self) {
    remove_leftovers();
    swept_by_ = self;
  }
}

std::size_t mapped_size(std::size_t nbytes) {
  QUORL_CHECK(nbytes <= std::numeric_limits<std::size_t>::max() - kHeaderBytes,
              "Shared memory size overflows: ", nbytes, " bytes");
  return nbytes + kHeaderBytes;
}

void* map_segment(const Descriptor& fd, const std::string& name, std::size_t mapped) {
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  QUORL_CHECK(base != MAP_FAILED, "Unable to map shared memory file: ", name, ", errno: ", errno);
  return base;
}

class SharedMemoryAllocator final : public Allocator {
 public:
  std::shared_ptr<Buffer> allocate(std::size_t nbytes) override {
    const std::size_t mapped = mapped_size(nbytes);
    Holds::instance().enter(/*sweep=*/true);
    std::string name = make_shm_filename();
    int created = -1;
    // Never reuse an object that someone else made: take another name instead.
    while ((created = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, kSegmentMode)) < 0 &&
           errno == EEXIST) {
      name = make_shm_filename();
    }
    QUORL_CHECK(created >= 0, "Unable to create shared file: ", name, ", errno: ", errno);
    Descriptor fd(created);

    void* base = nullptr;
    SegmentFile file{};
    try {
      take_hold(fd, name);
      QUORL_CHECK(ftruncate(fd.get(), static_cast<off_t>(mapped)) == 0,
                  "Failed to resize shared memory file: ", name, ", to size:", nbytes, ", errno: ", errno);
      file = file_of(fd.get(), name);
      base = map_segment(fd, name, mapped);
    } catch (...) {
      shm_unlink(name.c_str());
      throw;
    }
    count_of(base).store(1);
    return std::make_shared<SharedMemoryBuffer>(base, std::move(name), mapped, file, std::move(fd));
  }

  void free(std::shared_ptr<Buffer>&& buffer) override {
    const std::shared_ptr<Buffer> released = std::move(buffer);
    auto* segment = dynamic_cast<SharedMemoryBuffer*>(released.get());
    QUORL_CHECK(segment != nullptr, "SharedMemoryAllocator::free failed: not a shared-memory buffer");
    // An inherited mapping is only unmapped: the count and the name belong to the processes that counted.
    const bool held = Holds::instance().remove(segment) && segment->counted_here();
    const int unlinked = held ? drop_count(segment->base(), segment->filename()) : 0;
    const int unlink_error = errno;
    // Unmap whatever happened to the name, so that no mapping outlives its storage.
    QUORL_CHECK(munmap(segment->base(), segment->mapped()) == 0,
                "Failed to unmap shared memory,  file: ", segment->filename(), ", errno: ", errno);
    QUORL_CHECK(unlinked == 0, "Failed to unlink shared memory file: ", segment->filename(),
                ", errno: ", unlink_error);
    QUORL_CHECK(segment->close_file() == 0,
                "Failed to close fd for shared memory file: ", segment->filename(), ", errno: ", errno);
  }

  std::size_t to_mem_size(std::size_t nbytes) override { return nbytes; }
};

std::shared_ptr<Buffer> open_shared_buffer(const std::string& name, std::size_t nbytes) {
  const std::size_t mapped = mapped_size(nbytes);
  Holds::instance().enter(/*sweep=*/false);
  Descriptor fd(shm_open(name.c_str(), O_RDWR, kSegmentMode));
  QUORL_CHECK(fd.get() >= 0, "Unable to open shared file: ", name, ", errno: ", errno);
  take_hold(fd, name);
  struct stat status {};
  QUORL_CHECK(fstat(fd.get(), &status) == 0, "Unable to read shared memory file: ", name, ", errno: ", errno);
  // Removed as a leftover between the open and the hold.
  QUORL_CHECK(status.st_nlink > 0, "Unable to open shared file: ", name, ", errno: ", ENOENT);
  QUORL_CHECK(static_cast<std::size_t>(status.st_size) >= mapped, "Shared memory file ", name, " holds ",
              status.st_size, " bytes, fewer than the ", mapped, " that the properties need");
  void* base = map_segment(fd, name, mapped);
  count_of(base).fetch_add(1);
  return std::make_shared<SharedMemoryBuffer>(base, name, mapped, SegmentFile{status.st_dev, status.st_ino},
                                              std::move(fd));
}

// Releases its segment also after the manager's static is gone at exit: the allocator it holds outlives it.
class SharedMemoryStorage final : public Storage {
 public:
  SharedMemoryStorage(std::shared_ptr<Buffer> buffer, std::shared_ptr<Allocator> allocator)
      : buffer_(std::move(buffer)), allocator_(std::move(allocator)) {}
  SharedMemoryStorage(const SharedMemoryStorage&) = delete;
  SharedMemoryStorage& operator=(const SharedMemoryStorage&) = delete;
  ~SharedMemoryStorage() override {
    try {
      allocator_->free(std::move(buffer_));
    } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor lets nothing out
    }
  }

  Buffer* buffer() override { return buffer_.get(); }
  const Buffer* buffer() const override { return buffer_.get(); }

 private:
  std::shared_ptr<Buffer> buffer_;
  std::shared_ptr<Allocator> allocator_;
};

SharedBuffer& shared_buffer_of(const TensorImpl& tensor, const char* message) {
  QUORL_CHECK(tensor.is_shared(), message);
  return static_cast<SharedBuffer&>(*const_cast<Storage&>(*tensor.storage()).buffer());
}

}  // namespace

const std::shared_ptr<SharedMemoryManager>& SharedMemoryManager::instance() {
  // Never destroyed: other threads may share memory while the process exits.
  static const std::shared_ptr<SharedMemoryManager>& mgr =
      *new std::shared_ptr(std::make_shared<SharedMemoryManager>());
  return mgr;
}

SharedMemoryManager::SharedMemoryManager() : allocator_(std::make_shared<SharedMemoryAllocator>()) {}

std::shared_ptr<Storage> SharedMemoryManager::move_into_shared(const void* data, std::size_t nbytes) {
  QUORL_CHECK(nbytes > 0, "Can't create empty shared buffer");
  std::shared_ptr<Buffer> buffer = allocator_->allocate(nbytes);
  std::memcpy(buffer->ptr(), data, nbytes);
  return std::make_shared<SharedMemoryStorage>(std::move(buffer), allocator_);
}

std::shared_ptr<Storage> SharedMemoryManager::from_file(const std::string& name,
                                                        const TensorProperties& props) {
  const std::size_t width = element_size(props.dtype());
  QUORL_CHECK(width != 0, "props.dtype() is not supported in currect context");
  check_real_shape(props.shape());
  const auto count = static_cast<std::size_t>(props.shape().numel());
  QUORL_CHECK(count <= std::numeric_limits<std::size_t>::max() / width,
              "Shared memory size overflows: ", count, " elements of ", props.dtype());
  const Extent extent = extent_of(props);
  QUORL_CHECK(extent.lowest >= 0 && static_cast<std::size_t>(extent.highest) < count,
              "Can't open shared memory file ", name, ": the layout addresses elements outside its ", count);
  return std::make_shared<SharedMemoryStorage>(open_shared_buffer(name, count * width), allocator_);
}

void SharedMemoryManager::free(std::shared_ptr<Buffer>&& buffer) { allocator_->free(std::move(buffer)); }

Tensor make_tensor_from_shared_mem_file(const std::string& name, const TensorProperties& props) {
  return Tensor(std::make_shared<TensorImpl>(props, SharedMemoryManager::instance()->from_file(name, props)));
}

void TensorImpl::share_memory() {
  // Another process knows only the shape, so a view moves as its row-major copy.
  if (!is_contiguous()) {
    const Ptr copy = contiguous();
    *this = std::move(impl_of(*copy));
  }
  const Buffer& buffer = *storage_->buffer();
  storage_ = StorageHandle(SharedMemoryManager::instance()->move_into_shared(buffer.ptr(), buffer.size()));
}

bool TensorImpl::is_shared() const { return storage_->buffer()->is_shared(); }

bool same_segment(const TensorImpl& a, const TensorImpl& b) {
  return a.is_shared() && b.is_shared() &&
         static_cast<const SharedBuffer&>(*a.storage()->buffer())
             .same_segment(static_cast<const SharedBuffer&>(*b.storage()->buffer()));
}

bool TensorImpl::shares_elements() const { return storage_->tensor_count() > 1 || is_shared(); }

const std::string& TensorImpl::share_filename() const {
  return shared_buffer_of(*this, "Tensor is not shared, share_filename missed").filename();
}

void TensorImpl::inc_shared_refcounter() {
  shared_buffer_of(*this, "Tensor is not shared, shared storage missed").incref();
}

void TensorImpl::dec_shared_refcounter() {
  shared_buffer_of(*this, "Tensor is not shared, shared storage missed").decref();
}

}  // namespace quorl::cpu
