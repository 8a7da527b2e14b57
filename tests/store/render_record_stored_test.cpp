// The stored form of render jobs: layout, older versions, bad bytes.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store/db_queue.hpp"
#include "store/db_queue_value.hpp"
#include "store/db_system.hpp"
#include "records/entities/queue_record.hpp"

namespace {

using zelv_records::Timestamp;
using zelv_store::db_queue::decode_value;
using zelv_store::db_queue::encode_value;
using zelv_records::entities::queue::Img2ImgModeV1;
using zelv_records::entities::queue::LoraRepo;
using zelv_records::entities::queue::NoiseTypeV1;
using zelv_records::entities::queue::RenderModelV1;
using zelv_records::entities::queue::RenderModelV2;
using zelv_records::entities::queue::RenderModelV3;
using Bytes = std::vector<std::uint8_t>;
namespace json = zelv_records::json;

// Lengths, counts and 64-bit numbers are stored as eight bytes, low byte first. The helper is
// written out here so that the expected bytes do not come from the encoder under test.
Bytes u64le(std::uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
// A braced part is a list of bytes, so {0} adds one zero byte and {2, 0, 0, 0} adds four.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The length counts bytes and not characters, and no terminator follows the text.
Bytes text(std::string_view s) {
  Bytes b = u64le(s.size());
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
// The parentheses matter: Bytes{n, 0} would be a list of two bytes and not n zeros.
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

TEST(RenderRecordStored, EmptyRecordIs59Bytes) {
  RenderModelV3 r;
  const Bytes b = encode_value(r);
  // Variant index 2 in four bytes, one byte for the absent id, eight for the zero length of
  // status, twelve absent fields, eight for img2imgstrength, which has no presence byte, and 26
  // more absent fields: 4 + 1 + 8 + 12 + 8 + 26 = 59. A new field changes this sum and the offsets
  // used by the other tests.
  const Bytes expected = cat({{2, 0, 0, 0}, {0}, zeros(8), zeros(12), zeros(8), zeros(26)});
  ASSERT_EQ(expected.size(), 59u);
  EXPECT_EQ(b, expected);
  auto back = decode_value(b);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(RenderRecordStored, StrengthHalfBytes) {
  RenderModelV3 r;
  // As a double, 0.5 is 0x3fe0000000000000. Stored low byte first, it ends in e0 3f.
  r.img2imgstrength = 0.5;
  const Bytes b = encode_value(r);
  // index 4, id 1, status 8, notes..img2img 12: strength at offset 25.
  const Bytes strength(b.begin() + 25, b.begin() + 33);
  EXPECT_EQ(strength, (Bytes{0, 0, 0, 0, 0, 0, 0xe0, 0x3f}));
}

TEST(RenderRecordStored, TimestampTexts) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  // The fraction is written with 0, 3, 6 or 9 digits, the smallest group that loses nothing. Half
  // a second is therefore .500 and not .5, and 1000 nanoseconds need six digits.
  const Case cases[] = {
      {0, "2024-05-06T07:08:09Z"},
      {123000000, "2024-05-06T07:08:09.123Z"},
      {123456000, "2024-05-06T07:08:09.123456Z"},
      {1, "2024-05-06T07:08:09.000000001Z"},
      {500000000, "2024-05-06T07:08:09.500Z"},
      {1000, "2024-05-06T07:08:09.000001Z"},
  };
  const auto base = zelv_records::parse_rfc3339("2024-05-06T07:08:09Z").value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RenderModelV3 r;
    r.created = Timestamp{base.seconds, c.nanos};
    const Bytes b = encode_value(r);
    // Only the bytes up to the end of the created text are compared. The {0} is the absent notes
    // and the {1} marks created as present.
    const Bytes expected = cat({{2, 0, 0, 0}, {0}, zeros(8), {0}, {1}, text(c.text)});
    ASSERT_GE(b.size(), expected.size());
    EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<long>(expected.size())), expected);
    auto back = decode_value(b);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->created, r.created);
  }
  // The stored length of a whole-second text is 20: 14 00 .. 00.
  RenderModelV3 r;
  r.created = base;
  const Bytes b = encode_value(r);
  // Offset 15 is index 4, id 1, status 8, the absent notes 1 and the presence byte of created 1.
  // The eight bytes from there are the text's length.
  EXPECT_EQ(Bytes(b.begin() + 15, b.begin() + 23), (Bytes{0x14, 0, 0, 0, 0, 0, 0, 0}));
}

