// Image files: output names, the render record inside PNG and MP4 files.
#include "media/files.hpp"

#include <sys/stat.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/image_codecs.hpp"
#include "media/image_png.hpp"
#include "records/entities/queue.hpp"
#include "records/json/codec.hpp"
#include "image_test_util.hpp"

namespace {

using namespace zelv_media;
using namespace zelv_test_images;

// An index goes in only when count is above one and a suffix only when asked for, index first, so
// "x.png" with index 0 of 5 and suffix 3 becomes "x.0-3.png". A name without a dot also gets
// ".png", unless nothing was added. Both go before the last dot of the whole string, folders
// included, which is why "out.d/file" turns into "out.1.d/file".
TEST(OutputFilename, Examples) {
  struct Case {
    const char* name;
    uint64_t index, count;
    bool with_suffix;
    uint64_t suffix;
    const char* want;
  };
  const Case cases[] = {
      {"renders/a.png", 2, 3, false, 0, "renders/a.2.png"},
      {"renders/a", 2, 3, false, 0, "renders/a.2.png"},
      {"renders/a", 2, 1, false, 0, "renders/a"},
      {"renders/a.png", 0, 1, true, 7, "renders/a-7.png"},
      {"x.png", 0, 5, true, 3, "x.0-3.png"},
      {"out.d/file", 1, 2, false, 0, "out.1.d/file"},
      {"a.", 1, 2, false, 0, "a.1."},
      {"a", 0, 0, true, 4, "a-4.png"},
      {"a.png", 9, 0, false, 0, "a.png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(files::output_filename(c.name, c.index, c.count, c.with_suffix, c.suffix), c.want) << c.name;
}

// Text is stored as a list of decimal byte values, so one accented letter becomes its two UTF-8
// bytes, 195 and 169. The parser takes more than the writer produces: doubled brackets, a plus
// sign, leading zeros, a bare number. It refuses spaces, empty items and values outside 0 to 255,
// and also "[]", the writer's own form of the empty text.
TEST(ByteArrayText, EncodesAndParsesByTheRules) {
  EXPECT_EQ(files::bytes_to_array_text("abc"), "[97,98,99]");
  EXPECT_EQ(files::bytes_to_array_text(""), "[]");
  EXPECT_EQ(files::bytes_to_array_text("\xc3\xa9"), "[195,169]");
  EXPECT_EQ(files::array_text_to_bytes("[97,98,99]"), std::optional<std::string>("abc"));
  EXPECT_EQ(files::array_text_to_bytes("[[+97,098]]"), std::optional<std::string>("ab"));
  EXPECT_EQ(files::array_text_to_bytes("97"), std::optional<std::string>("a"));
  for (const char* bad : {"[]", "[1,,2]", "[256]", "[-1]", "[1, 2]", "[+]", "{\"a\":1}", "[1,2,]"})
    EXPECT_FALSE(files::array_text_to_bytes(bad).has_value()) << bad;
}

// The escaped quotes and multi-byte characters make a round trip fail if the text is escaped again
// or handled by characters instead of bytes.
const std::string kJson = R"({"id":"7","pos":"a red fox \"quoted\" — ünïcode","seed":42})";

// Writes the test pattern as a picture and returns its path. The pattern is the same for the same
// size, so tests call it again to get the expected pixels. A failed save is recorded but the path
// is still returned, so the steps after it fail as well.
std::filesystem::path write_rgb_png(const TempDir& dir, const std::string& name, uint32_t w, uint32_t h) {
  const auto p = dir / name;
  auto st = files::save_image_rgb8(pattern(w, h, 3), w, h, p);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
  return p;
}

// Lists the chunk types in file order. The walk starts after the 8-byte signature; a chunk is 4
// bytes of length, 4 of type, the data and 4 of CRC, so the next one begins 12 + len further on.
// IHDR has 13 data bytes, which moves the position from 8 to 33. Checksums are not looked at.
std::vector<std::string> chunk_types(const std::filesystem::path& p) {
  const auto bytes = slurp(p);
  std::vector<std::string> out;
  size_t pos = 8;
  while (pos + 12 <= bytes.size()) {
    const uint32_t len = uint32_t(bytes[pos]) << 24 | uint32_t(bytes[pos + 1]) << 16 | uint32_t(bytes[pos + 2]) << 8 | bytes[pos + 3];
    out.emplace_back(reinterpret_cast<const char*>(&bytes[pos + 4]), 4);
    pos += 12 + len;
  }
  return out;
}

// An encoder may split the pixel data over several IDAT chunks. Neighbouring ones are merged so
// that the expected lists do not depend on that; the predicate matches IDAT alone, so a doubled
// zTXt would still show.
std::vector<std::string> collapse_idat(std::vector<std::string> v) {
  v.erase(std::unique(v.begin(), v.end(), [](const auto& a, const auto& b) { return a == "IDAT" && b == "IDAT"; }), v.end());
  return v;
}

TEST(PngMetadata, RoundTripAndChunkLayout) {
  TempDir dir;
  const auto p = write_rgb_png(dir, "out.png", 7, 5);
  ASSERT_TRUE(files::png_save_metadata_text(p, kJson).ok());
  auto got = files::png_load_metadata_text(p);
  ASSERT_TRUE(got.ok()) << got.error();
  // The result has two layers: an error, or an optional that is empty when the file holds no
  // record. Hence the two checks before the double dereference.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, kJson);
  EXPECT_EQ(collapse_idat(chunk_types(p)), (std::vector<std::string>{"IHDR", "zTXt", "IDAT", "IEND"}));

  // A second save leaves one chunk, with the newer record.
  const std::string newer = R"({"id":"8"})";
  ASSERT_TRUE(files::png_save_metadata_text(p, newer).ok());
  got = files::png_load_metadata_text(p);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, newer);
  EXPECT_EQ(collapse_idat(chunk_types(p)), (std::vector<std::string>{"IHDR", "zTXt", "IDAT", "IEND"}));

