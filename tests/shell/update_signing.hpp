// Update signing and packages for the updater tests: a signing key pair in
// the signing tool's formats (made with libsodium, or read back from what
// `stored` kept), its signatures, and gzip tar packages written with
// libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zelv_test {

inline std::string b64(std::string_view raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

inline std::string hex_id(const std::string& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += digits[static_cast<unsigned char>(*it) >> 4];
    out += digits[static_cast<unsigned char>(*it) & 15];
  }
  return out;
}

// A signing key pair in the signing tool's formats.
struct TestKey {
  std::string id = std::string(8, '\0');
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  TestKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id.data(), id.size());
  }
  // A key kept by `stored()`: the key id, then the secret key.
  explicit TestKey(std::string_view kept) {
    if (sodium_init() < 0 || kept.size() != id.size() + sizeof sk) std::abort();
    id.assign(kept.substr(0, id.size()));
    std::memcpy(sk, kept.data() + id.size(), sizeof sk);
    crypto_sign_ed25519_sk_to_pk(pk, sk);
  }
  std::string stored() const { return id + std::string(reinterpret_cast<const char*>(sk), sizeof sk); }
  std::string key_file() const {
    return "untrusted comment: minisign public key " + hex_id(id) + "\n" +
           b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk)) + "\n";
  }
  std::string setting() const { return b64(key_file()); }
  std::string raw_sign(std::string_view data) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }
  // The signature file; "ED" signs the BLAKE2b-512 hash of the data.
  std::string signature_file(std::string_view data, const std::string& algorithm = "ED",
                             const std::string& comment = "timestamp:1 file:zelv.tar.gz") const {
    std::string signed_data(data);
    if (algorithm == "ED") {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      signed_data.assign(reinterpret_cast<const char*>(hash), sizeof hash);
    }
    std::string sig = raw_sign(signed_data);
    return "untrusted comment: signature from minisign secret key\n" + b64(algorithm + id + sig) +
           "\ntrusted comment: " + comment + "\n" + b64(raw_sign(sig + comment)) + "\n";
  }
  std::string signature(std::string_view data, const std::string& algorithm = "ED") const {
    return b64(signature_file(data, algorithm));
  }
};

struct Member {
  std::string name;
  std::string body;
  unsigned type = AE_IFREG;
  std::string link{};
  int mode = 0644;
};

// A gzip tar of the members, written with libarchive.
inline std::string make_package(const std::vector<Member>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // Fast rather than small: tests pack whole programs.
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.mode);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    if (m.type == AE_IFCHR) archive_entry_set_rdev(e, 0x0103);
    if (m.type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(m.body.size()));
    archive_write_header(a, e);
    if (m.type == AE_IFREG) archive_write_data(a, m.body.data(), m.body.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The members of the folder `root` (folders, files with their modes, links),
// named relative to it, in a stable order.
inline std::vector<Member> folder_members(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<Member> out;
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    Member m;
    m.name = fs::relative(p, root).string();
    auto st = fs::symlink_status(p);
    m.mode = static_cast<int>(st.permissions() & fs::perms::mask);
    if (fs::is_symlink(st)) {
      m.type = AE_IFLNK;
      m.link = fs::read_symlink(p).string();
    } else if (fs::is_directory(st)) {
      m.type = AE_IFDIR;
    } else {
      std::ifstream in(p, std::ios::binary);
      m.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace zelv_test
