#include <gtest/gtest.h>

#include <string>

#include "media/files_io.hpp"

namespace {

using zelv_media::files::quoted;
using zelv_media::files::quoted_text;

TEST(QuotedText, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("x\0y", 3), "\"x\\0y\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.in), c.want) << c.want;
}

TEST(QuotedText, PathsQuoteLikeTheirText) {
  EXPECT_EQ(quoted(std::filesystem::path("/home/u/ZELV/a \"b\".png")), "\"/home/u/ZELV/a \\\"b\\\".png\"");
  EXPECT_EQ(quoted(std::filesystem::path("/tmp/line\nbreak")), quoted_text("/tmp/line\nbreak"));
}

}  // namespace
