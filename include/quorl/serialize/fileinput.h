#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "quorl/serialize/serialize.h"

namespace quorl {

/// Reads the record file that `FileOutput` writes. Every record's structure is checked when it is opened;
/// element codes and sizes are checked when a record is read. The first record of a name wins. Tensors
/// handed out are copies, so they outlive the `FileInput`. A record without dimensions reads back as a
/// rank-0 view of one element. The file must not change on disk while the `FileInput` lives; a read that
/// finds it changed throws "Corrupted checkpoint file {}" followed by the path.
class FileInput : public InputSerializer {
 public:
  /// Throws "Failed to open file {}", "Failed to get file info for {}", "Failed to mmap file {}" (for an
  /// empty file) or "Corrupted checkpoint file {}", each followed by the path.
  explicit FileInput(const std::string& path);
  ~FileInput() override;
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;

  void read(const std::string& name, float& value) override;
  void read(const std::string& name, double& value) override;
  void read(const std::string& name, long& value) override;
  void read(const std::string& name, int& value) override;
  void read(const std::string& name, unsigned int& value) override;
  void read(const std::string& name, signed char& value) override;
  void read(const std::string& name, unsigned char& value) override;
  void read(const std::string& name, bool& value) override;
  /// Throws, leaving `tensor` as it was, for a missing name, a target that is not on the CPU or differs in
  /// element type or dimensions, and a byte count that disagrees with the stored dimensions.
  void read(const std::string& name, Tensor& tensor) override;
  bool contains(const std::string& name) const override;

  /// Every distinct name with a new CPU tensor holding its record.
  std::map<std::string, Tensor> read_dict() const;

 private:
  template <class T>
  void read_scalar(const std::string& name, T& value);

  /// Where a record's payload, everything after its name, lies in the file.
  struct PayloadPlace {
    std::uint64_t offset;
    std::uint64_t size;
  };

  int fd = -1;
  std::string path;
  std::size_t size = 0;
  std::map<std::string, PayloadPlace> index;
};

}  // namespace quorl
