// Image tools: the pixel operations against the independent reference
// script, and the commands end to end on files.
#include "media/image_tools.hpp"

#include <cmath>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/files.hpp"
#include "media/image_commands.hpp"
#include "image_test_util.hpp"

namespace {

using namespace zelv_media;
using namespace zelv_test_images;
using image_codecs::Image;

// Nothing checks that data holds w * h * c samples, so callers must pass exactly that many, row by
// row with channels interleaved.
Image make(uint32_t w, uint32_t h, uint8_t c, std::vector<uint8_t> data) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = c;
  img.data = std::move(data);
  return img;
}

// The pattern depends only on position, channel and size, so equal arguments give equal images.
// This lets the direct tests and the command tests share the same reference entries.
Image pattern_image(uint32_t w, uint32_t h, uint8_t c) { return make(w, h, c, pattern(w, h, c)); }

// Draws a one-channel picture with clear outlines for the edge detector: a faint ramp of 40 to 50,
// a rectangle of 200 over x 6 to 15 and y 5 to 13, and a disc of 120 around (18, 14).
Image shapes(uint32_t w, uint32_t h) {
  std::vector<uint8_t> v(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      int p = 40 + int(x * 3 + y) % 11;
      if (x >= 6 && x < 16 && y >= 5 && y < 14) p = 200;
      const int dx = int(x) - 18, dy = int(y) - 14;
      // The disc is drawn last and so covers the rectangle's corner. At (15, 13), dx is -3 and dy
      // is -1, 9 + 1 = 10 is below 17, and the sample becomes 120 instead of 200. Along the axes
      // the disc reaches 4 pixels, since 16 still passes.
      if (dx * dx + dy * dy < 17) p = 120;
      v[size_t(y) * w + x] = uint8_t(p);
    }
  return make(w, h, 1, v);
}

// The script runs once, on the first call, and the parsed result then serves the whole test
// program. If it prints nothing parseable, parse throws, the static stays uninitialised, and the
// next call runs the script again.
const nlohmann::json& reference() {
  static const nlohmann::json ref = nlohmann::json::parse(run_reference("image_tools_ref.py", ""));
  return ref;
}

// Compares with the reference; all tools are expected to match exactly
// (`tolerance` 0): both sides follow the same documented arithmetic.
void expect_matches(const char* name, const zelv::Result<Image>& got, int tolerance = 0) {
  // The trace puts the entry's name on each failure below. The ASSERT macros return from this
  // helper only, so the calling test carries on with its next comparison.
  SCOPED_TRACE(name);
  ASSERT_TRUE(got.ok()) << got.error();
  // at() throws for a name the script did not produce, so a misspelt key fails the test instead of
  // comparing against nothing.
  const auto& r = reference().at(name);
  ASSERT_EQ(got->width, r["w"].get<uint32_t>());
  ASSERT_EQ(got->height, r["h"].get<uint32_t>());
  ASSERT_EQ(got->channels, r["c"].get<uint32_t>());
  // Wanted samples are read as int so that the subtraction below can go negative without wrapping.
  const auto want = r["data"].get<std::vector<int>>();
  // The loop indexes both buffers up to want.size(), so the sizes must agree before it starts.
  ASSERT_EQ(got->data.size(), want.size());
  size_t diffs = 0;
  int worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const int d = std::abs(int(got->data[i]) - want[i]);
    // The comparison adds 0 or 1. Counting differences and keeping the worst gives one message for
    // the whole image instead of one for each sample.
    diffs += d != 0;
    worst = std::max(worst, d);
  }
  EXPECT_LE(worst, tolerance) << diffs << " samples differ";
}

TEST(ImageToolsReference, LumaBlurNoiseInvertRotate) {
  const Image p = pattern_image(13, 9, 3);
  expect_matches("luma", image_tools::luma(p));
  expect_matches("blur_0.3", image_tools::gaussian_blur(p, 0.3f));
  expect_matches("blur_1", image_tools::gaussian_blur(p, 1.0f));
  expect_matches("blur_2.5", image_tools::gaussian_blur(p, 2.5f));
  // A source made from seed 12345 and not yet drawn from is what the "noise" entry needs. The
  // seeded command test uses the same seed, image and entry.
  image_tools::NormalSource src(12345);
  expect_matches("noise", image_tools::add_noise(pattern_image(6, 4, 3), src, 0.0, 10.0));
  expect_matches("invert", image_tools::invert(p));
  // The sides differ, so a result that kept 5x3 instead of turning to 3x5 would fail on its width.
  expect_matches("rotate", image_tools::rotate90_cw(pattern_image(5, 3, 3)));
}

