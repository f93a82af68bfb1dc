/*
 * Builds small image and label files byte by byte, loads them through MNISTDataset and compares
 * the decoded tensors with the bytes written. The fixture leaves a valid pair of files on disk
 * before each test, and the tests then overwrite one or both to provoke truncation, bad headers
 * and mismatched counts. The last test reads the real Fashion-MNIST files and also passes them
 * through DataLoader for a whole epoch.
 */
#include "quorl/data/mnistdataset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "quorl/data/dataloader.h"
#include "support/errors.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

using Bytes = std::string;

// Puts the most significant byte first, as the file headers need: 65536 becomes 00 01 00 00. The
// explicit casts are required because braces refuse a narrowing conversion.
Bytes big_endian(std::uint32_t value) {
  return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// The header takes 16 bytes: the magic and three 32-bit numbers. The numbers are not checked
// against pixels, so a test can declare sizes that the data does not have.
Bytes images_file(std::uint32_t count, std::uint32_t rows, std::uint32_t cols, const Bytes& pixels) {
  // The explicit length 4 keeps the leading zero bytes; without it the string would end at the
  // first one and be empty.
  return Bytes("\0\0\x08\x03", 4) + big_endian(count) + big_endian(rows) + big_endian(cols) + pixels;
}

// The label header is 8 bytes, the magic and one count, followed by one byte per label.
Bytes labels_file(std::uint32_t count, const Bytes& labels) {
  return Bytes("\0\0\x08\x01", 4) + big_endian(count) + labels;
}

class MNISTFiles : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The test's name is part of both paths, so tests of this fixture do not overwrite each
    // other's files.
    images = testing::TempDir() + info->name() + "-images";
    labels = testing::TempDir() + info->name() + "-labels";
    // Three images of 2 x 3 pixels.
    pixels = Bytes(
        "\x00\x01\x80\xfe\xff\x10"
        "\x20\x30\x40\x50\x60\x70"
        "\xff\xff\x00\x00\x07\x09",
        18);
    write(images, images_file(3, 2, 3, pixels));
    // The label 0xc8 is 200, above 127, so reading it as a signed byte would give -56.
    write(labels, labels_file(3, Bytes("\x07\x00\xc8", 3)));
  }

  static void write(const std::string& path, const Bytes& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a dataset opens it.
    std::ofstream(path, std::ios_base::binary | std::ios_base::trunc) << bytes;
  }

  std::string images, labels;
  Bytes pixels;
};

TEST_F(MNISTFiles, ItemsAreImagesOverPixelBytesAndInt32Labels) {
  for (const bool flat : {false, true}) {
    SCOPED_TRACE(flat ? "flat" : "[1, rows, cols]");
    MNISTDataset dataset(images, labels, flat);
    EXPECT_EQ(dataset.size(), 3);
    EXPECT_EQ(dataset.item_size(), 2);
    const int expected_labels[] = {7, 0, 200};
    for (long i = 0; i < 3; ++i) {
      const std::vector<Tensor> item = dataset.item(i);
      ASSERT_EQ(item.size(), 2u);
      Values expected;
      for (long p = 0; p < 6; ++p) {
        // char may be signed, so the cast to uint8_t comes first: 0x80 must give 128 / 255, not
        // -128 / 255. Image i starts at byte i * 6.
        expected.push_back(static_cast<float>(static_cast<std::uint8_t>(pixels[i * 6 + p])) / 255.0f);
      }
      EXPECT_TRUE(has_values(item[0], flat ? Shape{6} : Shape{1, 2, 3}, expected));
      EXPECT_EQ(item[0].dtype(), dtype_t::Float32);
      EXPECT_TRUE(has_values(item[1], Shape{1}, {double(expected_labels[i])}));
      EXPECT_EQ(item[1].dtype(), dtype_t::Int32);
    }
    // The ends of the range must be exact: pixel 0 is 0x00 and gives 0, pixel 4 is 0xff and gives
    // 1.
    EXPECT_EQ(values_of(dataset.item(0)[0])[0], 0.0);
    EXPECT_EQ(values_of(dataset.item(0)[0])[4], 1.0);
    EXPECT_ERROR(dataset.item(3), "Invalid item index for MNIST dataset");
    EXPECT_ERROR(dataset.item(-1), "Invalid item index for MNIST dataset");
    EXPECT_ERROR(dataset.read_item(3), "Invalid item index for MNIST dataset");
    EXPECT_ERROR(dataset.read_item(-1), "Invalid item index for MNIST dataset");
  }
}

TEST_F(MNISTFiles, EveryTruncationIsRefused) {
  const Bytes image_bytes = images_file(3, 2, 3, pixels);
  // Tries every length from 0 to 33 of the 34 bytes (16 of header, 18 of pixels), so cuts fall
  // inside the magic, the counts and the pixels.
  for (std::size_t length = 0; length < image_bytes.size(); ++length) {
    write(images, image_bytes.substr(0, length));
    EXPECT_ERROR(MNISTDataset(images, labels, false), "MNISTDataset got invalid images file {}" + images)
        << length;
  }
  // The images must be whole again, or their error would hide the one expected for the labels.
  write(images, image_bytes);
  const Bytes label_bytes = labels_file(3, Bytes("\x07\x00\xc8", 3));
  for (std::size_t length = 0; length < label_bytes.size(); ++length) {
    write(labels, label_bytes.substr(0, length));
    EXPECT_ERROR(MNISTDataset(images, labels, false), "MNISTDataset got invalid labels file {}" + labels)
        << length;
  }
}

