#pragma once

#include <cstddef>
#include <string>

// What the choice of a loop's partition knows of the machine's caches, as the kernel reports them, and the
// rule that makes that choice. No timing goes into either: one machine gives one choice every time.
namespace quorl {

/// How the last level is built: one pool behind the private caches that every core reads alike, or each
/// core's working cache, made of slices near groups of cores.
enum class LastLevel { Pool, NearGroups };

/// The caches of one core, as far as the partition of a loop cares.
struct CacheTopology {
  std::size_t private_bytes;     ///< the largest data cache that no other core shares
  std::size_t last_level_bytes;  ///< the largest data cache
  int last_level_cpus;           ///< the CPUs that share it
  LastLevel last_level;          ///< how it is built
};

/// Below this many bytes read and written a loop takes microseconds, and waiting for one given thread, late
/// to wake or held by other work, costs more than a cache saves. On the EPYC the training steps were no
/// slower with fixed shares from 4 MiB than from 8 MiB, and a 4 MiB `amax(0)` ran 1.1 to 1.2 times as long
/// balanced as a plain loop of fixed shares.
inline constexpr std::size_t kFixedFromBytes = std::size_t{4} << 20;

/// Where the kernel reports nothing: a modest core of its time, with one pool for all CPUs behind it. Fixed
/// shares then go only to loops whose shares fit in the private cache of about any core.
inline constexpr CacheTopology kUnknownCaches{std::size_t{1} << 20, std::size_t{32} << 20, 1 << 12,
                                              LastLevel::Pool};

/// How the last level of a processor from `vendor` (CPUID's name, "AuthenticAMD" or "GenuineIntel") is
/// built. A virtual machine may report one last level for all its CPUs where the processor has one for each
/// group of cores, so the kernel's tree alone does not tell.
LastLevel last_level_of(const std::string& vendor);

/// The caches of the first CPU of a tree laid out as /sys/devices/system/cpu (`cpu0/cache/index*/` with
/// `level`, `type`, `size` and `shared_cpu_list`), of a processor from `vendor`; `kUnknownCaches` where the
/// tree has none.
CacheTopology read_cache_topology(const std::string& cpu_folder, const std::string& vendor);

/// This machine's, read once.
const CacheTopology& machine_caches();

/// Whether a loop over `bytes` read and written in all, on `threads` threads that are awake and free, runs
/// faster with one fixed share per thread than with balanced pieces. `reach` is the part of a cache's sets
/// that one share's data can fill: 1 for a share that lies in one piece, less for one in short runs a
/// multiple of a page apart (`page_reach`).
bool fixed_shares_pay(const CacheTopology& caches, int threads, std::size_t bytes, double reach = 1);

/// Whether a loop over `bytes` read and written in all, on `threads` threads, is more than the last-level
/// caches that they reach keep from one call to the next, as the kernel reports them.
bool past_last_level(const CacheTopology& caches, int threads, std::size_t bytes);

/// The part of a cache's sets that runs of `run_bytes` starting `stride_bytes` apart can fill. A cache
/// places a line by its address, and past the page by where the system put that page, so runs that start
/// at the same place in their pages meet in the same few sets.
double page_reach(std::size_t run_bytes, std::size_t stride_bytes);

}  // namespace quorl