TEST(ImageToolsReference, Canny) {
  expect_matches("canny", image_tools::canny(shapes(24, 20), 1.0, 128.0));
  // The detector gets a one-channel image here, so the colour pattern goes through luma first. The
  // find_edges command is later held to this same entry.
  expect_matches("canny_pattern", image_tools::canny(image_tools::luma(pattern_image(13, 9, 3)), 1.0, 128.0));
  auto e = image_tools::canny(shapes(24, 20), 1.0, 128.0);
  ASSERT_TRUE(e.ok());
  // The set keeps the distinct sample values. Requiring exactly {0, 255} rules out grey levels and
  // also a blank map with no edge found.
  std::set<int> values(e->data.begin(), e->data.end());
  EXPECT_EQ(values, (std::set<int>{0, 255}));
}

// From a 13x9 source, the four target sizes shrink both sides, enlarge both, leave the width
// alone, and shrink the width while enlarging the height. With five filters that makes 20
// reference entries.
TEST(ImageToolsReference, ResizeEveryFilter) {
  const Image p = pattern_image(13, 9, 3);
  const std::pair<const char*, image_tools::Filter> filters[] = {
      {"Nearest", image_tools::Filter::Nearest},       {"Triangle", image_tools::Filter::Triangle},
      {"CatmullRom", image_tools::Filter::CatmullRom}, {"Gaussian", image_tools::Filter::Gaussian},
      {"Lanczos3", image_tools::Filter::Lanczos3}};
  for (const auto& [name, f] : filters)
    for (auto [w, h] : {std::pair{7u, 5u}, {20u, 14u}, {13u, 5u}, {4u, 11u}}) {
      // Gives keys such as "resize_Gaussian_7x5", so the filter names in the table above must
      // match the script's spelling.
      const std::string key = std::string("resize_") + name + "_" + std::to_string(w) + "x" + std::to_string(h);
      expect_matches(key.c_str(), image_tools::resize(p, w, h, f));
    }
  // The source is 40x37 and the target square, so the two proportions differ and a single scale
  // factor cannot fit both sides exactly.
  expect_matches("fill", image_tools::resize_to_fill(pattern_image(40, 37, 3), 32, 32, image_tools::Filter::CatmullRom));
}

TEST(ImageTools, FilterNamesAndSameSize) {
  using image_tools::Filter;
  EXPECT_EQ(image_tools::filter_from_name("Nearest"), Filter::Nearest);
  EXPECT_EQ(image_tools::filter_from_name("Triangle"), Filter::Triangle);
  EXPECT_EQ(image_tools::filter_from_name("CatmullRom"), Filter::CatmullRom);
  EXPECT_EQ(image_tools::filter_from_name("Gaussian"), Filter::Gaussian);
  // Matching is case-sensitive, and the other names tried here, the empty one included, fall back
  // to Lanczos3. The resize command relies on this when it is given "lanczos3".
  for (const char* other : {"nearest", "lanczos3", "Lanczos3", "", "gaussian"})
    EXPECT_EQ(image_tools::filter_from_name(other), Filter::Lanczos3) << other;
  const Image p = pattern_image(9, 6, 3);
  for (Filter f : {Filter::Nearest, Filter::Triangle, Filter::CatmullRom, Filter::Gaussian, Filter::Lanczos3}) {
    // Resizing to the source's own size must return the samples untouched for each filter.
    // Gaussian would otherwise soften the picture even at scale 1.
    auto r = image_tools::resize(p, 9, 6, f);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->data, p.data);
  }
}

