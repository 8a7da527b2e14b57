#include "core/image_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "core/files_io.hpp"
#include "core/image_codecs.hpp"
#include "core/image_tools.hpp"
#include "core/json/codec.hpp"
#include "core/mp4_box.hpp"

namespace zelv_core::image_commands {

namespace ic = image_codecs;
namespace it = image_tools;

namespace {

// Arguments are read as the command dispatcher reads them, with its error
// text ("invalid args `{key}` for command `{command}`: ...").
zelv::Result<std::string> text_arg(const nlohmann::json& args, const char* key, std::string_view cmd) {
  return json::read_command_argument<std::string>(cmd, key, args);
}

zelv::Result<uint32_t> u32_arg(const nlohmann::json& args, const char* key, std::string_view cmd) {
  return json::read_command_argument<uint32_t>(cmd, key, args);
}

zelv::Result<float> f32_arg(const nlohmann::json& args, const char* key, std::string_view cmd) {
  return json::read_command_argument<float>(cmd, key, args);
}

zelv::Result<ic::Image> load_source(const std::string& path) {
  return ic::load_image(path, ic::DecoderChoice::AnyCaseExtension);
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

zelv::Result<std::string> luma_map(const nlohmann::json& args, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto path, text_arg(args, "path", "luma_map"));
  ZELV_TRY(auto img, load_source(path));
  return write_output(it::luma(img), app_dir, "temp", path, "luma");
}

zelv::Result<std::string> find_edges(const nlohmann::json& args, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto path, text_arg(args, "path", "find_edges"));
  ZELV_TRY(auto img, load_source(path));
  ZELV_TRY(auto edges, it::canny(it::luma(img), 1.0, 128.0));
  return write_output(edges, app_dir, "temp", path, "edge");
}

zelv::Result<std::string> gaussian_blur(const nlohmann::json& args, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto path, text_arg(args, "path", "gaussian_blur"));
  ZELV_TRY(float sigma, f32_arg(args, "sigma", "gaussian_blur"));
  ZELV_CHECK(it::gaussian_kernel(double(sigma)));  // refuse a bad sigma before decoding
  ZELV_TRY(auto img, load_source(path));
  ZELV_TRY(auto out, it::gaussian_blur(ic::to_rgb8(img), sigma));
  return write_output(out, app_dir, "temp", path, "blur");
}

zelv::Result<std::string> add_noise_to_image_seeded(const nlohmann::json& args, const std::filesystem::path& app_dir,
                                                    uint64_t seed) {
  ZELV_TRY(auto path, text_arg(args, "path", "add_noise_to_image"));
  ZELV_TRY(auto img, load_source(path));
  it::NormalSource source(seed);
  return write_output(it::add_noise(ic::to_rgb8(img), source, 0.0, 10.0), app_dir, "temp", path, "noise");
}

zelv::Result<std::string> add_noise_to_image(const nlohmann::json& args, const std::filesystem::path& app_dir) {
  std::random_device rd;
  const uint64_t seed = uint64_t(rd()) << 32 | rd();
  return add_noise_to_image_seeded(args, app_dir, seed);
}

zelv::Result<std::string> invert_image(const nlohmann::json& args, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto path, text_arg(args, "path", "invert_image"));
  ZELV_TRY(auto img, load_source(path));
  return write_output(it::invert(img), app_dir, "temp", path, "invert");
}

zelv::Result<std::string> rotate_image(const nlohmann::json& args, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto path, text_arg(args, "path", "rotate_image"));
  std::fputs(fmt::format("rotate image {}\n", files::quoted(path)).c_str(), stdout);
  ZELV_TRY(auto img, load_source(path));
  return write_output(it::rotate90_cw(ic::to_rgb8(img)), app_dir, "temp", path, "rotate");
}

zelv::Result<std::string> image_resize(const nlohmann::json& args, const std::filesystem::path& app_dir) {
  ZELV_TRY(auto path, text_arg(args, "path", "image_resize"));
  ZELV_TRY(uint32_t w, u32_arg(args, "nwidth", "image_resize"));
  ZELV_TRY(uint32_t h, u32_arg(args, "nheight", "image_resize"));
  ZELV_TRY(auto filter, text_arg(args, "filter", "image_resize"));
  ZELV_CHECK(it::check_output_size(w, h));  // refuse an absurd size before decoding
  ZELV_TRY(auto img, load_source(path));
  ZELV_TRY(auto out, it::resize(ic::to_rgb8(img), w, h, it::filter_from_name(filter)));
  return write_output(out, app_dir, "resized", path, fmt::format("_{}x{}", w, h));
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

zelv::Result<nlohmann::json> get_image_metadata(const nlohmann::json& args) {
  ZELV_TRY(auto input, text_arg(args, "input", "get_image_metadata"));
  const auto ext = ic::file_extension(input);
  if (!ext) return zelv::err("no metadata");
  ImageSize size;
  if (*ext == "mp4") {
    ZELV_TRY(size, get_mp4_dimensions(input));
  } else {
    ZELV_TRY(auto img, ic::load_image(input, ic::DecoderChoice::Content));
    size = ImageSize{img.height, img.width};
  }
  nlohmann::json out = nlohmann::json::object();
  out["height"] = size.height;
  out["width"] = size.width;
  return out;
}

}  // namespace zelv_core::image_commands
