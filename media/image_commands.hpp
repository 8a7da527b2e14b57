// The image tool commands and the image size command: plain functions that
// take the front end's JSON argument object and return the command's result
// or its error text. The tools write "{stem}-{operation}.png" into the temp
// folder of the application directory ("resized" for image_resize) and
// return the written file's path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace zelv_media::image_commands {

// "{stem}-{operation}.png", the stem being the file name without its last
// extension.
std::string tool_output_name(const std::filesystem::path& source, std::string_view operation);

// ---- the commands on typed arguments (the dispatcher's handlers call these)

zelv::Result<std::string> luma_map_file(const std::string& path, const std::filesystem::path& app_dir);
zelv::Result<std::string> find_edges_file(const std::string& path, const std::filesystem::path& app_dir);
zelv::Result<std::string> gaussian_blur_file(const std::string& path, float sigma, const std::filesystem::path& app_dir);
zelv::Result<std::string> add_noise_to_image_file(const std::string& path, const std::filesystem::path& app_dir,
                                                  uint64_t seed);
zelv::Result<std::string> invert_image_file(const std::string& path, const std::filesystem::path& app_dir);
zelv::Result<std::string> rotate_image_file(const std::string& path, const std::filesystem::path& app_dir);
zelv::Result<std::string> image_resize_file(const std::string& path, uint32_t nwidth, uint32_t nheight,
                                            std::string_view filter, const std::filesystem::path& app_dir);
// A fresh 64-bit seed from the system's random source.
uint64_t fresh_seed();

// ---- the commands on the front end's argument object

// "path": greyscale (Rec. 709 luma) -> temp/{stem}-luma.png
zelv::Result<std::string> luma_map(const nlohmann::json& args, const std::filesystem::path& app_dir);
// "path": Canny edges (low 1.0, high 128.0) -> temp/{stem}-edge.png
zelv::Result<std::string> find_edges(const nlohmann::json& args, const std::filesystem::path& app_dir);
// "path", "sigma": Gaussian blur -> temp/{stem}-blur.png
zelv::Result<std::string> gaussian_blur(const nlohmann::json& args, const std::filesystem::path& app_dir);
// "path": normal noise (mean 0, standard deviation 10) from a fresh seed -> temp/{stem}-noise.png
zelv::Result<std::string> add_noise_to_image(const nlohmann::json& args, const std::filesystem::path& app_dir);
// The same with a given seed (tests replay the noise).
zelv::Result<std::string> add_noise_to_image_seeded(const nlohmann::json& args, const std::filesystem::path& app_dir,
                                                    uint64_t seed);
// "path": 255 minus red, green and blue -> temp/{stem}-invert.png
zelv::Result<std::string> invert_image(const nlohmann::json& args, const std::filesystem::path& app_dir);
// "path": 90 degrees clockwise -> temp/{stem}-rotate.png
zelv::Result<std::string> rotate_image(const nlohmann::json& args, const std::filesystem::path& app_dir);
// "path", "nwidth", "nheight", "filter" -> resized/{stem}-_{w}x{h}.png
zelv::Result<std::string> image_resize(const nlohmann::json& args, const std::filesystem::path& app_dir);

struct ImageSize {
  uint32_t height = 0;
  uint32_t width = 0;
};

// Height and width of the first video track (in ascending track id order).
// Errors: the reader's message, "unsupported handler type", "no md".
zelv::Result<ImageSize> get_mp4_dimensions(const std::filesystem::path& path);

// Height and width of an image (decoder chosen by the file's first bytes)
// or of an ".mp4" video; "no metadata" without an extension.
zelv::Result<ImageSize> image_size(const std::string& input);
// {"height": h, "width": w}, keys in that order.
std::string image_size_json(const ImageSize& size);

// "input": the size record of image_size.
zelv::Result<nlohmann::json> get_image_metadata(const nlohmann::json& args);

}  // namespace zelv_media::image_commands
