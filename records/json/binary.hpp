// The stored binary layout: plain concatenation, little-endian fixed-width
// integers, u64 length before texts and lists, one tag byte before optional
// values, u32 variant index before enumerations. No header, no field names.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelv_records::json {

using Bytes = std::vector<std::uint8_t>;

class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  template <class U>
  void little_endian(U v) {
    static_assert(std::is_unsigned_v<U>);
    for (std::size_t i = 0; i < sizeof(U); ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u32(std::uint32_t v) { little_endian(v); }
  void u64(std::uint64_t v) { little_endian(v); }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void text(std::string_view s) {
    u64(s.size());
    raw(s);
  }

 private:
  Bytes& out_;
};

// Reads parts from a byte string; a failing call returns false and error()
// describes the first problem met.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  bool u8(std::uint8_t& v) {
    if (p_ == end_) return cut_short();
    v = *p_++;
    return true;
  }
  template <class U>
  bool little_endian(U& v) {
    static_assert(std::is_unsigned_v<U>);
    if (remaining() < sizeof(U)) return cut_short();
    v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(p_[i]) << (8 * i));
    p_ += sizeof(U);
    return true;
  }
  bool u32(std::uint32_t& v) { return little_endian(v); }
  bool u64(std::uint64_t& v) { return little_endian(v); }
  // A u64 length and that many UTF-8 bytes. The length is compared with the
  // bytes left before anything is reserved.
  bool text(std::string& out);

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::string error_;
  bool cut_short() { return fail("unexpected end of the stored value"); }
};

}  // namespace zelv_records::json
