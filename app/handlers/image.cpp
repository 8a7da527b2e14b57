#include "app/handlers/image.hpp"

#include <cstdint>

#include "app/handlers/files.hpp"
#include "diffusion/sd3/vae.hpp"
#include "hub/client.hpp"

namespace zelv_app::handlers::image {

namespace ic = zelv_media::image_commands;
using dispatcher::Arguments;
using dispatcher::Managed;
using dispatcher::Outcome;

namespace {

Outcome path_reply(const zelv::Result<std::string>& r) {
  if (!r) return zelv::err(r.error());
  return dispatcher::json_string(*r);
}

// The application directory; ends the process as start-up does when there
// is no home directory.
std::string app() { return files::app_dir(); }

}  // namespace

zelv::Result<ic::ImageSize> get_mp4_dimensions(const std::string& path) { return ic::get_mp4_dimensions(path); }

std::map<std::string, dispatcher::Handler, std::less<>> image_handlers() {
  std::map<std::string, dispatcher::Handler, std::less<>> h;
  h["luma_map"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    return path_reply(ic::luma_map_file(path, app()));
  };
  h["find_edges"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    return path_reply(ic::find_edges_file(path, app()));
  };
  h["gaussian_blur"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    ZELV_TRY(float sigma, a.get<float>("sigma"));
    return path_reply(ic::gaussian_blur_file(path, sigma, app()));
  };
  h["add_noise_to_image"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    return path_reply(ic::add_noise_to_image_file(path, app(), ic::fresh_seed()));
  };
  h["vae_encode_decode"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("file"));
    ZELV_TRY(auto options, zelv_hub::ClientOptions::from_environment());
    return path_reply(zelv_diffusion::sd3::vae::sd3_vae_encode_decode(path, zelv_hub::Client(options)));
  };
  h["invert_image"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    return path_reply(ic::invert_image_file(path, app()));
  };
  h["rotate_image"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    return path_reply(ic::rotate_image_file(path, app()));
  };
  h["image_resize"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    ZELV_TRY(uint32_t w, a.get<uint32_t>("nwidth"));
    ZELV_TRY(uint32_t hgt, a.get<uint32_t>("nheight"));
    ZELV_TRY(auto filter, a.text("filter"));
    return path_reply(ic::image_resize_file(path, w, hgt, filter, app()));
  };
  h["get_image_metadata"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto input, a.text("input"));
    auto size = ic::image_size(input);
    if (!size) return zelv::err(size.error());
    return ic::image_size_json(*size);
  };
  return h;
}

}  // namespace zelv_app::handlers::image