  // The pixels are unchanged.
  auto img = image_codecs::load_image(p, image_codecs::DecoderChoice::ExactExtension);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->data, pattern(7, 5, 3));
}

// A Python script reads the file back, so a mistake shared by our writer and our reader would
// still be noticed. It also pins down the stored form: the keyword, and the record as byte-array
// text instead of plain JSON.
TEST(PngMetadata, IndependentReaderSeesPixelsAndText) {
  TempDir dir;
  const auto p = write_rgb_png(dir, "pil.png", 9, 4);
  ASSERT_TRUE(files::png_save_metadata_text(p, kJson).ok());
  const auto out = nlohmann::json::parse(run_reference("png_read_pil.py", shell_quote(p.string())));
  EXPECT_EQ(out["size"], nlohmann::json::array({9, 4}));
  EXPECT_EQ(out["mode"], "RGB");
  EXPECT_EQ(out["pixels"].get<std::vector<uint8_t>>(), pattern(9, 4, 3));
  ASSERT_EQ(out["ztxt"].size(), 1u);
  EXPECT_EQ(out["ztxt"][0][0], "velmarinth");
  EXPECT_EQ(out["ztxt"][0][1], files::bytes_to_array_text(kJson));
  EXPECT_EQ(out["text"]["velmarinth"], files::bytes_to_array_text(kJson));
}

TEST(PngMetadata, IndexedImageKeepsPaletteAndTransparency) {
  TempDir dir;
  const auto p = dir / "indexed.png";
  image_png::PngHeader h;
  h.width = 5;
  h.height = 3;
  h.bit_depth = 2;
  h.color_type = 3;
  h.palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
  // Three alpha values for four palette entries: PNG treats the entries beyond the list as opaque,
  // and the list has to come back with its length unchanged.
  h.trns = {255, 128, 0};
  // 2-bit indices, packed: rows of 2 bytes.
  const std::vector<uint8_t> rows = {0b00011011, 0b00000000, 0b11100100, 0b01000000, 0b01010101, 0b10000000};
  // Five 2-bit indices need 10 bits, so a row is padded to 2 bytes, the stride passed here. The
  // first row, 00011011 00000000, reads as 0, 1, 2, 3, 0.
  auto bytes = image_png::write_raw(h, rows, 2, {});
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  spit(p, *bytes);

  ASSERT_TRUE(files::png_save_metadata_text(p, kJson).ok());
  auto got = files::png_load_metadata_text(p);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, kJson);

  const auto out = nlohmann::json::parse(run_reference("png_read_pil.py", shell_quote(p.string())));
  EXPECT_EQ(out["mode"], "P");
  auto pal = out["palette"].get<std::vector<int>>();
  // The reader may hand back a longer palette; only the four entries written, 12 numbers, are
  // compared.
  pal.resize(12);
  EXPECT_EQ(pal, (std::vector<int>{255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30}));
  EXPECT_EQ(out["pixels"].get<std::vector<int>>(),
            (std::vector<int>{0, 1, 2, 3, 0, 3, 2, 1, 0, 1, 1, 1, 1, 1, 2}));
  auto trns = out["transparency"].get<std::vector<int>>();
  EXPECT_EQ(trns, (std::vector<int>{255, 128, 0}));
  EXPECT_EQ(collapse_idat(chunk_types(p)), (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "zTXt", "IDAT", "IEND"}));

  // Our decoder sees the same colours, with alpha from tRNS.
  auto img = image_codecs::load_image(p, image_codecs::DecoderChoice::ExactExtension);
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img->channels, 4);
  // The first two pixels are indices 0 and 1: red with alpha 255, then green with alpha 128.
  EXPECT_EQ(std::vector<uint8_t>(img->data.begin(), img->data.begin() + 8), (std::vector<uint8_t>{255, 0, 0, 255, 0, 255, 0, 128}));
}

TEST(PngMetadata, SixteenBitGreyAlphaKeepsItsSamples) {
  TempDir dir;
  const auto p = dir / "g16.png";
  image_png::PngHeader h;
  h.width = 3;
  h.height = 2;
  h.bit_depth = 16;
  h.color_type = 4;
  std::vector<uint8_t> rows(3 * 2 * 4);
  // The 24 values run from 1 to 254 without a repeat, so swapped bytes or samples cut to 8 bits
  // cannot go unnoticed. A row is 3 pixels of 2 channels of 2 bytes, the 12 given as stride below.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 11 + 1);
  spit(p, *image_png::write_raw(h, rows, 12, {}));
  ASSERT_TRUE(files::png_save_metadata_text(p, kJson).ok());
  auto raw = image_png::read_raw(slurp(p), 1 << 20);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->header.bit_depth, 16);
  EXPECT_EQ(raw->header.color_type, 4);
  EXPECT_EQ(raw->rows, rows);
}

