#include "media/image_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "media/files_io.hpp"
#include "media/image_codecs.hpp"
#include "media/image_tools.hpp"
#include "records/json/codec.hpp"
#include "media/mp4_box.hpp"

namespace zelv_media::image_commands {

namespace ic = image_codecs;
namespace it = image_tools;

namespace {

// Arguments are read as the command dispatcher reads them, with its error
// text ("invalid args `{key}` for command `{command}`: ...").
zelv::Result<std::string> text_arg(const nlohmann::json& args, const char* key, std::string_view cmd) {
  return zelv_records::json::read_command_argument<std::string>(cmd, key, args);
}

zelv::Result<uint32_t> u32_arg(const nlohmann::json& args, const char* key, std::string_view cmd) {
  return zelv_records::json::read_command_argument<uint32_t>(cmd, key, args);
}

zelv::Result<float> f32_arg(const nlohmann::json& args, const char* key, std::string_view cmd) {
  return zelv_records::json::read_command_argument<float>(cmd, key, args);
}

// A source of the tools holds no more pixels than an output may (the RGB
// bound of check_output_size), refused as soon as its header gives its size.
zelv::Result<ic::Image> load_source(const std::string& path) {
  ic::DecodeLimits limits;
  limits.max_pixels = it::kMaxOutputBytes / 3;
  limits.pixels_for = "an image tool";
  return ic::load_image(path, ic::DecoderChoice::AnyCaseExtension, limits);
}

zelv::Result<std::string> write_output(const ic::Image& img, const std::filesystem::path& app_dir, const char* sub,
                                       const std::filesystem::path& source, std::string_view op) {
  const std::filesystem::path out = app_dir / sub / tool_output_name(source, op);
  ZELV_CHECK(ic::save_image_file(img, out));
  return out.string();
}

}  // namespace

std::string tool_output_name(const std::filesystem::path& source, std::string_view operation) {
  return fmt::format("{}-{}.png", source.stem().string(), operation);
}

zelv::Result<std::string> luma_map_file(const std::string& path, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto img, load_source(path));
  return write_output(it::luma(img), app_dir, "temp", path, "luma");
}

zelv::Result<std::string> find_edges_file(const std::string& path, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto img, load_source(path));
  ZELV_TRY(auto edges, it::canny(it::luma(img), 1.0, 128.0));
  return write_output(edges, app_dir, "temp", path, "edge");
}

zelv::Result<std::string> gaussian_blur_file(const std::string& path, float sigma, const std::filesystem::path& app_dir) {
  ZELV_CHECK(it::gaussian_kernel(double(sigma)));  // refuse a bad sigma before decoding
  ZELV_TRY(auto img, load_source(path));
  ZELV_TRY(auto out, it::gaussian_blur(ic::to_rgb8(img), sigma));
  return write_output(out, app_dir, "temp", path, "blur");
}

zelv::Result<std::string> add_noise_to_image_file(const std::string& path, const std::filesystem::path& app_dir,
                                                  uint64_t seed) {
  ZELV_TRY(auto img, load_source(path));
  it::NormalSource source(seed);
  return write_output(it::add_noise(ic::to_rgb8(img), source, 0.0, 10.0), app_dir, "temp", path, "noise");
}

uint64_t fresh_seed() {
  std::random_device rd;
  return uint64_t(rd()) << 32 | rd();
}

zelv::Result<std::string> invert_image_file(const std::string& path, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto img, load_source(path));
  return write_output(it::invert(img), app_dir, "temp", path, "invert");
}

zelv::Result<std::string> rotate_image_file(const std::string& path, const std::filesystem::path& app_dir) {
  std::fputs(fmt::format("rotate image {}\n", files::quoted(path)).c_str(), stdout);
  std::fflush(stdout);
  ZELV_TRY(auto img, load_source(path));
  return write_output(it::rotate90_cw(ic::to_rgb8(img)), app_dir, "temp", path, "rotate");
}