TEST(ImageTools, KernelAndAbsurdArguments) {
  // The float is widened because 0.3f is not exactly the double 0.3, and this is the value a float
  // sigma turns into. Radius 1 means one centre weight and one on each side, hence 3.
  auto k = image_tools::gaussian_kernel(double(0.3f));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->size(), 3u);  // radius 1
  double sum = 0;
  for (double v : *k) sum += v;
  // Weights that add up to 1 keep the brightness of flat areas unchanged. The small margin allows
  // for rounding in the sum.
  EXPECT_NEAR(sum, 1.0, 1e-12);
  // NaN compares false with everything, so a test written as sigma <= 0 would let it through. It
  // must get the same message as zero and negative values.
  for (double bad : {0.0, -1.0, std::nan("")}) {
    auto r = image_tools::gaussian_kernel(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "sigma must be > 0.0");
  }
  // 1024 is still accepted while 1024.5 and infinity are refused, which bounds the kernel's size.
  EXPECT_TRUE(image_tools::gaussian_kernel(1024.0).ok());
  EXPECT_FALSE(image_tools::gaussian_kernel(1024.5).ok());
  EXPECT_FALSE(image_tools::gaussian_kernel(INFINITY).ok());

  // The sizes below cover a zero on either side and products beyond 32 bits: 100000 x 100000 is
  // 10,000,000,000 pixels, and 4294967295 x 1 overflows once multiplied by 3 channels.
  const Image p = pattern_image(4, 4, 3);
  for (auto [w, h] : {std::pair{0u, 5u}, {5u, 0u}, {100000u, 100000u}, {4294967295u, 1u}})
    EXPECT_FALSE(image_tools::resize(p, w, h, image_tools::Filter::Triangle).ok()) << w << "x" << h;
  // 16384 x 10922 x 3 is 536,838,144 bytes, 32,768 below 512 MiB (536,870,912). One more row adds
  // 49,152 bytes and passes the limit.
  EXPECT_TRUE(image_tools::check_output_size(16384, 10922).ok());  // just under 512 MiB of RGB
  EXPECT_FALSE(image_tools::check_output_size(16384, 10923).ok());
}

TEST(ImageTools, RotateMapsColumnsToRows) {
  const Image p = pattern_image(30, 20, 3);
  const Image r = image_tools::rotate90_cw(p);
  ASSERT_EQ(r.width, 20u);
  ASSERT_EQ(r.height, 30u);
  // Top row of the output: the source's left column read bottom to top.
  for (uint32_t x = 0; x < 20; ++x)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(r.data[x * 3 + c], p.data[((19 - x) * 30 + 0) * 3 + c]);
}

// ---------------------------------------------------------------- commands

struct AppDir {
  TempDir dir;
  AppDir() {
    // Both folders must exist beforehand: the tools write to "temp" and the resize command to
    // "resized", and a missing folder is an error, as the end of ErrorsLeaveNothingBehind shows.
    std::filesystem::create_directories(dir.path / "temp");
    std::filesystem::create_directories(dir.path / "resized");
  }
  // The folder is deleted together with this object, so the returned path is useful only while the
  // AppDir lives.
  std::filesystem::path path() const { return dir.path; }
};

// Returns the path so that a fixture can be written and named in one statement. A failed save is
// recorded but does not stop the test, because ASSERT macros need a function returning void.
std::filesystem::path write_png(const std::filesystem::path& p, const Image& img) {
  EXPECT_TRUE(image_codecs::save_image_file(img, p).ok());
  return p;
}

// On a failed load this records the failure and returns an empty image, so the caller's next check
// on size or samples fails too instead of dereferencing an error.
Image read_back(const std::string& p) {
  auto r = image_codecs::load_image(p, image_codecs::DecoderChoice::ExactExtension);
  EXPECT_TRUE(r.ok()) << p;
  return r.ok() ? *r : Image{};
}