// An Adam7-interlaced RGB PNG written with libpng directly.
bool write_interlaced_png(const std::filesystem::path& p, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(h);
  for (uint32_t y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(rgb.data() + size_t(y) * w * 3);
  // libpng reports an error by jumping back to this point, so it has to be set before the first
  // call that writes. The row pointers are filled in earlier, which keeps the vector unchanged
  // between setjmp and a jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The rows are handed over whole; libpng picks the pixels of the seven Adam7 passes out of them.
  png_set_interlace_handling(png);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return true;
}

TEST(PngMetadata, InterlacedSourceIsWrittenDeinterlaced) {
  TempDir dir;
  const auto p = dir / "adam7.png";
  ASSERT_TRUE(write_interlaced_png(p, 13, 11, pattern(13, 11, 3)));
  // The offset is 8 bytes of signature, 8 of chunk length and type, then 12 into the IHDR data,
  // past width, height, depth, colour type, compression and filter.
  EXPECT_EQ(slurp(p)[8 + 8 + 12], 1);  // IHDR interlace method
  auto before = image_codecs::load_image(p, image_codecs::DecoderChoice::ExactExtension);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->data, pattern(13, 11, 3));
  ASSERT_TRUE(files::png_save_metadata_text(p, kJson).ok());
  EXPECT_EQ(slurp(p)[8 + 8 + 12], 0);
  const auto out = nlohmann::json::parse(run_reference("png_read_pil.py", shell_quote(p.string())));
  EXPECT_EQ(out["pixels"].get<std::vector<uint8_t>>(), pattern(13, 11, 3));
  EXPECT_EQ(out["text"]["velmarinth"], files::bytes_to_array_text(kJson));
}

// Samples are in the machine's own byte order in memory but big-endian in a PNG, so both
// directions have to convert. Values such as 1000, whose two bytes differ, would expose a missing
// swap.
TEST(PngMetadata, SixteenBitSamplesDecodeInHostOrder) {
  TempDir dir;
  image_codecs::Image img;
  img.width = 2;
  img.height = 1;
  img.channels = 3;
  img.type = image_codecs::SampleType::U16;
  const uint16_t v[6] = {0, 257, 65535, 1000, 40000, 128};
  img.data.resize(12);
  std::memcpy(img.data.data(), v, 12);
  ASSERT_TRUE(image_codecs::save_image_file(img, dir / "w.png").ok());
  ASSERT_TRUE(files::png_save_metadata_text(dir / "w.png", kJson).ok());
  auto back = image_codecs::load_image(dir / "w.png", image_codecs::DecoderChoice::ExactExtension);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->type, image_codecs::SampleType::U16);
  EXPECT_EQ(back->data, img.data);
  // Going to 8 bits divides by 257 and rounds to nearest: 1000 / 257 is 3.89 and gives 4, where
  // keeping the high byte would give 3; 128 / 257 is just under a half and gives 0.
  EXPECT_EQ(image_codecs::to_rgb8(*back).data, (std::vector<uint8_t>{0, 1, 255, 4, 156, 0}));
  const auto out = nlohmann::json::parse(run_reference("png_read_pil.py", shell_quote((dir / "w.png").string())));
  EXPECT_EQ(out["size"], nlohmann::json::array({2, 1}));
}

// Builds a zTXt chunk by hand: keyword, a zero to end it, a zero for the compression method, then
// the zlib stream. The buffer has the worst-case size, and compress sets n to the length really
// used, so only n bytes are copied.
std::vector<uint8_t> ztxt_chunk(const std::string& key, const std::string& text) {
  std::vector<uint8_t> body(key.begin(), key.end());
  body.push_back(0);
  body.push_back(0);
  uLongf n = compressBound(uLong(text.size()));
  std::vector<uint8_t> z(n);
  compress(z.data(), &n, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()));
  body.insert(body.end(), z.begin(), z.begin() + ptrdiff_t(n));
  std::vector<uint8_t> c;
  be32(c, uint32_t(body.size()));
  tag(c, "zTXt");
  c.insert(c.end(), body.begin(), body.end());
  // The CRC covers the type and the data but not the length field, so it starts 4 bytes in.
  const uint32_t crc = uint32_t(crc32(0, c.data() + 4, uInt(c.size() - 4)));
  be32(c, crc);
  return c;
}

// Frames a ready body as a chunk of the given type, with nothing compressed; used for the tEXt and
// iTXt chunks.
std::vector<uint8_t> text_chunk(const char* type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> c;
  be32(c, uint32_t(body.size()));
  tag(c, type);
  c.insert(c.end(), body.begin(), body.end());
  be32(c, uint32_t(crc32(0, c.data() + 4, uInt(c.size() - 4))));
  return c;
}

// Inserts chunks right after IHDR (8 + 25 bytes).
std::vector<uint8_t> with_chunks(std::vector<uint8_t> png, const std::vector<std::vector<uint8_t>>& chunks) {
  size_t at = 33;
  for (const auto& c : chunks) {
    png.insert(png.begin() + ptrdiff_t(at), c.begin(), c.end());
    // Moving on by the inserted size keeps the chunks in the order given. That order matters to
    // the reader test, where the first zTXt decides.
    at += c.size();
  }
  return png;
}

