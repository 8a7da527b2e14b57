/*
 * Asks an HTTPS endpoint for a newer version, fetches the offered package, checks its signature
 * and exchanges the unpacked tree for the installed folder. An Offer carries the work forward:
 * check builds it from the JSON answer, download fetches its URL and verifies the bytes, and
 * install verifies them again before it unpacks into a sibling folder and swaps. Both requests go
 * through fetch, whose Transfer is filled by the two libcurl callbacks and read by the caller
 * afterwards. set_certificate_locations has to run before the first fetch for its variables to
 * count, and restart is the last step because it replaces the process.
 */
#include "shell/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

namespace zelv_shell::updater {

namespace fs = std::filesystem;

namespace {

// Caps the downloaded body, which is held in memory as one string. The cast comes before the shift
// because 2 << 30 does not fit a 32-bit int.
constexpr std::uint64_t kMaxPackage = std::uint64_t{2} << 30;
// Caps the sum of the sizes given in the tar headers, so a small archive cannot expand without
// bound.
constexpr std::uint64_t kMaxUnpacked = std::uint64_t{8} << 30;

// sodium_init returns 1 when the library was already initialised, so both 0 and 1 count as ready.
// The static keeps the first result for the life of the process, a failure included.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decoded data is shorter than its base64 text, so a buffer of the text's size is enough and is
// cut to the real length afterwards. Line breaks are skipped; with no end pointer passed, any
// other leftover character makes the call fail.
std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// Empty lines in the middle are kept so that callers can rely on fixed line numbers, while a final
// newline adds no extra line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

const auto* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Decodes twice: the setting yields the text of the key file, and that file's second line yields
// the raw key bytes.
zelv::Result<PublicKey> read_public_key(std::string_view setting) {
  if (!sodium_ready()) return zelv::err(std::string("the signature library cannot start"));
  auto file = from_base64(setting);
  if (!file) return zelv::err(std::string("the update public key is not base64"));
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return zelv::err(std::string("the update public key is not a key file"));
  auto raw = from_base64(lines[1]);
  // The length is exact: 2 algorithm bytes + 8 id bytes + 32 key bytes = 42. The fixed-offset
  // copies below depend on it.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return zelv::err(std::string("the update public key is not an Ed25519 key"));
  PublicKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Two signatures must hold: one over the package, and a global one over the first signature plus
// the trusted comment. The lengths are checked before any fixed offset is read.
zelv::Status verify(const PublicKey& key, std::string_view signature, std::string_view data) {
  if (!sodium_ready()) return zelv::err(std::string("the signature library cannot start"));
  auto file = from_base64(signature);
  if (!file) return zelv::err(std::string("the signature is not base64"));
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return zelv::err(std::string("the signature is not a signature file"));
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // The signature line holds 2 + 8 + 64 = 74 bytes, and the global signature is a bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return zelv::err(std::string("the signature is not a signature file"));
  std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return zelv::err("unsupported signature algorithm " + algorithm);
  // Comparing ids gives a clearer error for a wrong key. It proves nothing by itself; the
  // signature checks below decide.
  if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0)
    return zelv::err(std::string("the package was signed with another key"));
  const auto* signature_bytes = bytes(*sig) + 10;
  int bad;
  // The algorithm bytes differ only in case: "ED" signs a hash of the data and "Ed" signs the data
  // itself, so they must be compared case-sensitively.
  if (algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // The hash is unkeyed and uses the full 64-byte output, since another length would give a
    // different digest and the signature would not match.
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(signature_bytes, hash, sizeof hash, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                      key.key.data());
  }
  if (bad) return zelv::err(std::string("the package's signature does not verify"));
  // The trusted comment is signed together with the signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature_bytes), 64);
  // The signed text is the 64 signature bytes followed directly by the comment without its
  // 17-character prefix. lines_of has already removed the line ending, which is not part of the
  // signed bytes.
  signed_comment += lines[2].substr(std::string_view("trusted comment: ").size());
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(), key.key.data()))
    return zelv::err(std::string("the signature's trusted comment does not verify"));
  return {};
}

namespace {

// Build metadata is not stored, so it cannot affect the order. An empty pre list marks a full
// release.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Leading zeros are refused, so "0" passes and "01" does not. Nineteen digits reach at most
// 9999999999999999999, which is below 2^64, so stoull cannot throw.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  return std::stoull(std::string(s));
}

