#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quorl/gpu.h"

namespace {

const std::string kLayerLog = "vulkan_validation.log";

// Fails the run when the validation layer wrote anything.
class ValidationLog : public ::testing::Environment {
 public:
  void TearDown() override {
    quorl::gpu::sync();
    std::ifstream log(kLayerLog);
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(text.str(), "") << "The validation layer reported problems";
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The layer reads its settings from a file that the environment names; the library only asks for the layer.
  const std::string settings = std::filesystem::absolute("vk_layer_settings.txt").string();
  std::ofstream(settings)
      << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n"
      << "khronos_validation.report_flags = error,warn\n"
      << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
      << "khronos_validation.log_filename = " << kLayerLog << "\n";
  setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
  std::remove(kLayerLog.c_str());
  quorl::gpu::enable_validation();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ValidationLog);
  return RUN_ALL_TESTS();
}