TEST(PngMetadata, ReaderTakesOnlyTheFirstZtxtChunk) {
  TempDir dir;
  const auto base = slurp(write_rgb_png(dir, "base.png", 4, 4));

  // Someone else's text first: "error parsing" and no record, although a
  // later chunk holds one.
  const auto p1 = dir / "other.png";
  spit(p1, with_chunks(base, {ztxt_chunk("Comment", "hello"), ztxt_chunk("velmarinth", files::bytes_to_array_text(kJson))}));
  testing::internal::CaptureStdout();
  auto r1 = files::png_load_metadata_text(p1);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r1.ok());
  EXPECT_FALSE(r1->has_value());
  EXPECT_EQ(printed, "\"error parsing\"\n");

  // Any keyword is read.
  const auto p2 = dir / "anykey.png";
  spit(p2, with_chunks(base, {ztxt_chunk("other", files::bytes_to_array_text(kJson))}));
  auto r2 = files::png_load_metadata_text(p2);
  ASSERT_TRUE(r2.ok() && r2->has_value());
  EXPECT_EQ(**r2, kJson);

  // tEXt and iTXt are never read.
  const auto p3 = dir / "text.png";
  const std::string arr = files::bytes_to_array_text(kJson);
  std::vector<uint8_t> t{'v', 'e', 'l', 'm', 'a', 'r', 'i', 'n', 't', 'h', 0};
  t.insert(t.end(), arr.begin(), arr.end());
  // The five zeros end the keyword, mark the text as uncompressed with method 0, and leave the
  // language and the translated keyword empty.
  std::vector<uint8_t> it{'v', 'e', 'l', 'm', 'a', 'r', 'i', 'n', 't', 'h', 0, 0, 0, 0, 0};
  it.insert(it.end(), arr.begin(), arr.end());
  spit(p3, with_chunks(base, {text_chunk("tEXt", t), text_chunk("iTXt", it)}));
  auto r3 = files::png_load_metadata_text(p3);
  ASSERT_TRUE(r3.ok());
  EXPECT_FALSE(r3->has_value());

  // A file without any text chunk.
  auto r4 = files::png_load_metadata_text(dir / "base.png");
  ASSERT_TRUE(r4.ok());
  EXPECT_FALSE(r4->has_value());

  // Bytes that are not UTF-8 are an error.
  const auto p5 = dir / "latin1.png";
  // "[233]" is a well-formed byte list, so parsing succeeds; the single byte 233 is what fails as
  // UTF-8.
  spit(p5, with_chunks(base, {ztxt_chunk("velmarinth", "[233]")}));
  EXPECT_FALSE(files::png_load_metadata_text(p5).ok());

  // Broken compressed data is an error.
  auto broken = ztxt_chunk("velmarinth", arr);
  // Length and type take 8 bytes; the ten-letter keyword, its zero and the method byte take 12
  // more. This flips the first byte of the compressed stream.
  broken[8 + 12] ^= 0xFF;  // inside the zlib stream
  // The checksum is made to fit the changed data again, so that the failure comes from
  // decompression and not from the CRC. Leaving out 8 bytes drops the length field and the old
  // checksum.
  const uint32_t crc = uint32_t(crc32(0, broken.data() + 4, uInt(broken.size() - 8)));
  broken[broken.size() - 4] = uint8_t(crc >> 24);
  broken[broken.size() - 3] = uint8_t(crc >> 16);
  broken[broken.size() - 2] = uint8_t(crc >> 8);
  broken[broken.size() - 1] = uint8_t(crc);
  const auto p6 = dir / "broken.png";
  spit(p6, with_chunks(base, {broken}));
  EXPECT_FALSE(files::png_load_metadata_text(p6).ok());
}

TEST(PngMetadata, ExtensionsAreExact) {
  TempDir dir;
  const auto upper = write_rgb_png(dir, "a.PNG", 3, 3);
  const auto before = slurp(upper);
  // For an extension that is not exactly ".png" the writer reports success and does nothing, so an
  // ok result alone does not mean that a record was stored. Saving the image itself did accept
  // ".PNG".
  EXPECT_TRUE(files::png_save_metadata_text(upper, kJson).ok());
  EXPECT_EQ(slurp(upper), before);
  files::save_metadata_text(upper, kJson);
  EXPECT_EQ(slurp(upper), before);
  auto r = files::load_metadata_text(upper);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());

  // A .jpg gets no metadata.
  const auto jpg = dir / "a.jpg";
  ASSERT_TRUE(files::save_image_rgb8(pattern(3, 3, 3), 3, 3, jpg).ok());
  const auto jb = slurp(jpg);
  files::save_metadata_text(jpg, kJson);
  EXPECT_EQ(slurp(jpg), jb);

  // load_metadata_text by extension.
  const auto png = write_rgb_png(dir, "b.png", 3, 3);
  files::save_metadata_text(png, kJson);
  auto r2 = files::load_metadata_text(png);
  ASSERT_TRUE(r2.ok() && r2->has_value());
  EXPECT_EQ(**r2, kJson);
}

TEST(PngMetadata, BadFilesGiveErrorsAndStayUnchanged) {
  TempDir dir;
  const auto good = slurp(write_rgb_png(dir, "g.png", 6, 6));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> truncated(good.begin(), good.begin() + ptrdiff_t(good.size() / 2));
  std::vector<uint8_t> bad_crc = good;
  // Byte 20 is the first byte of the height. The stored CRC is left as it was, so it no longer
  // matches the header.
  bad_crc[20] ^= 1;  // inside IHDR
  std::vector<uint8_t> not_png = {'h', 'e', 'l', 'l', 'o'};
  const Case cases[] = {{"truncated.png", truncated}, {"badcrc.png", bad_crc}, {"notpng.png", not_png}, {"empty.png", {}}};
  for (const auto& c : cases) {
    const auto p = dir / c.name;
    spit(p, c.bytes);
    // The direct writer reports the error, while save_metadata has no result to report it with.
    // Both must leave the damaged file byte for byte as it was.
    EXPECT_FALSE(files::png_save_metadata_text(p, kJson).ok()) << c.name;
    EXPECT_EQ(slurp(p), c.bytes) << c.name;
    files::save_metadata_text(p, kJson);  // swallows the error
    EXPECT_EQ(slurp(p), c.bytes) << c.name;
  }
  EXPECT_FALSE(files::png_load_metadata_text(dir / "notpng.png").ok());
  EXPECT_FALSE(files::png_load_metadata_text(dir / "missing.png").ok());
  // No temporary files are left behind.
  size_t n = 0;
  // A leftover of an unfinished rewrite is recognised by the dot its name starts with.
  for (auto& e : std::filesystem::directory_iterator(dir.path)) n += e.path().filename().string()[0] == '.';
  EXPECT_EQ(n, 0u);
}

