// Writes small valid inputs for each fuzz target into <dir>/checkpoint, <dir>/idx, <dir>/network and
// <dir>/views, made by the library itself, so that no binary file is kept in the source tree.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorl/quorl.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void save(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios_base::binary | std::ios_base::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes load(const fs::path& path) {
  std::ifstream in(path, std::ios_base::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void checkpoints(const fs::path& dir) {
  const quorl::TensorProperties floats(quorl::Shape{2, 3});
  {
    quorl::FileOutput out((dir / "several").string());
    out.write("weight", quorl::Tensor::arange(6, floats).view(quorl::Shape{2, 3}));
    out.write("bias", quorl::Tensor::full(0.5f, quorl::TensorProperties(quorl::Shape{2})));
    out.write("step", 7);
    out.write("rate", 0.25);
    out.write("flag", true);
    out.write("small", static_cast<signed char>(-3));
  }
  {
    quorl::FileOutput out((dir / "linear").string());
    quorl::LinearImpl linear(3, 2);
    linear.save(out, "linear.");
  }
  {
    quorl::FileOutput out((dir / "one").string());
    out.write("weight", quorl::Tensor::ones(quorl::TensorProperties(
                            quorl::Shape{1, 2, 1, 2}, quorl::device_t::CPU, quorl::dtype_t::Int32)));
  }
}

void put32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The fuzz input: a 16-bit little-endian length, the images file, then the labels file.
Bytes idx_pair(std::uint32_t count, std::uint32_t rows, std::uint32_t cols) {
  Bytes images = {0, 0, 8, 3};
  put32(images, count);
  put32(images, rows);
  put32(images, cols);
  for (std::uint32_t i = 0; i < count * rows * cols; ++i) images.push_back(static_cast<std::uint8_t>(i * 37));
  Bytes labels = {0, 0, 8, 1};
  put32(labels, count);
  for (std::uint32_t i = 0; i < count; ++i) labels.push_back(static_cast<std::uint8_t>(i % 10));
  Bytes input = {static_cast<std::uint8_t>(images.size()), static_cast<std::uint8_t>(images.size() >> 8)};
  input.insert(input.end(), images.begin(), images.end());
  input.insert(input.end(), labels.begin(), labels.end());
  return input;
}

// Programs from a fixed generator: each byte chooses an operation or an argument.
Bytes program(std::uint32_t seed, std::size_t length) {
  Bytes bytes;
  for (std::size_t i = 0; i < length; ++i) {
    seed = seed * 1664525u + 1013904223u;
    bytes.push_back(static_cast<std::uint8_t>(seed >> 24));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  for (const char* target : {"checkpoint", "idx", "network", "views"}) fs::create_directories(root / target);
  checkpoints(root / "checkpoint");
  // The real reader must accept what the library wrote.
  quorl::FileInput check((root / "checkpoint" / "several").string());
  if (!check.contains("weight")) return 1;

  save(root / "idx" / "three", idx_pair(3, 2, 3));
  save(root / "idx" / "empty", idx_pair(0, 4, 4));
  save(root / "idx" / "square", idx_pair(2, 5, 5));
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    save(root / "views" / ("program" + std::to_string(seed)), program(seed, 64 * seed));
    save(root / "network" / ("calls" + std::to_string(seed)), program(seed + 100, 96 * seed));
  }
  return load(root / "idx" / "three").empty() ? 1 : 0;
}
