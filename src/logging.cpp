#include "quorl/logging.h"

namespace quorl {

// The library writes no log lines, so there is nothing to configure yet.
void init_logging(const LogConfig& /*config*/) {}

void init_file_logging(const std::string& file) {
  LogConfig config;
  config.target = kLogToFile;
  config.file = file;
  init_logging(config);
}

void init_console_logging() {
  LogConfig config;
  config.target = kLogToConsole;
  init_logging(config);
}

}  // namespace quorl
