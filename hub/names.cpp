/*
 * Checks repository ids, file names, revisions and hashes, and builds cache folder names and URL
 * text. File names and revisions share parts_ok, which splits at slashes and refuses empty and dot
 * parts before the caller's own character test; repository ids go through the stricter
 * repo_part_ok. The functions that build text check nothing themselves, so a name has to pass its
 * check first.
 */
#include "hub/names.hpp"

namespace zelv_hub {

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool repo_part_ok(std::string_view p) {
  if (p.empty() || p.size() > 96) return false;
  for (char c : p)
    if (!name_char(c)) return false;
  // repo_folder() writes "/" as "--", so a bare "a--b" would share its folder with "a/b" if it
  // were allowed.
  if (p.find("--") != std::string_view::npos || p.find("..") != std::string_view::npos) return false;
  auto edge = [](char c) { return c == '.' || c == '-'; };
  return !edge(p.front()) && !edge(p.back());
}

// Splits at "/" and checks each part; `part_ok` sees parts that are neither
// empty, "." nor "..".
template <class F>
bool parts_ok(std::string_view s, F part_ok) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = s.find('/', start);
    std::string_view part = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading, trailing or doubled slash produces an empty part, so "/etc" and "a//b" both fail
    // here.
    if (part.empty() || part == "." || part == ".." || !part_ok(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

zelv::Status check_repo_id(std::string_view repo) {
  // Only the first slash splits. In "a/b/c" the second part is "b/c", and its slash fails
  // name_char.
  std::size_t slash = repo.find('/');
  bool ok = slash == std::string_view::npos
                ? repo_part_ok(repo)
                : repo_part_ok(repo.substr(0, slash)) && repo_part_ok(repo.substr(slash + 1));
  if (!ok) return zelv::err("invalid repository id: expected owner/name of letters, digits, \".\", \"_\" or \"-\"");
  return {};
}

zelv::Status check_file_name(std::string_view file) {
  bool ok = file.size() <= 1024 && parts_ok(file, [](std::string_view part) {
              // As unsigned char, bytes from 0x80 up are not negative and pass the 0x20 test, so
              // UTF-8 names are accepted.
              for (unsigned char c : part)
                if (c < 0x20 || c == 0x7f || c == '\\') return false;
              return true;
            });
  if (!ok) return zelv::err("invalid file name: expected a relative path without \"..\", \"\\\" or empty parts");
  return {};
}

zelv::Status check_revision(std::string_view revision) {
  bool ok = revision.size() <= 256 && parts_ok(revision, [](std::string_view part) {
              for (char c : part)
                if (!name_char(c)) return false;
              return true;
            });
  if (!ok) return zelv::err("invalid revision: expected a branch, tag, commit or refs/pr/N");
  return {};
}

bool is_commit(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!lower_hex(c)) return false;
  return true;
}

std::string strip_etag(std::string_view raw) {
  // W/"abc" becomes abc. Quotes are dropped wherever they stand, and the result is not checked to
  // be a hash; is_blob_name() does that.
  if (raw.starts_with("W/")) raw.remove_prefix(2);
  std::string out;
  for (char c : raw)
    if (c != '"') out += c;
  return out;
}

bool is_blob_name(std::string_view etag) {
  if (etag.size() != 40 && etag.size() != 64) return false;
  for (char c : etag)
    if (!lower_hex(c)) return false;
  return true;
}

std::string repo_folder(std::string_view repo) {
  std::string out = "models--";
  for (char c : repo) {
    if (c == '/') out += "--";
    else out += c;
  }
  return out;
}

std::string percent_encode(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps c >> 4 within 0..15; a negative char would index before the table. A
  // space, 0x20, becomes "%20", and each byte of a UTF-8 character is encoded by itself.
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace zelv_hub
