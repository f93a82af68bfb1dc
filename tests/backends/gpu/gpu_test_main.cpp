#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "backends/gpu/vulkan/runtime/vkmanager.h"
#include "quorl/gpu.h"

namespace {

// One log per program, so that GPU programs run side by side in one folder.
std::string layer_log;

std::string read_layer_log() {
  std::ifstream log(layer_log);
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

// A death-test child ends inside its case: its log is read once the manager is gone, its exit included.
void fail_child_on_layer_messages() {
  const std::string text = read_layer_log();
  if (text.empty()) return;
  std::fprintf(stderr, "The validation layer reported problems:\n%s", text.c_str());
  std::_Exit(1);
}

bool is_death_test_child(int argc, char** argv) {
  constexpr std::string_view kFlag = "--gtest_internal_run_death_test";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).substr(0, kFlag.size()) == kFlag) return true;
  }
  return false;
}

// Fails the run when the validation layer wrote anything.
class ValidationLog : public ::testing::Environment {
 public:
  void TearDown() override {
    quorl::gpu::sync();
    EXPECT_EQ(read_layer_log(), "") << "The validation layer reported problems";
  }
};

// `--vulkan-without=timeline,float64` leaves those features of the device unused, so that the paths
// without them run here too.
quorl::gpu::vulkan::VkWithheldFeatures withheld_features(int argc, char** argv) {
  quorl::gpu::vulkan::VkWithheldFeatures withheld;
  constexpr std::string_view kFlag = "--vulkan-without=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, kFlag.size()) != kFlag) continue;
    std::string_view names = arg.substr(kFlag.size());
    while (!names.empty()) {
      const std::string_view name = names.substr(0, names.find(','));
      names.remove_prefix(std::min(names.size(), name.size() + 1));
      if (name == "timeline") {
        withheld.timeline_semaphore = true;
      } else if (name == "float64") {
        withheld.float64 = true;
      } else {
        std::fprintf(stderr, "unknown feature in %s\n", argv[i]);
        std::exit(2);
      }
    }
  }
  return withheld;
}

}  // namespace

int main(int argc, char** argv) {
  const quorl::gpu::vulkan::VkWithheldFeatures withheld = withheld_features(argc, argv);
  // One program may also run with features withheld, beside its plain run.
  layer_log = std::filesystem::path(argv[0]).filename().string() +
              (withheld.timeline_semaphore ? "_without_timeline" : "") +
              (withheld.float64 ? "_without_float64" : "") +
              (is_death_test_child(argc, argv) ? "_child" : "") + "_validation.log";
  // The layer reads its settings from a file that the environment names; the library only asks for the layer.
  const std::string settings = std::filesystem::absolute(layer_log + ".settings").string();
  std::ofstream(settings)
      << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n"
      << "khronos_validation.report_flags = error,warn\n"
      << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
      << "khronos_validation.log_filename = " << layer_log << "\n";
  setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
  std::remove(layer_log.c_str());
  // Registered before the manager is made, so run after it is destroyed.
  if (is_death_test_child(argc, argv)) std::atexit(fail_child_on_layer_messages);
  quorl::gpu::vulkan::VkManager::instance(true, withheld);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ValidationLog);
  return RUN_ALL_TESTS();
}
