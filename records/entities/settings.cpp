#include "records/entities/settings.hpp"

namespace zelv_records::entities::settings {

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

zelv::Status check_text_bounds(const ZelvSettings& s) {
  struct Text {
    const char* name;
    std::size_t size;
    std::size_t max;
  };
  const Text texts[] = {
      {"divadur_settings.username", s.divadur_settings.username.size(), kMaxNameBytes},
      {"divadur_settings.password", s.divadur_settings.password.size(), kMaxSecretBytes},
      {"divadur_settings.api_key", s.divadur_settings.api_key.size(), kMaxSecretBytes},
      {"status", s.status.size(), kMaxNameBytes},
      {"comfy_url", s.comfy_url ? s.comfy_url->size() : 0, kMaxComfyUrlBytes},
  };
  for (const auto& t : texts) {
    if (t.size > t.max) {
      return zelv::err("`" + std::string(t.name) + "` is " + std::to_string(t.size) +
                       " bytes long; the longest accepted is " + std::to_string(t.max) + " bytes");
    }
  }
  return {};
}

std::string debug_text(const DivaDurSettings& d) { return json::debug_text(d); }
std::string debug_text(const ZelvSettings& s) { return json::debug_text(s); }

std::string to_json(const ZelvSettings& s) { return json::write_text(s); }

std::vector<std::uint8_t> encode_stored(const ZelvSettings& s) {
  if (s.divadur_settings.password.empty()) return json::encode(s);
  ZelvSettings copy = s;
  copy.divadur_settings.password.clear();  // the password is never stored
  return json::encode(copy);
}

zelv::Result<ZelvSettings> decode_stored(std::span<const std::uint8_t> bytes) {
  return json::decode<ZelvSettings>(bytes);
}

}  // namespace zelv_records::entities::settings