TEST(ImageCommands, OutputNamesAndPixelFormats) {
  AppDir app;
  TempDir src;
  const auto photo = write_png(src / "photo.final.png", pattern_image(13, 9, 3));
  std::filesystem::rename(photo, src / "photo.final.jpg.png");
  // The stem drops only the last extension.
  EXPECT_EQ(image_commands::tool_output_name("x/photo.final.jpg", "blur"), "photo.final-blur.png");
  // This is the 13x9 pattern of the direct tests, so the same reference entries can judge the
  // files the commands write. PNG is lossless, so exact comparison still holds after saving and
  // loading.
  const auto a = write_png(src / "a.png", pattern_image(13, 9, 3));
  const nlohmann::json args{{"path", a.string()}};

  auto luma = image_commands::luma_map(args, app.path());
  ASSERT_TRUE(luma.ok()) << luma.error();
  EXPECT_EQ(*luma, (app.path() / "temp" / "a-luma.png").string());
  Image l = read_back(*luma);
  EXPECT_EQ(l.channels, 1);
  expect_matches("luma", l);

  auto edge = image_commands::find_edges(args, app.path());
  ASSERT_TRUE(edge.ok()) << edge.error();
  EXPECT_EQ(*edge, (app.path() / "temp" / "a-edge.png").string());
  expect_matches("canny_pattern", read_back(*edge));

  // 2.5 is exact in both float and double, so the number from the JSON matches the 2.5f used for
  // the reference comparison.
  auto blur = image_commands::gaussian_blur({{"path", a.string()}, {"sigma", 2.5}}, app.path());
  ASSERT_TRUE(blur.ok()) << blur.error();
  EXPECT_EQ(*blur, (app.path() / "temp" / "a-blur.png").string());
  expect_matches("blur_2.5", read_back(*blur));

  auto inv = image_commands::invert_image(args, app.path());
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(*inv, (app.path() / "temp" / "a-invert.png").string());
  expect_matches("invert", read_back(*inv));

  testing::internal::CaptureStdout();
  auto rot = image_commands::rotate_image(args, app.path());
  // The capture ends before the first ASSERT, because an early return would otherwise leave
  // standard output redirected for later tests.
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rot.ok());
  EXPECT_EQ(printed, "rotate image \"" + a.string() + "\"\n");
  EXPECT_EQ(*rot, (app.path() / "temp" / "a-rotate.png").string());
  EXPECT_EQ(read_back(*rot).width, 9u);

  auto rs = image_commands::image_resize({{"path", a.string()}, {"nwidth", 7}, {"nheight", 5}, {"filter", "Gaussian"}}, app.path());
  ASSERT_TRUE(rs.ok()) << rs.error();
  EXPECT_EQ(*rs, (app.path() / "resized" / "a-_7x5.png").string());
  // The result has to be read now, since the next call writes to the same file.
  expect_matches("resize_Gaussian_7x5", read_back(*rs));
  auto rs2 = image_commands::image_resize({{"path", a.string()}, {"nwidth", 7}, {"nheight", 5}, {"filter", "Nearest"}}, app.path());
  ASSERT_TRUE(rs2.ok());
  // The output name carries the size but not the filter, so a second resize to 7x5 replaces the
  // first.
  EXPECT_EQ(*rs2, *rs);
  expect_matches("resize_Nearest_7x5", read_back(*rs2));
  auto rs3 = image_commands::image_resize({{"path", a.string()}, {"nwidth", 7}, {"nheight", 5}, {"filter", "lanczos3"}}, app.path());
  ASSERT_TRUE(rs3.ok());
  expect_matches("resize_Lanczos3_7x5", read_back(*rs3));
}

TEST(ImageCommands, NoiseIsFreshPerCallAndReplayableBySeed) {
  AppDir app;
  TempDir src;
  const auto a = write_png(src / "n.png", pattern_image(6, 4, 3));
  const nlohmann::json args{{"path", a.string()}};
  auto seeded = image_commands::add_noise_to_image_seeded(args, app.path(), 12345);
  ASSERT_TRUE(seeded.ok());
  EXPECT_EQ(*seeded, (app.path() / "temp" / "n-noise.png").string());
  expect_matches("noise", read_back(*seeded));

  auto one = image_commands::add_noise_to_image(args, app.path());
  ASSERT_TRUE(one.ok());
  // The bytes are kept in memory before the second call, because both calls write to the same
  // path. Comparing the files afterwards would compare one file with itself.
  const auto first = slurp(*one);
  auto two = image_commands::add_noise_to_image(args, app.path());
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*one, *two);
  EXPECT_NE(slurp(*two), first);
}

