#include "diffusion/zimage/config.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "records/json/codec.hpp"

namespace zelv_diffusion::zimage {

namespace {

struct DiTFile {
  std::vector<std::int64_t> all_patch_size, all_f_patch_size;
  std::int64_t in_channels = 0, dim = 0, n_layers = 0, n_refiner_layers = 0, n_heads = 0, n_kv_heads = 0;
  double norm_eps = 0;
  bool qk_norm = false;
  std::int64_t cap_feat_dim = 0;
  double rope_theta = 0, t_scale = 0;
  std::vector<std::int64_t> axes_dims, axes_lens;
};
constexpr auto json_description(const DiTFile*) {
  using zelv_records::json::field;
  return zelv_records::json::record<DiTFile>(
      "ZImageTransformerConfig", field("all_patch_size", &DiTFile::all_patch_size),
      field("all_f_patch_size", &DiTFile::all_f_patch_size), field("in_channels", &DiTFile::in_channels),
      field("dim", &DiTFile::dim), field("n_layers", &DiTFile::n_layers),
      field("n_refiner_layers", &DiTFile::n_refiner_layers), field("n_heads", &DiTFile::n_heads),
      field("n_kv_heads", &DiTFile::n_kv_heads), field("norm_eps", &DiTFile::norm_eps),
      field("qk_norm", &DiTFile::qk_norm), field("cap_feat_dim", &DiTFile::cap_feat_dim),
      field("rope_theta", &DiTFile::rope_theta), field("t_scale", &DiTFile::t_scale),
      field("axes_dims", &DiTFile::axes_dims), field("axes_lens", &DiTFile::axes_lens));
}

struct EncoderFile {
  std::int64_t vocab_size = 0, hidden_size = 0, intermediate_size = 0, num_hidden_layers = 0,
               num_attention_heads = 0, num_key_value_heads = 0, head_dim = 0;
  double rms_norm_eps = 0, rope_theta = 0;
};
constexpr auto json_description(const EncoderFile*) {
  using zelv_records::json::field;
  return zelv_records::json::record<EncoderFile>(
      "Qwen3Config", field("vocab_size", &EncoderFile::vocab_size), field("hidden_size", &EncoderFile::hidden_size),
      field("intermediate_size", &EncoderFile::intermediate_size),
      field("num_hidden_layers", &EncoderFile::num_hidden_layers),
      field("num_attention_heads", &EncoderFile::num_attention_heads),
      field("num_key_value_heads", &EncoderFile::num_key_value_heads), field("head_dim", &EncoderFile::head_dim),
      field("rms_norm_eps", &EncoderFile::rms_norm_eps), field("rope_theta", &EncoderFile::rope_theta));
}

}  // namespace

// A configuration file; anything above 1 MiB is not one.
zelv::Result<std::string> read_config_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return zelv::err(fmt::format("{}: {}", path.string(), ec.message()));
  if (size > (1u << 20)) return zelv::err(fmt::format("{}: {} bytes is too large for a configuration", path.string(), size));
  std::ifstream f(path, std::ios::binary);
  std::ostringstream out;
  out << f.rdbuf();
  if (!f && !f.eof()) return zelv::err(fmt::format("{}: cannot read", path.string()));
  return out.str();
}

DiTConfig builtin_dit_config() {
  DiTConfig c;
  c.patch_size = 2;
  c.f_patch_size = 1;
  c.in_channels = 16;
  c.dim = 3840;
  c.n_layers = 30;
  c.n_refiner_layers = 2;
  c.n_heads = 30;
  c.n_kv_heads = 30;
  c.norm_eps = 1e-5;
  c.qk_norm = true;
  c.cap_feat_dim = 2560;
  c.rope_theta = 256.0;
  c.t_scale = 1000.0;
  c.axes_dims = {32, 48, 48};
  c.axes_lens = {1536, 512, 512};
  return c;
}

TextEncoderConfig builtin_text_encoder_config() {
  TextEncoderConfig c;
  c.vocab_size = 151936;
  c.hidden_size = 2560;
  c.intermediate_size = 9728;
  c.num_hidden_layers = 36;
  c.num_attention_heads = 32;
  c.num_key_value_heads = 8;
  c.head_dim = 128;
  c.rms_norm_eps = 1e-6;
  c.rope_theta = 1000000.0;
  return c;
}

zelv::Result<DiTConfig> read_dit_config(std::string_view json_text) {
  auto r = zelv_records::json::read_text<DiTFile>(json_text);
  if (!r.ok()) return zelv::err("transformer config.json: " + r.error());
  const DiTFile& f = r.value();
  if (f.all_patch_size.size() != 1 || f.all_f_patch_size.size() != 1)
    return zelv::err("transformer config.json: one patch size and one frame patch size are supported");
  DiTConfig c;
  c.patch_size = f.all_patch_size[0];
  c.f_patch_size = f.all_f_patch_size[0];
  c.in_channels = f.in_channels;
  c.dim = f.dim;
  c.n_layers = f.n_layers;
  c.n_refiner_layers = f.n_refiner_layers;
  c.n_heads = f.n_heads;
  c.n_kv_heads = f.n_kv_heads;
  c.norm_eps = f.norm_eps;
  c.qk_norm = f.qk_norm;
  c.cap_feat_dim = f.cap_feat_dim;
  c.rope_theta = f.rope_theta;
  c.t_scale = f.t_scale;
  c.axes_dims = f.axes_dims;
  c.axes_lens = f.axes_lens;
  ZELV_CHECK(c.check());
  return c;
}

zelv::Result<TextEncoderConfig> read_text_encoder_config(std::string_view json_text) {
  auto r = zelv_records::json::read_text<EncoderFile>(json_text);
  if (!r.ok()) return zelv::err("text encoder config.json: " + r.error());
  const EncoderFile& f = r.value();
  TextEncoderConfig c{f.vocab_size,          f.hidden_size,         f.intermediate_size,
                      f.num_hidden_layers,   f.num_attention_heads, f.num_key_value_heads,
                      f.head_dim,            f.rms_norm_eps,        f.rope_theta};
  ZELV_CHECK(c.check());
  return c;
}

zelv::Result<DiTConfig> dit_config_at(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return builtin_dit_config();
  ZELV_TRY(std::string text, read_config_file(path));
  return read_dit_config(text);
}

zelv::Result<TextEncoderConfig> text_encoder_config_at(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return builtin_text_encoder_config();
  ZELV_TRY(std::string text, read_config_file(path));
  return read_text_encoder_config(text);
}

}  // namespace zelv_diffusion::zimage
