#include "engines/comfyui/url.hpp"

#include <cctype>

namespace zelv_engines::comfyui {

namespace {

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// RFC 3986 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t start = in[0] == '/' ? 1 : 0;
      std::size_t next = in.find('/', start);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// RFC 3986 5.2.3.
std::string merge(const Url& base, const std::string& ref_path) {
  if (base.authority && base.path.empty()) return "/" + ref_path;
  auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return ref_path;
  return base.path.substr(0, slash + 1) + ref_path;
}

}  // namespace

std::string Url::host() const {
  if (!authority) return "";
  std::string_view a = *authority;
  if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    return std::string(a.substr(0, close == std::string_view::npos ? a.size() : close + 1));
  }
  return std::string(a.substr(0, a.find(':')));
}

std::optional<std::string> Url::port() const {
  if (!authority) return std::nullopt;
  std::string_view a = *authority;
  if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  if (auto close = a.rfind(']'); close != std::string_view::npos) a.remove_prefix(close + 1);
  auto colon = a.find(':');
  if (colon == std::string_view::npos || colon + 1 == a.size()) return std::nullopt;
  return std::string(a.substr(colon + 1));
}

std::string Url::text() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (authority) out += "//" + *authority;
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

zelv::Result<Url> parse_reference(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return zelv::err("invalid character in URL: " + std::string(text));
  }
  Url u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto colon = rest.find(':');
  auto slash = rest.find('/');
  if (colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || colon < slash) &&
      std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool ok = true;
    for (char c : rest.substr(0, colon)) ok = ok && scheme_char(c);
    if (ok) {
      u.scheme = std::string(rest.substr(0, colon));
      for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    u.authority = std::string(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  u.path = std::string(rest);
  return u;
}

zelv::Result<Url> resolve(const Url& base, std::string_view reference) {
  if (base.scheme.empty()) return zelv::err("relative URL without a base: " + base.text());
  auto parsed = parse_reference(reference);
  if (!parsed.ok()) return zelv::err(parsed.error());
  const Url& r = *parsed;
  Url t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = remove_dot_segments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = remove_dot_segments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = base.path;
        t.query = r.query ? r.query : base.query;
      } else {
        if (r.path[0] == '/') t.path = remove_dot_segments(r.path);
        else t.path = remove_dot_segments(merge(base, r.path));
        t.query = r.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  t.fragment = r.fragment;
  return t;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static const char* hex = "0123456789ABCDEF";
  auto encode = [&](const std::string& s, std::string& out) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') out += static_cast<char>(c);
      else if (c == ' ') out += '+';
      else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    encode(k, out);
    out += '=';
    encode(v, out);
  }
  return out;
}

}  // namespace zelv_engines::comfyui