TEST(ImageCommands, TransparencyIsDroppedKeepingStoredColour) {
  AppDir app;
  TempDir src;
  // The first pixel is fully transparent and the second half transparent. Blending with a
  // background or clearing hidden colour would change the numbers checked below.
  Image rgba = make(2, 1, 4, {10, 20, 30, 0, 200, 100, 50, 128});
  const auto p = write_png(src / "t.png", rgba);
  auto inv = image_commands::invert_image({{"path", p.string()}}, app.path());
  ASSERT_TRUE(inv.ok());
  Image out = read_back(*inv);
  EXPECT_EQ(out.channels, 3);
  // Each colour sample is 255 minus the stored one, 255 - 10 = 245 for the first, and the alpha
  // values 0 and 128 leave no trace.
  EXPECT_EQ(out.data, (std::vector<uint8_t>{245, 235, 225, 55, 155, 205}));
  auto rot = image_commands::rotate_image({{"path", p.string()}}, app.path());
  ASSERT_TRUE(rot.ok());
  // Turning a 2x1 image clockwise gives a 1x2 one with the left pixel on top, so the samples keep
  // their order and only alpha disappears.
  EXPECT_EQ(read_back(*rot).data, (std::vector<uint8_t>{10, 20, 30, 200, 100, 50}));
}

TEST(ImageCommands, ErrorsLeaveNothingBehind) {
  AppDir app;
  TempDir src;
  const auto png = write_png(src / "a.png", pattern_image(4, 4, 3));
  std::filesystem::copy_file(png, src / "photo.PNG");
  std::filesystem::copy_file(png, src / "photo.dat");

  // The extension in any case chooses the decoder; the content does not.
  EXPECT_TRUE(image_commands::invert_image({{"path", (src / "photo.PNG").string()}}, app.path()).ok());
  // The file holds valid PNG data, yet the tools refuse it for its extension. The metadata command
  // accepts such a file, as the ImageMetadataCommand tests show.
  EXPECT_FALSE(image_commands::invert_image({{"path", (src / "photo.dat").string()}}, app.path()).ok());
  EXPECT_FALSE(image_commands::invert_image({{"path", (src / "missing.png").string()}}, app.path()).ok());

  auto s0 = image_commands::gaussian_blur({{"path", png.string()}, {"sigma", 0}}, app.path());
  ASSERT_FALSE(s0.ok());
  EXPECT_EQ(s0.error(), "sigma must be > 0.0");
  EXPECT_FALSE(image_commands::gaussian_blur({{"path", png.string()}, {"sigma", 5000.0}}, app.path()).ok());
  // Both refused blurs would have written this name, so its absence shows that sigma is checked
  // before the output is created.
  EXPECT_FALSE(std::filesystem::exists(app.path() / "temp" / "a-blur.png"));

  // The cases are a zero side, a result over the size limit, a negative number, a fraction and a
  // missing argument. Each must be refused before a file appears in "resized".
  for (const nlohmann::json& bad : {nlohmann::json{{"path", png.string()}, {"nwidth", 0}, {"nheight", 5}, {"filter", "Nearest"}},
                                    nlohmann::json{{"path", png.string()}, {"nwidth", 100000}, {"nheight", 100000}, {"filter", "Nearest"}},
                                    nlohmann::json{{"path", png.string()}, {"nwidth", -3}, {"nheight", 5}, {"filter", "Nearest"}},
                                    nlohmann::json{{"path", png.string()}, {"nwidth", 2.5}, {"nheight", 5}, {"filter", "Nearest"}},
                                    nlohmann::json{{"path", png.string()}, {"nheight", 5}, {"filter", "Nearest"}}})
    EXPECT_FALSE(image_commands::image_resize(bad, app.path()).ok()) << bad.dump();
  // Only "resized" can be expected empty, since the successful invert of photo.PNG above has
  // already written into "temp".
  EXPECT_TRUE(std::filesystem::is_empty(app.path() / "resized"));
  // Argument errors carry the dispatcher's form.
  auto neg = image_commands::image_resize({{"path", png.string()}, {"nwidth", -3}, {"nheight", 5}, {"filter", "Nearest"}}, app.path());
  ASSERT_FALSE(neg.ok());
  // rfind with position 0 looks only at the start, so this is a prefix test. The wording after the
  // colon is left open.
  EXPECT_EQ(neg.error().rfind("invalid args `nwidth` for command `image_resize`: ", 0), 0u) << neg.error();
  auto missing = image_commands::luma_map(nlohmann::json::object(), app.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("invalid args `path` for command `luma_map`: ", 0), 0u) << missing.error();

  // A missing output folder is a write error.
  TempDir bare;
  auto r = image_commands::luma_map({{"path", png.string()}}, bare.path);
  EXPECT_FALSE(r.ok());
}

