// UTC timestamps: whole seconds since 1970-01-01T00:00:00Z plus nanoseconds.
//
// Seconds are a signed 64-bit count, so every instant of roughly +-292 billion
// years is representable (a 64-bit nanosecond count would end in 2262). The
// text form is RFC 3339; the reader is relaxed in a few documented ways.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zelv_records {

struct Timestamp {
  std::int64_t seconds = 0;  // since the Unix epoch, floor for instants before it
  std::uint32_t nanos = 0;   // always below 1'000'000'000

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

  static constexpr Timestamp from_unix(std::int64_t secs, std::uint32_t ns = 0) { return {secs, ns}; }
  // The current wall-clock time.
  static Timestamp now();
  // Whole seconds since the epoch, the fraction dropped towards the past.
  constexpr std::int64_t unix_seconds() const { return seconds; }
};

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": the fraction only when it is
// not zero, with 3, 6 or 9 digits (the fewest that hold it exactly). A year
// outside 0000..9999 is written with its sign and at least four digits.
std::string format_rfc3339(const Timestamp& t);
void append_rfc3339(std::string& out, const Timestamp& t);

// Reads an RFC 3339 date and time and converts it to UTC. Relaxed: white space
// may stand before each number and each '-' or ':'; one or two digits for the
// month, day, hour, minute and second; 'T', 't' or a space between date and
// time; offset "Z", "z", "UTC" (any case) or a sign (+, -, U+2212) with hours
// and minutes that a colon or white space may separate; white space at the end.
// Errors are one of: "premature end of input", "input contains invalid
// characters", "trailing input", "input is out of range".
zelv::Result<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace zelv_records