// For "1.4.0-rc.2+b7" the text is first cut to "1.4.0-rc.2", then the core is "1.4.0" and pre
// becomes "rc" and "2". The "+" part has to go first because it may contain hyphens of its own.
std::optional<Version> parse_version(std::string_view text) {
  text = text.substr(0, text.find('+'));
  std::string_view core = text.substr(0, text.find('-'));
  Version v;
  std::size_t d1 = core.find('.'), d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto a = number(core.substr(0, d1)), b = number(core.substr(d1 + 1, d2 - d1 - 1)), c = number(core.substr(d2 + 1));
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  // The core is shorter than the text only when there was a hyphen; the + 1 steps over it.
  // "1.0.0-" leaves an empty identifier and is refused.
  if (core.size() < text.size()) {
    std::string_view pre = text.substr(core.size() + 1);
    std::size_t at = 0;
    while (true) {
      std::size_t dot = pre.find('.', at);
      std::string_view part = pre.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
      if (part.empty() || part.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                              std::string_view::npos)
        return std::nullopt;
      v.pre.emplace_back(part);
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
  }
  return v;
}

}  // namespace

// The first difference decides, from major down to the pre-release identifiers. Versions that
// differ only in build metadata compare equal.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  auto cmp = [](auto p, auto q) { return p < q ? -1 : (p > q ? 1 : 0); };
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  // A pre-release sorts below its release.
  if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;
  if (x->pre.empty()) return 0;
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    const auto &p = x->pre[i], &q = y->pre[i];
    bool pn = numeric(p), qn = numeric(q);
    if (pn && qn) {
      // Digit strings are compared by length and then as text, which gives numeric order without
      // converting them, so long ones cannot overflow: "9" against "10" is decided by 1 < 2.
      if (int c = p.size() != q.size() ? cmp(p.size(), q.size()) : cmp(p, q)) return c;
    } else if (pn != qn) {
      // A numeric identifier sorts below one with letters, so 1.0.0-1 comes before 1.0.0-beta.
      return pn ? -1 : 1;
    } else if (int c = cmp(p, q)) {
      return c;
    }
  }
  // When all shared identifiers match, the longer list is the newer one: alpha comes before
  // alpha.1.
  return cmp(x->pre.size(), y->pre.size());
}

namespace {

// RFC 3339 date and time: 2026-01-31T12:00:00(.frac)?(Z|±hh:mm).
bool valid_date(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  // Reads two characters without any check, so digits must have accepted the same position first.
  auto two = [&](std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  // The shortest accepted form is 19 characters of date and time plus a one-letter zone, hence 20.
  // The size test comes first because the fixed indexes rely on it.
  if (s.size() < 20 || !digits(0, 4) || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2) || s[13] != ':' || !digits(14, 2) ||
      s[16] != ':' || !digits(17, 2))
    return false;
  // Seconds may reach 60 to allow for a leap second.
  if (two(5) < 1 || two(5) > 12 || two(8) < 1 || two(8) > 31 || two(11) > 23 || two(14) > 59 || two(17) > 60)
    return false;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // A dot must be followed by at least one digit.
    if (at == start) return false;
  }
  // The zone has to end the text, so anything after the "Z" is refused.
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
  // An offset such as "+05:30" takes exactly six characters. Testing the remaining length first
  // keeps the reads that follow inside the text.
  return at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(at + 1, 2) && s[at + 3] == ':' &&
         digits(at + 4, 2) && two(at + 1) < 24 && two(at + 4) < 60;
}

}  // namespace

