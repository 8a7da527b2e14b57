// Signed self-update: ask the update endpoint for a newer version, download
// the package, verify its signature and swap the unpacked package in place of
// the install folder; then start the installed program again.
//
// Keys and signatures are those of the minisign signing tool: the public key
// setting is base64 of the tool's two-line key file (a comment line, then
// base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key); a
// signature is base64 of the tool's four-line signature file (a comment,
// base64 of the algorithm "Ed" (the package itself signed) or "ED" (its
// BLAKE2b-512 hash signed), the key id and the signature; the trusted
// comment line; base64 of the global signature over the signature and the
// trusted comment).
//
// Nothing is installed unless the signature verifies and every member of the
// package is a plain file or folder (or a link that stays inside it) below
// the package's root. Manifest and package are fetched over verified HTTPS
// only, trusting the certificates SSL_CERT_FILE and SSL_CERT_DIR name
// (`Config::extra_ca_file` instead when it is set).
//
// Any thread; the network calls block the caller (run them on a thread of
// their own). Errors are texts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zelv_shell::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the public key setting (152 base64 characters of the key file).
zelv::Result<PublicKey> read_public_key(std::string_view setting);

// Verifies `data` against the signature text (base64 of the signature file).
zelv::Status verify(const PublicKey& key, std::string_view signature, std::string_view data);

// Semantic-version order: negative, zero or positive; nothing when either
// text is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct Offer {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// Reads the endpoint's JSON answer; nothing when its version is not newer
// than `current`. `platform` is the "platforms" key ("linux-x86_64").
zelv::Result<std::optional<Offer>> read_manifest(std::string_view body, std::string_view current,
                                                 std::string_view platform);

// The announced size: Content-Length when it is a plain decimal number.
std::optional<std::uint64_t> announced_length(std::string_view content_length);

// Unpacks a gzip tar into the folder `dest` (made; must not exist). Refuses
// absolute members, "..", links that leave the package, devices, pipes and
// sockets; on a refusal the folder is removed again.
zelv::Status unpack(std::string_view package, const std::string& dest);

// Swaps the folder `unpacked` in place of `install` with one rename, then
// removes the old tree. Both must be on one file system.
zelv::Status swap_in(const std::string& unpacked, const std::string& install);

struct Config {
  // "https://…/update/{{target}}/{{arch}}/{{current_version}}"
  std::string endpoint;
  std::string public_key;  // the setting, as read_public_key takes it
  std::string current_version;
  // The folder `cmake --install` laid out, whose bin/zelv runs; the package
  // replaces it.
  std::string install_dir;
  std::string extra_ca_file;  // trusted beside the system roots (tests); empty: none
  std::chrono::seconds connect{30};
  std::chrono::seconds stall{120};
};

// The endpoint with its placeholders filled ("linux", the machine's
// architecture, the running version).
std::string endpoint_url(const Config& config);

// Asks the endpoint: nothing when no newer version is offered.
zelv::Result<std::optional<Offer>> check(const Config& config);

// Downloads the offered package (`on_chunk` per received piece with its
// length and the announced total, `on_finished` once it is complete) and
// verifies its signature: the package's bytes, or the failure.
zelv::Result<std::string> download(const Config& config, const Offer& offer,
                                   const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_chunk,
                                   const std::function<void()>& on_finished);
// Verifies `package` against the offer's signature again, then unpacks and
// swaps it in.
zelv::Status install(const Config& config, const Offer& offer, std::string_view package);
// download, then install.
zelv::Status download_and_install(const Config& config, const Offer& offer,
                                  const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_chunk,
                                  const std::function<void()>& on_finished);

// The folder `cmake --install` laid out when this program runs from its
// bin/ folder; empty otherwise (a build tree is never replaced).
std::string install_folder();

// Sets SSL_CERT_FILE and SSL_CERT_DIR to the system's certificate places
// where they are unset. Call before threads start.
void set_certificate_locations();

// Starts `exe` with `args` (args[0] included) in place of this process, every
// descriptor but the standard three closed first. Returns only on failure.
zelv::Status restart(const std::string& exe, const std::vector<std::string>& args);

}  // namespace zelv_shell::updater
