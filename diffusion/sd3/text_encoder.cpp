#include "diffusion/sd3/text_encoder.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <cmath>
#include <fstream>
#include <sstream>

// fixed text: the program's behaviour contract quotes the progress and debug lines printed here as they stand
namespace zelv_diffusion::sd3::text_encoder {

namespace zn = ::zelv_nets;

zelv::Result<std::string> read_small_file(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return zelv::err(fmt::format("{}: {} (os error {})", path, ec.message(), ec.value()));
  if (size > (1u << 20)) return zelv::err(fmt::format("{}: {} bytes is too large for a configuration", path, size));
  std::ifstream f(path, std::ios::binary);
  std::ostringstream out;
  out << f.rdbuf();
  if (!f && !f.eof()) return zelv::err(fmt::format("{}: cannot read", path));
  return out.str();
}

zelv::Result<zn::T5Settings> read_t5_config(std::string_view json_text) {
  ZELV_TRY(T5Config c, zelv_records::json::read_text<T5Config>(json_text));
  if (c.relative_attention_max_distance == 0) c.relative_attention_max_distance = 128;
  if (!c.feed_forward_proj.empty() && c.feed_forward_proj != "gated-gelu")
    return zelv::err("T5 config: feed_forward_proj \"" + c.feed_forward_proj + "\" is not supported (gated-gelu only)");
  if (c.vocab_size < 1 || c.d_model < 1 || c.d_kv < 1 || c.d_ff < 1 || c.num_layers < 1 || c.num_heads < 1 ||
      c.relative_attention_num_buckets < 4 || c.relative_attention_max_distance < 1 || !(c.layer_norm_epsilon > 0) ||
      c.vocab_size > (1 << 24) || c.d_model > (1 << 16) || c.d_ff > (1 << 18) || c.num_layers > 1024 ||
      c.num_heads > 1024 || c.d_kv > 4096 || c.relative_attention_num_buckets > 4096)
    return zelv::err("T5 config: sizes out of range");
  return zn::T5Settings{c.vocab_size,    c.d_model,
                        c.d_kv,          c.d_ff,
                        c.num_layers,    c.num_heads,
                        c.relative_attention_num_buckets, c.relative_attention_max_distance,
                        c.layer_norm_epsilon};
}

Sources pile_t5_sources() {
  Sources s;
  s.t5_config_repo = "EleutherAI/pile-t5-xl";
  s.t5_config_revision = "main";
  s.t5_tokenizer_repo = "fal/AuraFlow-v0.3";
  s.t5_tokenizer_file = "tokenizer/tokenizer.json";
  return s;
}

zn::ClipSettings clip_l_settings() { return {49408, 768, 3072, 77, 12, 12, 768, zn::ClipActivation::QuickGelu}; }
zn::ClipSettings clip_g_settings() { return {49408, 1280, 5120, 77, 32, 20, 1280, zn::ClipActivation::Gelu}; }

zelv::Result<ClipWithTokenizer> ClipWithTokenizer::load(const zt::WeightStore& ws, std::string_view prefix,
                                                        const zn::ClipSettings& settings,
                                                        const std::filesystem::path& tokenizer_file) {
  ZELV_TRY(auto model, zn::ClipTextTransformer::load(ws, prefix, settings));
  ZELV_TRY(auto tok, zelv_tokenizer::Tokenizer::from_file(tokenizer_file));
  auto pad = tok.token_to_id("!");
  if (!pad) return zelv::err("Failed to tokenize CLIP padding.");
  return ClipWithTokenizer{std::move(model), std::move(tok), *pad};
}

zelv::Result<std::pair<zt::Tensor, zt::Tensor>> ClipWithTokenizer::encode(
    std::string_view prompt, std::optional<std::uint64_t> length_hint) const {
  ZELV_TRY(auto enc, tokenizer.encode(prompt, true));
  const auto& ids = enc.ids;
  fmt::print("tokens  {}\n", ids);
  const std::uint64_t n = length_hint.value_or(ids.size());
  fmt::print("max length  {}\n", n);
  const auto rounds = static_cast<std::uint64_t>(std::ceil(static_cast<double>(n) / static_cast<double>(k_window)));
  fmt::print("multiples {}\n", rounds);
  std::optional<zt::Tensor> hidden, pooled;
  std::size_t next = 0;
  const int penultimate = static_cast<int>(model.settings.num_hidden_layers) - 1;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    fmt::print("round {}\n", r);
    const std::size_t take = std::min(k_window, ids.size() - next);
    std::vector<std::int64_t> set(ids.begin() + static_cast<std::ptrdiff_t>(next),
                                  ids.begin() + static_cast<std::ptrdiff_t>(next + take));
    next += take;
    const std::size_t eos = take == 0 ? 0 : take - 1;
    fmt::print("eos_position {}\n", eos);
    set.resize(k_window, pad_id);
    ZELV_TRY(zt::Tensor t, zt::from_host(std::span<const std::int64_t>(set), zt::Shape{1, 77}));
    ZELV_TRY(auto out, model.forward_with_layer(t, penultimate));
    if (take > 0) {
      ZELV_TRY(zt::Tensor row, zt::select(out.last_hidden_state, 0, 0));
      ZELV_TRY(zt::Tensor p, zt::select(row, 0, static_cast<std::int64_t>(eos)));
      pooled = p;
    }
    if (hidden) {
      ZELV_TRY(zt::Tensor j, zt::cat({*hidden, out.hidden_state}, 1));
      hidden = j;
    } else {
      hidden = out.hidden_state;
    }
  }
  fmt::print("we went {} rounds\n", rounds);
  if (!hidden || !pooled) return zelv::err("no embeddings");
  return std::pair{*hidden, *pooled};
}

