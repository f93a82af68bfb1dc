#pragma once

#include <cstdint>
#include <string>

namespace quorl {

/// Where log lines go.
enum class LogTarget : std::int32_t { Console = 0, File = 1 };

/// Where log lines go and what they look like.
struct LogConfig {
  LogTarget target = LogTarget::Console;
  std::string file = "quorl.log";
  std::string format = "%(time) [%(log_level)] %(message)";
  std::string time_format = "%Y-%m-%d %H:%M:%S.%Qms";
};

/// Accepts a configuration and has no effect: the library writes no log lines.
void init_logging(const LogConfig& config);
/// `init_logging` of the defaults with the target `File` and `file`, which is neither checked nor opened.
void init_file_logging(const std::string& file);
/// `init_logging` of the defaults, whose target is the console.
void init_console_logging();

}  // namespace quorl
