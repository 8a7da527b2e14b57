// The strict record codec. One declarative description per record drives its
// JSON text reader and writer, JSON value reader and writer, command-argument
// reader, stored binary form and debug text. See records/json/README.md for how
// to declare a record.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/json/binary.hpp"
#include "records/json/text.hpp"
#include "core/result.hpp"
#include "records/time.hpp"

namespace zelv_records::json {

// One specialisation per kind of value. Each offers:
//   read_text(TextReader&, T&) -> bool        JSON text, error kept in the reader
//   read_value(const nlohmann::json&, T&, std::string& error) -> bool
//   write_text(std::string&, const T&)        compact JSON text
//   write_value(const T&) -> nlohmann::json
//   encode(ByteWriter&, const T&), decode(ByteReader&, T&) -> bool
//   debug(std::string&, const T&)
template <class T>
struct Codec;

// ---------------------------------------------------------------------------
// Descriptions.

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
  bool has_default = false;    // absent (object form) or past the end (array form): M{}
  bool is_secret = false;      // masked in the debug text
  signed char empty_rule = -1;  // -1: the record's rule, 0: write null, 1: leave the key out

  // An absent key, or an array form that ends before this field, gives the
  // empty value of the field's kind (0, false, "", empty list, ...).
  constexpr Field defaulted() const {
    Field f = *this;
    f.has_default = true;
    return f;
  }
  // The debug text shows a fixed mask in place of the value.
  constexpr Field secret() const {
    Field f = *this;
    f.is_secret = true;
    return f;
  }
  // An empty optional is left out of the JSON object (whatever the record says).
  constexpr Field omit_when_empty() const {
    Field f = *this;
    f.empty_rule = 1;
    return f;
  }
  // An empty optional is written as null (whatever the record says).
  constexpr Field null_when_empty() const {
    Field f = *this;
    f.empty_rule = 0;
    return f;
  }
};

// field("key", &Record::member): a field read and written under "key".
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return Field<T, M>{key, member};
}

namespace detail {
// A record's fields, each in a base of its own keyed by its place: an
// aggregate rather than a std::tuple, whose constructors' constraints (a
// conjunction over every field's type, in several forms) cost more to
// compile than the rest of a long record's description; slot<I> reads one.
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Seq, class... F>
struct FieldSlots;
template <std::size_t... I, class... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {};
template <std::size_t I, class F>
constexpr const F& slot(const FieldSlot<I, F>& s) {
  return s.field;
}
template <class... F, std::size_t... I>
constexpr FieldSlots<std::index_sequence<I...>, F...> make_slots(std::index_sequence<I...>, const F&... fields) {
  return {FieldSlot<I, F>{fields}...};
}
}  // namespace detail

template <class T, class... F>
struct Record {
  using record_type = T;
  std::string_view name;  // used in "struct {name}" and in the debug text
  detail::FieldSlots<std::index_sequence_for<F...>, F...> fields;
  bool omit_empty = false;

  // Empty optionals leave their key out of the JSON object (service records);
  // without this they are written as null (local records).
  constexpr Record omit_empty_optionals() const {
    Record r = *this;
    r.omit_empty = true;
    return r;
  }
};

template <class T, class... F>
constexpr Record<T, F...> record(std::string_view name, F... fields) {
  static_assert(sizeof...(F) > 0, "a record has at least one field");
  static_assert((std::is_base_of_v<typename F::record_type, T> && ...), "fields must belong to the record");
  return Record<T, F...>{name, detail::make_slots(std::index_sequence_for<F...>{}, fields...), false};
}

template <class E, std::size_t N>
struct Enum {
  std::array<std::string_view, N> words;        // JSON form, in declaration order
  std::array<std::string_view, N> debug_names;  // debug text
};

// enum_words<E>({"A", "B"}): the enumeration's values 0, 1, ... are written and
// read as these words; the debug text uses the same words, or the second list.
template <class E, std::size_t N>
constexpr Enum<E, N> enum_words(const std::string_view (&words)[N]) {
  Enum<E, N> e{};
  for (std::size_t i = 0; i < N; ++i) e.words[i] = e.debug_names[i] = words[i];
  return e;
}
template <class E, std::size_t N>
constexpr Enum<E, N> enum_words(const std::string_view (&words)[N], const std::string_view (&debug_names)[N]) {
  Enum<E, N> e{};
  for (std::size_t i = 0; i < N; ++i) {
    e.words[i] = words[i];
    e.debug_names[i] = debug_names[i];
  }
  return e;
}

// A field with three states: absent (its key left out of a service record),
// null (written and read as JSON null) and a value. Reading a missing key
// gives absent, null gives null.
template <class X>
struct Nullable {
  enum class State : std::uint8_t { kAbsent, kNull, kValue };
  State state = State::kAbsent;
  X value{};

  static Nullable absent() { return {}; }
  static Nullable null() { return Nullable{State::kNull, X{}}; }
  static Nullable of(X v) { return Nullable{State::kValue, std::move(v)}; }
  bool is_absent() const { return state == State::kAbsent; }
  bool is_null() const { return state == State::kNull; }
  bool has_value() const { return state == State::kValue; }
  // True unless absent: the writer leaves an absent field out.
  explicit operator bool() const { return state != State::kAbsent; }
  friend bool operator==(const Nullable& a, const Nullable& b) {
    return a.state == b.state && (a.state != State::kValue || a.value == b.value);
  }
};

namespace detail {
template <class X>
struct is_record_desc : std::false_type {};
template <class T, class... F>
struct is_record_desc<Record<T, F...>> : std::true_type {};
template <class X>
struct is_enum_desc : std::false_type {};
template <class E, std::size_t N>
struct is_enum_desc<Enum<E, N>> : std::true_type {};
template <class X>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};
template <class X>
struct is_optional<Nullable<X>> : std::true_type {};

