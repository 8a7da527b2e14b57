// The settings record of ZELV: where renders run, the serving flags, the
// service credentials and the ComfyUI address. One entry of the system
// database holds it; the front end reads and writes its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records/json/codec.hpp"
#include "core/result.hpp"

namespace zelv_records::entities::settings {

enum class RenderLocation : std::uint32_t { Local = 0, Network = 1 };

constexpr auto json_description(const RenderLocation*) {
  return json::enum_words<RenderLocation>({"Local", "Network"});
}

// The service credentials. The password is only held in memory for the
// moment of signing in: the stored form never carries it.
struct DivaDurSettings {
  std::string username;
  std::string password;
  std::string api_key;

  bool operator==(const DivaDurSettings&) const = default;
};

constexpr auto json_description(const DivaDurSettings*) {
  using json::field;
  using D = DivaDurSettings;
  return json::record<D>("DivaDurSettings",                                  //
                         field("username", &D::username).defaulted(),        //
                         field("password", &D::password).defaulted().secret(),  //
                         field("api_key", &D::api_key).defaulted().secret());
}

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

constexpr auto json_description(const ZelvSettings*) {
  using json::field;
  using Z = ZelvSettings;
  return json::record<Z>("ZelvSettings",                                                //
                         field("render_location", &Z::render_location),                 //
                         field("serve_render_worker", &Z::serve_render_worker).defaulted(),  //
                         field("num_previews", &Z::num_previews).defaulted(),           //
                         field("auto_download_images", &Z::auto_download_images),       //
                         field("divadur_settings", &Z::divadur_settings).defaulted(),   //
                         field("status", &Z::status).defaulted(),                       //
                         field("serve_nr_comfy", &Z::serve_nr_comfy).defaulted(),       //
                         field("comfy_url", &Z::comfy_url));
}

// Longest texts a settings record may hold, in bytes. Every reader of the
// settings moves the whole record, so a record with a longer text is refused
// by the writers of the system database.
inline constexpr std::size_t kMaxComfyUrlBytes = 2048;
inline constexpr std::size_t kMaxNameBytes = 256;      // username, status
inline constexpr std::size_t kMaxSecretBytes = 4096;   // api_key, password

// Ok when every text of s is within its bound; otherwise
// "`{field}` is {n} bytes long; the longest accepted is {max} bytes" for the
// first text over its bound, in declared order.
zelv::Status check_text_bounds(const ZelvSettings& s);

// The record that a new database, a sign-out and an unreadable entry give.
ZelvSettings default_settings();

// Diagnostic text: fields in declared order; the password and the API key
// are always shown as the mask.
std::string debug_text(const DivaDurSettings& d);
std::string debug_text(const ZelvSettings& s);

// Compact JSON text with every key (empty optionals as null).
std::string to_json(const ZelvSettings& s);

// The stored form: fixed-width little-endian integers, length-prefixed
// texts, one tag byte for optional values; the password is always written
// empty.
std::vector<std::uint8_t> encode_stored(const ZelvSettings& s);
// Reads the stored form; bytes after the last field are ignored.
zelv::Result<ZelvSettings> decode_stored(std::span<const std::uint8_t> bytes);

}  // namespace zelv_records::entities::settings
