// Outside images bounded before they grow: the consumer's pixel bound is
// checked once the header gives the size (before any pixel buffer), image
// files are read up to a bound checked against the file's size (before any
// byte is read), and the tensor of a source image holds the same values as
// the step-by-step conversion (RGB8, channels first, the element type, then
// v * 2/255 - 1).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/files.hpp"
#include "media/files_io.hpp"
#include "media/image_codecs.hpp"
#include "media/image_commands.hpp"
#include "tensor/tensor.hpp"
#include "tests/media/image_test_util.hpp"
#include "tests/support/blank_png.hpp"
#include "tests/support/must.hpp"

namespace {

namespace fs = std::filesystem;
namespace ic = zelv_media::image_codecs;
namespace files = zelv_media::files;
namespace zt = zelv_tensor;
using zelv_test_images::cat;
using zelv_test_images::spit;
using zelv_test_images::TempDir;

std::vector<uint8_t> be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// Bytes this process has read from files so far (/proc/self/io "rchar").
uint64_t bytes_read() {
  std::ifstream f("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (f >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// The conversion step by step, as the tensor library does each step.
zt::Tensor stepwise(const ic::Image& img, zt::DType dtype) {
  const ic::Image rgb = ic::to_rgb8(img);
  auto hwc = zelv_test::must(zt::from_host(std::span<const uint8_t>(rgb.data), zt::Shape{int64_t(rgb.height), int64_t(rgb.width), 3}));
  auto chw = zelv_test::must(zt::permute(hwc, {2, 0, 1}));
  auto typed = zelv_test::must(zt::to_dtype(chw, dtype));
  auto scaled = zelv_test::must(zt::affine(typed, 2.0 / 255.0, -1.0));
  return zelv_test::must(zt::unsqueeze(scaled, 0));
}

}  // namespace

// The 23,170 x 23,170 grey PNG of about half a megabyte (537 MB of samples,
// under the decoders' own memory limit) and headers of other formats that
// announce more pixels than the consumer takes: each refused with the file,
// its size and the bound, as soon as the header is read.
TEST(SourceImageBounds, LargerThanTheConsumerTakesIsRefusedAtTheHeader) {
  TempDir dir;
  const fs::path huge = dir / "huge.png";
  const uint64_t size = zelv_test::write_blank_grey_png(huge, 23170, 23170);
  EXPECT_LT(size, 600u * 1024);
  spit(dir / "wide.ppm", text("P6\n30000 20000\n255\n"));
  spit(dir / "wide.qoi", cat({text("qoif"), be32(30000), be32(20000), {3, 0}, std::vector<uint8_t>(8, 0)}));
  spit(dir / "wide.ff", cat({text("farbfeld"), be32(9000), be32(7000)}));
  struct Case {
    fs::path file;
    const char* size;
  };
  const Case cases[] = {
      {huge, "23170 x 23170"},
      {dir / "wide.ppm", "30000 x 20000"},
      {dir / "wide.qoi", "30000 x 20000"},
      {dir / "wide.ff", "9000 x 7000"},
  };
  for (const auto& c : cases) {
    const std::string want = "image " + files::quoted(c.file) + " is " + c.size +
                             " pixels; the round trip takes at most 16777216 pixels";
    auto t = files::image_to_tensor(c.file, zt::DType::F16, {16777216, "the round trip"});
    ASSERT_FALSE(t.ok()) << c.file;
    EXPECT_EQ(t.error(), want);
    auto p = files::image_preprocess(c.file, zt::DType::F32, {16777216, "the round trip"});
    ASSERT_FALSE(p.ok()) << c.file;
    EXPECT_EQ(p.error(), want);
  }
  // the image tools hold a source to the pixels an output may have
  auto inv = zelv_media::image_commands::invert_image_file(huge.string(), dir.path);
  ASSERT_FALSE(inv.ok());
  EXPECT_EQ(inv.error(), "image " + files::quoted(huge) + " is 23170 x 23170 pixels; an image tool takes at most " +
                             std::to_string(512ull * 1024 * 1024 / 3) + " pixels");
}

// The bound is the most pixels taken: an image of exactly that many decodes.
TEST(SourceImageBounds, TheBoundItselfIsTaken) {
  TempDir dir;
  ASSERT_TRUE(files::save_image_rgb8(std::vector<uint8_t>(6 * 4 * 3, 9), 6, 4, dir / "a.png").ok());
  struct Case {
    uint64_t bound;
    bool taken;
  };
  for (const Case c : {Case{24, true}, Case{23, false}, Case{0, true}, Case{1000, true}}) {
    auto t = files::image_to_tensor(dir / "a.png", zt::DType::F32, {c.bound, "the test"});
    EXPECT_EQ(t.ok(), c.taken) << c.bound;
    if (t.ok()) {
      EXPECT_EQ(t->shape(), (zt::Shape{1, 3, 4, 6}));
    }
  }
}

// The tensor filled row by row holds exactly the values of the conversion
// done step by step, for every 8-bit value, in each element type the routes
// use, from 8-bit RGB, grey with alpha and 16-bit RGBA sources.
TEST(SourceImageBounds, TensorValuesAreThoseOfTheStepwiseConversion) {
  ic::Image rgb;
  rgb.width = 32;
  rgb.height = 8;
  rgb.channels = 3;
  rgb.data.resize(32 * 8 * 3);
  for (size_t i = 0; i < rgb.data.size(); ++i) rgb.data[i] = uint8_t(i * 7 + i / 256);  // every value
  ic::Image grey_alpha;
  grey_alpha.width = 16;
  grey_alpha.height = 16;
  grey_alpha.channels = 2;
  grey_alpha.data.resize(16 * 16 * 2);
  for (size_t i = 0; i < grey_alpha.data.size(); ++i) grey_alpha.data[i] = uint8_t(i / 2);
  ic::Image wide;
  wide.width = 5;
  wide.height = 3;
  wide.channels = 4;
  wide.type = ic::SampleType::U16;
  wide.data.resize(5 * 3 * 4 * 2);
  for (size_t i = 0; i < wide.data.size() / 2; ++i) {
    const uint16_t v = uint16_t(i * 4099 + 128);
    std::memcpy(wide.data.data() + i * 2, &v, 2);
  }
  for (const ic::Image* img : {&rgb, &grey_alpha, &wide}) {
    for (zt::DType dtype : {zt::DType::F16, zt::DType::BF16, zt::DType::F32, zt::DType::F64}) {
      auto got = files::image_tensor(*img, dtype);
      ASSERT_TRUE(got.ok()) << got.error();
      const zt::Tensor want = stepwise(*img, dtype);
      EXPECT_EQ(got->shape(), want.shape());
      EXPECT_EQ(got->dtype(), dtype);
      EXPECT_EQ(zelv_test::must(zt::to_bytes(*got)), zelv_test::must(zt::to_bytes(want))) << zt::dtype_name(dtype) << " " << int(img->channels);
    }
  }
}

// A file above the read bound is refused from its size alone, naming the
// file, its size and the bound, by every reader of outside image files; a
// sparse file of 100 GiB stands for it.
TEST(ImageFileReadBound, LargerFilesAreRefusedUnread) {
  TempDir dir;
  const fs::path big = dir / "big.png";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(100) << 30), 0);
    ::close(fd);
  }
  const std::string want = files::quoted(big) + " is 107374182400 bytes, more than the 268435456 bytes read from such a file";
  const std::vector<std::pair<const char*, std::function<std::string()>>> readers = {
      {"by extension", [&] { return ic::load_image(big, ic::DecoderChoice::ExactExtension).error(); }},
      {"by content", [&] { return ic::load_image(big, ic::DecoderChoice::Content).error(); }},
      {"image_to_tensor", [&] { return files::image_to_tensor(big, zt::DType::F16).error(); }},
      {"record reader", [&] { return files::png_load_metadata_text(big).error(); }},
      {"record writer", [&] { return files::png_save_metadata_text(big, "{}").error(); }},
      {"image tool", [&] { return zelv_media::image_commands::invert_image_file(big.string(), dir.path).error(); }},
      {"image size", [&] { return zelv_media::image_commands::image_size(big.string()).error(); }},
  };
  for (const auto& [what, read] : readers) {
    const uint64_t before = bytes_read();
    EXPECT_EQ(read(), want) << what;
    EXPECT_LT(bytes_read() - before, 1u << 20) << what << ": the file was read";
  }
  EXPECT_EQ(fs::file_size(big), uint64_t(100) << 30);  // the record writer left it as it was

  // the bound itself is read; one byte more is not
  spit(dir / "ten", std::vector<uint8_t>(10, 1));
  EXPECT_EQ(zelv_test::must(files::read_file(dir / "ten", 10)).size(), 10u);
  auto over = files::read_file(dir / "ten", 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), files::quoted(dir / "ten") + " is 10 bytes, more than the 9 bytes read from such a file");
}