TEST(PngMetadata, RewriteKeepsFileMode) {
  TempDir dir;
  const auto p = write_rgb_png(dir, "m.png", 2, 2);
  ::chmod(p.c_str(), 0640);
  ASSERT_TRUE(files::png_save_metadata_text(p, kJson).ok());
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits that st_mode also holds. The mode has to be carried over to
  // the rewritten file, since a newly created one takes its mode from the umask.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// ---------------------------------------------------------------- MP4

std::vector<uint8_t> ftyp() {
  std::vector<uint8_t> p;
  tag(p, "isom");
  be32(p, 512);
  tag(p, "isom");
  tag(p, "mp41");
  return box("ftyp", p);
}

// In an MP4 the record is the plain JSON text, without the byte-array form used in PNG files.
std::vector<uint8_t> jsnx(const std::string& s) { return box("JSNX", std::vector<uint8_t>(s.begin(), s.end())); }

// The same bytes as jsnx gives; the name marks the box the writer is expected to put at the end.
std::vector<uint8_t> tail_box(const std::string& json) {
  std::vector<uint8_t> v = jsnx(json);
  return v;
}

TEST(Mp4Metadata, RoundTripReplacesOldBoxesAndKeepsTheRest) {
  TempDir dir;
  const auto p = dir / "clip.mp4";
  const auto moov = box("moov", {1, 2, 3, 4});
  const auto mdat = box("mdat", std::vector<uint8_t>(100, 0xAB));
  spit(p, cat({ftyp(), jsnx("old1"), moov, jsnx("old2"), mdat}));
  ASSERT_TRUE(files::mp4_save_metadata_text(p, kJson).ok());
  // Both old records are gone, wherever they stood, the other boxes keep their order and bytes,
  // and the new record comes last.
  EXPECT_EQ(slurp(p), cat({ftyp(), moov, mdat, tail_box(kJson)}));
  auto r = files::mp4_load_metadata_text(p);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, kJson);
  // Through the extension switch as well.
  files::save_metadata_text(p, "{\"id\":\"2\"}");
  auto r2 = files::load_metadata_text(p);
  ASSERT_TRUE(r2.ok() && r2->has_value());
  EXPECT_EQ(**r2, "{\"id\":\"2\"}");
}

// A size field of 1 means that the real size follows the type as 8 bytes, so the header has 16
// bytes instead of 8. The walk must use that size both to step over mdat and to drop an old record
// stored this way. The new record is written with the short header.
TEST(Mp4Metadata, SixtyFourBitBoxesAreFollowed) {
  TempDir dir;
  const auto p = dir / "big.mp4";
  const auto mdat = box64("mdat", std::vector<uint8_t>(40, 0x11));
  const auto old = box64("JSNX", {'o', 'l', 'd'});
  spit(p, cat({ftyp(), mdat, old, box("moov", {9})}));
  ASSERT_TRUE(files::mp4_save_metadata_text(p, kJson).ok());
  EXPECT_EQ(slurp(p), cat({ftyp(), mdat, box("moov", {9}), tail_box(kJson)}));
  auto r = files::mp4_load_metadata_text(p);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, kJson);

  // The reader alone follows a 64-bit box to a JSNX box behind it.
  const auto q = dir / "read64.mp4";
  spit(q, cat({ftyp(), mdat, jsnx("{\"x\":1}")}));
  auto rq = files::mp4_load_metadata_text(q);
  ASSERT_TRUE(rq.ok() && rq->has_value());
  EXPECT_EQ(**rq, "{\"x\":1}");
  // A 64-bit JSNX box is read too.
  const auto q2 = dir / "jsnx64.mp4";
  spit(q2, cat({ftyp(), box64("JSNX", {'{', '}'})}));
  auto rq2 = files::mp4_load_metadata_text(q2);
  ASSERT_TRUE(rq2.ok() && rq2->has_value());
  EXPECT_EQ(**rq2, "{}");
}

// A size of 0 means that the box reaches to the end of the file. A record appended behind it would
// then count as part of mdat, so the writer first has to put in the actual size.
TEST(Mp4Metadata, FinalSizeZeroBoxGetsItsRealSize) {
  TempDir dir;
  const auto p = dir / "open.mp4";
  std::vector<uint8_t> mdat0;
  be32(mdat0, 0);
  tag(mdat0, "mdat");
  mdat0.insert(mdat0.end(), 37, 0x5A);
  spit(p, cat({ftyp(), box("moov", {7}), mdat0}));
  ASSERT_TRUE(files::mp4_save_metadata_text(p, kJson).ok());
  std::vector<uint8_t> mdat_sized = mdat0;
  // The box is 4 + 4 + 37 = 45 bytes long, which fits in the lowest of the four big-endian size
  // bytes.
  mdat_sized[3] = uint8_t(mdat0.size());
  EXPECT_EQ(slurp(p), cat({ftyp(), box("moov", {7}), mdat_sized, tail_box(kJson)}));
  auto r = files::mp4_load_metadata_text(p);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, kJson);
  // A second save keeps it.
  ASSERT_TRUE(files::mp4_save_metadata_text(p, "{}").ok());
  EXPECT_EQ(slurp(p), cat({ftyp(), box("moov", {7}), mdat_sized, tail_box("{}")}));
}