template <std::size_t N, class Fn>
constexpr void for_each_index(Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<N>{});
}
template <std::size_t N, class Fn>
constexpr bool all_of_index(Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (fn(std::integral_constant<std::size_t, I>{}) && ...);
  }(std::make_index_sequence<N>{});
}
}  // namespace detail

// A type is described by a constexpr function `json_description(const T*)`
// found by argument-dependent lookup (declare it beside the type).
template <class T>
concept Described = requires(const T* p) { json_description(p); };

template <class T>
inline constexpr auto description_v = json_description(static_cast<const T*>(nullptr));

template <class T>
concept RecordType = Described<T> && detail::is_record_desc<std::remove_cvref_t<decltype(json_description(
                                        static_cast<const T*>(nullptr)))>>::value;
template <class T>
concept EnumType = Described<T> && detail::is_enum_desc<std::remove_cvref_t<decltype(json_description(
                                      static_cast<const T*>(nullptr)))>>::value;

inline constexpr std::string_view kSecretMask = "***";
// Advance reservation of a decoded list never exceeds this many bytes.
inline constexpr std::size_t kMaxListReserveBytes = std::size_t{1} << 20;

// ---------------------------------------------------------------------------
// Texts.

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static bool read_text(TextReader& r, std::string& out) {
    r.skip_ws();
    if (r.peek() != '"') return r.fail_invalid_type(expected);
    std::string_view s;
    if (!r.parse_string(s)) return false;
    out.assign(s);
    return true;
  }
  static bool read_value(const nlohmann::json& v, std::string& out, std::string& e) {
    if (const auto* s = v.get_ptr<const std::string*>()) {
      out = *s;
      return true;
    }
    e = invalid_type(found_value(v), expected);
    return false;
  }
  static void write_text(std::string& out, const std::string& v) { append_json_string(out, v); }
  static nlohmann::json write_value(const std::string& v) { return v; }
  static void encode(ByteWriter& w, const std::string& v) { w.text(v); }
  static bool decode(ByteReader& r, std::string& out) { return r.text(out); }
  static void debug(std::string& out, const std::string& v) { append_debug_string(out, v); }
};

// ---------------------------------------------------------------------------
// Booleans.

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static bool read_text(TextReader& r, bool& out) {
    r.skip_ws();
    const int c = r.peek();
    if (c != 't' && c != 'f') return r.fail_invalid_type(expected);
    return r.parse_bool(out);
  }
  static bool read_value(const nlohmann::json& v, bool& out, std::string& e) {
    if (const auto* b = v.get_ptr<const bool*>()) {
      out = *b;
      return true;
    }
    e = invalid_type(found_value(v), expected);
    return false;
  }
  static void write_text(std::string& out, bool v) { out += v ? "true" : "false"; }
  static nlohmann::json write_value(bool v) { return v; }
  static void encode(ByteWriter& w, bool v) { w.u8(v ? 1 : 0); }
  static bool decode(ByteReader& r, bool& out) {
    std::uint8_t b{};
    if (!r.u8(b)) return false;
    if (b > 1) return r.fail(invalid_value(found_integer(std::uint64_t{b}), "a boolean"));
    out = b == 1;
    return true;
  }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

// ---------------------------------------------------------------------------
// Integers: u8, u32, i32, u64, i64 (and the other widths for free).

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

template <class I>
struct IntCodec {
  static constexpr std::string_view expected = int_name<I>();
  using U = std::make_unsigned_t<I>;

  static bool from_unsigned(std::uint64_t u, I& out, std::string& e) {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      e = invalid_value(found_integer(u), expected);
      return false;
    }
    out = static_cast<I>(u);
    return true;
  }
  static bool from_signed(std::int64_t i, I& out, std::string& e) {
    if (i >= 0) return from_unsigned(static_cast<std::uint64_t>(i), out, e);
    if constexpr (std::is_signed_v<I>) {
      if (i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        out = static_cast<I>(i);
        return true;
      }
    }
    e = invalid_value(found_integer(i), expected);
    return false;
  }

  static bool read_text(TextReader& r, I& out) {
    r.skip_ws();
    const int c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return r.fail_invalid_type(expected);
    Number n;
    if (!r.parse_number(n)) return false;
    std::string e;
    bool ok;
    if (n.kind == Number::kUnsigned) {
      ok = from_unsigned(n.u, out, e);
    } else if (n.kind == Number::kNegative) {
      ok = from_signed(n.i, out, e);
    } else {
      e = invalid_type(found_float(n.f), expected);
      ok = false;
    }
    return ok || r.fail(std::move(e));
  }
  static bool read_value(const nlohmann::json& v, I& out, std::string& e) {
    if (const auto* u = v.get_ptr<const std::uint64_t*>()) return from_unsigned(*u, out, e);
    if (const auto* i = v.get_ptr<const std::int64_t*>()) return from_signed(*i, out, e);
    e = invalid_type(found_value(v), expected);
    return false;
  }
  static void write_text(std::string& out, I v) { out += std::to_string(v); }
  static nlohmann::json write_value(I v) {
    if constexpr (std::is_signed_v<I>) return static_cast<std::int64_t>(v);
    else return static_cast<std::uint64_t>(v);
  }
  static void encode(ByteWriter& w, I v) { w.little_endian(static_cast<U>(v)); }
  static bool decode(ByteReader& r, I& out) {
    U u{};
    if (!r.little_endian(u)) return false;
    out = static_cast<I>(u);
    return true;
  }
  static void debug(std::string& out, I v) { out += std::to_string(v); }
};

template <class F>
struct FloatCodec {
  static constexpr std::string_view expected = std::is_same_v<F, float> ? "f32" : "f64";
  using Bits = std::conditional_t<std::is_same_v<F, float>, std::uint32_t, std::uint64_t>;

