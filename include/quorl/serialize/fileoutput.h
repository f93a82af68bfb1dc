#pragma once

#include <fstream>
#include <map>
#include <string>

#include "quorl/serialize/serialize.h"

namespace quorl {

/// Writes the checkpoint record file: a headerless sequence of records, each its 64-bit length, the 64-bit
/// name length, the name, the 32-bit element code and rank, the 64-bit dimensions, the 64-bit byte count and
/// the little-endian elements. Each write reaches the file before it returns, so a failed one (a full disk)
/// throws `std::ios_base::failure` there, whose text names the file and the system's reason; every later
/// write then fails too.
class FileOutput : public OutputSerializer {
 public:
  /// Creates or truncates `path`; throws `std::ios_base::failure`, naming the file and the system's reason,
  /// when it cannot be opened.
  explicit FileOutput(const std::string& path);
  /// Closes the file; a failure there is swallowed, as every record was already flushed.
  ~FileOutput() override;
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  void write(const std::string& name, float value) override;
  void write(const std::string& name, double value) override;
  /// Throws `Exception` for a value outside the Int32 range, before anything is written.
  void write(const std::string& name, long value) override;
  void write(const std::string& name, int value) override;
  void write(const std::string& name, unsigned int value) override;
  void write(const std::string& name, signed char value) override;
  void write(const std::string& name, unsigned char value) override;
  void write(const std::string& name, bool value) override;
  /// Throws "Tensor is not defined!" for an undefined tensor, before anything is written.
  void write(const std::string& name, const Tensor& tensor) override;
  void write_dict(const std::map<std::string, Tensor>& tensors, const std::string& prefix) override;

 private:
  template <class T>
  void write_scalar(const std::string& name, T value);

  std::string path;
  std::ofstream out;
};

}  // namespace quorl