zelv::Result<zt::Tensor> T5WithTokenizer::encode(std::string_view prompt) const {
  ZELV_TRY(auto enc, tokenizer.encode(prompt, true));
  std::vector<std::int64_t> ids(enc.ids.begin(), enc.ids.end());
  if (ids.size() < max_positions) ids.resize(max_positions, 0);
  const auto n = static_cast<std::int64_t>(ids.size());
  ZELV_TRY(zt::Tensor t, zt::from_host(std::span<const std::int64_t>(ids), zt::Shape{1, n}));
  return model.forward(t);
}

namespace {

// Each encoder as from_stores builds it, so that the route can hold one at
// a time.
zelv::Result<ClipWithTokenizer> load_clip_l(const zt::WeightStore& ws, const zelv_hub::Client& hub, const Sources& src,
                                            const EncoderSizes& sizes) {
  ZELV_TRY(std::string tok, hub.get(src.clip_l_tokenizer_repo, "tokenizer.json"));
  return ClipWithTokenizer::load(ws, "", sizes.clip_l, tok);
}

zelv::Result<std::pair<ClipWithTokenizer, zn::Linear>> load_clip_g(const zt::WeightStore& ws,
                                                                  const zelv_hub::Client& hub, const Sources& src,
                                                                  const EncoderSizes& sizes) {
  ZELV_TRY(zn::Linear proj, zn::Linear::load(ws, "text_projection", sizes.clip_g.embed_dim, sizes.clip_g.projection_dim, false));
  ZELV_TRY(std::string tok, hub.get(src.clip_g_tokenizer_repo, "tokenizer.json"));
  ZELV_TRY(ClipWithTokenizer g, ClipWithTokenizer::load(ws, "", sizes.clip_g, tok));
  return std::pair{std::move(g), std::move(proj)};
}

zelv::Result<T5WithTokenizer> load_t5(const zt::WeightStore& ws, std::size_t positions, const zelv_hub::Client& hub,
                                      const Sources& src, const EncoderSizes& sizes) {
  ZELV_TRY(std::string cfg_file, hub.get(src.t5_config_repo, "config.json", src.t5_config_revision));
  ZELV_TRY(std::string cfg_text, read_small_file(cfg_file));
  ZELV_TRY(zn::T5Settings settings, read_t5_config(cfg_text));
  if (settings.d_model > sizes.context_width)
    return zelv::err(fmt::format("T5 config: d_model {} is wider than the context width {}", settings.d_model,
                                 sizes.context_width));
  if (sizes.clip_l.embed_dim + sizes.clip_g.embed_dim > sizes.context_width)
    return zelv::err("the CLIP states are wider than the context");
  ZELV_TRY(zn::T5Encoder enc, zn::T5Encoder::load(ws, "", settings, zt::DType::F32));
  ZELV_TRY(std::string t_tok, hub.get(src.t5_tokenizer_repo, src.t5_tokenizer_file));
  ZELV_TRY(auto t_tokenizer, zelv_tokenizer::Tokenizer::from_file(t_tok));
  return T5WithTokenizer{std::move(enc), std::move(t_tokenizer), positions};
}

// CLIP-G's projected pooled vector (width).
zelv::Result<zt::Tensor> projected(const zn::Linear& proj, const zt::Tensor& pooled) {
  ZELV_TRY(zt::Tensor g_row, zt::unsqueeze(pooled, 0));
  ZELV_TRY(zt::Tensor g_proj_row, proj.forward(g_row));
  return zt::squeeze(g_proj_row, 0);
}

// One prompt's encoders' outputs.
struct Parts {
  std::pair<zt::Tensor, zt::Tensor> l, g;  // states and pooled (CLIP-G's projected)
  zt::Tensor t5;                           // (1, T, d_model) f32
};

// (context, y) from the three encoders' outputs.
zelv::Result<std::pair<zt::Tensor, zt::Tensor>> assemble(const Parts& p, std::int64_t width) {
  fmt::print("\n#####\nclip_l_embeddings {}\n", p.l.first.to_string());
  fmt::print("\n##### Done clip_g_embeddings {}\n", p.g.first.to_string());
  fmt::print("clip_g_embeddings pooled {}\n", p.g.second.to_string());
  ZELV_TRY(zt::Tensor y_vec, zt::cat({p.l.second, p.g.second}, 0));
  ZELV_TRY(zt::Tensor y32, zt::unsqueeze(y_vec, 0));
  ZELV_TRY(zt::Tensor y, zt::to_dtype(y32, zt::DType::F16));
  fmt::print("y {} \n", y.to_string());
  ZELV_TRY(zt::Tensor lg, zt::cat({p.l.first, p.g.first}, -1));
  ZELV_TRY(zt::Tensor padded32, zt::pad_zeros(lg, -1, 0, width - lg.dim(-1)));
  ZELV_TRY(zt::Tensor padded, zt::to_dtype(padded32, zt::DType::F16));
  fmt::print("padded clip embeddings concat {} \n", padded.to_string());
  zt::Tensor t5_32 = p.t5;
  if (t5_32.dim(-1) < width) {
    ZELV_TRY(t5_32, zt::pad_zeros(t5_32, -1, 0, width - t5_32.dim(-1)));
  }
  ZELV_TRY(zt::Tensor t5_16, zt::to_dtype(t5_32, zt::DType::F16));
  fmt::print("t5 embeddings done {}\n", t5_16.to_string());
  ZELV_TRY(zt::Tensor context, zt::cat({padded, t5_16}, 1));
  return std::pair{context, y};
}

}  // namespace

