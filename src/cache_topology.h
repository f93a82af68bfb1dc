#pragma once

#include <cstddef>
#include <string>

// What the choice of a loop's partition knows of the machine's caches, as the kernel reports them, and the
// rule that makes that choice. No timing goes into either: one machine gives one choice every time.
namespace quorl {

/// The caches of one core, as far as the partition of a loop cares.
struct CacheTopology {
  std::size_t private_bytes;     ///< the largest data cache that no other core shares
  std::size_t last_level_bytes;  ///< the largest data cache
  int last_level_cpus;           ///< the CPUs that share it
};

/// Where the kernel reports nothing: a modest core of its time. Fixed shares then go only to loops whose
/// shares fit in the private cache of about any core.
inline constexpr CacheTopology kUnknownCaches{std::size_t{1} << 20, std::size_t{32} << 20, 1};

/// The caches of the first CPU of a tree laid out as /sys/devices/system/cpu (`cpu0/cache/index*/` with
/// `level`, `type`, `size` and `shared_cpu_list`); `kUnknownCaches` where the tree has none.
CacheTopology read_cache_topology(const std::string& cpu_folder);

/// This machine's, read once.
const CacheTopology& machine_caches();

/// Whether a loop over `bytes` read and written in all, on `threads` threads that are awake and free, runs
/// faster with one fixed share per thread than with balanced pieces.
bool fixed_shares_pay(const CacheTopology& caches, int threads, std::size_t bytes);

}  // namespace quorl