// A V3 value built by hand, field by field, with a chosen created text.
Bytes v3_with_created_text(std::string_view created) {
  // created takes the place of one of the twelve single bytes and notes is another, so ten absent
  // fields remain from started to img2img.
  return cat({{2, 0, 0, 0}, {0}, zeros(8), {0}, {1}, text(created), zeros(10), zeros(8), zeros(26)});
}

TEST(RenderRecordStored, TimestampTextsAreReadRelaxed) {
  // A space instead of the T and an offset other than Z are accepted when reading. The offset is
  // applied, so 09:08:09 at +02:00 is the instant 07:08:09Z, and encoding it again would not give
  // back the original text.
  auto a = decode_value(v3_with_created_text("2024-05-06 09:08:09+02:00"));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(zelv_records::format_rfc3339(*a->created), "2024-05-06T07:08:09Z");
  // Without an offset the text names no definite instant, so it is refused and not taken as UTC.
  // The parser's message is the decoder's error, word for word.
  auto bad = decode_value(v3_with_created_text("2024-05-06T07:08:09"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "premature end of input");
  auto bad2 = decode_value(v3_with_created_text("yesterday"));
  ASSERT_FALSE(bad2.ok());
  EXPECT_EQ(bad2.error(), "input contains invalid characters");
}

TEST(RenderRecordStored, PresentEmptyListDiffersFromEmpty) {
  RenderModelV3 with;
  with.repofiles = std::vector<std::string>{};
  RenderModelV3 without;
  const Bytes a = encode_value(with);
  const Bytes b = encode_value(without);
  // An absent list is a single 0. A present empty one is a 1 followed by an eight-byte count of
  // zero, nine bytes in place of one.
  EXPECT_EQ(a.size(), b.size() + 8);
  // repofiles is field 23 (1-based): index 4 + id 1 + status 8 + 12 + 8 + 7 singles.
  const std::size_t at = 4 + 1 + 8 + 12 + 8 + 7;
  EXPECT_EQ(Bytes(a.begin() + at, a.begin() + at + 9), cat({{1}, zeros(8)}));
  EXPECT_EQ(b[at], 0);
  auto ra = decode_value(a);
  auto rb = decode_value(b);
  ASSERT_TRUE(ra.ok() && rb.ok());
  ASSERT_TRUE(ra->repofiles.has_value());
  EXPECT_TRUE(ra->repofiles->empty());
  EXPECT_FALSE(rb->repofiles.has_value());
}

TEST(RenderRecordStored, LoraLayout) {
  // The lengths 0, 13 and 300 show that the length field stays eight bytes wide; 300 no longer
  // fits in one byte and is stored as 2c 01 and six zeros.
  for (std::string file : {std::string(""), std::string("w.safetensors"), std::string(300, 'x')}) {
    RenderModelV3 r;
    r.loras = std::vector<LoraRepo>{{"r", {file}, 1.0f}};
    const Bytes b = encode_value(r);
    const std::size_t at = 4 + 1 + 8 + 12 + 8 + 7 + 1 + 1 + 1;  // repofiles, pipeline_repo, pipeline_name empty
    // In order: presence, number of entries, repo name, number of files, the file name, and the
    // strength as a 32-bit float. 1.0f is 0x3f800000, so its bytes are 00 00 80 3f.
    const Bytes expected = cat({{1}, u64le(1), text("r"), u64le(1), text(file), {0x00, 0x00, 0x80, 0x3f}});
    EXPECT_EQ(Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + expected.size())), expected);
    // The list replaces the one absent byte already counted in the 59, hence the minus one. With
    // the empty file name expected is 38 bytes and the value 96.
    EXPECT_EQ(b.size(), 59 + expected.size() - 1);
    auto back = decode_value(b);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, r);
  }
}