  // The nearest F (round to nearest, ties to even). A double beyond the
  // largest float becomes the largest float or an infinity, as IEEE rounding
  // gives, without the conversion C++ leaves undefined.
  static F from_double(double d) {
    if constexpr (std::is_same_v<F, float>) {
      constexpr double max = std::numeric_limits<float>::max();
      if (std::isfinite(d) && std::fabs(d) > max) {
        constexpr double halfway = max + 0x1p103;  // midway between FLT_MAX and 2^128
        const float mag = std::fabs(d) >= halfway ? std::numeric_limits<float>::infinity()
                                                  : std::numeric_limits<float>::max();
        return d < 0 ? -mag : mag;
      }
    }
    return static_cast<F>(d);
  }

  static bool read_text(TextReader& r, F& out) {
    r.skip_ws();
    const int c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return r.fail_invalid_type(expected);
    Number n;
    if (!r.parse_number(n)) return false;
    if (n.kind == Number::kUnsigned) out = static_cast<F>(n.u);
    else if (n.kind == Number::kNegative) out = static_cast<F>(n.i);
    else out = from_double(n.f);
    return true;
  }
  static bool read_value(const nlohmann::json& v, F& out, std::string& e) {
    if (const auto* u = v.get_ptr<const std::uint64_t*>()) out = static_cast<F>(*u);
    else if (const auto* i = v.get_ptr<const std::int64_t*>()) out = static_cast<F>(*i);
    else if (const auto* d = v.get_ptr<const double*>()) out = from_double(*d);
    else {
      e = invalid_type(found_value(v), expected);
      return false;
    }
    return true;
  }
  static void write_text(std::string& out, F v) {
    if (std::isfinite(v)) append_float(out, v);
    else out += "null";
  }
  // 32-bit floats are widened exactly: 0.8f becomes 0.800000011920929.
  static nlohmann::json write_value(F v) {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
  }
  static void encode(ByteWriter& w, F v) { w.little_endian(std::bit_cast<Bits>(v)); }
  static bool decode(ByteReader& r, F& out) {
    Bits b{};
    if (!r.little_endian(b)) return false;
    out = std::bit_cast<F>(b);
    return true;
  }
  static void debug(std::string& out, F v) { append_debug_float(out, v); }
};
}  // namespace detail

template <> struct Codec<std::uint8_t> : detail::IntCodec<std::uint8_t> {};
template <> struct Codec<std::uint16_t> : detail::IntCodec<std::uint16_t> {};
template <> struct Codec<std::uint32_t> : detail::IntCodec<std::uint32_t> {};
template <> struct Codec<std::uint64_t> : detail::IntCodec<std::uint64_t> {};
template <> struct Codec<std::int8_t> : detail::IntCodec<std::int8_t> {};
template <> struct Codec<std::int16_t> : detail::IntCodec<std::int16_t> {};
template <> struct Codec<std::int32_t> : detail::IntCodec<std::int32_t> {};
template <> struct Codec<std::int64_t> : detail::IntCodec<std::int64_t> {};
template <> struct Codec<float> : detail::FloatCodec<float> {};
template <> struct Codec<double> : detail::FloatCodec<double> {};

// ---------------------------------------------------------------------------
// UTC timestamps: an RFC 3339 string; stored as that text.

template <>
struct Codec<Timestamp> {
  static constexpr std::string_view expected = "an RFC 3339 formatted date and time string";
  static bool read_text(TextReader& r, Timestamp& out) {
    r.skip_ws();
    if (r.peek() != '"') return r.fail_invalid_type(expected);
    std::string_view s;
    if (!r.parse_string(s)) return false;
    auto t = parse_rfc3339(s);
    if (!t) return r.fail(std::move(t).error());
    out = *t;
    return true;
  }
  static bool read_value(const nlohmann::json& v, Timestamp& out, std::string& e) {
    const auto* s = v.get_ptr<const std::string*>();
    if (!s) {
      e = invalid_type(found_value(v), expected);
      return false;
    }
    auto t = parse_rfc3339(*s);
    if (!t) {
      e = std::move(t).error();
      return false;
    }
    out = *t;
    return true;
  }
  static void write_text(std::string& out, const Timestamp& v) {
    out.push_back('"');
    append_rfc3339(out, v);
    out.push_back('"');
  }
  static nlohmann::json write_value(const Timestamp& v) { return format_rfc3339(v); }
  static void encode(ByteWriter& w, const Timestamp& v) { w.text(format_rfc3339(v)); }
  static bool decode(ByteReader& r, Timestamp& out) {
    std::string s;
    if (!r.text(s)) return false;
    auto t = parse_rfc3339(s);
    if (!t) return r.fail(std::move(t).error());
    out = *t;
    return true;
  }
  static void debug(std::string& out, const Timestamp& v) { append_rfc3339(out, v); }
};

// ---------------------------------------------------------------------------
// Any JSON value, held as parsed (at most kMaxKeptDepth containers deep).
// Stored as its compact JSON text.

template <>
struct Codec<nlohmann::json> {
  static constexpr std::string_view expected = "any valid JSON value";
  static bool read_text(TextReader& r, nlohmann::json& out) { return r.parse_any(out, kMaxKeptDepth); }
  static bool read_value(const nlohmann::json& v, nlohmann::json& out, std::string& e) {
    if (deeper_than(v, kMaxKeptDepth)) {
      e = "recursion limit exceeded";
      return false;
    }
    out = v;
    return true;
  }
  static void write_text(std::string& out, const nlohmann::json& v) { append_json_value(out, v); }
  static nlohmann::json write_value(const nlohmann::json& v) { return v; }
  static void encode(ByteWriter& w, const nlohmann::json& v) {
    std::string s;
    append_json_value(s, v);
    w.text(s);
  }
  static bool decode(ByteReader& r, nlohmann::json& out) {
    std::string s;
    if (!r.text(s)) return false;
    TextReader t(s);
    if (!t.parse_any(out, kMaxKeptDepth)) return r.fail(t.error());
    return true;
  }
  static void debug(std::string& out, const nlohmann::json& v) { append_json_value(out, v); }
};

