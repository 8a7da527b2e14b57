// Image decoding: every format against an independent decoder, hand-made
// files for the formats it cannot write, the three ways of choosing the
// decoder, the decode limit and damaged files.
#include "media/image_codecs.hpp"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/files.hpp"
#include "image_test_util.hpp"

namespace {

using namespace zelv_media;
using namespace zelv_test_images;
using image_codecs::DecoderChoice;
using image_codecs::Image;

Image load(const std::filesystem::path& p, DecoderChoice c = DecoderChoice::ExactExtension) {
  auto r = image_codecs::load_image(p, c);
  EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : Image{};
}

TEST(ImageDecode, AgreesWithAnIndependentDecoder) {
  TempDir dir;
  const auto expect = nlohmann::json::parse(run_reference("make_image_samples.py", shell_quote(dir.path.string())));
  ASSERT_GE(expect.size(), 20u);
  for (const auto& [name, e] : expect.items()) {
    SCOPED_TRACE(name);
    const Image img = image_codecs::to_rgb8(load(dir / name));
    ASSERT_EQ(img.width, e["w"].get<uint32_t>());
    ASSERT_EQ(img.height, e["h"].get<uint32_t>());
    const auto want = e["rgb"].get<std::vector<int>>();
    ASSERT_EQ(img.data.size(), want.size());
    // JPEG and lossy WebP may round differently between decoder builds.
    const bool lossy = name.ends_with(".jpg") || name == "lossy.webp";
    int worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int(img.data[i]) - want[i]));
    EXPECT_LE(worst, lossy ? 2 : 0);
  }
  // Alpha survives where the format has it.
  EXPECT_EQ(load(dir / "rgba.png").channels, 4);
  EXPECT_EQ(image_codecs::to_rgba8(load(dir / "rgba.png")).data, pattern(11, 7, 4));
  EXPECT_EQ(image_codecs::to_rgba8(load(dir / "alpha.webp")).data, pattern(11, 7, 4));
}