// V1: 34 fields (no step_blend_count); V2: 35 fields. Built by hand.
Bytes older_value(std::uint32_t index, bool with_blend_count) {
  // The version is the variant index, counted from zero: 0 for V1, 1 for V2 and 2 for V3. Only the
  // low byte is filled, which is enough for these.
  Bytes b = {static_cast<std::uint8_t>(index), 0, 0, 0};
  // The format has no field names or markers, so the calls below must keep the stored order. One
  // call left out or moved shifts everything that follows it.
  auto add = [&](const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); };
  // A double is stored as its raw 64 bits; memcpy takes those bits without converting the number.
  auto f64 = [](double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return u64le(bits);
  };
  add(cat({{1}, text("job-7")}));            // id
  add(text("FINISHED"));                     // status
  add({0});                                  // notes
  add(cat({{1}, text("2023-01-02T03:04:05.678Z")}));  // created
  add({0, 0});                               // started, finished
  add(cat({{1}, text("prompt")}));           // pos
  add({0});                                  // neg
  add(cat({{1}, u64le(1234)}));              // seed
  add(cat({{1}, u64le(512), {1}, u64le(640), {1}, u64le(20)}));  // width, height, steps
  add(cat({{1}, f64(6.5)}));                 // guidance
  add({0});                                  // img2img
  add(f64(0.25));                            // img2imgstrength
  // An optional enum is a presence byte followed by a four-byte variant index, here 1 and then 2
  // for Guide.
  add({1, 2, 0, 0, 0});                      // img2img_mode Guide
  add({0, 0, 0});                            // img2img2, img2img2strength, img2img2_mode
  add(cat({{1}, text("out.png")}));          // filename
  add(cat({{1}, u64le(20)}));                // step
  add(cat({{1}, text("org/model")}));        // reponame
  // bitdepth takes a single byte after its presence byte, unlike the eight-byte numbers around it.
  add({1, 16});                              // bitdepth
  add({0});                                  // eta
  add(cat({{1}, text("sdxl")}));             // pipeline
  add({0, 0});                               // mean, stdev
  add(cat({{1}, f64(0.75)}));                // step_blend_factor
  // This is the only field in which the two older layouts differ. A negative count is stored in
  // two's complement, so -3 becomes fd followed by seven ff bytes.
  if (with_blend_count) add(cat({{1}, u64le(static_cast<std::uint64_t>(-3))}));  // step_blend_count
  add(cat({{1}, f64(2.0)}));                 // time_shift
  add({0});                                  // implicit_steps
  add(cat({{1}, text("ddim")}));             // scheduler
  add({1, 1, 0, 0, 0});                      // step_noise Student
  add({0});                                  // start_noise
  add(cat({{1}, u64le(9)}));                 // noise_divergence
  return b;
}

// Fields that neither older layout has, such as repofiles and loras, are left at their defaults,
// so the comparison also checks that the upgrade leaves them absent.
RenderModelV3 expected_older(bool with_blend_count) {
  RenderModelV3 r;
  r.id = "job-7";
  r.status = "FINISHED";
  r.created = zelv_records::parse_rfc3339("2023-01-02T03:04:05.678Z").value();
  r.pos = "prompt";
  r.seed = 1234;
  r.width = 512;
  r.height = 640;
  r.steps = 20;
  r.guidance = 6.5;
  r.img2imgstrength = 0.25;
  r.img2img_mode = Img2ImgModeV1::Guide;
  r.filename = "out.png";
  r.step = 20;
  r.reponame = "org/model";
  r.bitdepth = 16;
  r.pipeline = "sdxl";
  r.step_blend_factor = 0.75;
  if (with_blend_count) r.step_blend_count = -3;
  r.time_shift = 2.0;
  r.scheduler = "ddim";
  r.step_noise = NoiseTypeV1::Student;
  r.noise_divergence = 9;
  return r;
}