// Each file breaks the walk in its own way: a size of 3 is below the 8-byte header, 1000 is
// claimed where 18 bytes remain, a 64-bit size of 8 is below its own 16-byte header, 2^40 runs
// past the end, and three or five stray bytes are too few for a header.
TEST(Mp4Metadata, UnwalkableFilesAreRefusedUnchanged) {
  TempDir dir;
  std::vector<uint8_t> size3;
  be32(size3, 3);
  tag(size3, "free");
  std::vector<uint8_t> past_end;
  be32(past_end, 1000);
  tag(past_end, "mdat");
  past_end.insert(past_end.end(), 10, 0);
  std::vector<uint8_t> small64;
  be32(small64, 1);
  tag(small64, "mdat");
  be64(small64, 8);
  std::vector<uint8_t> big64;
  be32(big64, 1);
  tag(big64, "mdat");
  be64(big64, 1ull << 40);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"size3.mp4", cat({ftyp(), size3})},
      {"pastend.mp4", cat({ftyp(), past_end})},
      {"small64.mp4", cat({ftyp(), small64})},
      {"big64.mp4", cat({ftyp(), big64})},
      {"trailing.mp4", cat({ftyp(), {1, 2, 3}})},
      {"short.mp4", {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    const auto p = dir / c.name;
    spit(p, c.bytes);
    auto st = files::mp4_save_metadata_text(p, kJson);
    EXPECT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(slurp(p), c.bytes) << c.name;
    // The reader is milder than the writer: the same files give no record instead of an error.
    auto r = files::mp4_load_metadata_text(p);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_FALSE(r->has_value()) << c.name;
  }
}

TEST(Mp4Metadata, ReaderEdgeCases) {
  TempDir dir;
  // Empty file: no record, and saving into it gives just the box.
  const auto empty = dir / "empty.mp4";
  spit(empty, {});
  auto r = files::mp4_load_metadata_text(empty);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  ASSERT_TRUE(files::mp4_save_metadata_text(empty, kJson).ok());
  EXPECT_EQ(slurp(empty), tail_box(kJson));

  // A JSNX box of size 8 holds the empty text.
  const auto e8 = dir / "e8.mp4";
  spit(e8, cat({ftyp(), jsnx("")}));
  auto r8 = files::mp4_load_metadata_text(e8);
  ASSERT_TRUE(r8.ok() && r8->has_value());
  // Empty text is a record of its own, distinct from the empty optional of a file without a JSNX
  // box.
  EXPECT_EQ(**r8, "");

  // A JSNX box that runs past the end is an error.
  std::vector<uint8_t> cut = jsnx(kJson);
  // The size field still promises the full length, now 3 bytes more than there are. Unlike the
  // overlong mdat box above, which reads as no record, a cut record is an error.
  cut.resize(cut.size() - 3);
  const auto pc = dir / "cut.mp4";
  spit(pc, cat({ftyp(), cut}));
  EXPECT_FALSE(files::mp4_load_metadata_text(pc).ok());

  // Not UTF-8.
  const auto bad = dir / "bad.mp4";
  // 0xC3 opens a two-byte sequence, but 0x28 cannot continue one.
  spit(bad, cat({ftyp(), box("JSNX", {0xC3, 0x28})}));
  EXPECT_FALSE(files::mp4_load_metadata_text(bad).ok());

  // Missing file.
  EXPECT_FALSE(files::mp4_load_metadata_text(dir / "missing.mp4").ok());

  // Other extensions are left alone by the writer.
  const auto upper = dir / "clip.MP4";
  spit(upper, ftyp());
  EXPECT_TRUE(files::mp4_save_metadata_text(upper, kJson).ok());
  EXPECT_EQ(slurp(upper), ftyp());
}

TEST(SaveImage, ChecksItsBufferAndExtension) {
  TempDir dir;
  // A 2 by 2 RGB picture needs 12 bytes and gets 10; the size is refused before any file appears
  // at the target.
  auto st = files::save_image_rgb8(std::vector<uint8_t>(10), 2, 2, dir / "x.png");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "error saving image \"" + (dir / "x.png").string() + "\"");
  EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
  EXPECT_FALSE(files::save_image_rgb8(pattern(2, 2, 3), 2, 2, dir / "x.nope").ok());
  EXPECT_FALSE(files::save_image_rgb8(pattern(2, 2, 3), 2, 2, dir / "noext").ok());
  // An existing file is replaced whole.
  const auto p = dir / "y.png";
  spit(p, {1, 2, 3});
  ASSERT_TRUE(files::save_image_rgb8(pattern(4, 3, 3), 4, 3, p).ok());
  auto img = image_codecs::load_image(p, image_codecs::DecoderChoice::ExactExtension);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->data, pattern(4, 3, 3));
}