zelv::Result<std::string> image_resize_file(const std::string& path, uint32_t w, uint32_t h, std::string_view filter,
                                            const std::filesystem::path& app_dir) {
  ZELV_CHECK(it::check_output_size(w, h));  // refuse an absurd size before decoding
  ZELV_TRY(auto img, load_source(path));
  ZELV_TRY(auto out, it::resize(ic::to_rgb8(img), w, h, it::filter_from_name(filter)));
  return write_output(out, app_dir, "resized", path, fmt::format("_{}x{}", w, h));
}

zelv::Result<std::string> luma_map(const nlohmann::json& args, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto path, text_arg(args, "path", "luma_map"));
  return luma_map_file(path, app_dir);
}

zelv::Result<std::string> find_edges(const nlohmann::json& args, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto path, text_arg(args, "path", "find_edges"));
  return find_edges_file(path, app_dir);
}

zelv::Result<std::string> gaussian_blur(const nlohmann::json& args, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto path, text_arg(args, "path", "gaussian_blur"));
  ZELV_TRY(float sigma, f32_arg(args, "sigma", "gaussian_blur"));
  return gaussian_blur_file(path, sigma, app_dir);
}

zelv::Result<std::string> add_noise_to_image_seeded(const nlohmann::json& args, const std::filesystem::path& app_dir,
                                                    uint64_t seed) {
  ZELV_TRY(auto path, text_arg(args, "path", "add_noise_to_image"));
  return add_noise_to_image_file(path, app_dir, seed);
}

zelv::Result<std::string> add_noise_to_image(const nlohmann::json& args, const std::filesystem::path& app_dir) {
  return add_noise_to_image_seeded(args, app_dir, fresh_seed());
}

zelv::Result<std::string> invert_image(const nlohmann::json& args, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto path, text_arg(args, "path", "invert_image"));
  return invert_image_file(path, app_dir);
}

zelv::Result<std::string> rotate_image(const nlohmann::json& args, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto path, text_arg(args, "path", "rotate_image"));
  return rotate_image_file(path, app_dir);
}

zelv::Result<std::string> image_resize(const nlohmann::json& args, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto path, text_arg(args, "path", "image_resize"));
  ZELV_TRY(uint32_t w, u32_arg(args, "nwidth", "image_resize"));
  ZELV_TRY(uint32_t h, u32_arg(args, "nheight", "image_resize"));
  ZELV_TRY(auto filter, text_arg(args, "filter", "image_resize"));
  return image_resize_file(path, w, h, filter, app_dir);
}

zelv::Result<ImageSize> get_mp4_dimensions(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zelv::err(std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return zelv::err(std::string(std::strerror(errno)));
  ZELV_TRY(auto header, mp4_box::read_header(fd, uint64_t(st.st_size)));
  for (const auto& [id, track] : header.tracks) {
    if (track.handler == "vide") return ImageSize{track.height(), track.width()};
    if (track.handler == "soun" || track.handler == "sbtl") continue;
    return zelv::err("unsupported handler type");
  }
  return zelv::err("no md");
}

zelv::Result<ImageSize> image_size(const std::string& input) {
  const auto ext = ic::file_extension(input);
  if (!ext) return zelv::err("no metadata");
  if (*ext == "mp4") return get_mp4_dimensions(input);
  ZELV_TRY(auto img, ic::load_image(input, ic::DecoderChoice::Content));
  return ImageSize{img.height, img.width};
}

std::string image_size_json(const ImageSize& size) {
  return fmt::format("{{\"height\":{},\"width\":{}}}", size.height, size.width);
}

zelv::Result<nlohmann::json> get_image_metadata(const nlohmann::json& args) {
  ZELV_TRY(auto input, text_arg(args, "input", "get_image_metadata"));
  ZELV_TRY(auto size, image_size(input));
  return nlohmann::json::parse(image_size_json(size));
}

}  // namespace zelv_media::image_commands
