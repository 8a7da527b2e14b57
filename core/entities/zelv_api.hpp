// The settings record of ZELV: where renders run, the serving flags, the
// service credentials and the ComfyUI address. One entry of the system
// database holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace zelv_core::entities::zelv_api {

enum class RenderLocation : std::uint32_t { Local = 0, Network = 1 };

const char* render_location_word(RenderLocation l);

// The service credentials. The password is only held in memory for the
// moment of signing in: the stored form never carries it.
struct DivaDurSettings {
  std::string username;
  std::string password;
  std::string api_key;

  bool operator==(const DivaDurSettings&) const = default;
};

struct ZelvSettings {
  RenderLocation render_location = RenderLocation::Local;
  bool serve_render_worker = false;
  std::uint32_t num_previews = 0;
  std::optional<bool> auto_download_images;
  DivaDurSettings divadur_settings;
  std::string status;
  bool serve_nr_comfy = false;
  std::optional<std::string> comfy_url;

  bool operator==(const ZelvSettings&) const = default;
};

// The record that a new database, a sign-out and an unreadable entry give.
ZelvSettings default_settings();

// The stand-in shown for secrets in diagnostic texts.
inline constexpr const char* kSecretMask = "********";

// Diagnostic text: fields in declared order; the password and the API key
// are always shown as the mask.
std::string debug_text(const DivaDurSettings& d);
std::string debug_text(const ZelvSettings& s);

// The stored form: fixed-width little-endian integers, length-prefixed
// texts, one tag byte for optional values, the password always empty.
std::vector<std::uint8_t> encode_stored(const ZelvSettings& s);
// Reads the stored form; bytes after the last field are ignored.
zelv::Result<ZelvSettings> decode_stored(std::span<const std::uint8_t> bytes);

}  // namespace zelv_core::entities::zelv_api
