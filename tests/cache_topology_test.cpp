#include "cache_topology.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorl {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The machines whose figures chose the rule, as they report their caches: a Xeon, an EPYC of Zen 3 and one of
// Zen 5, whose private cache is as large as the smallest that a Xeon has had.
constexpr CacheTopology kXeon{2 * kMiB, 105 * kMiB, 15, LastLevel::Pool};
constexpr CacheTopology kEpyc{kMiB / 2, 32 * kMiB, 15, LastLevel::NearGroups};
constexpr CacheTopology kZen5{kMiB, 32 * kMiB, 15, LastLevel::NearGroups};

// Float32 loops at side n: all the bytes they read and write.
constexpr std::size_t square(long n, long operands) { return static_cast<std::size_t>(n * n * 4 * operands); }

// What the plain loops of either partition measured on each machine (15 threads): fixed shares paid on the
// Xeon while a thread's share fitted its 2 MiB cache, on both EPYCs up to 2048² and not at 4096².
TEST(FixedSharesPay, AsEachMachinesFiguresDemand) {
  struct Case {
    const char* loop;
    CacheTopology caches;
    std::size_t bytes;
    bool fixed;
  };
  const std::vector<Case> cases = {
      {"Xeon a + b 1024²", kXeon, square(1024, 3), true},
      {"EPYC copy 1024²", kEpyc, square(1024, 2), true},
      {"Xeon copy 2048²", kXeon, square(2048, 2), false},
      {"Xeon transposed copy 2048²", kXeon, square(2048, 2), false},
      {"Xeon a + b 2048²", kXeon, square(2048, 3), false},
      {"Xeon amax(0) 4096²", kXeon, square(4096, 1), false},
      {"Xeon a + b 4096²", kXeon, square(4096, 3), false},
      {"EPYC a + b 1024²", kEpyc, square(1024, 3), true},
      {"EPYC copy 2048²", kEpyc, square(2048, 2), true},
      {"EPYC a + b 2048²", kEpyc, square(2048, 3), true},
      {"EPYC sum(0) 2048²", kEpyc, square(2048, 1), true},
      {"EPYC copy 4096²", kEpyc, square(4096, 2), false},
      {"EPYC a + b 4096²", kEpyc, square(4096, 3), false},
      {"EPYC amax(0) 1024²", kEpyc, square(1024, 1), true},
      {"Zen 5 a + b 1024²", kZen5, square(1024, 3), true},
      {"Zen 5 copy 2048²", kZen5, square(2048, 2), true},
      {"Zen 5 a + b 2048²", kZen5, square(2048, 3), true},
      {"Zen 5 a + b 4096²", kZen5, square(4096, 3), false},
      // Loops of microseconds stay balanced on any machine.
      {"Xeon copy 512²", kXeon, square(512, 2), false},
      {"Xeon a + b 256²", kXeon, square(256, 3), false},
      {"EPYC a + b 256²", kEpyc, square(256, 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(fixed_shares_pay(c.caches, 15, c.bytes), c.fixed) << c.loop;
}

// A column reduction's panel reads a short run from every row. Rows a multiple of a page apart leave a
// share little room in a core's own cache: sum(0) and amax(0) ran faster balanced on the Xeon at 2048²,
// where their fixed shares would fit its cache by bytes alone. The EPYC's last level holds them up to 2048².
TEST(FixedSharesPay, CountsTheCacheThatColumnPanelsReach) {
  struct Case {
    const char* loop;
    CacheTopology caches;
    long rows;
    long columns;
    long panel;
    bool fixed;
  };
  const std::vector<Case> cases = {
      {"Xeon sum(0) 4096 × 1024", kXeon, 4096, 1024, 80, false},
      {"Xeon sum(0) 4096 × 1000", kXeon, 4096, 1000, 80, true},
      {"Xeon sum(0) 2048²", kXeon, 2048, 2048, 144, false},
      {"Xeon sum(0) 2048 × 2000", kXeon, 2048, 2000, 144, true},
      {"EPYC sum(0) 2048²", kEpyc, 2048, 2048, 144, true},
      {"EPYC sum(0) 4096²", kEpyc, 4096, 4096, 144, false},
  };
  for (const Case& c : cases) {
    const double reach = page_reach(c.panel * 4, c.columns * 4);
    EXPECT_EQ(fixed_shares_pay(c.caches, 15, static_cast<std::size_t>(c.rows * c.columns * 4), reach),
              c.fixed)
        << c.loop;
  }
}

TEST(PageReach, IsThePartOfAPageThatTheRunsCover) {
  EXPECT_DOUBLE_EQ(page_reach(576, 8192), 576.0 / 4096);
  EXPECT_DOUBLE_EQ(page_reach(256, 2048), 512.0 / 4096);
  EXPECT_DOUBLE_EQ(page_reach(576, 8000), 1.0);
  EXPECT_DOUBLE_EQ(page_reach(8192, 8192), 1.0);
}

// A thread's share grows as the threads get fewer; one thread has nothing to share. Threads spread over
// last-level caches that each serve 8 CPUs keep their shares in all the caches they reach.
TEST(FixedSharesPay, FollowsTheThreadsOfThePool) {
  EXPECT_TRUE(fixed_shares_pay(kXeon, 15, square(1024, 3)));
  EXPECT_FALSE(fixed_shares_pay(kXeon, 4, square(1024, 3)));
  EXPECT_FALSE(fixed_shares_pay(kEpyc, 1, square(1024, 3)));
  constexpr CacheTopology kTwoCaches{kMiB / 2, 32 * kMiB, 8, LastLevel::NearGroups};
  EXPECT_FALSE(fixed_shares_pay(kTwoCaches, 8, square(2048, 4)));
  EXPECT_TRUE(fixed_shares_pay(kTwoCaches, 16, square(2048, 4)));
  EXPECT_FALSE(fixed_shares_pay(kTwoCaches, 16, square(4096, 2)));
  // A pool for each socket: threads of both keep their shares in the pool near them.
  constexpr CacheTopology kTwoPools{2 * kMiB, 105 * kMiB, 8, LastLevel::Pool};
  EXPECT_FALSE(fixed_shares_pay(kTwoPools, 8, square(2048, 3)));
  EXPECT_TRUE(fixed_shares_pay(kTwoPools, 16, square(2048, 3)));
}

// Past what the last level keeps, a loop's pieces go to the threads that ran them before. On the EPYC a
// 64 MiB sum(0) then found its rows faster than any plain loop; where the last level keeps the loop, the
// rule for fixed shares decides.
TEST(PastLastLevel, CountsTheLastLevelsThatTheThreadsReach) {
  struct Case {
    const char* loop;
    CacheTopology caches;
    int threads;
    std::size_t bytes;
    bool past;
  };
  constexpr CacheTopology kTwoCaches{kMiB / 2, 32 * kMiB, 8, LastLevel::NearGroups};
  const std::vector<Case> cases = {
      {"EPYC a + b 2048²", kEpyc, 15, square(2048, 3), false},
      {"EPYC sum(0) 4096²", kEpyc, 15, square(4096, 1), true},
      {"Xeon c.copy_from(a) 4096²", kXeon, 15, square(4096, 2), false},
      {"Xeon a + b 4096²", kXeon, 15, square(4096, 3), true},
      {"one thread", kEpyc, 1, square(8192, 3), false},
      {"two caches, 8 threads", kTwoCaches, 8, square(4096, 1), true},
      {"two caches, 16 threads", kTwoCaches, 16, square(4096, 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(past_last_level(c.caches, c.threads, c.bytes), c.past) << c.loop;
}

struct Level {
  const char* level;
  const char* type;
  const char* size;
  const char* cpus;
};

// Writes the cache folders of cpu0 under a new folder of this test's name, and reads them back.
CacheTopology read_tree(const std::vector<Level>& levels, const std::string& vendor) {
  const auto root = std::filesystem::path(testing::TempDir()) /
                    (std::string("caches_") + testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(root);
  for (std::size_t index = 0; index < levels.size(); ++index) {
    const auto folder = root / "cpu0" / "cache" / ("index" + std::to_string(index));
    std::filesystem::create_directories(folder);
    const Level& l = levels[index];
    for (const auto& [name, text] :
         {std::pair{"level", l.level}, {"type", l.type}, {"size", l.size}, {"shared_cpu_list", l.cpus}}) {
      std::ofstream(folder / name) << text << "\n";
    }
  }
  const CacheTopology caches = read_cache_topology(root.string(), vendor);
  std::filesystem::remove_all(root);
  return caches;
}

TEST(ReadCacheTopology, FindsThePrivateAndTheLastLevel) {
  struct Case {
    const char* machine;
    std::vector<Level> levels;
    std::string vendor;
    CacheTopology expected;
  };
  const std::vector<Case> cases = {
      {"Zen 3, one CPU a core",
       {{"1", "Data", "32K", "0"},
        {"1", "Instruction", "32K", "0"},
        {"2", "Unified", "512K", "0"},
        {"3", "Unified", "32768K", "0-14"}},
       "AuthenticAMD",
       kEpyc},
      {"Zen 5",
       {{"1", "Data", "48K", "0"},
        {"1", "Instruction", "32K", "0"},
        {"2", "Unified", "1024K", "0"},
        {"3", "Unified", "32768K", "0-14"}},
       "AuthenticAMD",
       kZen5},
      {"Xeon",
       {{"1", "Data", "48K", "0"},
        {"1", "Instruction", "32K", "0"},
        {"2", "Unified", "2048K", "0"},
        {"3", "Unified", "107520K", "0-14"}},
       "GenuineIntel",
       kXeon},
      // The level that a core's two threads share alone is still its own; a large instruction cache counts
      // for nothing, and a list may name its CPUs in ranges.
      {"two threads a core",
       {{"1", "Data", "48K", "0,60"},
        {"1", "Instruction", "4096K", "0,60"},
        {"2", "Unified", "2048K", "0,60"},
        {"3", "Unified", "107520K", "0-29,60-89"}},
       "GenuineIntel",
       {2 * kMiB, 105 * kMiB, 60, LastLevel::Pool}},
      {"no caches reported", {}, "AuthenticAMD", kUnknownCaches},
  };
  for (const Case& c : cases) {
    const CacheTopology caches = read_tree(c.levels, c.vendor);
    EXPECT_EQ(caches.private_bytes, c.expected.private_bytes) << c.machine;
    EXPECT_EQ(caches.last_level_bytes, c.expected.last_level_bytes) << c.machine;
    EXPECT_EQ(caches.last_level_cpus, c.expected.last_level_cpus) << c.machine;
    EXPECT_EQ(caches.last_level, c.expected.last_level) << c.machine;
  }
}

// The private cache's size does not tell how the last level is built: Zen 5's is 1 MiB, and fixed shares
// of a 1024² `a + b` (0.8 MiB a thread) ran three times as fast as its plain loop of balanced pieces.
TEST(LastLevelOf, ComesFromHowTheVendorBuildsIt) {
  EXPECT_EQ(last_level_of("AuthenticAMD"), LastLevel::NearGroups);
  EXPECT_EQ(last_level_of("HygonGenuine"), LastLevel::NearGroups);
  EXPECT_EQ(last_level_of("GenuineIntel"), LastLevel::Pool);
  EXPECT_EQ(last_level_of(""), LastLevel::Pool);
  // Where the kernel reports nothing, only shares that fit in a private cache of 1 MiB are fixed.
  EXPECT_TRUE(fixed_shares_pay(kUnknownCaches, 15, square(1024, 2)));
  EXPECT_FALSE(fixed_shares_pay(kUnknownCaches, 15, square(1024, 3)));
}

}  // namespace
}  // namespace quorl
