/*
 * Checks the helpers that turn names from outside into usable file names: unescaping, truncation
 * by characters, sanitizing, and pulling a name out of a header-like string. Each test feeds byte
 * strings and compares exact results, mostly through tables of input and output pairs. The tests
 * share no state, so they can run in any order; the one local helper counts UTF-8 characters
 * independently of the code under test.
 */
#include "app/file_names.hpp"

#include <gtest/gtest.h>

#include <string>

using zelv_app::extract_filename;
using zelv_app::sanitize_filename;

using zelv_app::unescape;

namespace {

// UTF-8 continuation bytes have the bit form 10xxxxxx, so counting the other bytes counts
// characters: "\xC3\xA9" is two bytes but gives 1. This only holds for well-formed text.
std::size_t count_chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

TEST(FileNameHelpers, UnescapeDropsBackslashesAndKeepsTheNextCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(a\"b)", R"(a"b)"},
      {R"(a\\b)", R"(a\b)"},
      {R"(a\nb)", "anb"},
      {"ends\\", "ends"},
      {"plain", "plain"},
      {"\\\\\\", "\\"},
      {"\\\xC3\xA9x", "\xC3\xA9x"},
  };
  // Three backslashes give one: the first escapes the second, and the third has nothing after it
  // and vanishes. "\n" written as two characters becomes a plain n, not a line break.
  for (const auto& c : cases) EXPECT_EQ(unescape(c.in), c.out) << c.in;
}

TEST(FileNameHelpers, TruncateCountsCharactersAndNeverSplitsOne) {
  // 70 characters mixing one-, two- and three-byte characters.
  std::string text;
  // The first 64 characters hold 22 of one byte, 21 of two and 21 of three, so the cut is 127
  // bytes long. A limit counted in bytes would fail the next checks.
  for (int i = 0; i < 70; ++i) text += (i % 3 == 0) ? "a" : (i % 3 == 1) ? "\xC3\xA9" : "\xE2\x82\xAC";
  std::string cut = zelv_app::truncate(text, 64);
  EXPECT_EQ(count_chars(cut), 64u);
  // The result must be a plain prefix of the input, with no marker added.
  EXPECT_EQ(text.compare(0, cut.size(), cut), 0);
  EXPECT_TRUE(zelv_app::valid_utf8(cut));

  std::string exact = cut;
  EXPECT_EQ(zelv_app::truncate(exact, 64), exact);
  EXPECT_EQ(zelv_app::truncate("abc", 0), "");
  EXPECT_EQ(zelv_app::truncate("", 5), "");
}

TEST(FileNameHelpers, SanitizeFilenameCases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"My Cat: 1.png", "My_Cat_1.png"},
      {"photo 1.5 test, final.png", "photo_1_5_test__final.png"},
      {"/some/folders/deep/name.png", "name.png"},
      {"a/b/", "b"},
      {"a/b/.", "b"},
      {"archive.tar.gz", "archive_tar.gz"},
      {"CON.png", ".png"},
      {"lpt3", ""},
      {"com1.txt.png", ".png"},  // "com1" followed by a dot and anything is reserved
      {"comx.png", "comx.png"},
      {".env", "_env"},
      {"notes.", "notes"},
      {"..", ""},
      {".", ""},
      {"/", ""},
      {"", ""},
      {"  padded name \t.png", "padded_name.png"},
      {"narrow\u202Fspace.png", "narrow_space.png"},
      {"we?ird<>*|\"name.png", "weirdname.png"},
      {"x.a:b", "x.a:b"},  // the extension keeps what the stem would lose
      {"trail... .png", "trail.png"},
      {"esc\\\"aped.png", "escaped.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.in), c.out) << "input: " << c.in;
}

TEST(FileNameHelpers, SanitizeFilenameStripsControlCharactersEverywhere) {
  // The NUL is added as its own string because a literal would end there. "c.p" starts a new
  // literal since \x85c would be read as one longer hex escape. \xC2\x85 is a control character
  // that takes two bytes.
  std::string name = std::string("a\x01") + std::string(1, '\0') + "b\xC2\x85" + "c.p\x07ng";
  EXPECT_EQ(sanitize_filename(name), "abc.png");
  // An extension made only of control characters adds no dot.
  EXPECT_EQ(sanitize_filename("stem.\x01\x02"), "stem");
}

TEST(FileNameHelpers, SanitizeFilenameStaysWithin255BytesOnCharacterBoundaries) {
  // A 300-byte stem of two-byte characters plus an extension.
  std::string stem;
  for (int i = 0; i < 150; ++i) stem += "\xC3\xA9";
  std::string out = sanitize_filename(stem + ".png");
  EXPECT_LE(out.size(), 255u);
  EXPECT_TRUE(zelv_app::valid_utf8(out));
  EXPECT_EQ(out.substr(out.size() - 4), ".png");
  // With 4 bytes for ".png", 251 remain for the stem. That is odd, so the last two-byte character
  // does not fit and the stem stops at 250.
  EXPECT_EQ(out.size(), 250u + 4u);  // 125 whole characters, then ".png"

  // Exactly at the limit stays whole; one byte more is cut.
  std::string at_limit(251, 'a');
  EXPECT_EQ(sanitize_filename(at_limit + ".png"), at_limit + ".png");
  std::string over(252, 'a');
  // 252 + 4 is 256, one over, so one byte of the stem goes and the extension stays.
  EXPECT_EQ(sanitize_filename(over + ".png").size(), 255u);

  // A very long extension: the whole name is still a valid file name.
  std::string long_ext(400, 'x');
  out = sanitize_filename("s." + long_ext);
  EXPECT_LE(out.size(), 255u);
  EXPECT_FALSE(out.empty());
}

TEST(FileNameHelpers, SanitizeFilenameSurvivesBrokenUtf8) {
  EXPECT_EQ(sanitize_filename("bad\xFF\xFE name.png"), "bad_name.png");
  EXPECT_EQ(sanitize_filename("x.p\xC3ng"), "x.png");
  // The first two bytes of a three-byte character are followed by a dot, so the sequence is broken
  // off in the middle.
  EXPECT_TRUE(zelv_app::valid_utf8(*extract_filename("filename=\"a\xE2\x82.png\"")));
}

TEST(FileNameHelpers, ExtractFilenameCases) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"attachment; filename=\"My Photo.png\"", "My Photo.png"},
      {"attachment; filename=report.pdf; size=10", "report.pdf"},
      {"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", std::nullopt},
      {"attachment; filename=\"\"", ""},
      {"attachment; FILENAME=report.pdf", std::nullopt},
      {"attachment; filename = \"spaced.png\"", "spaced.png"},
      {"attachment; filename=\"say \\\"hi\\\".png\"", "say hi.png"},
      {"attachment; filename=\"a/b:c.png\"", "abc.png"},
      {"inline; filename=\"thin\u202Fspace.png\"", "thin space.png"},
      {"attachment; filename=\"unclosed.png", "unclosed.png"},  // the bare form, quote removed
      {"attachment; filename=;", std::nullopt},
      {"attachment; filename*=x; filename=second.png", "second.png"},
      {"no name here", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = extract_filename(c.in);
    // A missing name and an empty one are different results: filename="" gives an empty string,
    // while filename=; gives no value.
    if (!c.out) {
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.out) << c.in;
    }
  }
}

}  // namespace
