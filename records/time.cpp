#include "records/time.hpp"

#include <chrono>

namespace zelv_records {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (any 64-bit year that
// keeps the result in range).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned table[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : table[m - 1];
}

void append_padded(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// The date-and-time reader. Each step returns false with `error` set.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  const char* error = nullptr;

  bool read(Timestamp& out) {
    std::int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
    if (!read_year(year)) return false;
    if (!expect('-')) return false;
    if (!number(month)) return false;
    if (!expect('-')) return false;
    if (!number(day)) return false;
    // Exactly one separator between date and time.
    if (p_ == end_) return fail(kShort);
    if (*p_ != 'T' && *p_ != 't' && *p_ != ' ') return fail(kInvalid);
    ++p_;
    if (!number(hour)) return false;
    if (!expect(':')) return false;
    if (!number(minute)) return false;
    if (!expect(':')) return false;
    if (!number(second)) return false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return fail(kShort);
      if (!is_digit(*p_)) return fail(kInvalid);
      int digits = 0;
      while (p_ != end_ && is_digit(*p_)) {
        if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(*p_ - '0');
        ++digits;
        ++p_;
      }
      for (; digits < 9; ++digits) nanos *= 10;
    }
    int offset_seconds = 0;
    if (!read_offset(offset_seconds)) return false;
    skip_ws();
    if (p_ != end_) return fail(kTrailing);

    if (month < 1 || month > 12) return fail(kRange);
    if (day < 1 || day > days_in_month(year, month)) return fail(kRange);
    if (hour > 23 || minute > 59 || second > 59) return fail(kRange);

    const __int128 secs = static_cast<__int128>(days_from_civil(year, month, day)) * kSecondsPerDay +
                          hour * 3600 + minute * 60 + second - offset_seconds;
    if (secs < INT64_MIN || secs > INT64_MAX) return fail(kRange);
    out.seconds = static_cast<std::int64_t>(secs);
    out.nanos = nanos;
    return true;
  }

 private:
  static constexpr const char* kShort = "premature end of input";
  static constexpr const char* kInvalid = "input contains invalid characters";
  static constexpr const char* kTrailing = "trailing input";
  static constexpr const char* kRange = "input is out of range";

  const char* p_;
  const char* end_;

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }
  bool fail(const char* e) {
    error = e;
    return false;
  }
  bool expect(char c) {
    skip_ws();
    if (p_ == end_) return fail(kShort);
    if (*p_ != c) return fail(kInvalid);
    ++p_;
    return true;
  }
  // One or two digits, after optional white space.
  bool number(unsigned& v) {
    skip_ws();
    if (p_ == end_) return fail(kShort);
    if (!is_digit(*p_)) return fail(kInvalid);
    v = static_cast<unsigned>(*p_++ - '0');
    if (p_ != end_ && is_digit(*p_)) v = v * 10 + static_cast<unsigned>(*p_++ - '0');
    return true;
  }
  // One to four digits, or a sign followed by any number of digits.
  bool read_year(std::int64_t& y) {
    skip_ws();
    if (p_ == end_) return fail(kShort);
    bool negative = false;
    bool signed_year = false;
    if (*p_ == '+' || *p_ == '-') {
      negative = *p_ == '-';
      signed_year = true;
      ++p_;
      if (p_ == end_) return fail(kShort);
    }
    if (!is_digit(*p_)) return fail(kInvalid);
    std::int64_t v = 0;
    bool too_large = false;
    int digits = 0;
    while (p_ != end_ && is_digit(*p_) && (signed_year || digits < 4)) {
      if (v > 100'000'000'000'000) too_large = true;  // far beyond any instant we can hold
      else v = v * 10 + (*p_ - '0');
      ++digits;
      ++p_;
    }
    if (too_large) return fail(kRange);
    y = negative ? -v : v;
    return true;
  }
  bool read_offset(int& seconds) {
    skip_ws();
    if (p_ == end_) return fail(kShort);
    const char c = *p_;
    if (c == 'Z' || c == 'z') {
      ++p_;
      seconds = 0;
      return true;
    }
    if (c == 'U' || c == 'u') {
      static constexpr char utc[] = "utc";
      for (int i = 0; i < 3; ++i) {
        if (p_ == end_) return fail(kShort);
        if ((*p_ | 0x20) != utc[i]) return fail(kInvalid);
        ++p_;
      }
      seconds = 0;
      return true;
    }
    int sign = 1;
    if (c == '+') {
      ++p_;
    } else if (c == '-') {
      sign = -1;
      ++p_;
    } else if (static_cast<unsigned char>(c) == 0xE2) {
      // U+2212 MINUS SIGN, E2 88 92 in UTF-8.
      if (end_ - p_ < 3) return fail(kShort);
      if (static_cast<unsigned char>(p_[1]) != 0x88 || static_cast<unsigned char>(p_[2]) != 0x92) return fail(kInvalid);
      sign = -1;
      p_ += 3;
    } else {
      return fail(kInvalid);
    }
    unsigned hh = 0, mm = 0;
    if (!two_digits(hh)) return false;
    if (p_ != end_ && *p_ == ':') {
      ++p_;
    } else {
      skip_ws();
    }
    if (!two_digits(mm)) return false;
    if (hh >= 24 || mm >= 60) return fail(kRange);
    seconds = sign * static_cast<int>(hh * 3600 + mm * 60);
    return true;
  }
  bool two_digits(unsigned& v) {
    v = 0;
    for (int i = 0; i < 2; ++i) {
      if (p_ == end_) return fail(kShort);
      if (!is_digit(*p_)) return fail(kInvalid);
      v = v * 10 + static_cast<unsigned>(*p_++ - '0');
    }
    return true;
  }
};

}  // namespace

Timestamp Timestamp::now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rem)};
}

void append_rfc3339(std::string& out, const Timestamp& t) {
  std::int64_t days = t.seconds / kSecondsPerDay;
  std::int64_t sod = t.seconds % kSecondsPerDay;
  if (sod < 0) {
    sod += kSecondsPerDay;
    --days;
  }
  const Civil c = civil_from_days(days);
  if (c.year >= 0 && c.year <= 9999) {
    append_padded(out, static_cast<std::uint64_t>(c.year), 4);
  } else {
    out.push_back(c.year < 0 ? '-' : '+');
    const std::uint64_t mag = c.year < 0 ? 0 - static_cast<std::uint64_t>(c.year) : static_cast<std::uint64_t>(c.year);
    append_padded(out, mag, 4);
  }
  out.push_back('-');
  append_padded(out, c.month, 2);
  out.push_back('-');
  append_padded(out, c.day, 2);
  out.push_back('T');
  append_padded(out, static_cast<std::uint64_t>(sod / 3600), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>(sod / 60 % 60), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>(sod % 60), 2);
  if (t.nanos != 0) {
    out.push_back('.');
    if (t.nanos % 1'000'000 == 0) {
      append_padded(out, t.nanos / 1'000'000, 3);
    } else if (t.nanos % 1000 == 0) {
      append_padded(out, t.nanos / 1000, 6);
    } else {
      append_padded(out, t.nanos, 9);
    }
  }
  out.push_back('Z');
}

std::string format_rfc3339(const Timestamp& t) {
  std::string s;
  s.reserve(32);
  append_rfc3339(s, t);
  return s;
}

zelv::Result<Timestamp> parse_rfc3339(std::string_view text) {
  Rfc3339Reader r(text);
  Timestamp t;
  if (!r.read(t)) return zelv::err(std::string(r.error));
  return t;
}

}  // namespace zelv_records
