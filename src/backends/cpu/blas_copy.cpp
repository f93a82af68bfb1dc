#include "backends/cpu/blas_copy.h"

#include <cpuid.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "quorl/exception.h"

// The internals of the copy, which link against the archive and so are checked when the library is built:
// its thread counts, its start and its table of work buffers. The build wraps the table's two entries
// (`--wrap`), which every caller reaches from another object of the archive than the one that defines them;
// the wrap gives the reserved names.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
extern int blas_num_threads;
extern int blas_cpu_number;
void gotoblas_init();
void* __real_blas_memory_alloc(int position);
void __real_blas_memory_free(void* buffer);
[[gnu::visibility("hidden")]] void* __wrap_blas_memory_alloc(int position);
[[gnu::visibility("hidden")]] void __wrap_blas_memory_free(void* buffer);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace quorl::cpu {
namespace {

// The copy is built for 64 threads, so its table has 128 buffers, and each call on the calling thread takes
// one. Past them it prints a warning and corrupts its heap, so a call past this bound waits for a buffer.
constexpr std::size_t kMostBuffers = 120;

// The buffers that calls hold, one slot each, so that a call takes and returns its buffer without a lock
// that every call passes: each thread comes back to the slot it took last. A call waits for a slot once
// all are held. A fork waits until no thread is inside the copy's table, whose own lock has no fork
// handler; a child frees the buffers of the threads that it lacks, which would never come back.
class BlasBuffers {
 public:
  BlasBuffers() {
    pthread_atfork([] { buffers().hold_for_fork(); }, [] { buffers().release_after_fork(); },
                   [] { buffers().in_child(); });
  }

  void* take(int position) {
    for (;;) {
      Slot* slot = claim_slot();
      if (slot == nullptr) {
        wait_for_slot();
      } else if (forking_.load()) {
        free_slot(*slot);
        wait_for_fork();
      } else {
        void* buffer = __real_blas_memory_alloc(position);
        slot->owner.store(pthread_self(), std::memory_order_relaxed);
        slot->held.store(reinterpret_cast<std::uintptr_t>(buffer));
        return buffer;
      }
    }
  }

  void give_back(void* buffer) {
    const auto address = reinterpret_cast<std::uintptr_t>(buffer);
    Slot* slot = held_slot(address);
    if (slot == nullptr) {
      // Not taken here: the lock keeps a fork out instead.
      const std::lock_guard lock(mutex_);
      __real_blas_memory_free(buffer);
      return;
    }
    for (slot->held.store(address | kInside); forking_.load(); slot->held.store(address | kInside)) {
      slot->held.store(address);
      wait_for_fork();
    }
    __real_blas_memory_free(buffer);
    free_slot(*slot);
  }

  static BlasBuffers& buffers();

 private:
  // The address of the buffer held, or 0, with `kInside` added while its thread is inside the copy's table.
  // The copy's buffers are aligned, so the mark is no address's.
  static constexpr std::uintptr_t kInside = 1;

  struct alignas(64) Slot {
    std::atomic<std::uintptr_t> held{0};
    std::atomic<pthread_t> owner{};
  };

  // A free slot, marked as entered, or none where every one is held.
  Slot* claim_slot() {
    for (std::size_t i = 0; i < kMostBuffers; ++i) {
      const std::size_t index = (own_slot + i) % kMostBuffers;
      std::uintptr_t expected = 0;
      if (slots_[index].held.load(std::memory_order_relaxed) == 0 &&
          slots_[index].held.compare_exchange_strong(expected, kInside)) {
        own_slot = index;
        return &slots_[index];
      }
    }
    return nullptr;
  }

  Slot* held_slot(std::uintptr_t address) {
    if (slots_[own_slot].held.load(std::memory_order_relaxed) == address) return &slots_[own_slot];
    const auto found = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& slot) {
      return slot.held.load(std::memory_order_relaxed) == address;
    });
    return found == slots_.end() ? nullptr : &*found;
  }

  // A waiter looks at the slots after it counts itself, and this looks at the count after the slot is
  // free, so that neither misses the other; the lock lets the waiter go to sleep first.
  void free_slot(Slot& slot) {
    slot.held.store(0);
    if (waiting_.load() > 0) {
      { const std::lock_guard lock(mutex_); }
      freed_.notify_one();
    }
  }

  bool any_slot_free() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.held.load() == 0; });
  }

  // A product is no cancellation point: a cancel that unwound from this wait would pass through a task of
  // the pool, which swallows it and aborts the process.
  void wait_for_slot() {
    int cancel_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    {
      std::unique_lock lock(mutex_);
      waiting_.fetch_add(1);
      freed_.wait(lock, [this] { return any_slot_free(); });
      waiting_.fetch_sub(1);
    }
    pthread_setcancelstate(cancel_state, nullptr);
  }

  // The fork's handlers hold the lock until the fork has been made.
  void wait_for_fork() { const std::lock_guard lock(mutex_); }

  // A thread marks its slot before it looks at `forking_`, and the fork sets it before it looks at the
  // slots, so that neither misses the other: a thread that marks its slot later stays out of the copy.
  void hold_for_fork() {
    mutex_.lock();
    forking_.store(true);
    for (const Slot& slot : slots_) {
      while ((slot.held.load() & kInside) != 0) sched_yield();
    }
  }

  void release_after_fork() {
    forking_.store(false);
    mutex_.unlock();
  }

  void in_child() {
    const pthread_t self = pthread_self();
    for (Slot& slot : slots_) {
      const std::uintptr_t address = slot.held.load(std::memory_order_relaxed) & ~kInside;
      if (address == 0 || pthread_equal(slot.owner.load(std::memory_order_relaxed), self) == 0) {
        // The slot keeps the address as a number, to mark it while its thread is inside the table.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        if (address != 0) __real_blas_memory_free(reinterpret_cast<void*>(address));
        slot.held.store(0, std::memory_order_relaxed);
      }
    }
    waiting_.store(0, std::memory_order_relaxed);
    forking_.store(false, std::memory_order_relaxed);
    // Made afresh over the old one, undestroyed, without an allocation: its destruction or its next signal
    // would wait for the parent's waiters.
    ::new (static_cast<void*>(&freed_)) std::condition_variable;
    mutex_.unlock();
  }

  static thread_local std::size_t own_slot;

  std::array<Slot, kMostBuffers> slots_{};
  std::atomic<bool> forking_{false};
  std::atomic<int> waiting_{0};
  std::mutex mutex_;
  std::condition_variable freed_;
};