// ---------------------------------------------------------------- metadata command

std::vector<uint8_t> full_box(const char* type, uint8_t version, std::vector<uint8_t> body) {
  // A full box starts its payload with a version byte and three flag bytes, here zero. With the
  // 8-byte header added by box, the total is 12 plus the body.
  std::vector<uint8_t> p = {version, 0, 0, 0};
  p.insert(p.end(), body.begin(), body.end());
  return box(type, p);
}

std::vector<uint8_t> ftyp_box(uint32_t size_pad = 0) {
  // Brand, minor version and one compatible brand make 12 bytes, a 20-byte box in all. A size_pad
  // of 2 makes it 22, which is no multiple of 4 and triggers the alignment error.
  std::vector<uint8_t> p;
  tag(p, "isom");
  be32(p, 512);
  tag(p, "isom");
  for (uint32_t i = 0; i < size_pad; ++i) p.push_back(0);
  return box("ftyp", p);
}

std::vector<uint8_t> tkhd(uint32_t id, uint32_t w, uint32_t h, uint8_t version = 0) {
  std::vector<uint8_t> b;
  // Version 1 stores both times and the duration in 64 bits, so the fields up to the duration take
  // 32 bytes instead of 20 and everything after them shifts. Other versions, including the
  // unsupported 2, get the short layout.
  if (version == 1) {
    be64(b, 0), be64(b, 0), be32(b, id), be32(b, 0), be64(b, 0);
  } else {
    be32(b, 0), be32(b, 0), be32(b, id), be32(b, 0), be32(b, 0);
  }
  // Zeros stand in for the reserved bytes, the layer, group and volume fields, and the 36-byte
  // matrix. The count must be exact, because the width and height are found by their offset.
  for (int i = 0; i < 8 + 8 + 36; ++i) b.push_back(0);
  // Track sizes are 16.16 fixed point, so the integer part sits in the upper half: 1920 is stored
  // as 125,829,120. Values from 65536 up would lose their top bits.
  be32(b, w << 16);
  be32(b, h << 16);
  return full_box("tkhd", version, b);
}

std::vector<uint8_t> hdlr(const char* type) {
  // The handler type follows a 4-byte zero field. Twelve reserved bytes and a single zero byte,
  // the empty name's terminator, complete the body.
  std::vector<uint8_t> b;
  be32(b, 0);
  tag(b, type);
  for (int i = 0; i < 12; ++i) b.push_back(0);
  b.push_back(0);
  return full_box("hdlr", 0, b);
}

std::vector<uint8_t> avc1(uint16_t w, uint16_t h) {
  // Six reserved bytes, the data reference index 1 and 16 more zero bytes place the width at
  // payload offset 24. The 50 zeros after the height fill the fixed part to 78 bytes.
  std::vector<uint8_t> b(6, 0);
  be16(b, 1);
  for (int i = 0; i < 16; ++i) b.push_back(0);
  be16(b, w);
  be16(b, h);
  for (int i = 0; i < 50; ++i) b.push_back(0);
  return box("avc1", b);
}

std::vector<uint8_t> trak(uint32_t id, const char* handler, uint32_t tw, uint32_t th, std::vector<uint8_t> entry = {},
                          bool wide_boxes = false) {
  std::vector<uint8_t> stsd_body;
  // An empty entry gives a sample table that declares no entries, which is how the cases without
  // avc1 make the reader fall back to the track header's size.
  be32(stsd_body, entry.empty() ? 0 : 1);
  stsd_body.insert(stsd_body.end(), entry.begin(), entry.end());
  auto stbl = box("stbl", full_box("stsd", 0, stsd_body));
  auto minf = box("minf", stbl);
  auto mdia_body = cat({hdlr(handler), minf});
  // The wide form has a 16-byte header instead of 8, so a reader that assumes 8 would look for
  // hdlr in the wrong place.
  auto mdia = wide_boxes ? box64("mdia", mdia_body) : box("mdia", mdia_body);
  return box("trak", cat({tkhd(id, tw, th), mdia}));
}

