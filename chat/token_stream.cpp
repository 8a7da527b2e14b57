#include "chat/token_stream.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zelv_chat {

bool ends_in_letter_or_digit(std::string_view text) {
  if (text.empty()) return false;
  // Step back to the start of the last character.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = static_cast<std::int32_t>(start);
  const std::int32_t length = static_cast<std::int32_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  if (c < 0 || i != length) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string cut_from(std::string_view text, std::size_t offset) {
  while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
  if (offset >= text.size()) return {};
  return std::string(text.substr(offset));
}

zelv::Result<std::string> TokenOutputStream::decode(std::span<const std::uint32_t> ids) const {
  auto text = tokenizer_.decode(ids, true);
  if (!text) return zelv::err("cannot decode: " + text.error());
  return std::move(*text);
}

zelv::Result<std::string> TokenOutputStream::previous_text() const {
  if (ids_.empty()) return std::string();
  return decode(std::span(ids_).subspan(context_start_, pending_start_ - context_start_));
}

zelv::Result<std::optional<std::string>> TokenOutputStream::next_token(std::uint32_t id) {
  ZELV_TRY(const std::string prev, previous_text());
  ids_.push_back(id);
  ZELV_TRY(const std::string text, decode(std::span(ids_).subspan(context_start_)));
  if (text.size() > prev.size() && ends_in_letter_or_digit(text)) {
    context_start_ = pending_start_;
    pending_start_ = ids_.size();
    return std::optional<std::string>(cut_from(text, prev.size()));
  }
  return std::optional<std::string>();
}

zelv::Result<std::optional<std::string>> TokenOutputStream::decode_rest() const {
  ZELV_TRY(const std::string prev, previous_text());
  ZELV_TRY(const std::string text, decode(std::span(ids_).subspan(context_start_)));
  if (text.size() > prev.size()) {
    std::string rest = cut_from(text, prev.size());
    if (!rest.empty()) return std::optional<std::string>(std::move(rest));
  }
  return std::optional<std::string>();
}

}  // namespace zelv_chat