// Accepts two shapes: url and signature at the top level, or in an object per platform under
// "platforms". The fields are checked before the versions are compared, so a malformed answer is
// an error even when it offers nothing newer.
zelv::Result<std::optional<Offer>> read_manifest(std::string_view body, std::string_view current,
                                                 std::string_view platform) {
  // With exceptions turned off, a parse failure gives a discarded value, which is not an object
  // and so falls into the same error.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return zelv::err(std::string("the update answer is not a JSON object"));
  // A value of the wrong type counts as missing, so a numeric "version" falls through to "name".
  auto text = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Offer offer;
  auto version = text(j, "version");
  if (!version) version = text(j, "name");
  if (!version) return zelv::err(std::string("the `version` field was not set on the updater response"));
  offer.version = *version;
  offer.notes = text(j, "notes").value_or("");
  if (auto date = text(j, "pub_date")) {
    if (!valid_date(*date)) return zelv::err("invalid value for `pub_date`: " + *date);
    offer.pub_date = *date;
  }
  const nlohmann::json* source = &j;
  if (auto p = j.find("platforms"); p != j.end()) {
    // contains has to come before the subscript, because operator[] on a non-const JSON object
    // would insert a missing key.
    if (!p->is_object() || !p->contains(std::string(platform)) || !(*p)[std::string(platform)].is_object())
      return zelv::err("the platform `" + std::string(platform) + "` was not found on the response `platforms` object");
    // Once "platforms" is present, a top-level url or signature is no longer looked at.
    source = &(*p)[std::string(platform)];
  }
  auto url = text(*source, "url");
  if (!url) return zelv::err(std::string("the `url` field was not set on the updater response"));
  auto signature = text(*source, "signature");
  if (!signature) return zelv::err(std::string("the `signature` field was not set on the updater response"));
  offer.url = *url;
  offer.signature = *signature;
  auto order = compare_versions(offer.version, current);
  if (!order) return zelv::err("invalid value for `version`: " + offer.version);
  // An equal or older version is a normal empty result, not an error: 1.4.0 offered to 1.4.0
  // compares as 0 and yields no offer.
  if (*order <= 0) return std::optional<Offer>();
  return std::optional<Offer>(std::move(offer));
}

// on_header passes everything after the colon, line ending included, so " 1048576\r\n" becomes
// 1048576. Text that is not purely digits, or has more than 19 of them, gives nothing instead of
// making stoull throw.
std::optional<std::uint64_t> announced_length(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
    value.remove_suffix(1);
  if (!numeric(value) || value.size() > 19) return std::nullopt;
  return std::stoull(std::string(value));
}

// ---- unpacking --------------------------------------------------------------

namespace {

// The member name made relative ("./" dropped), or nothing when it is
// absolute, empty or climbs with "..".
std::optional<std::string> member_name(const char* raw) {
  if (!raw) return std::nullopt;
  std::string_view name(raw);
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path clean;
  // Path iteration yields an empty last part for a trailing slash, so "./lib/" becomes "lib". A
  // bare "./" leaves nothing and is refused as well.
  for (const auto& part : fs::path(name)) {
    if (part == "..") return std::nullopt;
    if (part == "." || part.empty()) continue;
    clean /= part;
  }
  if (clean.empty()) return std::nullopt;
  return clean.string();
}

// Whether a link at `name` pointing to `target` stays inside the package.
bool link_stays_inside(const std::string& name, const char* target) {
  // Counts folder levels below the package root, starting from the folder that holds the link. For
  // "lib/a/x" the depth starts at 2, so "../../bin/z" goes 1, 0, 1, 2 and passes, while a third
  // ".." would reach -1.
  if (!target || !*target || target[0] == '/') return false;
  fs::path where = fs::path(name).parent_path();
  int depth = 0;
  for (const auto& part : where)
    if (!part.empty() && part != ".") ++depth;
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      // Dropping below the root is refused at once, even if later parts of the target would lead
      // back in.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

// Owns the libarchive handle, so each early return in unpack_into releases it.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
  archive* a = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(a); }
};

