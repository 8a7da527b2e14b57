/*
 * Checks the conversion between timestamps, held as signed seconds from 1970 plus nanoseconds, and
 * RFC 3339 text. One test pins the exact written form and reads it back, another does the round
 * trip at the limits of the seconds field. The last two cover the reader alone: looser spellings
 * it must accept, and bad texts matched to the exact error message. Each table row is independent,
 * so cases can be added without regard to order.
 */
#include "records/time.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

using zelv_records::format_rfc3339;
using zelv_records::parse_rfc3339;
using zelv_records::Timestamp;

TEST(Timestamp, WrittenForms) {
  struct Case {
    Timestamp t;
    const char* text;
  };
  // The fraction is written with 0, 3, 6 or 9 digits, the shortest that loses nothing: 1000 ns
  // gives .000001, while 500000000 ns gives .500 and not .5. Years past 9999 take a plus sign and
  // years before 0000 a minus, so one second before year 0 falls in -0001.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1714979289, 0}, "2024-05-06T07:08:09Z"},
      {{1714979289, 500000000}, "2024-05-06T07:08:09.500Z"},
      {{1714979289, 123000000}, "2024-05-06T07:08:09.123Z"},
      {{1714979289, 1000}, "2024-05-06T07:08:09.000001Z"},
      {{1714979289, 123456000}, "2024-05-06T07:08:09.123456Z"},
      {{1714979289, 1}, "2024-05-06T07:08:09.000000001Z"},
      {{1714979289, 999999999}, "2024-05-06T07:08:09.999999999Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{-62135596800, 0}, "0001-01-01T00:00:00Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339(c.t), c.text);
    auto back = parse_rfc3339(c.text);
    // ASSERT leaves the test at the first failed parse, so the dereference below never runs on an
    // error result, but later rows are then skipped too.
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.t);
  }
}

TEST(Timestamp, ExtremeInstantsRoundTrip) {
  // The seconds span the whole int64 range, so an overflow in the date arithmetic at either end
  // would show up as a changed value.
  for (Timestamp t : {Timestamp{std::numeric_limits<std::int64_t>::max(), 999999999},
                      Timestamp{std::numeric_limits<std::int64_t>::min(), 0},
                      Timestamp{std::numeric_limits<std::int64_t>::min() + 86400 * 400, 5}}) {
    const std::string s = format_rfc3339(t);
    auto back = parse_rfc3339(s);
    ASSERT_TRUE(back.ok()) << s << ": " << back.error();
    EXPECT_EQ(*back, t) << s;
  }
  // One second past what the type holds is out of range.
  auto over = parse_rfc3339("+292277026596-12-04T15:30:08Z");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "input is out of range");
}

TEST(Timestamp, RelaxedReading) {
  // Rows below are measured against this parsed value; WrittenForms ties the same text to
  // 1714979289.
  const Timestamp base = parse_rfc3339("2024-05-06T07:08:09Z").value();
  struct Case {
    const char* text;
    std::int64_t delta_seconds;
    std::uint32_t nanos;
  };
  // An offset is subtracted to reach UTC: 09:08:09+02:00 is 07:08:09Z. The row with bytes e2 88 92
  // uses the Unicode minus sign, so 08:08:09 at -01:00 is 09:08:09Z, two hours after base. Its
  // literal is split because the hex escape would otherwise swallow the digits 01.
  const Case cases[] = {
      {"2024-05-06T07:08:09Z", 0, 0},
      {"2024-05-06t07:08:09z", 0, 0},
      {"2024-05-06 09:08:09+02:00", 0, 0},
      {"2024-05-06 07:08:09 Z", 0, 0},
      {"2024-05-06T07:08:09UTC", 0, 0},
      {"2024-05-06T07:08:09 uTc  ", 0, 0},
      {"2024-05-06T05:38:09-0130", 0, 0},
      {"2024-05-06T07:08:09+00 00", 0, 0},
      {"2024-05-06T08:08:09\xe2\x88\x92" "01:00", 2 * 3600, 0},
      {" 2024 - 5 - 6T 7: 8: 9Z", 0, 0},
      {"2024-05-06T07:08:09.5Z", 0, 500000000},
      {"2024-05-06T07:08:09.1234567891234Z", 0, 123456789},
      {"2024-05-06T07:08:09.000000001Z", 0, 1},
      {"+2024-05-06T07:08:09Z", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->seconds, base.seconds + c.delta_seconds);
    EXPECT_EQ(t->nanos, c.nanos);
  }
}

TEST(Timestamp, RefusedTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Text that stops too early is reported differently from a wrong character, and a well-formed
  // number outside its field's limits differently again. A five-digit year needs a sign, so 20240
  // fails on characters, while the signed twenty-digit year fails on range.
  const Case cases[] = {
      {"", "premature end of input"},
      {"2024-05-06", "premature end of input"},
      {"2024-05-06T07:08", "premature end of input"},
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01T10:00:00.", "premature end of input"},
      {"2024-05-01T10:00:00+02", "premature end of input"},
      {"2024-05-01T10:00:00Zx", "trailing input"},
      {"2024-05-01T10:00:00Z Z", "trailing input"},
      {"2024-05-01_10:00:00Z", "input contains invalid characters"},
      {"2024-05-01TT10:00:00Z", "input contains invalid characters"},
      {"2024/05/01T10:00:00Z", "input contains invalid characters"},
      {"20240-05-01T10:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00+2:00", "input contains invalid characters"},
      {"2024-05-01T10:00:00 GMT", "input contains invalid characters"},
      {"2024-05-01T10:00:00+24:00", "input is out of range"},
      {"2024-05-01T10:00:00+01:60", "input is out of range"},
      {"2024-13-01T10:00:00Z", "input is out of range"},
      {"2024-00-01T10:00:00Z", "input is out of range"},
      {"2023-02-29T10:00:00Z", "input is out of range"},
      {"2024-04-31T10:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T10:60:00Z", "input is out of range"},
      {"2024-05-01T10:00:60Z", "input is out of range"},
      {"+99999999999999999999-01-01T00:00:00Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), c.error);
  }
}

}  // namespace
