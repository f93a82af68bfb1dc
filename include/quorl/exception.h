#pragma once

#include <exception>
#include <sstream>
#include <string>

namespace quorl {

/// The library's error type. Its text is "<file>: <line>: <message>".
/// It is exported explicitly so that modules built with hidden visibility can catch it.
class __attribute__((visibility("default"))) Exception : public std::exception {
 public:
  Exception(const std::string& message, const char* file, int line)
      : text_(std::string(file) + ": " + std::to_string(line) + ": " + message) {}

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

/// Streams the arguments one after the other, with no separators.
template <class... Args>
std::string args_to_string(const Args&... args) {
  std::ostringstream stream;
  (stream << ... << args);
  return stream.str();
}

namespace detail {

// Out of line and cold, so that a check costs its caller one branch.
template <class... Args>
[[noreturn, gnu::cold, gnu::noinline]] void throw_exception(const char* file, int line, Args... args) {
  throw Exception(args_to_string(args...), file, line);
}

}  // namespace detail
}  // namespace quorl

/// Throws an `Exception` that carries this file and line and the streamed arguments.
#define QUORL_THROW(...) ::quorl::detail::throw_exception(__FILE__, __LINE__, __VA_ARGS__)

/// Throws as `QUORL_THROW` unless `condition` holds. The message is built only on failure.
#define QUORL_CHECK(condition, ...) ((condition) ? void() : QUORL_THROW(__VA_ARGS__))