// Handles one member at a time: check the name, type and running size, rewrite the path, then copy
// the data. An error can leave earlier members on disk; unpack removes them.
zelv::Status unpack_into(std::string_view package, const std::string& dest) {
  ArchiveReader in;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  if (archive_read_open_memory(in.a, package.data(), package.size()) != ARCHIVE_OK)
    return zelv::err(std::string("the package is not a gzip tar: ") + archive_error_string(in.a));
  ArchiveWriter out;
  // Names are checked above and joined to the (resolved) folder; the library
  // still refuses ".." and writing through a link.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    // Any result other than OK stops the unpacking, libarchive's warnings included.
    if (r != ARCHIVE_OK) return zelv::err(std::string("the package cannot be read: ") + archive_error_string(in.a));
    const char* raw = archive_entry_pathname(entry);
    auto name = member_name(raw);
    if (!name) return zelv::err("the package member " + std::string(raw ? raw : "") + " lies outside the package");
    // A hard link names a second path that member_name has not looked at, so it is refused before
    // the type is considered.
    if (archive_entry_hardlink(entry)) return zelv::err("the package member " + *name + " is a hard link");
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      if (!link_stays_inside(*name, archive_entry_symlink(entry)))
        return zelv::err("the package member " + *name + " links outside the package");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return zelv::err("the package member " + *name + " is not a file, folder or link");
    }
    // A negative size counts as 0, since converting it to unsigned would give a huge number. The
    // total is tested before the member is written and cannot wrap: at most 8 GiB plus a 63-bit
    // size is added up before the test.
    total += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
    if (total > kMaxUnpacked) return zelv::err(std::string("the package unpacks to too many bytes"));
    // The joined path is absolute, which is why the writer's options must not include the one that
    // refuses absolute paths.
    archive_entry_set_pathname(entry, (dest + "/" + *name).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);  // no set-id bits
    if (archive_write_header(out.a, entry) != ARCHIVE_OK)
      return zelv::err("the package member " + *name + " cannot be written: " + archive_error_string(out.a));
    if (type == AE_IFREG) {
      const void* block;
      size_t size;
      la_int64_t offset;
      for (;;) {
        // Blocks carry their own offset, so gaps in a sparse file are kept when they are written
        // out.
        int b = archive_read_data_block(in.a, &block, &size, &offset);
        if (b == ARCHIVE_EOF) break;
        if (b != ARCHIVE_OK) return zelv::err(std::string("the package cannot be read: ") + archive_error_string(in.a));
        if (archive_write_data_block(out.a, block, size, offset) != ARCHIVE_OK)
          return zelv::err("the package member " + *name + " cannot be written: " + archive_error_string(out.a));
      }
    }
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK)
      return zelv::err("the package member " + *name + " cannot be written: " + archive_error_string(out.a));
  }
  // libarchive puts off some folder permissions and times until close, so failures can still show
  // up here and have to be checked.
  if (archive_write_close(out.a) != ARCHIVE_OK)
    return zelv::err(std::string("the package cannot be written: ") + archive_error_string(out.a));
  return {};
}

}  // namespace

// The folder must be new: create_directory returns false without an error code when it already
// exists. The cleanup below therefore removes only a folder that this call made.
zelv::Status unpack(std::string_view package, const std::string& dest) {
  std::error_code ec;
  if (!fs::create_directory(dest, ec) || ec)
    return zelv::err("the folder " + dest + " cannot be made" + (ec ? ": " + ec.message() : std::string(": it exists")));
  // The path is resolved first because the writer refuses to go through symbolic links, and a link
  // among the parent folders would otherwise count as one.
  auto done = unpack_into(package, fs::canonical(dest, ec).string());
  if (!done) fs::remove_all(dest, ec);
  return done;
}

zelv::Status swap_in(const std::string& unpacked, const std::string& install) {
  std::error_code ec;
  // With nothing installed yet there is nothing to exchange, and RENAME_EXCHANGE requires both
  // paths to exist, so a plain rename is used.
  if (!fs::exists(install, ec)) {
    if (::rename(unpacked.c_str(), install.c_str()) != 0)
      return zelv::err("the update cannot be moved into place: " + std::string(std::strerror(errno)));
    return {};
  }
  // The exchange is atomic: the install path holds either the old tree or the new one, with no
  // moment when it is missing.
  if (::renameat2(AT_FDCWD, unpacked.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) != 0)
    return zelv::err("the update cannot be swapped into place: " + std::string(std::strerror(errno)));
  // A failed removal is ignored because the new tree is already in place. Leftovers at the staging
  // path are cleared by the next install.
  fs::remove_all(unpacked, ec);  // the old tree now lives here
  return {};
}

// ---- the network ------------------------------------------------------------

namespace {

// State of one request, shared between fetch and its callbacks. The caller must set limit first,
// since the default 0 refuses any non-empty body. on_chunk is borrowed and must outlive the
// transfer.
struct Transfer {
  long status = 0;
  std::optional<std::uint64_t> length;
  bool counted = false;
  std::string body;
  std::uint64_t limit = 0;
  const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>* on_chunk = nullptr;
};

// libcurl calls this for each header line, and the data is not null-terminated, hence the view
// with an explicit length. Returning less than size * n would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) t->length.reset();  // a new answer (after a redirect)
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // Header names are case-insensitive, so the name is lowered before it is compared.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") t->length = announced_length(line.substr(colon + 1));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  // The limit is tested before appending, so the body never grows past it. Returning a count other
  // than len is how libcurl is told to stop.
  if (t->body.size() + len > t->limit) return 0;  // too long: the transfer fails
  t->body.append(data, len);
  // Reports the size of this piece, not a running total; the receiver has to add them up. The
  // second test guards against an empty std::function.
  if (t->on_chunk && *t->on_chunk) (*t->on_chunk)(len, t->length);
  return len;
}