// ---------------------------------------------------------------------------
// Optional values: null (or an absent key) is empty.

template <class X>
struct Codec<std::optional<X>> {
  static bool read_text(TextReader& r, std::optional<X>& out) {
    r.skip_ws();
    if (r.peek() == 'n') {
      out.reset();
      return r.parse_null();
    }
    out.emplace();
    return Codec<X>::read_text(r, *out);
  }
  static bool read_value(const nlohmann::json& v, std::optional<X>& out, std::string& e) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<X>::read_value(v, *out, e);
  }
  static void write_text(std::string& out, const std::optional<X>& v) {
    if (v) Codec<X>::write_text(out, *v);
    else out += "null";
  }
  static nlohmann::json write_value(const std::optional<X>& v) {
    if (v) return Codec<X>::write_value(*v);
    return nullptr;
  }
  static void encode(ByteWriter& w, const std::optional<X>& v) {
    if (v) {
      w.u8(1);
      Codec<X>::encode(w, *v);
    } else {
      w.u8(0);
    }
  }
  static bool decode(ByteReader& r, std::optional<X>& out) {
    std::uint8_t tag{};
    if (!r.u8(tag)) return false;
    if (tag == 0) {
      out.reset();
      return true;
    }
    if (tag != 1) return r.fail(invalid_value(found_integer(std::uint64_t{tag}), "an option tag 0 or 1"));
    out.emplace();
    return Codec<X>::decode(r, *out);
  }
  static void debug(std::string& out, const std::optional<X>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<X>::debug(out, *v);
    out += ')';
  }
};

// ---------------------------------------------------------------------------
// Nullable fields: absent, null or a value.

template <class X>
struct Codec<Nullable<X>> {
  using N = Nullable<X>;
  static bool read_text(TextReader& r, N& out) {
    r.skip_ws();
    if (r.peek() == 'n') {
      out = N::null();
      return r.parse_null();
    }
    out.state = N::State::kValue;
    return Codec<X>::read_text(r, out.value);
  }
  static bool read_value(const nlohmann::json& v, N& out, std::string& e) {
    if (v.is_null()) {
      out = N::null();
      return true;
    }
    out.state = N::State::kValue;
    return Codec<X>::read_value(v, out.value, e);
  }
  // An absent value standing alone (not as a record field) is written as null.
  static void write_text(std::string& out, const N& v) {
    if (v.has_value()) Codec<X>::write_text(out, v.value);
    else out += "null";
  }
  static nlohmann::json write_value(const N& v) {
    if (v.has_value()) return Codec<X>::write_value(v.value);
    return nullptr;
  }
  static void encode(ByteWriter& w, const N& v) {
    w.u8(static_cast<std::uint8_t>(v.state));
    if (v.has_value()) Codec<X>::encode(w, v.value);
  }
  static bool decode(ByteReader& r, N& out) {
    std::uint8_t tag{};
    if (!r.u8(tag)) return false;
    if (tag > 2) return r.fail(invalid_value(found_integer(std::uint64_t{tag}), "a nullable tag 0, 1 or 2"));
    out = N{};
    out.state = static_cast<typename N::State>(tag);
    if (out.has_value()) return Codec<X>::decode(r, out.value);
    return true;
  }
  static void debug(std::string& out, const N& v) {
    if (v.is_absent()) {
      out += "Absent";
    } else if (v.is_null()) {
      out += "Null";
    } else {
      out += "Value(";
      Codec<X>::debug(out, v.value);
      out += ')';
    }
  }
};

// ---------------------------------------------------------------------------
// Lists.

template <class X>
struct Codec<std::vector<X>> {
  static constexpr std::string_view expected = "a sequence";
  static bool read_text(TextReader& r, std::vector<X>& out) {
    r.skip_ws();
    if (r.peek() != '[') return r.fail_invalid_type(expected);
    r.bump();
    out.clear();
    r.skip_ws();
    int c = r.peek();
    if (c == ']') {
      r.bump();
      return true;
    }
    if (c < 0) return r.fail("EOF while parsing a list");
    for (;;) {
      out.emplace_back();
      if (!Codec<X>::read_text(r, out.back())) return false;
      r.skip_ws();
      c = r.peek();
      if (c == ',') {
        r.bump();
        r.skip_ws();
        if (r.peek() == ']') return r.fail_peek("trailing comma");
        continue;
      }
      if (c == ']') {
        r.bump();
        return true;
      }
      if (c < 0) return r.fail("EOF while parsing a list");
      return r.fail_peek("expected `,` or `]`");
    }
  }
  static bool read_value(const nlohmann::json& v, std::vector<X>& out, std::string& e) {
    if (!v.is_array()) {
      e = invalid_type(found_value(v), expected);
      return false;
    }
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      out.emplace_back();
      if (!Codec<X>::read_value(item, out.back(), e)) return false;
    }
    return true;
  }
  static void write_text(std::string& out, const std::vector<X>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      Codec<X>::write_text(out, v[i]);
    }
    out.push_back(']');
  }
  static nlohmann::json write_value(const std::vector<X>& v) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& item : v) a.push_back(Codec<X>::write_value(item));
    return a;
  }
  static void encode(ByteWriter& w, const std::vector<X>& v) {
    w.u64(v.size());
    for (const auto& item : v) Codec<X>::encode(w, item);
  }
  static bool decode(ByteReader& r, std::vector<X>& out) {
    std::uint64_t n{};
    if (!r.u64(n)) return false;
    out.clear();
    constexpr std::uint64_t cap = std::max<std::uint64_t>(1, kMaxListReserveBytes / sizeof(X));
    out.reserve(static_cast<std::size_t>(std::min(n, cap)));
    for (std::uint64_t i = 0; i < n; ++i) {
      out.emplace_back();
      if (!Codec<X>::decode(r, out.back())) return false;
    }
    return true;
  }
  static void debug(std::string& out, const std::vector<X>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<X>::debug(out, v[i]);
    }
    out.push_back(']');
  }
};

