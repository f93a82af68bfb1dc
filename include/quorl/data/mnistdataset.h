#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorl/data/dataset.h"
#include "quorl/tensor_props.h"

namespace quorl {

/// One decoded MNIST item: pixels in [0, 1] row by row, and the label byte.
struct MNISTItem {
  std::vector<float> pixels;
  int label = 0;
};

/// Images and labels from a pair of IDX files (magic numbers 2051 and 2049). Each item is a Float32 image
/// of shape [rows * cols] when `flat`, else [1, rows, cols], with each pixel byte divided by 255, and an
/// Int32 label of shape [1]. Both files stay in memory; images are decoded when an item is asked for.
class MNISTDataset : public Dataset {
 public:
  /// Throws "Failed to open file {}", "MNISTDataset got invalid images file {}", "MNISTDataset got invalid
  /// labels file {}" (a wrong magic number, or a file shorter than its header says) or "MNISTDataset got
  /// different number of images and labels {}, {}", each followed by the path or paths.
  MNISTDataset(const std::string& images_file, const std::string& labels_file, bool flat);

  long size() override { return count; }
  /// Throws "Invalid item index for MNIST dataset" for an index outside 0 to `size()` - 1.
  std::vector<Tensor> item(long index) override;
  long item_size() const override { return 2; }

  /// Decodes the item at `index`, checked as in `item`.
  MNISTItem read_item(long index) const;

 private:
  // Each stores its file, checks it, and returns the count from its header.
  long read_images_file(const std::string& path);
  long read_labels_file(const std::string& path);

  TensorProperties image_props;
  bool flat;
  std::vector<std::uint8_t> images_file;
  std::vector<std::uint8_t> labels_file;
  long count = 0;
  long rows = 0;
  long cols = 0;
  long pixels = 0;
};

}  // namespace quorl