thread_local std::size_t BlasBuffers::own_slot = 0;

// One processor feature, as the copy's kernels need it.
struct Feature {
  const char* name;
  bool present;
};

// 3DNow!, which `__builtin_cpu_supports` has no name for: bit 31 of EDX in CPUID leaf 0x80000001.
bool has_3dnow() {
  constexpr unsigned kExtendedLeaf = 0x80000001U;
  constexpr unsigned k3dNowBit = 31;
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  return __get_cpuid(kExtendedLeaf, &eax, &ebx, &ecx, &edx) != 0 && (edx >> k3dNowBit & 1U) != 0;
}

// The features, in the order of the bits of `CoreType::needs`.
std::array<Feature, 14> processor_features() {
  // Also before the compiler's runtime has read the processor: the library may load first.
  __builtin_cpu_init();
  return {{{"SSE3", __builtin_cpu_supports("sse3") != 0},
           {"SSSE3", __builtin_cpu_supports("ssse3") != 0},
           {"SSE4.1", __builtin_cpu_supports("sse4.1") != 0},
           {"SSE4.2", __builtin_cpu_supports("sse4.2") != 0},
           {"AVX", __builtin_cpu_supports("avx") != 0},
           {"AVX2", __builtin_cpu_supports("avx2") != 0},
           {"FMA", __builtin_cpu_supports("fma") != 0},
           {"FMA4", __builtin_cpu_supports("fma4") != 0},
           {"AVX-512F", __builtin_cpu_supports("avx512f") != 0},
           {"AVX-512CD", __builtin_cpu_supports("avx512cd") != 0},
           {"AVX-512BW", __builtin_cpu_supports("avx512bw") != 0},
           {"AVX-512DQ", __builtin_cpu_supports("avx512dq") != 0},
           {"AVX-512VL", __builtin_cpu_supports("avx512vl") != 0},
           {"3DNow!", has_3dnow()}}};
}

// A name that `OPENBLAS_CORETYPE` may give, and the features that its kernels use beyond SSE2.
struct CoreType {
  const char* name;
  unsigned needs;
};

