#include "backends/cpu/blas_copy.h"

#include <cpuid.h>
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <condition_variable>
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

// The buffers that calls hold. A fork waits until no thread is inside the copy's table, whose own lock has
// no fork handler; a child frees those of the threads that it lacks, which would never come back.
class BlasBuffers {
 public:
  BlasBuffers() {
    pthread_atfork([] { buffers().mutex_.lock(); }, [] { buffers().mutex_.unlock(); },
                   [] { buffers().in_child(); });
  }

  void* take(int position) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return held_count_ < kMostBuffers; });
    void* buffer = __real_blas_memory_alloc(position);
    held_[held_count_++] = {buffer, pthread_self()};
    return buffer;
  }

  void give_back(void* buffer) {
    {
      const std::lock_guard lock(mutex_);
      __real_blas_memory_free(buffer);
      const auto last = held_.begin() + static_cast<std::ptrdiff_t>(held_count_);
      const auto found =
          std::find_if(held_.begin(), last, [&](const Held& held) { return held.buffer == buffer; });
      if (found != last) *found = held_[--held_count_];
    }
    freed_.notify_one();
  }

  static BlasBuffers& buffers();

 private:
  struct Held {
    void* buffer;
    pthread_t owner;
  };

  void in_child() {
    const pthread_t self = pthread_self();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < held_count_; ++i) {
      if (pthread_equal(held_[i].owner, self) != 0) {
        held_[kept++] = held_[i];
      } else {
        __real_blas_memory_free(held_[i].buffer);
      }
    }
    held_count_ = kept;
    // Made afresh over the old one, undestroyed, without an allocation: its destruction or its next signal
    // would wait for the parent's waiters.
    ::new (static_cast<void*>(&freed_)) std::condition_variable;
    mutex_.unlock();
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  std::array<Held, kMostBuffers> held_{};
  std::size_t held_count_ = 0;
};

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
