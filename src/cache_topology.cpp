#include "cache_topology.h"

#include <cpuid.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "quorl/math_utils.h"

namespace quorl {

namespace {

// Where the last level is one pool that every core reads alike (the Xeon), a share that spills from the
// private cache is found there by balanced pieces as well, and fixed shares only wait for the slowest
// thread.
//
// Where it is each core's working cache, made of slices near groups of cores (every EPYC: 512 KiB or 1 MiB
// of private cache), fixed shares keep each share in the slice near its thread. The EPYC reports one
// 32 MiB level shared by all its CPUs, yet ran fixed shares of a 48 MiB `a + b` three times as fast as
// balanced pieces, faster than its memory gives; a 64 MiB `sum(0)` (4096²) was faster balanced (plain
// loops: 1.65 against 1.82 ms), and at 128 MiB fixed shares no longer paid at all. Half again the level
// lies between.
constexpr std::size_t kSlicedHalves = 3;

// The smallest page, within which an address places a line in a cache.
constexpr std::size_t kPageBytes = 4096;

// The share of a cache that a loop's share may fill: other data needs the rest.
constexpr std::size_t kUsableQuarters = 3;

struct CacheLevel {
  int level = 0;
  std::string type;
  std::size_t bytes = 0;
  int cpus = 0;
};

std::string first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// "512K", "32768K" or "2M": the kernel writes kibibytes, others may scale.
std::size_t size_in_bytes(const std::string& text) {
  std::istringstream in(text);
  std::size_t count = 0;
  char unit = 'B';
  if (!(in >> count)) return 0;
  in >> unit;
  switch (unit) {
    case 'K': return count << 10;
    case 'M': return count << 20;
    case 'G': return count << 30;
    default: return count;
  }
}

// "0", "0-14" or "0-3,8-11": how many CPUs the list names.
int cpus_in_list(const std::string& text) {
  std::istringstream in(text);
  std::string range;
  int count = 0;
  while (std::getline(in, range, ',')) {
    std::istringstream bounds(range);
    int first = 0;
    int last = 0;
    char dash = 0;
    if (!(bounds >> first)) continue;
    last = bounds >> dash >> last ? last : first;
    count += std::max(0, last - first + 1);
  }
  return count;
}

// The last-level caches that the threads of a loop reach, where each serves only some of the CPUs.
int caches_reached(const CacheTopology& caches, int threads) {
  return std::clamp(ceil_div(threads, std::max(1, caches.last_level_cpus)), 1, std::max(1, threads));
}

// The bytes that the last level keeps for the threads of a loop. The shares of all threads together lie at
// every place in a page, so the last level's sets all serve, in each of the last-level caches that the
// threads reach.
std::size_t last_level_holds(const CacheTopology& caches, int threads) {
  return caches.last_level_bytes / 2 * kSlicedHalves *
         static_cast<std::size_t>(caches_reached(caches, threads));
}

}  // namespace

LastLevel last_level_of(const std::string& vendor) {
  // AMD's (and Hygon's) last level is a cache for each complex of cores, filled by what their private
  // caches let go; Intel's is hashed over a slice at every core of the chip.
  return vendor == "AuthenticAMD" || vendor == "HygonGenuine" ? LastLevel::NearGroups : LastLevel::Pool;
}

CacheTopology read_cache_topology(const std::string& cpu_folder, const std::string& vendor) {
  std::vector<CacheLevel> levels;
  for (int index = 0;; ++index) {
    const std::string folder = cpu_folder + "/cpu0/cache/index" + std::to_string(index) + "/";
    CacheLevel cache;
    cache.bytes = size_in_bytes(first_line(folder + "size"));
    if (cache.bytes == 0) break;
    cache.level = std::atoi(first_line(folder + "level").c_str());
    cache.type = first_line(folder + "type");
    cache.cpus = std::max(1, cpus_in_list(first_line(folder + "shared_cpu_list")));
    if (cache.type != "Instruction") levels.push_back(cache);
  }
  if (levels.empty()) return kUnknownCaches;
  // The first level is each core's own, and so are the CPUs that share it: the threads of one core.
  const auto first =
      std::min_element(levels.begin(), levels.end(),
                       [](const CacheLevel& a, const CacheLevel& b) { return a.level < b.level; });
  const int core_cpus = first->cpus;
  CacheTopology caches{0, 0, 1, last_level_of(vendor)};
  for (const CacheLevel& cache : levels) {
    if (cache.cpus <= core_cpus) caches.private_bytes = std::max(caches.private_bytes, cache.bytes);
    if (cache.bytes > caches.last_level_bytes) {
      caches.last_level_bytes = cache.bytes;
      caches.last_level_cpus = cache.cpus;
    }
  }
  return caches;
}

namespace {

// The vendor's name from CPUID: twelve letters in EBX, EDX and ECX of leaf 0.
std::string processor_vendor() {
  unsigned eax = 0;
  std::array<unsigned, 3> name{};
  if (__get_cpuid(0, &eax, &name[0], &name[2], &name[1]) == 0) return {};
  return {reinterpret_cast<const char*>(name.data()), sizeof name};
}

// Read as the library loads, not in a function-local static at the first loop: a child forked while another
// thread was making one would wait on it for good.
const CacheTopology machine_topology = read_cache_topology("/sys/devices/system/cpu", processor_vendor());

}  // namespace

const CacheTopology& machine_caches() { return machine_topology; }

bool fixed_shares_pay(const CacheTopology& caches, int threads, std::size_t bytes, double reach) {
  if (bytes < kFixedFromBytes || threads < 2) return false;
  // Threads spread over several last-level caches keep their shares near them too.
  if (caches.last_level == LastLevel::Pool && caches_reached(caches, threads) == 1) {
    const double share = static_cast<double>(bytes) / threads / reach;
    return share <= static_cast<double>(caches.private_bytes) / 4 * kUsableQuarters;
  }
  return bytes <= last_level_holds(caches, threads);
}

bool past_last_level(const CacheTopology& caches, int threads, std::size_t bytes) {
  return threads >= 2 && bytes > last_level_holds(caches, threads);
}

double page_reach(std::size_t run_bytes, std::size_t stride_bytes) {
  const std::size_t starts = kPageBytes / std::gcd(stride_bytes, kPageBytes);
  return std::min(1.0, static_cast<double>(starts * run_bytes) / kPageBytes);
}

}  // namespace quorl