zelv::Result<TripleEncoder> TripleEncoder::from_stores(const zt::WeightStore& clip_g, const zt::WeightStore& clip_l,
                                                       const zt::WeightStore& t5, std::size_t t5_positions,
                                                       const zelv_hub::Client& hub, const Sources& src,
                                                       const EncoderSizes& sizes) {
  ZELV_TRY(ClipWithTokenizer l, load_clip_l(clip_l, hub, src, sizes));
  ZELV_TRY(auto g, load_clip_g(clip_g, hub, src, sizes));
  ZELV_TRY(T5WithTokenizer t, load_t5(t5, t5_positions, hub, src, sizes));
  return TripleEncoder{std::move(l), std::move(g.first), std::move(g.second), std::move(t), sizes.context_width};
}

zelv::Result<std::vector<std::pair<zt::Tensor, zt::Tensor>>> encode_split(
    const std::filesystem::path& clip_g_file, const std::filesystem::path& clip_l_file,
    const std::vector<std::filesystem::path>& t5_files, const std::vector<std::string_view>& prompts,
    std::optional<std::uint64_t> length_hint, const zelv_hub::Client& hub, const Sources& src,
    const EncoderSizes& sizes, zt::Device device, const device_fit::Site& site) {
  std::vector<Parts> parts(prompts.size());
  {
    ZELV_TRY(auto ws, zt::WeightStore::open({clip_l_file}, zt::DType::F16, device));
    ZELV_CHECK(device_fit::check_stage_fits(
        device, site, "CLIP-L text encoder",
        {device_fit::held_bytes(ws), device_fit::pass_bytes(device_fit::Pass::ClipL, 1, 77, sizes.clip_l.embed_dim, zt::DType::F32)}));
    ZELV_TRY(ClipWithTokenizer l, load_clip_l(ws, hub, src, sizes));
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      ZELV_TRY(parts[i].l, l.encode(prompts[i], length_hint));
    }
  }
  zt::release_cached_memory();
  {
    ZELV_TRY(auto ws, zt::WeightStore::open({clip_g_file}, zt::DType::F16, device));
    ZELV_CHECK(device_fit::check_stage_fits(
        device, site, "CLIP-G text encoder",
        {device_fit::held_bytes(ws), device_fit::pass_bytes(device_fit::Pass::ClipG, 1, 77, sizes.clip_g.embed_dim, zt::DType::F32)}));
    ZELV_TRY(auto g, load_clip_g(ws, hub, src, sizes));
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      ZELV_TRY(auto out, g.first.encode(prompts[i], length_hint));
      ZELV_TRY(zt::Tensor pooled, projected(g.second, out.second));
      parts[i].g = {std::move(out.first), std::move(pooled)};
    }
  }
  zt::release_cached_memory();
  {
    ZELV_TRY(auto ws, zt::WeightStore::open(t5_files, zt::DType::F16, device));
    ZELV_CHECK(device_fit::check_stage_fits(
        device, site, "T5 text encoder",
        {device_fit::t5_held_bytes(ws), device_fit::pass_bytes(device_fit::Pass::T5, 1, 256, sizes.context_width, zt::DType::F32)}));
    ZELV_TRY(T5WithTokenizer t, load_t5(ws, 256, hub, src, sizes));
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      ZELV_TRY(parts[i].t5, t.encode(prompts[i]));
    }
  }
  zt::release_cached_memory();
  std::vector<std::pair<zt::Tensor, zt::Tensor>> out;
  for (const Parts& p : parts) {
    ZELV_TRY(auto one, assemble(p, sizes.context_width));
    out.push_back(std::move(one));
  }
  return out;
}

zelv::Result<std::pair<zt::Tensor, zt::Tensor>> TripleEncoder::encode(std::string_view prompt,
                                                                      std::optional<std::uint64_t> hint) const {
  Parts p;
  ZELV_TRY(p.l, clip_l.encode(prompt, hint));
  ZELV_TRY(auto g, clip_g.encode(prompt, hint));
  ZELV_TRY(zt::Tensor pooled, projected(clip_g_projection, g.second));
  p.g = {std::move(g.first), std::move(pooled)};
  ZELV_TRY(p.t5, t5.encode(prompt));
  return assemble(p, context_width);
}

}  // namespace zelv_diffusion::sd3::text_encoder