TEST(RenderRecordStored, OlderVersionsAreUpgraded) {
  auto v1 = decode_value(older_value(0, false));
  ASSERT_TRUE(v1.ok()) << v1.error();
  EXPECT_EQ(*v1, expected_older(false));
  EXPECT_FALSE(v1->step_blend_count.has_value());
  auto v2 = decode_value(older_value(1, true));
  ASSERT_TRUE(v2.ok()) << v2.error();
  EXPECT_EQ(*v2, expected_older(true));
  // Written again, an upgraded record is stored as the current version.
  const Bytes again = encode_value(*v2);
  // The encoder writes only the newest index, so reading an old record and saving it moves it to
  // V3 for good.
  EXPECT_EQ(again[0], 2);
  // V1 bytes read as V2 are misread: the fields shift by one.
  auto misread = decode_value(older_value(1, false));
  // Nothing in the bytes shows the wrong index: the 2.0 of time_shift is taken for
  // step_blend_count and the reader goes on from there. It may fail later or return some other
  // record, so the test rules out only the correct one.
  if (misread.ok()) {
    EXPECT_NE(*misread, expected_older(false));
  }
}

TEST(RenderRecordStored, UnreadableValues) {
  RenderModelV3 r;
  // The cases start from the empty record, whose fields lie at fixed offsets, and spoil one thing
  // at a time.
  Bytes good = encode_value(r);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: any description
  };
  Bytes index3 = good;
  index3[0] = 3;
  Bytes big_index = good;
  // Byte 3 is the top byte of the index, which becomes 0x80000002. The message shows 2147483650,
  // so the index is read as unsigned and in full width.
  big_index[3] = 0x80;
  Bytes tag2 = good;
  // Offset 4 is the presence byte of id, where only 0 and 1 have a meaning.
  tag2[4] = 2;
  Bytes bad_mode = good;
  bad_mode[33] = 1;  // img2img_mode present
  // The four index bytes are inserted, not written over, so the fields behind them stay aligned
  // and the mode of 3 is the only fault.
  bad_mode.insert(bad_mode.begin() + 34, {3, 0, 0, 0});
  // c3 opens a two-byte character but 28 does not continue it. The next two are c0 af, a slash in
  // more bytes than it needs, and ed a0 80, half of a surrogate pair. The rest of each record is
  // complete, so only the UTF-8 check can refuse it.
  Bytes bad_utf8 = cat({{2, 0, 0, 0}, {1}, text("\xc3\x28"), zeros(8), zeros(12), zeros(8), zeros(26)});
  Bytes overlong = cat({{2, 0, 0, 0}, {1}, text("\xc0\xaf"), zeros(8), zeros(12), zeros(8), zeros(26)});
  Bytes surrogate = cat({{2, 0, 0, 0}, {1}, text("\xed\xa0\x80"), zeros(8), zeros(12), zeros(8), zeros(26)});
  // Adding the largest 64-bit length to a position wraps round to a small number, so a bounds
  // check written that way would let this text through.
  Bytes huge_text = cat({{2, 0, 0, 0}, {1}, u64le(std::numeric_limits<std::uint64_t>::max()), {'a', 'b'}});
  // One byte short of the stated length, to catch a bound that is off by one.
  Bytes long_text = cat({{2, 0, 0, 0}, {1}, u64le(1000), Bytes(999, 'a')});
  const std::size_t repofiles_at = 4 + 1 + 8 + 12 + 8 + 7;
  Bytes huge_list(good.begin(), good.begin() + static_cast<long>(repofiles_at));
  huge_list.push_back(1);
  auto count = u64le(std::numeric_limits<std::uint64_t>::max());
  huge_list.insert(huge_list.end(), count.begin(), count.end());
  // The first text of the list, a single x, is whole. The two bytes after it cannot hold another
  // length, so the failure comes inside the list and not at its count.
  huge_list.insert(huge_list.end(), {1, 0, 0, 0, 0, 0, 0, 0, 'x', 2, 0});
  // A count that fits in memory arithmetic but not in the bytes: 2^30 texts
  // would be 32 GiB reserved ahead without the 1 MiB cap.
  Bytes big_list(good.begin(), good.begin() + static_cast<long>(repofiles_at));
  big_list.push_back(1);
  auto count30 = u64le(std::uint64_t{1} << 30);
  big_list.insert(big_list.end(), count30.begin(), count30.end());
  big_list.insert(big_list.end(), {0, 0, 0, 0, 0, 0, 0, 0});
  Bytes big_text = cat({{2, 0, 0, 0}, {1}, u64le(std::uint64_t{1} << 40), {'a'}});
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"three_bytes", {2, 0, 0}, nullptr},
      {"index_3", index3, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"index_huge", big_index, "invalid value: integer `2147483650`, expected variant index 0 <= i < 3"},
      {"tag_2", tag2, nullptr},
      {"mode_3", bad_mode, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"bad_utf8", bad_utf8, nullptr},
      {"overlong_utf8", overlong, nullptr},
      {"surrogate_utf8", surrogate, nullptr},
      {"text_len_max", huge_text, nullptr},
      {"text_len_past_end", long_text, nullptr},
      {"list_count_max", huge_list, nullptr},
      {"list_count_2_30", big_list, nullptr},
      {"text_len_2_40", big_text, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode_value(c.bytes);
    ASSERT_FALSE(d.ok());
    EXPECT_FALSE(d.error().empty());
    if (c.error) {
      EXPECT_EQ(d.error(), c.error);
    }
  }
}