// Each side is cut down to a multiple of 32: 1000 becomes 31 * 32 = 992 and 700 becomes 21 * 32 =
// 672. A side below 32 would be left with nothing, so the 31 by 40 picture is an error.
TEST(SourceImages, PreprocessCutsToMultiplesOf32) {
  TempDir dir;
  ASSERT_TRUE(files::save_image_rgb8(pattern(1000, 700, 3), 1000, 700, dir / "big.png").ok());
  auto r = files::preprocess_rgb8(dir / "big.png");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->width, 992u);
  EXPECT_EQ(r->height, 672u);
  // Already multiples of 32: the pixels stay as they are.
  ASSERT_TRUE(files::save_image_rgb8(pattern(64, 32, 3), 64, 32, dir / "even.png").ok());
  auto e = files::preprocess_rgb8(dir / "even.png");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->data, pattern(64, 32, 3));
  // Too small, and an RGBA source loses its alpha.
  ASSERT_TRUE(files::save_image_rgb8(pattern(31, 40, 3), 31, 40, dir / "small.png").ok());
  EXPECT_FALSE(files::preprocess_rgb8(dir / "small.png").ok());
  image_codecs::Image rgba;
  rgba.width = 2;
  rgba.height = 1;
  rgba.channels = 4;
  // The first pixel has alpha 0 and must still come back as 1, 2, 3: alpha is dropped, not blended
  // in.
  rgba.data = {1, 2, 3, 0, 4, 5, 6, 255};
  ASSERT_TRUE(image_codecs::save_image_file(rgba, dir / "a.png").ok());
  auto l = files::load_rgb8(dir / "a.png");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // The decoder follows the extension: JPEG bytes named .png fail.
  ASSERT_TRUE(files::save_image_rgb8(pattern(8, 8, 3), 8, 8, dir / "j.jpg").ok());
  std::filesystem::copy_file(dir / "j.jpg", dir / "photo.png");
  EXPECT_FALSE(files::load_rgb8(dir / "photo.png").ok());
}

// ---------------------------------------------------------------- records and tensors

files::RenderModelV3 sample_record() {
  files::RenderModelV3 r;
  r.id = "42";
  r.status = "RENDERED";
  r.pos = "a red fox \"quoted\" in snow — ünïcode ✓";
  r.neg = "blurry";
  // The largest unsigned 64-bit value. It would be damaged if the seed passed through a signed
  // integer or a double on its way through JSON.
  r.seed = 18446744073709551615ull;
  r.width = 1024;
  r.height = 768;
  r.steps = 30;
  // This value and the strength below are exact in binary, so the records can be compared for
  // equality after the round trip.
  r.guidance = 7.25;
  r.img2imgstrength = 0.5;
  r.pipeline = "SDXL";
  r.repofiles = std::vector<std::string>{"unet.safetensors", "vae.safetensors"};
  r.img2img_mode = zelv_records::entities::queue::Img2ImgModeV1::Classic;
  r.noise_divergence = -3;
  r.bitdepth = 16;
  return r;
}