// ---------------------------------------------------------------------------
// Maps from text keys; a repeated key replaces the earlier value.

template <class X>
struct Codec<std::map<std::string, X>> {
  using Map = std::map<std::string, X>;
  static constexpr std::string_view expected = "a map";
  static bool read_text(TextReader& r, Map& out) {
    r.skip_ws();
    if (r.peek() != '{') return r.fail_invalid_type(expected);
    r.bump();
    out.clear();
    r.skip_ws();
    int c = r.peek();
    if (c == '}') {
      r.bump();
      return true;
    }
    for (;;) {
      c = r.peek();
      if (c != '"') {
        if (c < 0) return r.fail("EOF while parsing an object");
        return r.fail_peek("key must be a string");
      }
      std::string_view key;
      if (!r.parse_string(key)) return false;
      X& slot = out[std::string(key)];
      slot = X{};
      r.skip_ws();
      if (r.peek() != ':') {
        if (r.at_end()) return r.fail("EOF while parsing an object");
        return r.fail_peek("expected `:`");
      }
      r.bump();
      if (!Codec<X>::read_text(r, slot)) return false;
      r.skip_ws();
      c = r.peek();
      if (c == ',') {
        r.bump();
        r.skip_ws();
        if (r.peek() == '}') return r.fail_peek("trailing comma");
        continue;
      }
      if (c == '}') {
        r.bump();
        return true;
      }
      if (c < 0) return r.fail("EOF while parsing an object");
      return r.fail_peek("expected `,` or `}`");
    }
  }
  static bool read_value(const nlohmann::json& v, Map& out, std::string& e) {
    if (!v.is_object()) {
      e = invalid_type(found_value(v), expected);
      return false;
    }
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      X& slot = out[it.key()];
      if (!Codec<X>::read_value(it.value(), slot, e)) return false;
    }
    return true;
  }
  static void write_text(std::string& out, const Map& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, k);
      out.push_back(':');
      Codec<X>::write_text(out, x);
    }
    out.push_back('}');
  }
  static nlohmann::json write_value(const Map& v) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, x] : v) o[k] = Codec<X>::write_value(x);
    return o;
  }
  static void encode(ByteWriter& w, const Map& v) {
    w.u64(v.size());
    for (const auto& [k, x] : v) {
      w.text(k);
      Codec<X>::encode(w, x);
    }
  }
  static bool decode(ByteReader& r, Map& out) {
    std::uint64_t n{};
    if (!r.u64(n)) return false;
    out.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string k;
      if (!r.text(k)) return false;
      X x{};
      if (!Codec<X>::decode(r, x)) return false;
      out.insert_or_assign(std::move(k), std::move(x));
    }
    return true;
  }
  static void debug(std::string& out, const Map& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out += ", ";
      first = false;
      append_debug_string(out, k);
      out += ": ";
      Codec<X>::debug(out, x);
    }
    out.push_back('}');
  }
};

// ---------------------------------------------------------------------------
// A closed set of alternatives, stored as the u32 index and the alternative's
// content (the version envelope of stored records). Stored form only.

template <class... A>
struct Codec<std::variant<A...>> {
  using V = std::variant<A...>;
  static void encode(ByteWriter& w, const V& v) {
    w.u32(static_cast<std::uint32_t>(v.index()));
    std::visit([&](const auto& x) { Codec<std::remove_cvref_t<decltype(x)>>::encode(w, x); }, v);
  }
  static bool decode(ByteReader& r, V& out) {
    std::uint32_t index;
    if (!r.u32(index)) return false;
    if (index >= sizeof...(A)) {
      return r.fail(invalid_value(found_integer(std::uint64_t{index}),
                                  fmt::format("variant index 0 <= i < {}", sizeof...(A))));
    }
    return decode_alt(r, out, index, std::index_sequence_for<A...>{});
  }
  static void debug(std::string& out, const V& v) {
    std::visit([&](const auto& x) { Codec<std::remove_cvref_t<decltype(x)>>::debug(out, x); }, v);
  }

 private:
  template <std::size_t... I>
  static bool decode_alt(ByteReader& r, V& out, std::uint32_t index, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I ? (ok = Codec<std::variant_alternative_t<I, V>>::decode(r, out.template emplace<I>()), true)
                       : false) ||
           ...);
    return ok;
  }
};

// ---------------------------------------------------------------------------
// Enumerations by word.

template <EnumType E>
struct Codec<E> {
  static constexpr const auto& D = description_v<E>;
  static constexpr std::size_t N = D.words.size();

  static int find(std::string_view w) {
    for (std::size_t i = 0; i < N; ++i)
      if (D.words[i] == w) return static_cast<int>(i);
    return -1;
  }
  static std::string unknown(std::string_view w) { return unknown_variant(w, D.words); }
  static std::size_t index_of(E e) { return static_cast<std::size_t>(e); }