TEST_F(MNISTFiles, BadHeadersAndFiles) {
  // Each of these image files is loaded with the intact three-label file from SetUp, so the fault
  // lies in the images or in the count of 2 against 3.
  const struct {
    const char* what;
    Bytes image_bytes;
    const char* message;
  } cases[] = {
      {"label magic", Bytes("\0\0\x08\x01", 4) + images_file(3, 2, 3, pixels).substr(4),
       "MNISTDataset got invalid images file {}"},
      // 65536 * 65536 * 1 wraps to 0 in 32 bits, 2^32-1 cubed in 64.
      {"count times pixels past 32 bits", images_file(65536, 65536, 1, pixels),
       "MNISTDataset got invalid images file {}"},
      {"count times pixels past 64 bits", images_file(0xffffffff, 0xffffffff, 0xffffffff, pixels),
       "MNISTDataset got invalid images file {}"},
      {"no rows", images_file(3, 0, 3, pixels), "Shape dim can't be zero"},
      {"two images for three labels", images_file(2, 2, 3, pixels),
       "MNISTDataset got different number of images and labels {}, {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(images, c.image_bytes);
    EXPECT_ERROR(MNISTDataset(images, labels, false), c.message);
  }
  write(images, images_file(2, 2, 3, pixels));
  // The table above checks the start of this message; here the two paths that follow it are
  // checked as well.
  EXPECT_ERROR(MNISTDataset(images, labels, false),
               "MNISTDataset got different number of images and labels {}, {}" + images + labels);

  EXPECT_ERROR(MNISTDataset(images + ".missing", labels, false),
               "Failed to open file {}" + images + ".missing");
  // A directory is refused with the same message as a missing file.
  EXPECT_ERROR(MNISTDataset(testing::TempDir(), labels, false),
               "Failed to open file {}" + testing::TempDir());

  // A count of zero is valid, unlike zero rows: the header still declares 28 x 28 and no pixel
  // bytes follow.
  write(images, images_file(0, 28, 28, ""));
  write(labels, labels_file(0, ""));
  MNISTDataset empty(images, labels, true);
  EXPECT_EQ(empty.size(), 0);
}

// The unpacked files of the Debian package dataset-fashion-mnist.
TEST(FashionMNIST, RealFilesLoad) {
  const std::string folder = QUORL_FASHION_MNIST_DIR;
  ASSERT_FALSE(folder.empty())
      << "Fashion-MNIST was not unpacked at configure time; install dataset-fashion-mnist";
  const struct {
    const char* images;
    const char* labels;
    long count;
  } parts[] = {{"train-images-idx3-ubyte", "train-labels-idx1-ubyte", 60000},
               {"t10k-images-idx3-ubyte", "t10k-labels-idx1-ubyte", 10000}};
  for (const auto& part : parts) {
    SCOPED_TRACE(part.images);
    const std::string images = folder + "/" + part.images;
    MNISTDataset dataset(images, folder + "/" + part.labels, false);
    ASSERT_EQ(dataset.size(), part.count);

    std::ifstream raw(images, std::ios_base::binary);
    const Bytes file{std::istreambuf_iterator<char>(raw), std::istreambuf_iterator<char>()};
    // The last image is the one compared, since an error in the step from image to image would be
    // largest there.
    const long last = part.count - 1;
    const Values decoded = values_of(dataset.item(last)[0]);
    ASSERT_EQ(decoded.size(), 784u);
    for (std::size_t p = 0; p < decoded.size(); ++p) {
      // Skips the 16 header bytes and 28 * 28 = 784 bytes per earlier image; for the 10000-image
      // file the last image starts at 16 + 9999 * 784 = 7839232.
      const auto byte = static_cast<std::uint8_t>(file[16 + last * 784 + p]);
      ASSERT_EQ(decoded[p], static_cast<float>(byte) / 255.0f) << p;
    }

    // Batches of a whole epoch: shapes, and labels 0 to 9 with every class present.
    DataLoader loader(&dataset, 1000);
    std::vector<long> per_class(10);
    for (const Batch& batch : loader) {
      ASSERT_EQ(batch[0].shape(), (Shape{1000, 1, 28, 28}));
      ASSERT_EQ(batch[1].shape(), (Shape{1000, 1}));
      for (const double label : values_of(batch[1])) {
        // Must come before the count below, which uses the label as an index into ten elements.
        ASSERT_TRUE(label >= 0 && label <= 9) << label;
        ++per_class[static_cast<std::size_t>(label)];
      }
    }
    // The classes are balanced: 6000 images each in the first part and 1000 in the second. A batch
    // that was skipped or served twice would upset these totals.
    for (const long n : per_class) EXPECT_EQ(n, part.count / 10);
  }
}

}  // namespace
}  // namespace quorl::test