TEST(ImageDecode, HandMadeFarbfeldQoiPnm) {
  TempDir dir;
  // farbfeld: 16-bit big-endian RGBA.
  std::vector<uint8_t> ff = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd'};
  be32(ff, 2);
  be32(ff, 1);
  for (uint16_t v : {0xFFFF, 0x8080, 0x0000, 0xFFFF, 0x0101, 0x0202, 0x0303, 0x0000}) be16(ff, v);
  spit(dir / "a.ff", ff);
  Image f = load(dir / "a.ff");
  EXPECT_EQ(f.type, image_codecs::SampleType::U16);
  EXPECT_EQ(image_codecs::to_rgba8(f).data, (std::vector<uint8_t>{255, 128, 0, 255, 1, 2, 3, 0}));
  // Truncated farbfeld.
  ff.resize(ff.size() - 1);
  spit(dir / "b.ff", ff);
  EXPECT_FALSE(image_codecs::load_image(dir / "b.ff", DecoderChoice::ExactExtension).ok());

  // QOI through the encoder and back.
  Image src;
  src.width = 5;
  src.height = 4;
  src.channels = 4;
  src.data = pattern(5, 4, 4);
  ASSERT_TRUE(image_codecs::save_image_file(src, dir / "a.qoi").ok());
  EXPECT_EQ(load(dir / "a.qoi").data, pattern(5, 4, 4));

  // PNM in its ASCII, bitmap and PAM forms, with comments and odd maxvals.
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint8_t> rgb;
  };
  const Case cases[] = {
      {"a.pbm", "P1\n# comment\n3 1\n1 0 1\n", {0, 0, 0, 255, 255, 255, 0, 0, 0}},
      {"a.pgm", "P2 2 1 4\n0 4\n", {0, 0, 0, 255, 255, 255}},
      {"a.ppm", "P3\n1 1\n10\n10 5 0\n", {255, 128, 0}},
      {"b.pbm", std::string("P4\n9 1\n") + std::string("\x80\x80", 2), {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0}},
      {"a.pam", std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n") + std::string("\x01\x02\x03\x04", 4), {1, 2, 3}},
      {"w.pgm", std::string("P5\n1 1\n65535\n") + std::string("\x80\x00", 2), {128, 128, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(dir / c.name, std::vector<uint8_t>(c.text.begin(), c.text.end()));
    EXPECT_EQ(image_codecs::to_rgb8(load(dir / c.name)).data, c.rgb);
  }
  for (const char* bad : {"P2 2 1 4\n0 5\n", "P3\n1 1\n", "P6\n2 2\n255\nab", "P7\nWIDTH 1\n"}) {
    spit(dir / "bad.pnm", std::vector<uint8_t>(bad, bad + std::strlen(bad)));
    EXPECT_FALSE(image_codecs::load_image(dir / "bad.pnm", DecoderChoice::ExactExtension).ok()) << bad;
  }
}

// A Radiance file with flat (not run-length) scanlines.
std::vector<uint8_t> hdr_file() {
  const std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 2\n";
  std::vector<uint8_t> v(head.begin(), head.end());
  // mantissa * 2^(e - 136): e = 128 gives m / 256.
  for (uint8_t b : {128, 64, 0, 128, 255, 255, 255, 136}) v.push_back(b);
  return v;
}

// An uncompressed scanline OpenEXR file with float B, G, R channels.
std::vector<uint8_t> exr_file(uint32_t w, uint32_t h, const std::vector<float>& rgb) {
  std::vector<uint8_t> v = {0x76, 0x2f, 0x31, 0x01, 2, 0, 0, 0};
  auto str = [&](const std::string& s) { v.insert(v.end(), s.begin(), s.end()), v.push_back(0); };
  auto le32 = [&](uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
  };
  auto lef = [&](float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    le32(x);
  };
  str("channels");
  str("chlist");
  le32(3 * (2 + 16) + 1);
  for (const char* ch : {"B", "G", "R"}) {
    str(ch);
    le32(2);  // FLOAT
    for (int i = 0; i < 4; ++i) v.push_back(0);
    le32(1);
    le32(1);
  }
  v.push_back(0);
  str("compression");
  str("compression");
  le32(1);
  v.push_back(0);
  for (const char* win : {"dataWindow", "displayWindow"}) {
    str(win);
    str("box2i");
    le32(16);
    le32(0);
    le32(0);
    le32(w - 1);
    le32(h - 1);
  }
  str("lineOrder");
  str("lineOrder");
  le32(1);
  v.push_back(0);
  str("pixelAspectRatio");
  str("float");
  le32(4);
  lef(1.0f);
  str("screenWindowCenter");
  str("v2f");
  le32(8);
  lef(0.0f);
  lef(0.0f);
  str("screenWindowWidth");
  str("float");
  le32(4);
  lef(1.0f);
  v.push_back(0);
  const size_t table = v.size();
  const size_t line = 8 + size_t(w) * 3 * 4;
  for (uint32_t y = 0; y < h; ++y) {
    const uint64_t off = table + size_t(h) * 8 + y * line;
    for (int i = 0; i < 8; ++i) v.push_back(uint8_t(off >> (8 * i)));
  }
  for (uint32_t y = 0; y < h; ++y) {
    le32(y);
    le32(uint32_t(w * 3 * 4));
    for (int ch : {2, 1, 0})
      for (uint32_t x = 0; x < w; ++x) lef(rgb[(y * w + x) * 3 + size_t(ch)]);
  }
  return v;
}

std::vector<uint8_t> dds_header(uint32_t w, uint32_t h, uint32_t pf_flags, const char* fourcc, uint32_t bits,
                                uint32_t rm, uint32_t gm, uint32_t bm, uint32_t am) {
  std::vector<uint8_t> v(128, 0);
  std::memcpy(v.data(), "DDS ", 4);
  auto put = [&](size_t off, uint32_t x) { std::memcpy(&v[off], &x, 4); };
  put(4, 124);
  put(8, 0x1007);
  put(12, h);
  put(16, w);
  put(76, 32);
  put(80, pf_flags);
  if (fourcc) std::memcpy(&v[84], fourcc, 4);
  put(88, bits);
  put(92, rm);
  put(96, gm);
  put(100, bm);
  put(104, am);
  put(108, 0x1000);
  return v;
}

TEST(ImageDecode, HandMadeHdrExrDds) {
  TempDir dir;
  spit(dir / "a.hdr", hdr_file());
  Image hdr = load(dir / "a.hdr");
  EXPECT_EQ(hdr.type, image_codecs::SampleType::F32);
  // 0.5 -> 128, 0.25 -> 64, 0 -> 0; the second pixel is above 1 -> 255.
  EXPECT_EQ(image_codecs::to_rgb8(hdr).data, (std::vector<uint8_t>{128, 64, 0, 255, 255, 255}));

  spit(dir / "a.exr", exr_file(2, 2, {0.0f, 0.5f, 1.0f, 2.0f, -1.0f, 0.25f, 0.1f, 0.2f, 0.3f, 1.0f, 1.0f, 1.0f}));
  Image exr = load(dir / "a.exr");
  // Samples pass through half floats: 0.1 becomes 0.09998 (25 of 255).
  EXPECT_EQ(image_codecs::to_rgb8(exr).data, (std::vector<uint8_t>{0, 128, 255, 255, 0, 64, 25, 51, 77, 255, 255, 255}));
  auto cut = exr_file(2, 2, std::vector<float>(12, 0.5f));
  cut.resize(cut.size() - 10);
  spit(dir / "cut.exr", cut);
  EXPECT_FALSE(image_codecs::load_image(dir / "cut.exr", DecoderChoice::ExactExtension).ok());

  // DXT1: red and blue end points, a row of each palette entry.
  auto dxt1 = dds_header(4, 4, 0x4, "DXT1", 0, 0, 0, 0, 0);
  for (uint8_t b : {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0xE4, 0xE4, 0xE4}) dxt1.push_back(b);
  spit(dir / "a.dds", dxt1);
  Image d1 = load(dir / "a.dds");
  ASSERT_EQ(d1.width, 4u);
  const std::vector<uint8_t> row0 = {255, 0, 0, 255, 0, 0, 255, 255, 170, 0, 85, 255, 85, 0, 170, 255};
  EXPECT_EQ(std::vector<uint8_t>(d1.data.begin(), d1.data.begin() + 16), row0);

  // DXT5: alpha end points 255 and 0, all pixels index 1 (alpha 0).
  auto dxt5 = dds_header(2, 2, 0x4, "DXT5", 0, 0, 0, 0, 0);
  for (uint8_t b : {255, 0, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24}) dxt5.push_back(b);
  for (uint8_t b : {0xE0, 0x07, 0xE0, 0x07, 0, 0, 0, 0}) dxt5.push_back(b);  // green
  spit(dir / "b.dds", dxt5);
  Image d5 = load(dir / "b.dds");
  EXPECT_EQ(d5.width, 2u);
  EXPECT_EQ(std::vector<uint8_t>(d5.data.begin(), d5.data.begin() + 4), (std::vector<uint8_t>{0, 255, 0, 0}));

  // Uncompressed 16-bit 5:6:5.
  auto u565 = dds_header(1, 1, 0x40, nullptr, 16, 0xF800, 0x07E0, 0x001F, 0);
  u565.push_back(0x1F);
  u565.push_back(0x00);
  spit(dir / "c.dds", u565);
  EXPECT_EQ(load(dir / "c.dds").data, (std::vector<uint8_t>{0, 0, 255, 255}));

  // Truncated block data and an unknown compression.
  dxt1.resize(dxt1.size() - 1);
  spit(dir / "t.dds", dxt1);
  EXPECT_FALSE(image_codecs::load_image(dir / "t.dds", DecoderChoice::ExactExtension).ok());
  spit(dir / "u.dds", dds_header(4, 4, 0x4, "ATI2", 0, 0, 0, 0, 0));
  EXPECT_FALSE(image_codecs::load_image(dir / "u.dds", DecoderChoice::ExactExtension).ok());
}

TEST(ImageDecode, IcoWithBitmapEntryUsesItsMask) {
  TempDir dir;
  // One 2x2 24-bit entry: bottom row first, rows padded to 4 bytes; then the
  // AND mask (top-left pixel transparent).
  std::vector<uint8_t> dib;
  auto le32 = [&](uint32_t x) {
    for (int i = 0; i < 4; ++i) dib.push_back(uint8_t(x >> (8 * i)));
  };
  le32(40);
  le32(2);
  le32(4);  // doubled height
  dib.push_back(1), dib.push_back(0);
  dib.push_back(24), dib.push_back(0);
  for (int i = 0; i < 6; ++i) le32(0);
  // Bottom row: blue, green (BGR order); top row: red, white.
  for (uint8_t b : {255, 0, 0, 0, 255, 0, 0, 0}) dib.push_back(b);
  for (uint8_t b : {0, 0, 255, 255, 255, 255, 0, 0}) dib.push_back(b);
  // Mask rows (bottom first): bottom row opaque, top row left pixel set.
  le32(0);
  dib.push_back(0x80), dib.push_back(0), dib.push_back(0), dib.push_back(0);
  std::vector<uint8_t> ico = {0, 0, 1, 0, 1, 0, 2, 2, 0, 0, 1, 0, 24, 0};
  const uint32_t size = uint32_t(dib.size()), off = 22;
  for (int i = 0; i < 4; ++i) ico.push_back(uint8_t(size >> (8 * i)));
  for (int i = 0; i < 4; ++i) ico.push_back(uint8_t(off >> (8 * i)));
  ico.insert(ico.end(), dib.begin(), dib.end());
  spit(dir / "a.ico", ico);
  Image img = load(dir / "a.ico");
  ASSERT_EQ(img.channels, 4);
  EXPECT_EQ(img.data, (std::vector<uint8_t>{255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 255, 255, 0, 255, 0, 255}));
}

TEST(ImageDecode, DecoderChoiceRules) {
  TempDir dir;
  ASSERT_TRUE(files::save_image_rgb8(pattern(4, 3, 3), 4, 3, dir / "src.png").ok());
  ASSERT_TRUE(files::save_image_rgb8(pattern(4, 3, 3), 4, 3, dir / "src.jpg").ok());
  const auto png = slurp(dir / "src.png");
  const auto jpg = slurp(dir / "src.jpg");
  spit(dir / "photo.PNG", png);
  spit(dir / "photo.dat", png);
  spit(dir / "jpeg_in.png", jpg);
  spit(dir / "README", png);

  // By exact extension: .PNG is no known format; JPEG bytes in a .png fail.
  EXPECT_TRUE(image_codecs::load_image(dir / "src.png", DecoderChoice::ExactExtension).ok());
  EXPECT_FALSE(image_codecs::load_image(dir / "photo.PNG", DecoderChoice::ExactExtension).ok());
  EXPECT_FALSE(image_codecs::load_image(dir / "jpeg_in.png", DecoderChoice::ExactExtension).ok());
  EXPECT_FALSE(image_codecs::load_image(dir / "README", DecoderChoice::ExactExtension).ok());

  // By extension in any case: .PNG decodes; a PNG named .dat does not.
  EXPECT_EQ(image_codecs::load_image(dir / "photo.PNG", DecoderChoice::AnyCaseExtension)->data, pattern(4, 3, 3));
  EXPECT_FALSE(image_codecs::load_image(dir / "photo.dat", DecoderChoice::AnyCaseExtension).ok());
  EXPECT_FALSE(image_codecs::load_image(dir / "jpeg_in.png", DecoderChoice::AnyCaseExtension).ok());

  // By content: the bytes decide, the extension only when they match nothing.
  EXPECT_EQ(image_codecs::load_image(dir / "photo.dat", DecoderChoice::Content)->data, pattern(4, 3, 3));
  EXPECT_TRUE(image_codecs::load_image(dir / "jpeg_in.png", DecoderChoice::Content).ok());
  EXPECT_TRUE(image_codecs::load_image(dir / "README", DecoderChoice::Content).ok());
  Image tga_src;
  tga_src.width = 3;
  tga_src.height = 2;
  tga_src.channels = 3;
  tga_src.data = pattern(3, 2, 3);
  ASSERT_TRUE(image_codecs::save_image_file(tga_src, dir / "x.tga").ok());
  EXPECT_EQ(image_codecs::load_image(dir / "x.tga", DecoderChoice::Content)->data, pattern(3, 2, 3));
  spit(dir / "junk.dat", {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_FALSE(image_codecs::load_image(dir / "junk.dat", DecoderChoice::Content).ok());

  // The extension rule itself.
  EXPECT_EQ(image_codecs::file_extension("a/b.c/d"), std::nullopt);
  EXPECT_EQ(image_codecs::file_extension(".hidden"), std::nullopt);
  EXPECT_EQ(image_codecs::file_extension("a."), std::optional<std::string>(""));
  EXPECT_EQ(image_codecs::file_extension("x/photo.final.JPG"), std::optional<std::string>("JPG"));
}

// A PNG signature and an IHDR announcing a huge image, then a tiny IDAT.
std::vector<uint8_t> huge_png(uint32_t w, uint32_t h) {
  std::vector<uint8_t> v = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  tag(ihdr, "IHDR");
  be32(ihdr, w);
  be32(ihdr, h);
  for (uint8_t b : {8, 6, 0, 0, 0}) ihdr.push_back(b);
  be32(v, 13);
  v.insert(v.end(), ihdr.begin(), ihdr.end());
  // CRC over type and data.
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : ihdr) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  be32(v, ~c);
  // The decoder stops at the image data's chunk header.
  be32(v, 2);
  tag(v, "IDAT");
  v.insert(v.end(), {0x78, 0x9c, 0, 0, 0, 0});
  return v;
}

TEST(ImageDecode, DecodeLimitRefusesLargeImagesBeforeAllocating) {
  TempDir dir;
  ASSERT_TRUE(files::save_image_rgb8(pattern(100, 100, 3), 100, 100, dir / "a.png").ok());
  image_codecs::DecodeLimits small;
  small.max_alloc = 1000;
  auto r = image_codecs::load_image(dir / "a.png", DecoderChoice::ExactExtension, small);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("decode limit"), std::string::npos) << r.error();

  // Headers that announce huge images, in several formats.
  std::vector<uint8_t> ff = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd'};
  be32(ff, 60000);
  be32(ff, 60000);
  std::vector<uint8_t> qoi = {'q', 'o', 'i', 'f'};
  be32(qoi, 30000);
  be32(qoi, 30000);
  qoi.push_back(4);
  qoi.push_back(0);
  for (int i = 0; i < 7; ++i) qoi.push_back(0);
  qoi.push_back(1);
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x3B};
  std::string pgm = "P5\n60000 60000\n255\n";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"huge.png", huge_png(100000, 100000)},
      {"huge.ff", ff},
      {"huge.qoi", qoi},
      {"huge.gif", gif},
      {"huge.pgm", std::vector<uint8_t>(pgm.begin(), pgm.end())},
      {"huge.dds", dds_header(60000, 60000, 0x4, "DXT1", 0, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    spit(dir / c.name, c.bytes);
    auto res = image_codecs::load_image(dir / c.name, DecoderChoice::ExactExtension);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_NE(res.error().find("decode limit"), std::string::npos) << c.name << ": " << res.error();
  }
}

TEST(ImageDecode, DamagedFilesFailWithoutCrashing) {
  TempDir dir;
  const auto samples = dir / "s";
  std::filesystem::create_directory(samples);
  run_reference("make_image_samples.py", shell_quote(samples.string()));
  for (const auto& entry : std::filesystem::directory_iterator(samples)) {
    const auto bytes = slurp(entry.path());
    const std::string name = entry.path().filename().string();
    for (size_t cut : {size_t(0), size_t(1), size_t(8), bytes.size() / 2, bytes.size() - 1}) {
      const auto p = dir / ("cut" + std::to_string(cut) + "-" + name);
      spit(p, std::vector<uint8_t>(bytes.begin(), bytes.begin() + ptrdiff_t(cut)));
      auto r = image_codecs::load_image(p, DecoderChoice::ExactExtension);
      // Formats with checked data must notice a file cut in half.
      if (cut == bytes.size() / 2 && (name.ends_with(".png") || name.ends_with(".jpg") || name.ends_with(".webp") ||
                                      name.ends_with(".gif") || name.ends_with(".tiff") || name.ends_with(".ppm"))) {
        EXPECT_FALSE(r.ok()) << name << " cut at " << cut;
      }
      if (cut < 8) {
        EXPECT_FALSE(r.ok()) << name << " cut at " << cut;
      }
    }
  }
}

// Flipped bytes, cut lengths and stray lengths in every sample: the decoders
// must return (an image or an error) and never crash or read out of bounds
// (the sanitizer build runs this too).
TEST(ImageDecode, MutatedFilesNeverCrash) {
  TempDir dir;
  const auto samples = dir / "s";
  std::filesystem::create_directory(samples);
  run_reference("make_image_samples.py", shell_quote(samples.string()));
  std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(samples))
    inputs.emplace_back(entry.path().extension().string().substr(1), slurp(entry.path()));
  inputs.emplace_back("hdr", hdr_file());
  inputs.emplace_back("exr", exr_file(3, 2, std::vector<float>(18, 0.25f)));
  inputs.emplace_back("ff", std::vector<uint8_t>{'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd', 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8});
  auto dxt = dds_header(8, 4, 0x4, "DXT5", 0, 0, 0, 0, 0);
  dxt.resize(dxt.size() + 32, 0x5A);
  inputs.emplace_back("dds", dxt);
  uint64_t state = 0x1234567;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(state >> 33);
  };
  size_t decoded = 0, failed = 0;
  for (const auto& [ext, bytes] : inputs) {
    const auto format = image_codecs::format_from_extension(ext, true);
    ASSERT_TRUE(format.has_value()) << ext;
    for (int round = 0; round < 150; ++round) {
      std::vector<uint8_t> m = bytes;
      const int flips = 1 + int(next() % 4);
      for (int f = 0; f < flips && !m.empty(); ++f) {
        const size_t at = next() % m.size();
        switch (next() % 3) {
          case 0: m[at] ^= uint8_t(1u << (next() % 8)); break;
          case 1: m[at] = uint8_t(next()); break;
          default: m[at] = (next() & 1) ? 0xFF : 0x00; break;
        }
      }
      if (next() % 4 == 0 && !m.empty()) m.resize(next() % m.size());
      image_codecs::DecodeLimits limits;
      limits.max_alloc = 8u << 20;
      auto r = image_codecs::decode(m, *format, limits);
      (r.ok() ? decoded : failed)++;
    }
  }
  EXPECT_GT(decoded + failed, 0u);
}

}  // namespace