// Success means only that the transfer completed. HTTP error statuses also return success here, so
// callers must check t.status.
zelv::Status fetch(const Config& config, const std::string& url, const char* accept, Transfer& t) {
  if (!url.starts_with("https://")) return zelv::err("the update address must use https: " + url);
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return zelv::err(std::string("the HTTP library cannot start"));
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return zelv::err(std::string("the HTTP library cannot start"));
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  headers.reset(curl_slist_append(headers.release(), (std::string("Accept: ") + accept).c_str()));
  CURL* c = curl.get();
  const std::string agent = "zelv-updater/" + config.current_version;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // libcurl keeps a pointer to this list instead of copying it, so headers must stay alive until
  // the transfer has ended.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The prefix test above sees only the first address; this holds redirects to https as well.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // When this file is set, SSL_CERT_FILE and SSL_CERT_DIR are not read.
  if (!config.extra_ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, config.extra_ca_file.c_str());
  } else {
    // The certificate places the environment names, as OpenSSL's own default
    // reads them (start-up sets them to the system's where they are unset);
    // the HTTP library's built-in bundle would ignore them.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config.connect.count()));
  // Together with the next option this gives up when the rate stays below 1 byte per second for
  // the stall time. There is no limit on total duration, so a slow but moving download may finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.stall.count()));
  // Keeps libcurl from using signals for timeouts, which matters when requests run on threads of
  // their own.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  if (rc != CURLE_OK) {
    if (rc == CURLE_WRITE_ERROR && t.body.size() >= t.limit) return zelv::err(std::string("the answer is too long"));
    return zelv::err(std::string(curl_easy_strerror(rc)));
  }
  return {};
}

}  // namespace

std::string endpoint_url(const Config& config) {
  struct utsname u {};
  ::uname(&u);
  std::string url = config.endpoint;
  // Replaces every occurrence and searches from the front each time, so a value must not contain
  // its own placeholder or the loop would not end.
  auto fill = [&](std::string_view key, const std::string& value) {
    for (std::size_t at; (at = url.find(key)) != std::string::npos;) url.replace(at, key.size(), value);
  };
  fill("{{target}}", "linux");
  fill("{{arch}}", u.machine);
  fill("{{current_version}}", config.current_version);
  return url;
}

zelv::Result<std::optional<Offer>> check(const Config& config) {
  Transfer t;
  // 1 << 20 is 1048576 bytes, the cap for the JSON answer.
  t.limit = 1 << 20;
  if (auto got = fetch(config, endpoint_url(config), "application/json", t); !got) return zelv::err(got.error());
  // 204 means there is no update. It has to be handled before the range test, which would let it
  // through to read_manifest, where an empty body is an error.
  if (t.status == 204) return std::optional<Offer>();
  if (t.status < 200 || t.status > 299)
    return zelv::err("the update check failed with status " + std::to_string(t.status));
  struct utsname u {};
  ::uname(&u);
  return read_manifest(t.body, config.current_version, std::string("linux-") + u.machine);
}

zelv::Result<std::string> download(const Config& config, const Offer& offer,
                                   const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_chunk,
                                   const std::function<void()>& on_finished) {
  // The key and the install folder are checked before the request, so a bad setup fails without
  // downloading anything.
  auto key = read_public_key(config.public_key);
  if (!key) return zelv::err(key.error());
  if (config.install_dir.empty()) return zelv::err(std::string("this copy of the program is not installed"));
  Transfer t;
  t.limit = kMaxPackage;
  t.on_chunk = &on_chunk;
  if (auto got = fetch(config, offer.url, "application/octet-stream", t); !got) return zelv::err(got.error());
  if (t.status < 200 || t.status > 299)
    return zelv::err("Download request failed with status: " + std::to_string(t.status));
  // Runs before the signature check, so it signals that the bytes have arrived, not that they were
  // accepted.
  if (on_finished) on_finished();
  if (auto ok = verify(*key, offer.signature, t.body); !ok) return zelv::err(ok.error());
  // A member is not moved automatically on return, and a copy could duplicate up to 2 GiB.
  return std::move(t.body);
}

