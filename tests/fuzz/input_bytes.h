#pragma once

#include <cstddef>
#include <cstdint>

namespace quorl::fuzz {

// A fuzz input read a byte at a time, each choosing an operation or an argument; past its end every byte
// reads as 0, so that a short input still decodes whole calls.
class InputBytes {
 public:
  InputBytes(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}
  bool done() const { return at_ == end_; }
  std::uint8_t byte() { return at_ == end_ ? 0 : *at_++; }
  long in(long low, long high) { return low + static_cast<long>(byte()) % (high - low + 1); }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

}  // namespace quorl::fuzz