// With 96 zero bytes after version and flags the box is 108 bytes, the size of a version 0 movie
// header. Only the hd.mp4 case includes it; the others do without.
std::vector<uint8_t> mvhd() { return full_box("mvhd", 0, std::vector<uint8_t>(96, 0)); }

// Expects success. On failure it records the error text and returns a null value, whose dump
// cannot equal the sizes the callers compare with.
nlohmann::json meta(const std::filesystem::path& p) {
  auto r = image_commands::get_image_metadata({{"input", p.string()}});
  EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : nlohmann::json();
}

// The counterpart of meta: it expects a failure and returns the message. Callers that ignore the
// result still get the check that the command failed.
std::string meta_error(const std::filesystem::path& p) {
  auto r = image_commands::get_image_metadata({{"input", p.string()}});
  EXPECT_FALSE(r.ok()) << p;
  return r.ok() ? "" : r.error();
}

TEST(ImageMetadataCommand, Images) {
  TempDir dir;
  const Image img = pattern_image(7, 3, 3);
  for (const char* name : {"a.png", "a.jpg", "a.webp"}) {
    ASSERT_TRUE(image_codecs::save_image_file(img, dir / name).ok());
    const auto m = meta(dir / name);
    // The JSON object sorts its keys, so height comes before width in the dumped text.
    EXPECT_EQ(m.dump(), "{\"height\":3,\"width\":7}") << name;
  }
  // The content chooses the decoder here.
  std::filesystem::copy_file(dir / "a.png", dir / "photo.dat");
  EXPECT_EQ(meta(dir / "photo.dat").dump(), "{\"height\":3,\"width\":7}");
  // No extension: "no metadata", whether or not the file exists.
  std::filesystem::copy_file(dir / "a.png", dir / "README");
  EXPECT_EQ(meta_error(dir / "README"), "no metadata");
  EXPECT_EQ(meta_error(dir / "NOPE"), "no metadata");
  // A name that begins with its only dot has no extension for std::filesystem, so ".hidden" is
  // treated like "README".
  EXPECT_EQ(meta_error(dir / ".hidden"), "no metadata");
  // Damaged pixel data fails, not only a damaged header.
  auto bytes = slurp(dir / "a.png");
  // The closing IEND chunk is 12 bytes long, so cutting 20 removes it and the last 8 bytes of the
  // chunk before it. The header with the size stays intact.
  bytes.resize(bytes.size() - 20);
  spit(dir / "cut.png", bytes);
  meta_error(dir / "cut.png");
  meta_error(dir / "missing.png");
}