  static bool read_text(TextReader& r, E& out) {
    r.skip_ws();
    int c = r.peek();
    std::string_view w;
    if (c == '"') {
      if (!r.parse_string(w)) return false;
      const int i = find(w);
      if (i < 0) return r.fail(unknown(w));
      out = static_cast<E>(i);
      return true;
    }
    if (c != '{') return r.fail_expected_value();
    // {"Word": null}
    r.bump();
    r.skip_ws();
    if (r.peek() != '"') return r.fail_expected_value();
    if (!r.parse_string(w)) return false;
    const int i = find(w);
    if (i < 0) return r.fail(unknown(w));
    r.skip_ws();
    if (r.peek() != ':') {
      if (r.at_end()) return r.fail("EOF while parsing an object");
      return r.fail_peek("expected `:`");
    }
    r.bump();
    r.skip_ws();
    if (r.peek() != 'n') return r.fail_invalid_type("unit");
    if (!r.parse_null()) return false;
    r.skip_ws();
    c = r.peek();
    if (c == '}') {
      r.bump();
      out = static_cast<E>(i);
      return true;
    }
    if (c < 0) return r.fail("EOF while parsing an object");
    return r.fail_peek("expected value");
  }
  static bool read_value(const nlohmann::json& v, E& out, std::string& e) {
    if (const auto* s = v.get_ptr<const std::string*>()) {
      const int i = find(*s);
      if (i < 0) {
        e = unknown(*s);
        return false;
      }
      out = static_cast<E>(i);
      return true;
    }
    if (v.is_object()) {
      if (v.size() != 1) {
        e = invalid_value(kFoundMap, "map with a single key");
        return false;
      }
      const auto it = v.begin();
      const int i = find(it.key());
      if (i < 0) {
        e = unknown(it.key());
        return false;
      }
      if (!it.value().is_null()) {
        e = invalid_type(found_value(it.value()), "unit");
        return false;
      }
      out = static_cast<E>(i);
      return true;
    }
    e = invalid_type(found_value(v), "string or map");
    return false;
  }
  static std::string_view word(E v) {
    const std::size_t i = index_of(v);
    return i < N ? D.words[i] : std::string_view("?");
  }
  static void write_text(std::string& out, E v) { append_json_string(out, word(v)); }
  static nlohmann::json write_value(E v) { return std::string(word(v)); }
  static void encode(ByteWriter& w, E v) { w.u32(static_cast<std::uint32_t>(index_of(v))); }
  static bool decode(ByteReader& r, E& out) {
    std::uint32_t i{};
    if (!r.u32(i)) return false;
    if (i >= N) {
      return r.fail(invalid_value(found_integer(std::uint64_t{i}), fmt::format("variant index 0 <= i < {}", N)));
    }
    out = static_cast<E>(i);
    return true;
  }
  static void debug(std::string& out, E v) {
    const std::size_t i = index_of(v);
    out += i < N ? D.debug_names[i] : std::string_view("?");
  }
};

// ---------------------------------------------------------------------------
// Records.

namespace detail {
template <class T>
using description_t = std::remove_cvref_t<decltype(json_description(static_cast<const T*>(nullptr)))>;
template <class Desc>
struct record_fields;
template <class T, class... F>
struct record_fields<Record<T, F...>> {
  using type = std::tuple<F...>;
};
template <class T>
using fields_t = typename record_fields<description_t<T>>::type;
template <class T, std::size_t I>
using member_t = typename std::tuple_element_t<I, fields_t<T>>::member_type;
}  // namespace detail

template <class T>
struct RecordCodec {
  static constexpr const auto& D = description_v<T>;
  static constexpr std::size_t N = std::tuple_size_v<detail::fields_t<T>>;
  template <std::size_t I>
  using MemberAt = detail::member_t<T, I>;
  template <std::size_t I>
  static constexpr auto member = detail::slot<I>(D.fields).member;

  template <std::size_t I>
  static constexpr bool optional_at = detail::is_optional<MemberAt<I>>::value;
  template <std::size_t I>
  static constexpr bool omit_at() {
    const auto& f = detail::slot<I>(D.fields);
    return optional_at<I> && (f.empty_rule == 1 || (f.empty_rule == -1 && D.omit_empty));
  }

  // Keys sorted by bytes, for lookup while reading.
  static constexpr auto sorted_keys = [] {
    std::array<std::pair<std::string_view, std::uint16_t>, N> a{};
    detail::for_each_index<N>([&](auto i) { a[i] = {detail::slot<i>(D.fields).key, static_cast<std::uint16_t>(i)}; });
    std::sort(a.begin(), a.end());
    return a;
  }();
  static constexpr std::array<bool, N> has_default = [] {
    std::array<bool, N> a{};
    detail::for_each_index<N>([&](auto i) { a[i] = detail::slot<i>(D.fields).has_default; });
    return a;
  }();
  static constexpr std::array<std::string_view, N> keys = [] {
    std::array<std::string_view, N> a{};
    detail::for_each_index<N>([&](auto i) { a[i] = detail::slot<i>(D.fields).key; });
    return a;
  }();

  static int find(std::string_view key) {
    const auto it = std::lower_bound(sorted_keys.begin(), sorted_keys.end(), key,
                                     [](const auto& e, std::string_view k) { return e.first < k; });
    if (it == sorted_keys.end() || it->first != key) return -1;
    return it->second;
  }
  static const std::string& expected() {
    static const std::string s = fmt::format("struct {}", D.name);
    return s;
  }
  static const std::string& expected_length() {
    static const std::string s = struct_with_elements(D.name, N);
    return s;
  }
  static const std::array<std::string, N>& key_prefixes() {
    static const std::array<std::string, N> a = [] {
      std::array<std::string, N> p;
      for (std::size_t i = 0; i < N; ++i) {
        append_json_string(p[i], keys[i]);
        p[i].push_back(':');
      }
      return p;
    }();
    return a;
  }

  // Per-field operations, indexed at run time.
  template <std::size_t I>
  static bool read_text_at(TextReader& r, T& out) {
    return Codec<MemberAt<I>>::read_text(r, out.*member<I>);
  }
  template <std::size_t I>
  static bool read_value_at(const nlohmann::json& v, T& out, std::string& e) {
    return Codec<MemberAt<I>>::read_value(v, out.*member<I>, e);
  }
  template <std::size_t I>
  static void reset_at(T& out) {
    out.*member<I> = MemberAt<I>{};
  }
  using TextFn = bool (*)(TextReader&, T&);
  using ValueFn = bool (*)(const nlohmann::json&, T&, std::string&);
  using ResetFn = void (*)(T&);
  template <std::size_t... I>
  static constexpr std::array<TextFn, N> text_fns(std::index_sequence<I...>) {
    return {&read_text_at<I>...};
  }
  template <std::size_t... I>
  static constexpr std::array<ValueFn, N> value_fns(std::index_sequence<I...>) {
    return {&read_value_at<I>...};
  }
  template <std::size_t... I>
  static constexpr std::array<ResetFn, N> reset_fns(std::index_sequence<I...>) {
    return {&reset_at<I>...};
  }
  static constexpr std::array<bool, N> optional_flags = [] {
    std::array<bool, N> a{};
    detail::for_each_index<N>([&](auto i) { a[i] = optional_at<i>; });
    return a;
  }();

