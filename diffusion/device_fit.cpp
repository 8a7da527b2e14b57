#include "diffusion/device_fit.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "diffusion/sd3/vae.hpp"
#include "diffusion/sdxl/config.hpp"

namespace zelv_diffusion::device_fit {

namespace zt = ::zelv_tensor;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::uint64_t mib_up(std::uint64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

// The workspace every matrix product on the device takes from the pool
// (the CUDA back end's cuBLASLt calls): part of any pass, whatever its size.
constexpr std::uint64_t kProductWorkspace = std::uint64_t{32} << 20;

// What one pass of each network held beside its weights in
// bench/gpu/memory_bench (peak less held) at 1024x1024 with the route's
// batch: the text encoders over their token windows, the denoisers over
// the 128x128 latent's tokens and the text's.
PassReference reference(Pass pass) {
  using D = zt::DType;
  switch (pass) {
    case Pass::ClipL: return {1, 77, 768, D::F32, 35};
    case Pass::ClipG: return {1, 77, 1280, D::F32, 37};
    case Pass::T5: return {1, 256, 4096, D::F32, 106};
    case Pass::Qwen3: return {1, 512, 2560, D::BF16, 270};
    case Pass::UNet: return {2, 128 * 128, 320, D::F16, 346};
    case Pass::MMDiTMedium: return {2, 64 * 64 + 333, 1536, D::F16, 761};
    case Pass::MMDiTLarge: return {2, 64 * 64 + 333, 2432, D::F16, 880};
    case Pass::Flux: return {1, 64 * 64 + 256, 3072, D::F32, 1565};
    case Pass::ZImage: return {1, 64 * 64 + 512, 3840, D::BF16, 577};
  }
  return {1, 1, 1, D::F32, 0};
}

// The catalogue's stages at 1024x1024: the weights each route's network
// keeps (bench/gpu/memory_bench's held_mib) and its pass or its decode.
struct PublishedStage {
  std::string_view stage;
  std::uint64_t weights_mib;
  enum class Kind { Pass, DecodeSdxl, Decode16 } kind;
  Pass pass;
  std::int64_t batch, tokens;
  zt::DType dtype;
  std::uint64_t widening_mib = 0;  // an 8-bit file's largest matrix in bf16
};

// A pass at the published width.
std::uint64_t published_pass_bytes(Pass pass, std::int64_t batch, std::int64_t tokens, zt::DType dtype) {
  return pass_bytes(pass, batch, tokens, reference(pass).width, dtype);
}

struct PublishedRoute {
  std::string_view route, variant;
  std::vector<PublishedStage> stages;
};

std::vector<PublishedRoute> published() {
  using D = zt::DType;
  using K = PublishedStage::Kind;
  const auto pass = [](std::string_view stage, std::uint64_t mib, Pass p, std::int64_t batch, std::int64_t tokens,
                       D dt, std::uint64_t widening_mib = 0) {
    return PublishedStage{stage, mib, K::Pass, p, batch, tokens, dt, widening_mib};
  };
  const auto decode = [](std::uint64_t mib, K kind, D dt) {
    return PublishedStage{"decode", mib, kind, Pass::ClipL, 1, 0, dt};
  };
  const PublishedStage t5 = pass("text", 9083, Pass::T5, 1, 256, D::F32);
  const std::int64_t mmdit_tokens = 64 * 64 + 333, flux_tokens = 64 * 64 + 256, zimage_tokens = 64 * 64 + 512;
  return {
      {"FLUX_DEV",
       "bf16",
       {t5, pass("denoise", 22681, Pass::Flux, 1, flux_tokens, D::BF16), decode(160, K::Decode16, D::BF16)}},
      // the 8-bit files hold their matrices at a byte an element; each
      // product widens one of them to bf16 (the largest: a single block's
      // first linear layer, 21504x3072; Z-Image's feed-forward, 10240x3840)
      {"FLUX_DEV",
       "f8_e4m3",
       {t5, pass("denoise", 11343, Pass::Flux, 1, flux_tokens, D::BF16, 126), decode(160, K::Decode16, D::BF16)}},
      {"SD35_LARGE",
       "f16",
       {t5, pass("denoise", 15538, Pass::MMDiTLarge, 2, mmdit_tokens, D::F16), decode(160, K::Decode16, D::F16)}},
      {"FLUX_DEV_Q",
       "Q8_0",
       {t5, pass("denoise", 12058, Pass::Flux, 1, flux_tokens, D::F32), decode(320, K::Decode16, D::F32)}},
      {"Z-IMAGE",
       "bf16",
       {pass("text", 7480, Pass::Qwen3, 1, 512, D::BF16), pass("denoise", 11740, Pass::ZImage, 1, zimage_tokens, D::BF16),
        decode(160, K::Decode16, D::BF16)}},
      {"Z-IMAGE",
       "f8_e4m3",
       {pass("text", 7480, Pass::Qwen3, 1, 512, D::BF16),
        pass("denoise", 5871, Pass::ZImage, 1, zimage_tokens, D::BF16, 75), decode(160, K::Decode16, D::BF16)}},
      {"SD35_MEDIUM",
       "f16",
       {t5, pass("denoise", 4711, Pass::MMDiTMedium, 2, mmdit_tokens, D::F16), decode(160, K::Decode16, D::F16)}},
      {"FLUX_DEV_Q",
       "Q4_K",
       {t5, pass("denoise", 6389, Pass::Flux, 1, flux_tokens, D::F32), decode(320, K::Decode16, D::F32)}},
      {"SDXL",
       "f16",
       {pass("text", 1322, Pass::ClipG, 1, 77, D::F32), pass("denoise", 4887, Pass::UNet, 2, 128 * 128, D::F16),
        decode(160, K::DecodeSdxl, D::F16)}},
  };
}

Need stage_need(const PublishedStage& s) {
  std::uint64_t work = 0;
  switch (s.kind) {
    case PublishedStage::Kind::Pass: work = published_pass_bytes(s.pass, s.batch, s.tokens, s.dtype); break;
    case PublishedStage::Kind::DecodeSdxl:
      work = decode_need(sdxl::sdxl_autoencoder_settings(), 1, 128, 128, s.dtype);
      break;
    case PublishedStage::Kind::Decode16: work = decode_need(sd3::vae::sd3_vae_settings(), 1, 128, 128, s.dtype); break;
  }
  return {s.weights_mib * kMiB, work + s.widening_mib * kMiB};
}

}  // namespace

std::uint64_t held_bytes(const zt::WeightStore& store, std::initializer_list<std::string_view> unused) {
  std::uint64_t total = store.load_bytes();
  for (std::string_view scope : unused) total -= std::min(total, store.scoped(scope).load_bytes());
  return total;
}

std::uint64_t t5_held_bytes(const zt::WeightStore& store) {
  if (store.contains("shared.weight")) return held_bytes(store, {"encoder.embed_tokens", "decoder", "lm_head"});
  return held_bytes(store, {"decoder", "lm_head"});
}

std::string gguf_variant(const zt::GgufFile& file) {
  std::map<std::string_view, std::uint64_t> bytes;
  for (const auto& t : file.tensors())
    if (t.type && t.type->block_elems > 1) bytes[t.type->name] += t.bytes;
  const auto most = std::max_element(bytes.begin(), bytes.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  return most == bytes.end() ? "GGUF" : std::string(most->first);
}

std::string gguf_variant_of_name(std::string_view file_name) {
  const auto upper = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  };
  const std::string name = upper(file_name.substr(file_name.find_last_of('/') + 1));
  const auto separator = [&](std::size_t at) {
    return at == 0 || at >= name.size() || name[at] == '-' || name[at] == '_' || name[at] == '.';
  };
  std::string best;
  for (const auto& type : zt::ggml_types()) {
    if (type.block_elems <= 1 || type.name.size() <= best.size()) continue;
    const std::string want = upper(type.name);
    for (std::size_t at = name.find(want); at != std::string::npos; at = name.find(want, at + 1))
      if ((at == 0 || separator(at - 1)) && separator(at + want.size())) {
        best = std::string(type.name);
        break;
      }
  }
  return best;
}

std::string f8_variant(const std::vector<std::filesystem::path>& files) {
  std::uint64_t e4m3 = 0, e5m2 = 0;
  for (const auto& path : files) {
    auto file = zt::SafetensorsFile::open(path);
    if (!file.ok()) continue;
    for (const auto& [name, e] : (*file)->entries()) {
      if (e.dtype_text == "F8_E4M3") e4m3 += e.end - e.begin;
      if (e.dtype_text == "F8_E5M2") e5m2 += e.end - e.begin;
    }
  }
  if (e4m3 == 0 && e5m2 == 0) return "";
  return e4m3 >= e5m2 ? "f8_e4m3" : "f8_e5m2";
}

std::uint64_t f8_widening_bytes(const std::vector<std::filesystem::path>& files) {
  std::uint64_t widest = 0;
  for (const auto& path : files) {
    auto file = zt::SafetensorsFile::open(path);
    if (!file.ok()) continue;
    for (const auto& [name, e] : (*file)->entries())
      if ((e.dtype_text == "F8_E4M3" || e.dtype_text == "F8_E5M2") && e.problem.empty() && e.shape.rank() == 2)
        widest = std::max(widest, 2 * static_cast<std::uint64_t>(e.shape.numel()));
  }
  return widest;
}

PassReference pass_reference(Pass pass) { return reference(pass); }

std::uint64_t pass_bytes(Pass pass, std::int64_t batch, std::int64_t tokens, std::int64_t width,
                         zt::DType activations) {
  const PassReference r = reference(pass);
  const auto at_least_0 = [](std::int64_t n) { return static_cast<double>(std::max<std::int64_t>(n, 0)); };
  const double scale = at_least_0(batch) * at_least_0(tokens) * at_least_0(width) *
                       static_cast<double>(zt::dtype_size(activations)) /
                       (static_cast<double>(r.batch) * static_cast<double>(r.tokens) * static_cast<double>(r.width) *
                        static_cast<double>(zt::dtype_size(r.activations)));
  if (scale <= 0) return 0;
  const std::uint64_t measured = r.work_mib * kMiB;
  const std::uint64_t fixed = std::min(measured, kProductWorkspace);
  return fixed + static_cast<std::uint64_t>(static_cast<double>(measured - fixed) * scale);
}

std::uint64_t decode_need(const zelv_nets::AutoEncoderKLSettings& settings, std::int64_t batch, std::int64_t h,
                          std::int64_t w, zt::DType dtype) {
  return zelv_nets::decode_least_bytes(settings, batch, h, w, dtype);
}

std::vector<RouteNeed> catalogue() {
  std::vector<RouteNeed> out;
  for (const auto& r : published()) {
    RouteNeed n{r.route, r.variant, "", 0};
    for (const auto& s : r.stages) {
      const std::uint64_t mib = mib_up(stage_need(s).total());
      if (mib > n.mib) n.mib = mib, n.stage = s.stage;
    }
    out.push_back(n);
  }
  std::stable_sort(out.begin(), out.end(), [](const RouteNeed& a, const RouteNeed& b) { return a.mib > b.mib; });
  return out;
}

std::optional<Need> published_need(std::string_view route, std::string_view variant, std::string_view stage) {
  for (const auto& r : published())
    if (r.route == route && r.variant == variant)
      for (const auto& s : r.stages)
        if (s.stage == stage) return stage_need(s);
  return std::nullopt;
}

std::string would_fit(std::uint64_t free_bytes, const Site& refused) {
  std::string out;
  const RouteNeed* least = nullptr;
  for (const RouteNeed& n : catalogue()) {
    if (n.route == refused.route && n.variant == refused.variant) continue;
    if (!least || n.mib <= least->mib) least = &n;
    if (n.mib * kMiB <= free_bytes)
      out += fmt::format("{}{} {} ({} MiB)", out.empty() ? "would fit: " : ", ", n.route, n.variant, n.mib);
  }
  if (!out.empty() || !least) return out;
  return fmt::format("nothing would fit: the smallest, {} {}, needs {} MiB", least->route, least->variant, least->mib);
}

zelv::Status check_stage_fits(zt::Device device, const Site& site, std::string_view network, const Need& need) {
  if (device.is_cpu()) return {};
  auto m = zt::device_memory(device);
  if (!m.ok()) return zelv::err("cannot load the " + std::string(network) + ": " + m.error());
  if (!m->known || need.total() <= m->free) return {};
  std::string text = fmt::format("cannot load the {} on {}: it needs {} MiB, {} MiB free", network, device.to_string(),
                                 mib_up(need.total()), m->free / kMiB);
  if (!m->name.empty()) text += " on " + m->name;
  text += fmt::format(" ({} {}, stage {}); {}", site.route, site.variant, site.stage, would_fit(m->free, site));
  return zelv::err(std::move(text));
}

}  // namespace zelv_diffusion::device_fit