TEST(ImageMetadataCommand, Mp4) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;  // JSON result or error text
    bool ok;
  };
  const auto mdat = box("mdat", std::vector<uint8_t>(64, 0));
  // Each name is also the file name, and the lower-case .mp4 ending selects the container reader.
  // In too_big.mp4 the last header claims 0x1000 = 4096 bytes while only its own 8 are there. In
  // av.mp4 the video track is stored first but has the higher id, so the order of ids and of
  // storage differ.
  const Case cases[] = {
      {"hd.mp4", cat({ftyp_box(), box("moov", cat({mvhd(), trak(1, "vide", 1920, 1080, avc1(1920, 1080))})), mdat}),
       "{\"height\":1080,\"width\":1920}", true},
      // The sample entry's coded size wins over the track header's display size.
      {"anamorphic.mp4", cat({ftyp_box(), box("moov", trak(1, "vide", 1024, 576, avc1(720, 576))), mdat}),
       "{\"height\":576,\"width\":720}", true},
      // No avc1 entry: the track header's integer size.
      {"other_codec.mp4", cat({ftyp_box(), box("moov", trak(1, "vide", 640, 360)), mdat}), "{\"height\":360,\"width\":640}", true},
      // Audio first (lower id), then video.
      {"av.mp4", cat({ftyp_box(), box("moov", cat({trak(2, "vide", 320, 240, avc1(320, 240)), trak(1, "soun", 0, 0)})), mdat}),
       "{\"height\":240,\"width\":320}", true},
      // 64-bit boxes: the media data and a track's media box.
      {"wide.mp4", cat({ftyp_box(), box64("mdat", std::vector<uint8_t>(32, 1)), box("moov", trak(1, "vide", 8, 6, avc1(16, 12), true))}),
       "{\"height\":12,\"width\":16}", true},
      {"v1tkhd.mp4", cat({ftyp_box(), box("moov", box("trak", cat({tkhd(5, 100, 50, 1), box("mdia", hdlr("vide"))})))}),
       "{\"height\":50,\"width\":100}", true},
      {"audio.mp4", cat({ftyp_box(), box("moov", trak(1, "soun", 0, 0)), mdat}), "no md", false},
      {"meta_first.mp4", cat({ftyp_box(), box("moov", cat({trak(1, "meta", 0, 0), trak(2, "vide", 4, 4)}))}),
       "unsupported handler type", false},
      {"no_moov.mp4", cat({ftyp_box(), mdat}), "moov not found", false},
      {"no_ftyp.mp4", cat({box("moov", trak(1, "vide", 4, 4)), mdat}), "ftyp not found", false},
      {"short_ftyp.mp4", cat({box("ftyp", {'i', 's', 'o', 'm'}), box("moov", trak(1, "vide", 4, 4))}),
       "ftyp size too small or not aligned", false},
      {"odd_ftyp.mp4", cat({ftyp_box(2), box("moov", trak(1, "vide", 4, 4))}), "ftyp size too small or not aligned", false},
      {"too_big.mp4", cat({ftyp_box(), box("moov", trak(1, "vide", 4, 4)), std::vector<uint8_t>{0, 0, 0x10, 0, 'm', 'd', 'a', 't'}}),
       "file contains a box with a larger size than it", false},
      {"id0.mp4", cat({ftyp_box(), box("moov", trak(0, "vide", 4, 4))}), "illegal track id 0", false},
      {"tkhd_v2.mp4", cat({ftyp_box(), box("moov", box("trak", tkhd(1, 4, 4, 2)))}), "tkhd version 2 is not supported", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(dir / c.name, c.bytes);
    auto r = image_commands::get_image_metadata({{"input", (dir / c.name).string()}});
    if (c.ok) {
      // A failed ASSERT leaves the whole test, so the remaining cases and the checks after the
      // loop are then skipped.
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->dump(), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.want);
    }
  }
  // A top-level box of size 0 ends the walk; what came before counts.
  std::vector<uint8_t> open_mdat;
  // Size 0 means the box runs to the end of the file. The twenty bytes of 7 after it would read as
  // an oversized box if the walk went on.
  be32(open_mdat, 0);
  tag(open_mdat, "mdat");
  open_mdat.insert(open_mdat.end(), 20, 7);
  spit(dir / "open.mp4", cat({ftyp_box(), box("moov", trak(1, "vide", 8, 8, avc1(8, 8))), open_mdat}));
  EXPECT_EQ(meta(dir / "open.mp4").dump(), "{\"height\":8,\"width\":8}");
  // A render record appended by the metadata writer does not disturb it.
  ASSERT_TRUE(files::mp4_save_metadata_text(dir / "hd.mp4", "{\"id\":\"1\"}").ok());
  // This is the file the loop wrote, now changed in place, so the loop must run first. The copy
  // made below carries the appended record as well.
  EXPECT_EQ(meta(dir / "hd.mp4").dump(), "{\"height\":1080,\"width\":1920}");
  // clip.MP4 is measured as an image, and fails with the decoder's message.
  std::filesystem::copy_file(dir / "hd.mp4", dir / "clip.MP4");
  EXPECT_NE(meta_error(dir / "clip.MP4"), "no md");
  // A missing file gives the system's message.
  EXPECT_EQ(meta_error(dir / "missing.mp4"), "No such file or directory");
}

}  // namespace