  // After an object: absent optionals are empty, absent defaulted fields take
  // their default, the first absent required field (declared order) fails.
  static bool finish_object(const std::array<bool, N>& seen, T& out, std::string& e);
  // After an array form that ended at field `from`.
  static bool finish_short_array(std::size_t from, T& out, std::string& e);

  static bool read_text(TextReader& r, T& out);

  static bool read_value(const nlohmann::json& v, T& out, std::string& e);

  static void write_text(std::string& out, const T& v);
  static nlohmann::json write_value(const T& v);
  static void encode(ByteWriter& w, const T& v);
  static bool decode(ByteReader& r, T& out);
  static void debug(std::string& out, const T& v);
};

// Out of the class, so that extern template declarations keep a record's
// codec from being compiled again in every file that uses it.
template <class T>
bool RecordCodec<T>::finish_object(const std::array<bool, N>& seen, T& out, std::string& e) {
  static constexpr auto resets = reset_fns(std::make_index_sequence<N>{});
  for (std::size_t i = 0; i < N; ++i) {
    if (seen[i]) continue;
    if (optional_flags[i] || has_default[i]) {
      resets[i](out);
    } else {
      e = missing_field(keys[i]);
      return false;
    }
  }
  return true;
}

template <class T>
bool RecordCodec<T>::finish_short_array(std::size_t from, T& out, std::string& e) {
  static constexpr auto resets = reset_fns(std::make_index_sequence<N>{});
  for (std::size_t i = from; i < N; ++i) {
    if (!has_default[i]) {
      e = invalid_length(i, expected_length());
      return false;
    }
    resets[i](out);
  }
  return true;
}

template <class T>
bool RecordCodec<T>::read_text(TextReader& r, T& out) {
  static constexpr auto fns = text_fns(std::make_index_sequence<N>{});
  r.skip_ws();
  int c = r.peek();
  std::string e;
  if (c == '{') {
    r.bump();
    std::array<bool, N> seen{};
    r.skip_ws();
    if (r.peek() == '}') {
      r.bump();
    } else {
      for (;;) {
        c = r.peek();
        if (c != '"') {
          if (c < 0) return r.fail("EOF while parsing an object");
          return r.fail_peek("key must be a string");
        }
        std::string_view key;
        if (!r.parse_string(key)) return false;
        const int i = find(key);
        if (i >= 0 && seen[i]) return r.fail(duplicate_field(key));
        r.skip_ws();
        if (r.peek() != ':') {
          if (r.at_end()) return r.fail("EOF while parsing an object");
          return r.fail_peek("expected `:`");
        }
        r.bump();
        if (i < 0) {
          if (!r.skip_value()) return false;
        } else {
          seen[i] = true;
          if (!fns[i](r, out)) return false;
        }
        r.skip_ws();
        c = r.peek();
        if (c == ',') {
          r.bump();
          r.skip_ws();
          if (r.peek() == '}') return r.fail_peek("trailing comma");
          continue;
        }
        if (c == '}') {
          r.bump();
          break;
        }
        if (c < 0) return r.fail("EOF while parsing an object");
        return r.fail_peek("expected `,` or `}`");
      }
    }
    return finish_object(seen, out, e) || r.fail(std::move(e));
  }
  if (c == '[') {
    r.bump();
    for (std::size_t i = 0; i < N; ++i) {
      r.skip_ws();
      c = r.peek();
      if (c == ']') {
        r.bump();
        return finish_short_array(i, out, e) || r.fail(std::move(e));
      }
      if (c < 0) return r.fail("EOF while parsing a list");
      if (i > 0) {
        if (c != ',') return r.fail_peek("expected `,` or `]`");
        r.bump();
        r.skip_ws();
        if (r.peek() == ']') return r.fail_peek("trailing comma");
      }
      if (!fns[i](r, out)) return false;
    }
    r.skip_ws();
    c = r.peek();
    if (c == ']') {
      r.bump();
      return true;
    }
    if (c < 0) return r.fail("EOF while parsing a list");
    if (c == ',') {
      r.bump();
      r.skip_ws();
      if (r.peek() == ']') return r.fail_peek("trailing comma");
    }
    return r.fail_peek("trailing characters");
  }
  return r.fail_invalid_type(expected());
}

template <class T>
bool RecordCodec<T>::read_value(const nlohmann::json& v, T& out, std::string& e) {
  static constexpr auto fns = value_fns(std::make_index_sequence<N>{});
  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      const int i = find(it.key());
      if (i < 0) continue;
      seen[i] = true;
      if (!fns[i](it.value(), out, e)) return false;
    }
    return finish_object(seen, out, e);
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    const std::size_t m = std::min(n, N);
    for (std::size_t i = 0; i < m; ++i)
      if (!fns[i](v[i], out, e)) return false;
    if (n < N) return finish_short_array(n, out, e);
    if (n > N) {
      e = invalid_length(n, "fewer elements in array");
      return false;
    }
    return true;
  }
  e = invalid_type(found_value(v), expected());
  return false;
}

template <class T>
void RecordCodec<T>::write_text(std::string& out, const T& v) {
  const auto& prefixes = key_prefixes();
  out.push_back('{');
  bool first = true;
  detail::for_each_index<N>([&](auto i) {
    const auto& m = v.*member<i>;
    if constexpr (omit_at<i>()) {
      if (!m) return;
    }
    if (!first) out.push_back(',');
    first = false;
    out += prefixes[i];
    Codec<MemberAt<i>>::write_text(out, m);
  });
  out.push_back('}');
}

