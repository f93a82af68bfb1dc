// IDX image and label files from arbitrary bytes: the dataset opens or throws `Exception`, and every item
// it gives is the bytes of its record, each pixel divided by 255.
//
// Input: a 16-bit little-endian length n, then n bytes of the images file, then the labels file.
#include <algorithm>
#include <cstring>
#include <string>

#include "memory_file.h"
#include "quorl/quorl.h"

using quorl::fuzz::fail;

namespace {

// Splits the input into an images file and a labels file, opens a dataset on both through
// in-memory files, and compares its items with the raw bytes. The headers are read straight from
// the input after the dataset has opened, because opening is what shows that they are there. Sizes
// are compared before items, so that the item checks stay inside the two buffers. An `Exception`
// ends the run quietly, while fail aborts and so passes by the catch clauses.
constexpr std::size_t kImagesHeaderBytes = 16;
constexpr std::size_t kLabelsHeaderBytes = 8;
constexpr long kItemsChecked = 4;

std::uint32_t big_endian(const std::uint8_t* at) {
  // The widening comes before the shift because a byte promotes to int, where 0x80 << 24 would
  // reach the sign bit. Bytes 0, 0, 1, 2 give 258.
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

void check_item(quorl::MNISTDataset& dataset, long index, const std::uint8_t* images,
                const std::uint8_t* labels, std::size_t pixels, bool flat, long rows, long cols) {
  const std::vector<quorl::Tensor> item = dataset.item(index);
  if (item.size() != 2) fail("an item is not a pair");
  const quorl::Shape expected_shape = flat ? quorl::Shape{rows * cols} : quorl::Shape{1, rows, cols};
  if (!(item[0].shape() == expected_shape)) fail("image shape differs from the header");
  const quorl::Tensor image = item[0].contiguous();
  const float* values =
      static_cast<const float*>(static_cast<const quorl::cpu::TensorImpl&>(*image.impl()).data());
  // With 784 pixels, item 2 starts at 16 + 2 * 784 = 1584.
  const std::uint8_t* record = images + kImagesHeaderBytes + static_cast<std::size_t>(index) * pixels;
  for (std::size_t i = 0; i < pixels; ++i)
    if (values[i] != static_cast<float>(record[i]) / 255.0f) fail("pixel differs from its byte");
  if (item[1].item<int>() != labels[kLabelsHeaderBytes + static_cast<std::size_t>(index)])
    fail("label differs from its byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Bytes 0x10 0x01 ask for 272 image bytes; the minimum cuts a longer claim to what is left, and
  // the labels file is then empty.
  const std::size_t images_size = std::min<std::size_t>(size - 2, data[0] | (std::size_t{data[1]} << 8));
  const std::uint8_t* images = data + 2;
  const std::uint8_t* labels = images + images_size;
  const std::size_t labels_size = size - 2 - images_size;
  const quorl::fuzz::MemoryFile images_file(images, images_size);
  const quorl::fuzz::MemoryFile labels_file(labels, labels_size);
  // The lowest bit of the length doubles as the layout choice.
  const bool flat = (data[0] & 1) != 0;

  try {
    quorl::MNISTDataset dataset(images_file.path(), labels_file.path(), flat);
    // Opened, so both headers are there and the counts agree.
    const long count = static_cast<long>(big_endian(images + 4));
    const long rows = static_cast<long>(big_endian(images + 8));
    const long cols = static_cast<long>(big_endian(images + 12));
    if (dataset.size() != count || count != static_cast<long>(big_endian(labels + 4)))
      fail("dataset size differs from the headers");
    const auto pixels = static_cast<std::size_t>(rows * cols);
    // Dividing by count avoids the overflow that pixels * count could have, and count > 0 guards
    // the division.
    if (count > 0 && (pixels > (images_size - kImagesHeaderBytes) / static_cast<std::size_t>(count) ||
                      static_cast<std::size_t>(count) > labels_size - kLabelsHeaderBytes))
      fail("dataset opened files shorter than their headers say");
    for (long i = 0; i < std::min(count, kItemsChecked); ++i)
      check_item(dataset, i, images, labels, pixels, flat, rows, cols);
    // With 10 items this adds index 9 to the 0 to 3 above.
    if (count > 0) check_item(dataset, count - 1, images, labels, pixels, flat, rows, cols);
    for (const long outside : {-1L, count}) {
      try {
        dataset.item(outside);
        fail("an item outside the dataset was given");
      } catch (const quorl::Exception&) {
      }
    }
  } catch (const quorl::Exception&) {
  }
  return 0;
}
