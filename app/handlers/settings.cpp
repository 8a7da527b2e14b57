#include "app/handlers/settings.hpp"

#include "store/db_system.hpp"

namespace zelv_app::handlers::settings {

zelv::Result<ZelvSettings> get_zelv_settings(const store::SystemDb& sys) {
  auto s = zelv_store::db_system::get_zelv_settings(sys);
  if (!s) return zelv::err(s.error());
  s->divadur_settings.password.clear();
  return s;
}

zelv::Status update_zelv_settings(const store::SystemDb& sys, const ZelvSettings& incoming) {
  auto stored = zelv_store::db_system::modify_settings(sys, [&](ZelvSettings& s) {
    s.render_location = incoming.render_location;
    s.serve_render_worker = incoming.serve_render_worker;
    s.num_previews = incoming.num_previews;
    s.auto_download_images = incoming.auto_download_images;
    s.serve_nr_comfy = incoming.serve_nr_comfy;
    s.comfy_url = incoming.comfy_url;
    s.divadur_settings.password.clear();
  });
  if (!stored) return zelv::err(stored.error());
  // The worker-status push to the service joins here with the service client.
  return {};
}

}  // namespace zelv_app::handlers::settings