// Everything that can fail on the package's content happens in the staging folder; the installed
// tree is touched only by the final swap.
zelv::Status install(const Config& config, const Offer& offer, std::string_view package) {
  auto key = read_public_key(config.public_key);
  if (!key) return zelv::err(key.error());
  if (config.install_dir.empty()) return zelv::err(std::string("this copy of the program is not installed"));
  // The bytes come from the caller and need not have passed through download, so they are verified
  // here too.
  if (auto ok = verify(*key, offer.signature, package); !ok) return ok;
  // Normalising and dropping trailing slashes lets "/usr/" match "/usr" below, and makes the
  // staging path a sibling of the folder instead of an entry inside it.
  std::string install = fs::path(config.install_dir).lexically_normal().string();
  while (install.size() > 1 && install.back() == '/') install.pop_back();
  // Never a shared system folder: only a folder of the program's own.
  const char* home = std::getenv("HOME");
  // The swap replaces the whole folder and deletes the old one. Only exact matches are refused:
  // "/opt" stops here, "/opt/zelv" goes on.
  for (const char* shared : {"/", "/usr", "/usr/local", "/opt", "/home"})
    if (install == shared) return zelv::err("the program is installed in " + install + ", which is not its own folder");
  if (home && install == fs::path(home).lexically_normal().string())
    return zelv::err("the program is installed in " + install + ", which is not its own folder");
  // "/opt/zelv" is staged as "/opt/zelv.update". Sharing a parent folder normally puts both on one
  // file system, which the rename needs.
  const std::string staging = install + ".update";
  std::error_code ec;
  // Clears what an interrupted run left behind, since unpack refuses an existing folder. If this
  // fails, unpack reports the error.
  fs::remove_all(staging, ec);
  if (auto ok = unpack(package, staging); !ok) return ok;
  // Checked before the swap, so a validly signed package with the wrong layout cannot replace a
  // working program.
  if (!fs::is_regular_file(staging + "/bin/zelv", ec)) {
    fs::remove_all(staging, ec);
    return zelv::err(std::string("the package holds no bin/zelv"));
  }
  // If the swap fails, the staging folder stays until the next install clears it.
  return swap_in(staging, install);
}

zelv::Status download_and_install(const Config& config, const Offer& offer,
                                  const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_chunk,
                                  const std::function<void()>& on_finished) {
  auto package = download(config, offer, on_chunk, on_finished);
  if (!package) return zelv::err(package.error());
  // The package is handed over in memory, so the bytes that install verifies and unpacks are the
  // ones that were downloaded.
  return install(config, offer, *package);
}

// "/opt/zelv/bin/zelv" gives "/opt/zelv". Read it before installing: the link follows the running
// file, which the swap moves to the staging path.
std::string install_folder() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // The empty result is what makes download and install answer that the program is not installed.
  if (ec || exe.parent_path().filename() != "bin") return {};
  return exe.parent_path().parent_path().string();
}

// The final 0 keeps a value that is already set. An empty value counts as set here, and fetch then
// skips it and leaves libcurl's default.
void set_certificate_locations() {
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 0);
  ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
}

// Descriptors are marked to close on exec instead of being closed now, so if execv fails the
// process still has them all and can carry on.
zelv::Status restart(const std::string& exe, const std::vector<std::string>& args) {
  // Database locks, the bus connection and the display are not handed on.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback for kernels without close_range or its CLOEXEC flag. F_GETFD fails for numbers that
    // are not open, and those are skipped.
    for (int fd = 3; fd < 65536; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  std::vector<char*> argv;
  // execv does not modify the strings, so the const_cast is only for its signature. The pointers
  // borrow from args, which must stay unchanged until the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // Programs expect argv[0] to exist, so the path stands in when no arguments are given.
  if (argv.empty()) argv.push_back(const_cast<char*>(exe.c_str()));
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  // Reached only when execv failed, because on success it does not return.
  return zelv::err("the program cannot be started again: " + std::string(std::strerror(errno)));
}

}  // namespace zelv_shell::updater
