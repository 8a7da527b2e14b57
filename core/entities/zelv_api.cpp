#include "core/entities/zelv_api.hpp"

#include <fmt/format.h>

#include <cstring>

namespace zelv_core::entities::zelv_api {

namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

// --- stored form -----------------------------------------------------------

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_bool(std::vector<std::uint8_t>& out, bool v) { out.push_back(v ? 1 : 0); }
void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  put_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

  zelv::Result<std::uint64_t> uint(int width) {
    if (b_.size() - pos_ < static_cast<std::size_t>(width)) return zelv::err(std::string("unexpected end of the stored value"));
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t{b_[pos_ + i]} << (8 * i);
    pos_ += width;
    return v;
  }
  zelv::Result<bool> boolean() {
    ZELV_TRY(auto v, uint(1));
    if (v > 1) return zelv::err(fmt::format("invalid value: integer `{}`, expected a boolean", v));
    return v == 1;
  }
  zelv::Result<bool> tag() {
    ZELV_TRY(auto v, uint(1));
    if (v > 1) return zelv::err(fmt::format("invalid value: integer `{}`, expected an option tag 0 or 1", v));
    return v == 1;
  }
  zelv::Result<std::string> text() {
    ZELV_TRY(auto n, uint(8));
    if (n > b_.size() - pos_) return zelv::err(std::string("unexpected end of the stored value"));
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    if (!valid_utf8(s)) return zelv::err(std::string("invalid UTF-8 text in the stored value"));
    return s;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

}  // namespace

const char* render_location_word(RenderLocation l) { return l == RenderLocation::Network ? "Network" : "Local"; }

ZelvSettings default_settings() {
  ZelvSettings s;
  s.render_location = RenderLocation::Local;
  s.serve_render_worker = false;
  s.num_previews = 2;
  s.auto_download_images = true;
  s.status = "";
  s.serve_nr_comfy = false;
  s.comfy_url = "http://127.0.0.1:8188";
  return s;
}

std::string debug_text(const DivaDurSettings& d) {
  return fmt::format("DivaDurSettings {{ username: {}, password: {}, api_key: {} }}", quoted(d.username), kSecretMask,
                     kSecretMask);
}

std::string debug_text(const ZelvSettings& s) {
  auto opt_bool = [](const std::optional<bool>& b) {
    return b ? fmt::format("present({})", *b ? "true" : "false") : std::string("absent");
  };
  auto opt_text = [](const std::optional<std::string>& t) {
    return t ? fmt::format("present({})", quoted(*t)) : std::string("absent");
  };
  return fmt::format(
      "ZelvSettings {{ render_location: {}, serve_render_worker: {}, num_previews: {}, auto_download_images: {}, "
      "divadur_settings: {}, status: {}, serve_nr_comfy: {}, comfy_url: {} }}",
      render_location_word(s.render_location), s.serve_render_worker, s.num_previews,
      opt_bool(s.auto_download_images), debug_text(s.divadur_settings), quoted(s.status), s.serve_nr_comfy,
      opt_text(s.comfy_url));
}

std::vector<std::uint8_t> encode_stored(const ZelvSettings& s) {
  std::vector<std::uint8_t> out;
  out.reserve(64 + s.divadur_settings.username.size() + s.divadur_settings.api_key.size() + s.status.size() +
              (s.comfy_url ? s.comfy_url->size() : 0));
  put_u32(out, static_cast<std::uint32_t>(s.render_location));
  put_bool(out, s.serve_render_worker);
  put_u32(out, s.num_previews);
  if (s.auto_download_images) {
    out.push_back(1);
    put_bool(out, *s.auto_download_images);
  } else {
    out.push_back(0);
  }
  put_text(out, s.divadur_settings.username);
  put_text(out, "");  // the password is never stored
  put_text(out, s.divadur_settings.api_key);
  put_text(out, s.status);
  put_bool(out, s.serve_nr_comfy);
  if (s.comfy_url) {
    out.push_back(1);
    put_text(out, *s.comfy_url);
  } else {
    out.push_back(0);
  }
  return out;
}

zelv::Result<ZelvSettings> decode_stored(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  ZelvSettings s;
  ZELV_TRY(auto loc, r.uint(4));
  if (loc > 1) return zelv::err(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 2", loc));
  s.render_location = static_cast<RenderLocation>(loc);
  ZELV_TRY(s.serve_render_worker, r.boolean());
  ZELV_TRY(auto previews, r.uint(4));
  s.num_previews = static_cast<std::uint32_t>(previews);
  ZELV_TRY(bool has_auto, r.tag());
  if (has_auto) {
    ZELV_TRY(bool a, r.boolean());
    s.auto_download_images = a;
  }
  ZELV_TRY(s.divadur_settings.username, r.text());
  ZELV_TRY(s.divadur_settings.password, r.text());
  ZELV_TRY(s.divadur_settings.api_key, r.text());
  ZELV_TRY(s.status, r.text());
  ZELV_TRY(s.serve_nr_comfy, r.boolean());
  ZELV_TRY(bool has_url, r.tag());
  if (has_url) {
    ZELV_TRY(std::string url, r.text());
    s.comfy_url = std::move(url);
  }
  return s;
}

}  // namespace zelv_core::entities::zelv_api