template <class T>
nlohmann::json RecordCodec<T>::write_value(const T& v) {
  nlohmann::json o = nlohmann::json::object();
  detail::for_each_index<N>([&](auto i) {
    const auto& m = v.*member<i>;
    if constexpr (omit_at<i>()) {
      if (!m) return;
    }
    o[std::string(keys[i])] = Codec<MemberAt<i>>::write_value(m);
  });
  return o;
}

template <class T>
void RecordCodec<T>::encode(ByteWriter& w, const T& v) {
  detail::for_each_index<N>([&](auto i) { Codec<MemberAt<i>>::encode(w, v.*member<i>); });
}

template <class T>
bool RecordCodec<T>::decode(ByteReader& r, T& out) {
  return detail::all_of_index<N>([&](auto i) { return Codec<MemberAt<i>>::decode(r, out.*member<i>); });
}

template <class T>
void RecordCodec<T>::debug(std::string& out, const T& v) {
  out += D.name;
  out += " { ";
  detail::for_each_index<N>([&](auto i) {
    if (i > 0) out += ", ";
    out += keys[i];
    out += ": ";
    if (detail::slot<i>(D.fields).is_secret) {
      out += kSecretMask;
    } else {
      Codec<MemberAt<i>>::debug(out, v.*member<i>);
    }
  });
  out += " }";
}


template <RecordType T>
struct Codec<T> : RecordCodec<T> {};

// A record used in many files: declare ZELV_JSON_EXTERN(T) after its
// description in the header (at global scope) and ZELV_JSON_INSTANTIATE(T) in
// one .cpp; the record's codec is then compiled once, in that file.
#define ZELV_JSON_EXTERN(...) extern template struct ::zelv_records::json::RecordCodec<__VA_ARGS__>
#define ZELV_JSON_INSTANTIATE(...) template struct ::zelv_records::json::RecordCodec<__VA_ARGS__>

// ---------------------------------------------------------------------------
// Entry points.

// Reads one T from JSON text: white space may stand around the value, nothing
// else may follow it. Errors end in " at line L column C".
template <class T>
zelv::Result<T> read_text(std::string_view text) {
  TextReader r(text);
  T out{};
  if (!Codec<T>::read_text(r, out)) return zelv::err(r.error());
  r.skip_ws();
  if (!r.at_end()) {
    r.fail_peek("trailing characters");
    return zelv::err(r.error());
  }
  return out;
}

// Reads one T from a parsed JSON value, which is left unchanged. Object keys
// are met in byte order. Errors carry no position.
template <class T>
zelv::Result<T> read_value(const nlohmann::json& v) {
  T out{};
  std::string e;
  if (!Codec<T>::read_value(v, out, e)) return zelv::err(std::move(e));
  return out;
}

template <class T>
void append_text(std::string& out, const T& v) {
  Codec<T>::write_text(out, v);
}
// Compact JSON text (no white space), keys in declared order.
template <class T>
std::string write_text(const T& v) {
  std::string s;
  Codec<T>::write_text(s, v);
  return s;
}
// JSON value; its object keys are kept in byte order.
template <class T>
nlohmann::json write_value(const T& v) {
  return Codec<T>::write_value(v);
}

template <class T>
void encode_into(Bytes& out, const T& v) {
  ByteWriter w(out);
  Codec<T>::encode(w, v);
}
template <class T>
Bytes encode(const T& v) {
  Bytes out;
  encode_into(out, v);
  return out;
}
// Reads one T from its stored bytes; bytes after it are ignored.
template <class T>
zelv::Result<T> decode(std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  T out{};
  if (!Codec<T>::decode(r, out)) return zelv::err(r.error());
  return out;
}

// One line for the console log: `Name { field: value, ... }`, Some(..)/None,
// enums by their debug name, secret fields masked.
template <class T>
std::string debug_text(const T& v) {
  std::string s;
  Codec<T>::debug(s, v);
  return s;
}

// Parses JSON text into a value with this codec's tokenizer: a repeated key
// keeps the later value, errors carry their position. Nesting is unlimited
// unless max_depth is given; pass kMaxKeptDepth for a value that is kept and
// copied (the JSON library copies recursively).
zelv::Result<nlohmann::json> parse_text(std::string_view text, std::size_t max_depth = SIZE_MAX);

// ---------------------------------------------------------------------------
// Command arguments.

// "invalid args `{key}` for command `{command}`: {message}"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view message);

// Reads the argument `key` of a command call. `args` is the call's argument
// object, or nullptr when the call carried a raw byte payload. T decides
// whether the argument is optional: for std::optional<X> an absent key or null
// is empty; otherwise an absent key is an error. Every failure comes back as
// the text the front end receives: "invalid args `{}` for command `{}`: {}".
template <class T>
zelv::Result<T> read_command_argument(std::string_view command, std::string_view key, const nlohmann::json* args) {
  if (args == nullptr) {
    return zelv::err(invalid_args(
        command, key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }
  const nlohmann::json* value = nullptr;
  if (args->is_object()) {
    const auto it = args->find(key);
    if (it != args->end()) value = &*it;
  }
  if (value == nullptr) {
    if constexpr (detail::is_optional<T>::value) {
      return T{};
    } else {
      return zelv::err(invalid_args(command, key, fmt::format("command {} missing required key {}", command, key)));
    }
  }
  auto r = read_value<T>(*value);
  if (!r) return zelv::err(invalid_args(command, key, r.error()));
  return r;
}
template <class T>
zelv::Result<T> read_command_argument(std::string_view command, std::string_view key, const nlohmann::json& args) {
  return read_command_argument<T>(command, key, &args);
}

}  // namespace zelv_records::json