TEST(RenderRecordInFiles, PngAndMp4RoundTrips) {
  TempDir dir;
  const auto rec = sample_record();
  const auto png = write_rgb_png(dir, "r.png", 5, 5);
  testing::internal::CaptureStdout();
  files::save_metadata(png, rec);
  const std::string printed = testing::internal::GetCapturedStdout();
  // Only the start is compared, because more text follows the type name.
  EXPECT_EQ(printed.rfind("save metadata " + png.string() + " RenderModelV3", 0), 0u) << printed;
  EXPECT_NE(printed.find("save png metadata " + png.string()), std::string::npos) << printed;
  testing::internal::CaptureStdout();
  auto back = files::load_metadata(png);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "load metadata " + png.string() + "\n");
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, rec);
  // The chunk holds the compact JSON text as a byte array.
  auto text = files::png_load_metadata_text(png);
  ASSERT_TRUE(text.ok() && text->has_value());
  EXPECT_EQ(**text, zelv_records::json::write_text(rec));

  const auto mp4 = dir / "r.mp4";
  spit(mp4, cat({ftyp(), box("moov", {1})}));
  testing::internal::CaptureStdout();
  files::save_metadata(mp4, rec);
  // The captured text is not needed, but the capture has to be closed before the next one can
  // start.
  testing::internal::GetCapturedStdout();
  auto mb = files::mp4_load_metadata(mp4);
  ASSERT_TRUE(mb.ok() && mb->has_value());
  EXPECT_EQ(**mb, rec);
  // The MP4 holds the same text as the PNG does once decoded, so both formats share one JSON form.
  EXPECT_EQ(slurp(mp4), cat({ftyp(), box("moov", {1}), jsnx(zelv_records::json::write_text(rec))}));

  // Other extensions: nothing written, no record.
  const auto jpg = dir / "r.jpg";
  ASSERT_TRUE(files::save_image_rgb8(pattern(2, 2, 3), 2, 2, jpg).ok());
  const auto before = slurp(jpg);
  testing::internal::CaptureStdout();
  files::save_metadata(jpg, rec);
  auto none = files::load_metadata(jpg);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(slurp(jpg), before);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(RenderRecordInFiles, LenientReaderAndBadRecords) {
  TempDir dir;
  // "prompt" stands in for "pos", and a missing "pipeline" reads as "".
  const auto png = write_rgb_png(dir, "p.png", 3, 3);
  ASSERT_TRUE(files::png_save_metadata_text(png, R"({"status":"RENDERED","prompt":"hello","img2imgstrength":0.0})").ok());
  auto r = files::png_load_metadata(png);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->pos, std::optional<std::string>("hello"));
  EXPECT_EQ((*r)->pipeline, std::optional<std::string>(""));

  // JSON that does not fit the record, and text that is not JSON, are errors.
  ASSERT_TRUE(files::png_save_metadata_text(png, R"({"seed":"not a number"})").ok());
  EXPECT_FALSE(files::png_load_metadata(png).ok());
  const auto mp4 = dir / "e.mp4";
  spit(mp4, cat({ftyp(), jsnx("")}));
  // The empty text was a valid result for the text reader, but it is not JSON, so reading it as a
  // record fails.
  EXPECT_FALSE(files::mp4_load_metadata(mp4).ok());
  spit(mp4, cat({ftyp(), jsnx("{not json")}));
  EXPECT_FALSE(files::mp4_load_metadata(mp4).ok());
  // Uppercase extensions are neither written nor read.
  const auto upper = write_rgb_png(dir, "u.PNG", 3, 3);
  testing::internal::CaptureStdout();
  auto none = files::load_metadata(upper);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(ImageTensors, LoadMapsToMinusOneToOne) {
  namespace zt = zelv_tensor;
  TempDir dir;
  image_codecs::Image rgba;
  rgba.width = 3;
  rgba.height = 1;
  rgba.channels = 4;
  // Three RGBA pixels, with alpha values 7, 0 and 255 that must not affect the tensor.
  rgba.data = {0, 128, 255, 7, 255, 0, 128, 0, 10, 20, 30, 255};
  ASSERT_TRUE(image_codecs::save_image_file(rgba, dir / "a.png").ok());
  auto t = files::image_to_tensor(dir / "a.png", zt::DType::F32);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->rank(), 4);
  EXPECT_EQ(t->dim(0), 1);
  EXPECT_EQ(t->dim(1), 3);
  EXPECT_EQ(t->dim(2), 1);
  EXPECT_EQ(t->dim(3), 3);
  auto v = zt::to_vector_f32(*t);
  ASSERT_TRUE(v.ok());
  // Channel-first: R of the three pixels, then G, then B.
  const float want[9] = {0, 255, 10, 128, 0, 20, 255, 128, 30};
  // A byte x becomes x * 2 / 255 - 1, so 0 gives -1, 255 gives 1 and 128 gives 1/255. Index 3 is
  // the green of the first pixel, since all three reds come before it.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR((*v)[size_t(i)], want[i] * 2.0f / 255.0f - 1.0f, 1e-6f) << i;
  EXPECT_FLOAT_EQ((*v)[0], -1.0f);
  EXPECT_NEAR((*v)[1], 1.0f, 1e-6f);
  EXPECT_NEAR((*v)[3], 1.0f / 255.0f, 1e-6f);
  auto h = files::image_to_tensor(dir / "a.png", zt::DType::F16);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->dtype(), zt::DType::F16);

  // The decoder follows the extension.
  ASSERT_TRUE(files::save_image_rgb8(pattern(4, 4, 3), 4, 4, dir / "j.jpg").ok());
  std::filesystem::copy_file(dir / "j.jpg", dir / "photo.png");
  EXPECT_FALSE(files::image_to_tensor(dir / "photo.png", zt::DType::F32).ok());

  ASSERT_TRUE(files::save_image_rgb8(pattern(1000, 700, 3), 1000, 700, dir / "big.png").ok());
  auto p = files::image_preprocess(dir / "big.png", zt::DType::F32);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->shape().rank(), 4);
  // The shape is batch, channels, height, width, so the height 672 comes before the width 992.
  EXPECT_EQ(p->dim(2), 672);
  EXPECT_EQ(p->dim(3), 992);
}

TEST(ImageTensors, SaveImageChecksShapeAndType) {
  namespace zt = zelv_tensor;
  TempDir dir;
  const auto px = pattern(5, 4, 3);
  // (3, h, w) from the (h, w, 3) pixels.
  auto hwc = zt::from_host(std::span<const uint8_t>(px), zt::Shape{4, 5, 3});
  ASSERT_TRUE(hwc.ok());
  // The order {2, 0, 1} brings the channel axis to the front and turns (4, 5, 3) into (3, 4, 5);
  // contiguous then lays the values out in that order.
  auto chw = zt::contiguous(*zt::permute(*hwc, {2, 0, 1}));
  ASSERT_TRUE(chw.ok());
  ASSERT_TRUE(files::save_image(*chw, dir / "t.png").ok());
  auto back = image_codecs::load_image(dir / "t.png", image_codecs::DecoderChoice::ExactExtension);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->data, px);

  auto one = zt::zeros(zt::Shape{1, 4, 5}, zt::DType::U8);
  auto st = files::save_image(*one, dir / "one.png");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "save_image expects an input of shape (3, height, width)");
  // The shape is right here, so the refusal can only be about the type, and the message has to
  // name it.
  auto f = zt::zeros(zt::Shape{3, 4, 5}, zt::DType::F32);
  auto sf = files::save_image(*f, dir / "f.png");
  ASSERT_FALSE(sf.ok());
  EXPECT_NE(sf.error().find("f32"), std::string::npos) << sf.error();
  // A batch axis is not accepted, even of size 1, so the result of image_to_tensor cannot be
  // passed on as it is.
  auto r4 = zt::zeros(zt::Shape{1, 3, 4, 5}, zt::DType::U8);
  EXPECT_FALSE(files::save_image(*r4, dir / "r4.png").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "one.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "f.png"));
}

}  // namespace
