#pragma once

#include <cstdint>
#include <string>

namespace quorl {

/// Values of `LogConfig::target`.
inline constexpr std::int32_t kLogToConsole = 0;
inline constexpr std::int32_t kLogToFile = 1;

/// Where log lines go and what they look like.
struct LogConfig {
  /// `kLogToConsole` or `kLogToFile`; any other value is accepted as well.
  std::int32_t target = kLogToConsole;
  std::string file = "quorl.log";
  std::string format = "%(time) [%(log_level)] %(message)";
  std::string time_format = "%Y-%m-%d %H:%M:%S.%Qms";
};

/// Accepts a configuration and has no effect: the library writes no log lines.
void init_logging(const LogConfig& config);
/// `init_logging` of the defaults with the target `kLogToFile` and `file`, which is neither checked nor
/// opened.
void init_file_logging(const std::string& file);
/// `init_logging` of the defaults, whose target is the console.
void init_console_logging();

}  // namespace quorl
