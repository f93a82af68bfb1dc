/*
 * Keeps an images file and a labels file in memory as raw bytes and decodes an image to floats
 * each time it is asked for. The constructor reads and checks both, takes the image dimensions
 * from the images header, and refuses the pair unless their item counts agree. Later reads then
 * need only an index check, because the header checks have shown that the bytes of every declared
 * item are present.
 */
#include "quorl/data/mnistdataset.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/exception.h"

namespace quorl {
namespace {

// The two signatures differ in their last byte, so an images file passed as labels, or the
// reverse, is refused.
constexpr std::array<std::uint8_t, 4> kImagesMagic = {0, 0, 8, 3};
constexpr std::array<std::uint8_t, 4> kLabelsMagic = {0, 0, 8, 1};
// Four 4-byte fields: the signature, the image count, the rows and the columns. The labels header
// has only the first two.
constexpr std::uint64_t kImagesHeaderBytes = 16;
constexpr std::uint64_t kLabelsHeaderBytes = 8;
// One entry for each value of a byte, so a pixel can index the table without a range check.
constexpr int kPixelLevels = 256;

// Every pixel byte as the float that b / 255.0f gives.
constexpr std::array<float, kPixelLevels> kPixelValues = [] {
  std::array<float, kPixelLevels> values{};
  for (int b = 0; b < kPixelLevels; ++b) values[b] = static_cast<float>(b) / 255.0f;
  return values;
}();

std::vector<std::uint8_t> read_buffer(const std::string& path) {
  // The size query fails for a directory, whose end position would otherwise be taken for a size.
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  std::ifstream file(path, std::ios_base::binary);
  QUORL_CHECK(!error && file.is_open(), "Failed to open file {}", path);
  // Must follow the check above: on an error `file_size` returns the largest uintmax_t, which is
  // no size to allocate.
  std::vector<std::uint8_t> bytes(size);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // Also catches a file that became shorter after its size was taken.
  QUORL_CHECK(file && static_cast<std::uintmax_t>(file.gcount()) == size, "Failed to open file {}", path);
  return bytes;
}

// The big-endian 32-bit field at `offset`.
long header_field(const std::vector<std::uint8_t>& file, std::size_t offset) {
  std::uint32_t value = 0;
  // The first byte ends up highest: 0, 0, 234, 96 gives 234 * 256 + 96 = 60000. Unsigned
  // arithmetic keeps a set top bit from turning into a sign.
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | file[offset + i];
  return static_cast<long>(value);
}

bool starts_with(const std::vector<std::uint8_t>& file, const std::array<std::uint8_t, 4>& magic,
                 std::uint64_t header_bytes) {
  // The size is tested first so that the comparison stays within the bytes. A pass also means that
  // the header fields can be read.
  return file.size() >= header_bytes && std::equal(magic.begin(), magic.end(), file.begin());
}

// Whether `file` holds a header and then at least `count` * `item_bytes` bytes, computed without overflow.
bool holds_items(const std::vector<std::uint8_t>& file, std::uint64_t header_bytes, long count,
                 long item_bytes) {
  // Needs `starts_with` to have passed for the same header size, or the subtraction below would
  // wrap around. Bytes after the last item are accepted.
  std::uint64_t needed = 0;
  return !__builtin_mul_overflow(static_cast<std::uint64_t>(count), static_cast<std::uint64_t>(item_bytes),
                                 &needed) &&
         needed <= file.size() - header_bytes;
}

// Writes image `index` of the images file as floats to `out`.
void decode_image(const std::vector<std::uint8_t>& file, long index, long pixels, float* out) {
  // Images lie back to back after the header: with 784 pixels, image 2 starts at byte 16 + 2 * 784
  // = 1584. The caller checks `index` and provides room for `pixels` floats.
  const std::uint8_t* image = file.data() + kImagesHeaderBytes + static_cast<std::size_t>(index * pixels);
  for (long i = 0; i < pixels; ++i) out[i] = kPixelValues[image[i]];
}

}  // namespace

MNISTDataset::MNISTDataset(const std::string& images_file, const std::string& labels_file, bool flat)
    : image_props(Shape{1, 1}, device_t::CPU, dtype_t::Float32, 0), flat(flat) {
  // Replaces the placeholder shape [1, 1] of `image_props` with the one from the file.
  const long image_count = read_images_file(images_file);
  const long label_count = read_labels_file(labels_file);
  QUORL_CHECK(image_count == label_count, "MNISTDataset got different number of images and labels {}, {}",
              images_file, labels_file);
  count = image_count;
}

long MNISTDataset::read_images_file(const std::string& path) {
  images_file = read_buffer(path);
  QUORL_CHECK(starts_with(images_file, kImagesMagic, kImagesHeaderBytes),
              "MNISTDataset got invalid images file {}", path);
  const long images = header_field(images_file, 4);
  rows = header_field(images_file, 8);
  cols = header_field(images_file, 12);
  // Each factor can be close to 2^32, so the product may not fit a long. It is tested first
  // because `holds_items` takes the resulting `pixels` as its item size.
  QUORL_CHECK(!__builtin_mul_overflow(rows, cols, &pixels) &&
                  holds_items(images_file, kImagesHeaderBytes, images, pixels),
              "MNISTDataset got invalid images file {}", path);
  // For 28 x 28 images this is [784] when flat and [1, 28, 28] otherwise. Every image tensor is
  // later created from these properties.
  image_props = image_props.clone().with_shape(flat ? Shape{pixels} : Shape{1, rows, cols});
  return images;
}

long MNISTDataset::read_labels_file(const std::string& path) {
  labels_file = read_buffer(path);
  QUORL_CHECK(starts_with(labels_file, kLabelsMagic, kLabelsHeaderBytes),
              "MNISTDataset got invalid labels file {}", path);
  const long labels = header_field(labels_file, 4);
  // A label takes one byte, hence the item size of 1.
  QUORL_CHECK(holds_items(labels_file, kLabelsHeaderBytes, labels, 1),
              "MNISTDataset got invalid labels file {}", path);
  return labels;
}

MNISTItem MNISTDataset::read_item(long index) const {
  QUORL_CHECK(index >= 0 && index < count, "Invalid item index for MNIST dataset");
  MNISTItem item;
  item.label = labels_file[kLabelsHeaderBytes + static_cast<std::size_t>(index)];
  // Sized before decoding, since `decode_image` writes through a bare pointer and cannot grow the
  // vector.
  item.pixels.resize(static_cast<std::size_t>(pixels));
  decode_image(images_file, index, pixels, item.pixels.data());
  return item;
}

std::vector<Tensor> MNISTDataset::item(long index) {
  QUORL_CHECK(index >= 0 && index < count, "Invalid item index for MNIST dataset");
  // Decoded straight into the new tensor: the loader asks for every image of every epoch.
  Tensor image = Tensor::empty(image_props);
  decode_image(images_file, index, pixels,
               static_cast<cpu::TensorImpl&>(*image.impl()).mutable_data_ptr<float>());
  // Widened from the file's single byte to an int, because the tensor below is described as Int32
  // and takes its element from this address.
  const int label = labels_file[kLabelsHeaderBytes + static_cast<std::size_t>(index)];
  return {std::move(image),
          Tensor::from_blob(&label, TensorProperties(Shape{1}, image_props.device(), dtype_t::Int32, 0))};
}

}  // namespace quorl