constexpr unsigned kSse3 = 1U;
constexpr unsigned kSsse3 = kSse3 | 1U << 1;
constexpr unsigned kSse41 = kSsse3 | 1U << 2;
constexpr unsigned kSse42 = kSse41 | 1U << 3;
constexpr unsigned kAvx = kSse42 | 1U << 4;
constexpr unsigned kAvxFma = kAvx | 1U << 6;
constexpr unsigned kAvx2Fma = kAvxFma | 1U << 5;
constexpr unsigned kFma4 = kAvx | 1U << 7;
constexpr unsigned kAvx512 = kAvx2Fma | 0x1FU << 8;
constexpr unsigned k3dNow = 1U << 13;

// The names that the copy (OpenBLAS 0.3.21, built for all core types) looks for, as it matches them, with
// what the kernels it then chooses use. Katmai, Coppermine, Northwood, Banias and Athlon choose Prescott's
// kernels; the Opteron kernels run `femms`. Its loop stops before Cooperlake and later names, which it
// ignores as it does any name it doesn't know, choosing by the processor instead.
constexpr std::array<CoreType, 24> kCoreTypes{{{"Katmai", kSse3},
                                               {"Coppermine", kSse3},
                                               {"Northwood", kSse3},
                                               {"Prescott", kSse3},
                                               {"Banias", kSse3},
                                               {"Atom", kSsse3},
                                               {"Core2", kSsse3},
                                               {"Penryn", kSse41},
                                               {"Dunnington", kSse41},
                                               {"Nehalem", kSse42},
                                               {"Athlon", kSse3},
                                               {"Opteron", k3dNow},
                                               {"Opteron_SSE3", k3dNow | kSse3},
                                               {"Barcelona", kSse3},
                                               {"Nano", kSsse3},
                                               {"Sandybridge", kAvx},
                                               {"Bobcat", kSsse3},
                                               {"Bulldozer", kFma4},
                                               {"Piledriver", kFma4 | kAvxFma},
                                               {"Haswell", kAvx2Fma},
                                               {"Steamroller", kFma4 | kAvxFma},
                                               {"Excavator", kFma4 | kAvxFma},
                                               {"Zen", kAvx2Fma},
                                               {"SkylakeX", kAvx512}}};

// Why the copy can't run here, or nothing when it can.
std::string blas_fault() {
  const char* chosen = std::getenv("OPENBLAS_CORETYPE");
  if (chosen == nullptr) return {};
  // The copy compares at most 20 letters, whatever their case.
  constexpr std::size_t kComparedLetters = 20;
  const auto type = std::find_if(kCoreTypes.begin(), kCoreTypes.end(), [&](const CoreType& core) {
    return strncasecmp(chosen, core.name, kComparedLetters) == 0;
  });
  if (type == kCoreTypes.end()) return {};
  const std::array<Feature, 14> features = processor_features();
  std::string lacking;
  for (std::size_t bit = 0; bit < features.size(); ++bit) {
    if ((type->needs >> bit & 1U) != 0 && !features[bit].present) {
      lacking += (lacking.empty() ? "" : ", ") + std::string(features[bit].name);
    }
  }
  if (lacking.empty()) return {};
  return "OPENBLAS_CORETYPE=" + std::string(chosen) + " chooses kernels that use " + lacking +
         ", which this processor lacks; unset the variable or name a core type that the processor runs";
}

// Started with a thread count of one, which leaves the copy's thread server with no thread to start: BLAS
// runs on the calling thread only, and the library's own pool spreads a large product over tiles instead.
std::string start_blas() {
  std::string fault = blas_fault();
  if (!fault.empty()) return fault;
  blas_num_threads = 1;
  blas_cpu_number = 1;
  gotoblas_init();
  return {};
}

// Made as the library loads, before any thread can call it: a child forked while another thread was making
// a function-local static would wait on it for good. The buffers come first, since the start may take one.
// Never destroyed: other threads multiply while the process exits.
BlasBuffers& made_buffers = *new BlasBuffers;
const std::string& blas_start_fault = *new std::string(start_blas());

BlasBuffers& BlasBuffers::buffers() { return made_buffers; }

}  // namespace

void check_blas_runs() { QUORL_CHECK(blas_start_fault.empty(), blas_start_fault); }

}  // namespace quorl::cpu

// NOLINTBEGIN(bugprone-reserved-identifier)
void* __wrap_blas_memory_alloc(int position) { return quorl::cpu::BlasBuffers::buffers().take(position); }

void __wrap_blas_memory_free(void* buffer) { quorl::cpu::BlasBuffers::buffers().give_back(buffer); }
// NOLINTEND(bugprone-reserved-identifier)
