#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quorl/gpu.h"

namespace {

// One log per program, so that GPU programs run side by side in one folder.
std::string layer_log;

// Fails the run when the validation layer wrote anything.
class ValidationLog : public ::testing::Environment {
 public:
  void TearDown() override {
    quorl::gpu::sync();
    std::ifstream log(layer_log);
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(text.str(), "") << "The validation layer reported problems";
  }
};

}  // namespace

int main(int argc, char** argv) {
  layer_log = std::filesystem::path(argv[0]).filename().string() + "_validation.log";
  // The layer reads its settings from a file that the environment names; the library only asks for the layer.
  const std::string settings = std::filesystem::absolute(layer_log + ".settings").string();
  std::ofstream(settings)
      << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n"
      << "khronos_validation.report_flags = error,warn\n"
      << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
      << "khronos_validation.log_filename = " << layer_log << "\n";
  setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
  std::remove(layer_log.c_str());
  quorl::gpu::enable_validation();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ValidationLog);
  return RUN_ALL_TESTS();
}