TEST(RenderRecordStored, BareRecordIsNotAccepted) {
  RenderModelV3 r;
  r.id = "x";
  r.status = "QUEUED";
  r.seed = 7;
  const Bytes enveloped = encode_value(r);
  // Dropping the index makes the decoder take the first four record bytes for one: the presence
  // byte 1 of id and the low bytes of its length 1 give 01 01 00 00, index 257, which is out of
  // range.
  const Bytes bare(enveloped.begin() + 4, enveloped.end());
  auto d = decode_value(bare);
  EXPECT_FALSE(d.ok() && *d == r);
}

// Collects the values most easily lost on the way to bytes and back: the ends of integer ranges,
// odd floating point values, empty lists inside lists and a text with a zero byte. The round trip
// and cutting tests share it.
RenderModelV3 rich_record() {
  RenderModelV3 r;
  r.id = "a";
  r.status = "RENDERING";
  r.notes = "ü";
  r.created = Timestamp{1700000000, 999999999};
  // The seconds of finished and started are the two ends of the 64-bit range, far outside
  // four-digit years, and RoundTripBitForBit expects both back exactly.
  r.finished = Timestamp{std::numeric_limits<std::int64_t>::min(), 0};
  r.started = Timestamp{std::numeric_limits<std::int64_t>::max(), 999999999};
  r.seed = 0;
  r.guidance = -0.0;
  // A NaN is not equal to itself, so a record holding one cannot be checked with ==. The tests
  // compare encoded bytes instead.
  r.img2imgstrength = std::bit_cast<double>(0x7ff8000000000123ull);  // NaN with a payload
  r.img2img2strength = std::numeric_limits<double>::infinity();
  r.eta = std::numeric_limits<double>::denorm_min();
  r.repofiles = std::vector<std::string>{"", "x"};
  r.loras = std::vector<LoraRepo>{{"", {}, std::bit_cast<float>(0xffc00001u)}, {"b", {"c", "d"}, -0.0f}};
  r.bitdepth = 0;
  r.step_blend_count = -1;
  r.step_noise = NoiseTypeV1::StudentT;
  r.start_noise = NoiseTypeV1::Gaussian;
  r.img2img2_mode = Img2ImgModeV1::Classic;
  // The length is passed because the text begins with a zero byte; without it the string would be
  // empty.
  r.json_data = std::string("\0zero", 5);
  r.frames = std::numeric_limits<std::uint64_t>::max();
  return r;
}

