// The image tool commands and the image size command of the front end:
// luma_map, find_edges, gaussian_blur, add_noise_to_image, invert_image,
// rotate_image, image_resize and get_image_metadata. The work is done by
// media/image_commands; this layer reads the arguments, finds the
// application directory and shapes the JSON replies.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "app/dispatcher.hpp"
#include "media/image_commands.hpp"
#include "core/result.hpp"

namespace zelv_app::handlers::image {

// Height and width of the first video track of an MP4 file.
zelv::Result<zelv_media::image_commands::ImageSize> get_mp4_dimensions(const std::string& path);

// The dispatcher's handlers of the nine commands, by command name.
std::map<std::string, dispatcher::Handler, std::less<>> image_handlers();

}  // namespace zelv_app::handlers::image