TEST(RenderRecordStored, RoundTripBitForBit) {
  const RenderModelV3 r = rich_record();
  const Bytes b = encode_value(r);
  EXPECT_EQ(b, encode_value(r)) << "same record, same bytes";
  auto back = decode_value(b);
  ASSERT_TRUE(back.ok()) << back.error();
  // Encoding the decoded record again and comparing bytes covers all stored fields at once, NaN
  // payloads included.
  EXPECT_EQ(encode_value(*back), b);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(back->img2imgstrength), 0x7ff8000000000123ull);
  // -0.0 == 0.0 holds, so an ordinary comparison would miss a lost sign.
  EXPECT_TRUE(std::signbit(*back->guidance));
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*back->loras)[0].strength), 0xffc00001u);
  EXPECT_TRUE(std::signbit((*back->loras)[1].strength));
  EXPECT_EQ(back->started, r.started);
  EXPECT_EQ(back->finished, r.finished);
  EXPECT_EQ(*back->json_data, r.json_data);
}

TEST(RenderRecordStored, TrailingBytesIgnoredAndCutsRefused) {
  const RenderModelV3 r = rich_record();
  const Bytes b = encode_value(r);
  Bytes longer = b;
  // The decoder stops after the last field and does not ask for the end of the input, so extra
  // bytes are dropped when the record is next encoded.
  longer.insert(longer.end(), {9, 9, 9, 0xff});
  auto l = decode_value(longer);
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(encode_value(*l), b);
  // Cut short anywhere, including inside a text, the value is unreadable.
  for (std::size_t n = 0; n < b.size(); ++n) {
    auto d = decode_value(std::span<const std::uint8_t>(b.data(), n));
    EXPECT_FALSE(d.ok()) << "cut at " << n;
  }
}

// The names recorded with the two tables are part of the file format: these
// texts may never change, whatever the C++ names become.
TEST(RenderRecordStored, ValueTypeName) {
  // The text names zelv_core although the C++ namespace is zelv_records. It must not be brought
  // into line: a table whose recorded name is neither the current nor an earlier one is refused
  // with TypeMismatch.
  EXPECT_EQ(zelv_store::db_queue::value_type_name(), "StoredValue<zelv_core::entities::queue::RenderModelV3>");
  EXPECT_EQ(zelv_store::db_queue::QueueValue::value_type_name(), "StoredValue<zelv_core::entities::queue::RenderModelV3>");
  EXPECT_EQ(zelv_store::db_system::SettingsValue::value_type_name(),
            "StoredValue<zelv_core::entities::zelv_api::ZelvSettings>");
  // The names builds since the namespace rename recorded are still read.
  EXPECT_EQ(std::vector<std::string_view>(zelv_store::db_queue::QueueValue::earlier_value_type_names().begin(),
                                          zelv_store::db_queue::QueueValue::earlier_value_type_names().end()),
            std::vector<std::string_view>{"StoredValue<zelv_records::entities::queue::RenderModelV3>"});
  // The spans are copied into vectors because std::span has no ==. begin and end come from two
  // separate calls, so both calls must return a view of the same array.
  EXPECT_EQ(std::vector<std::string_view>(zelv_store::db_system::SettingsValue::earlier_value_type_names().begin(),
                                          zelv_store::db_system::SettingsValue::earlier_value_type_names().end()),
            std::vector<std::string_view>{"StoredValue<zelv_records::entities::settings::ZelvSettings>"});
}

}  // namespace
