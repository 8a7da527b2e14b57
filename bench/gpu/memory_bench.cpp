// Device memory of every route, stage by stage, at the published sizes on
// the emulated device: the weights a stage holds and the most the device's
// pool holds during it (loading included), and whether the route fits
// cards of 8, 12, 16 and 24 GiB.
//
// Method. The weights are zeros from sparse files that carry the published
// tensor names and shapes (listings among the test fixtures, or names made
// from the published configurations), loaded as each route loads them: in
// the dtypes the routes choose for the device (flux::generate::holding,
// zimage::weights_dtype), through the routes' stores (`keep_stored`) and,
// for the autoencoder, the route's own loader with its device check. Grids
// run sampled with the library calls' arithmetic skipped (the emulator's
// counters with one block per grid), so the values are meaningless but
// every allocation the code makes is made. Each network runs at a base
// depth and, per kind of repeated block, with one block more; the
// differences (one block's weights, and whatever else a block adds to the
// peak) extrapolate it to the published depths. Where that peak fits this
// host (what it has available less 4 GiB, at most
// ZELV_MEMORY_BENCH_FULL_MIB, default 14000) the network is then measured
// at its published depths and that figure counts (measured=full); where it
// does not, the extrapolation counts (measured=extrapolated) and the
// network is also measured at the deepest halving of its repeated blocks
// that fits. Either way a line
//   check="<route> <variant> <network>" depth=<blocks per kind>
//   extrapolated_held_mib=<n> measured_held_mib=<n> extrapolated_peak_mib=<n> measured_peak_mib=<n>
// shows the extrapolation against a measurement. BM_MemoryCheck builds the
// full-size SDXL UNet once and prints its measured figures beside the
// extrapolated ones. The 8-bit variants' files hold their linear layers'
// matrices in F8_E4M3 and the rest in BF16.
//
// Stages: "text" (the text encoders, one at a time as the routes hold
// them), "denoise" (one pass of the denoiser at 1024x1024
// with the route's real batch: 2 with guidance for SDXL and SD3.5, 1 for
// FLUX and Z-Image, which run a negative prompt as a second pass) and
// "decode" (the autoencoder's whole decode of a 1024x1024 latent; the
// routes decode in tiles where the free memory cannot hold it, which
// "decode_tiled" measures for the GGUF FLUX route with 3 GiB free beside
// the weights; BM_MemoryDecode measures the decode alone with 2 and 1 GiB
// free).
//
// Output, per route and stage (after a line per network of the stage,
// which starts with part="<network>"):
//   route=<pipeline> variant=<weights' type> stage=<name> held_mib=<n> peak_mib=<n>
//   measured=<full|extrapolated> account_held_mib=<n> account_mib=<n>
// the account being what the routes' device-fit check (diffusion/device_fit)
// counts for the stage at this size: its weights, and with its pass or its
// decode in the smallest tiles;
// then per route its largest stage and a verdict per card:
//   route=<pipeline> variant=<type> largest=<stage> need_mib=<peak + reserve> card8=<..> ...
// where a card "fits" (with the MiB to spare) or "no" (the MiB missing).
// The reserve (kReserveMiB) is what the pool never sees: the CUDA context
// with the program's modules, the cuBLASLt and cuDNN handles' own state,
// and the desktop's share of the card the window runs on.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bench/gpu/cuda_device.hpp"
#include "bench/gpu/cut_networks.hpp"
#include "diffusion/device_fit.hpp"
#include "diffusion/flux/autoencoder.hpp"
#include "diffusion/flux/generate.hpp"
#include "diffusion/sd3/generate.hpp"
#include "diffusion/sd3/vae.hpp"
#include "diffusion/sdxl/config.hpp"
#include "diffusion/zimage/config.hpp"
#include "diffusion/zimage/generate.hpp"
#include "nets/clip.hpp"
#include "nets/flux/model.hpp"
#include "nets/mmdit.hpp"
#include "nets/t5.hpp"
#include "nets/unet.hpp"
#include "nets/vae.hpp"
#include "nets/zimage/dit.hpp"
#include "nets/zimage/text_encoder.hpp"
#include "tensor/gguf.hpp"
#include "tensor/ops.hpp"
#include "tensor/random.hpp"
#include "tensor/safetensors.hpp"
#include "tests/nets/flux_names.hpp"
#include "tests/support/cuda_emulator/counters.hpp"
#include "tests/support/sparse_weights.hpp"

namespace zt = zelv_tensor;
namespace zn = zelv_nets;
namespace fs = std::filesystem;
namespace counters = zelv_cuda_emulator::counters;
using zelv_test::sparse::Entry;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// 1 GiB: a CUDA 12 context with this program's modules takes 300-500 MiB,
// the cuBLASLt and cuDNN handles a further 100-300 MiB of their own, and a
// desktop on the same card 200-400 MiB.
constexpr std::uint64_t kReserveMiB = 1024;
constexpr int kCards[] = {8, 12, 16, 24};

struct Use {
  double held = 0, peak = 0;  // bytes
};

// Sparse weight files of this run, removed at exit.
// The emulated device as large as the largest card measured, so that no
// decode is tiled for want of memory (a setting of the caller's wins).
[[maybe_unused]] const int g_memory = ::setenv("ZELV_CUDA_EMULATOR_MEMORY", "64G", 0);

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string d = (fs::temp_directory_path() / "zelv-memory-bench-XXXXXX").string();
    if (!::mkdtemp(d.data())) std::abort();
    return fs::path(d);
  }();
  // registered once the path is made, so that it runs before the path is
  // destroyed at exit
  [[maybe_unused]] static const int removed_at_exit = std::atexit([] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  return dir;
}

fs::path sparse_file(const std::vector<Entry>& entries) {
  static int n = 0;
  return zelv_test::sparse::write_sparse(scratch(), "w" + std::to_string(n++) + ".safetensors", entries);
}

const std::map<std::string, std::vector<Entry>>& listing(const std::string& file) {
  static std::map<std::string, std::map<std::string, std::vector<Entry>>> cache;
  auto it = cache.find(file);
  if (it == cache.end())
    it = cache.emplace(file, zelv_test::sparse::read_listing(fs::path(ZELV_SOURCE_DIR) / "tests/fixtures/nets" / file))
             .first;
  return it->second;
}

// The tensors in `dtype`, the matrices in `matrices` (an 8-bit float
// file's linear layers) where it is given.
std::vector<Entry> entries_of(const std::vector<flux_weights::Named>& list, const std::string& dtype,
                              const std::string& matrices = "") {
  std::vector<Entry> out;
  for (const auto& t : list)
    out.push_back({t.name, t.shape.size() == 2 && !matrices.empty() ? matrices : dtype, t.shape});
  return out;
}

// The number after `marker` in `name` ("...layers.<n>."), or -1.
std::int64_t index_after(const std::string& name, const std::string& marker) {
  const auto at = name.find(marker);
  return at == std::string::npos ? -1 : std::atoll(name.c_str() + at + marker.size());
}

// The listing's entries without the repeated blocks at or past `keep`.
std::vector<Entry> first_blocks(const std::vector<Entry>& all, const std::string& marker, std::int64_t keep) {
  std::vector<Entry> out;
  for (const auto& e : all)
    if (index_after(e.name, marker) < keep) out.push_back(e);
  return out;
}

std::uint64_t in_use(zt::Device d) { return zt::device_memory(d)->in_use; }
std::uint64_t peak(zt::Device d) { return zt::device_memory(d)->peak; }

// What `load` (returning a network) holds and the most the pool holds from
// the start of the load to the end of `run(network)` (a Status); the
// pool's cache emptied before and after.
template <class Load, class Run>
zelv::Result<Use> measure(zt::Device d, Load&& load, Run&& run) {
  zt::release_cached_memory();
  const std::uint64_t base = in_use(d);
  zt::reset_device_memory_peak(d);
  Use u;
  {
    ZELV_TRY(auto net, load());
    u.held = static_cast<double>(in_use(d) - base);
    ZELV_CHECK(run(net));
    u.peak = static_cast<double>(peak(d) - base);
  }
  zt::release_cached_memory();
  return u;
}

template <class R>
zelv::Status status_of(const R& r) {
  if (r.ok()) return {};
  return zelv::err(r.error());
}

// A network of the route at a depth per kind of repeated block.
struct Part {
  std::string name;
  std::vector<std::int64_t> base, full;
  std::function<zelv::Result<Use>(zt::Device, const std::vector<std::int64_t>&)> at;
};

std::int64_t mib(double bytes) { return static_cast<std::int64_t>(bytes / static_cast<double>(kMiB) + 0.5); }

// The part at any depths from the base and one block more of each kind:
// what each kind's block adds, times the blocks past the base.
struct Extrapolation {
  Use base;
  std::vector<Use> per_block;
  Use at(const Part& p, const std::vector<std::int64_t>& depth) const {
    Use out = base;
    for (std::size_t k = 0; k < per_block.size(); ++k) {
      const auto extra = static_cast<double>(depth[k] - p.base[k]);
      out.held += extra * per_block[k].held;
      out.peak += extra * per_block[k].peak;
    }
    return out;
  }
};

zelv::Result<Extrapolation> extrapolation(const Part& p, zt::Device d) {
  Extrapolation e;
  ZELV_TRY(e.base, p.at(d, p.base));
  for (std::size_t k = 0; k < p.base.size(); ++k) {
    Use block;
    if (p.full[k] != p.base[k]) {
      auto more = p.base;
      ++more[k];
      ZELV_TRY(Use uk, p.at(d, more));
      block = {uk.held - e.base.held, uk.peak - e.base.peak};
    }
    e.per_block.push_back(block);
  }
  return e;
}

// MiB this host can give one network's measurement: what the system has
// available less 4 GiB for everything else on the machine, at most
// ZELV_MEMORY_BENCH_FULL_MIB (default 14000; 0 extrapolates every network).
std::uint64_t full_budget_mib() {
  std::uint64_t cap = 14000;
  if (const char* v = std::getenv("ZELV_MEMORY_BENCH_FULL_MIB")) cap = std::strtoull(v, nullptr, 10);
  std::uint64_t available_kib = 0;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string key; meminfo >> key;) {
    if (key == "MemAvailable:") {
      meminfo >> available_kib;
      break;
    }
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  const std::uint64_t available_mib = available_kib / 1024;
  return std::min(cap, available_mib > 4096 ? available_mib - 4096 : 0);
}

struct Measured {
  Use use;
  bool full = false;  // measured at the published depths, else extrapolated
};

// The part at its published depths: measured there when its extrapolated
// peak fits the host (then printed beside the extrapolation as its check),
// else extrapolated and checked at the deepest depths that fit, halving
// the repeated blocks past the base.
zelv::Result<Measured> published(const Part& p, zt::Device d, const std::string& who) {
  if (p.base == p.full) {
    ZELV_TRY(Use u, p.at(d, p.full));
    return Measured{u, true};
  }
  ZELV_TRY(Extrapolation e, extrapolation(p, d));
  const Use guess = e.at(p, p.full);
  auto check = [&](const std::vector<std::int64_t>& depth) -> zelv::Result<Use> {
    ZELV_TRY(Use measured, p.at(d, depth));
    const Use at = e.at(p, depth);
    std::string depths;
    for (auto n : depth) depths += (depths.empty() ? "" : "/") + std::to_string(n);
    fmt::print("check=\"{}\" depth={} extrapolated_held_mib={} measured_held_mib={} extrapolated_peak_mib={} "
               "measured_peak_mib={}\n",
               who, depths, mib(at.held), mib(measured.held), mib(at.peak), mib(measured.peak));
    std::fflush(stdout);
    return measured;
  };
  if (static_cast<std::uint64_t>(mib(guess.peak)) <= full_budget_mib()) {
    ZELV_TRY(Use measured, check(p.full));
    return Measured{measured, true};
  }
  std::vector<std::int64_t> depth = p.full;
  for (bool fits = false; !fits;) {
    bool cut = false;
    for (std::size_t k = 0; k < depth.size(); ++k)
      if (depth[k] > p.base[k]) depth[k] = p.base[k] + (depth[k] - p.base[k]) / 2, cut = true;
    fits = !cut || static_cast<std::uint64_t>(mib(e.at(p, depth).peak)) <= full_budget_mib();
  }
  if (depth != p.base) ZELV_CHECK(status_of(check(depth)));
  return Measured{guess, false};
}

// ---------------------------------------------------------------------------
// The networks

zelv::Result<zt::Tensor> cpu_ids(std::int64_t n) {
  std::vector<std::int64_t> ids(static_cast<std::size_t>(n), 1);
  return zt::from_host(std::span<const std::int64_t>(ids), zt::Shape{1, n});
}

// A CLIP text encoder of the SDXL listing (`net`: "clip_l", "clip_g"), its
// store in `store`, computing in f32, over one window of 77 tokens.
Part clip_part(const std::string& net, const zn::ClipSettings& s, zt::DType store) {
  Part p{net == "clip_l" ? "CLIP-L" : "CLIP-G", {1}, {s.num_hidden_layers}, {}};
  p.at = [net, s, store](zt::Device d, const std::vector<std::int64_t>& depth) {
    zn::ClipSettings cut = s;
    cut.num_hidden_layers = depth[0];
    const auto file = sparse_file(first_blocks(listing("sdxl_full_names.txt").at(net), ".layers.", depth[0]));
    return measure(
        d,
        [&]() -> zelv::Result<zn::ClipTextTransformer> {
          ZELV_TRY(auto ws, zt::WeightStore::open({file}, store, d));
          return zn::ClipTextTransformer::load(ws, "", cut, zt::DType::F32);
        },
        [&](const zn::ClipTextTransformer& m) -> zelv::Status {
          std::vector<std::int64_t> ids(77, 1);
          ZELV_TRY(auto t, zt::from_host(std::span<const std::int64_t>(ids), zt::Shape{1, 77}, d));
          return status_of(m.forward(t));
        });
  };
  return p;
}

// T5-XXL (the SD3 listing), its store in `store`, computing in f32 over
// `tokens` tokens.
Part t5_part(zt::DType store, std::int64_t tokens) {
  Part p{"T5-XXL", {1}, {24}, {}};
  p.at = [store, tokens](zt::Device d, const std::vector<std::int64_t>& depth) {
    const zn::T5Settings s{32128, 4096, 64, 10240, depth[0], 64, 32, 128, 1e-6};
    const auto file = sparse_file(first_blocks(listing("sd3/sd3_full_names.txt").at("t5xxl"), "encoder.block.", depth[0]));
    return measure(
        d,
        [&]() -> zelv::Result<zn::T5Encoder> {
          ZELV_TRY(auto ws, zt::WeightStore::open({file}, store, d));
          return zn::T5Encoder::load(ws, "", s, zt::DType::F32);
        },
        [&](const zn::T5Encoder& m) -> zelv::Status {
          ZELV_TRY(auto t, cpu_ids(tokens));
          return status_of(m.forward(t));
        });
  };
  return p;
}

// The Qwen 3 encoder of Z-Image in transformers naming, in bf16, over a
// caption of `tokens` tokens.
std::vector<Entry> qwen_entries(const zn::zimage::TextEncoderConfig& c) {
  const std::int64_t h = c.hidden_size, q = c.num_attention_heads * c.head_dim, kv = c.num_key_value_heads * c.head_dim;
  std::vector<Entry> out{{"model.embed_tokens.weight", "BF16", {c.vocab_size, h}}};
  for (std::int64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    out.push_back({p + "input_layernorm.weight", "BF16", {h}});
    out.push_back({p + "post_attention_layernorm.weight", "BF16", {h}});
    out.push_back({p + "self_attn.q_proj.weight", "BF16", {q, h}});
    out.push_back({p + "self_attn.k_proj.weight", "BF16", {kv, h}});
    out.push_back({p + "self_attn.v_proj.weight", "BF16", {kv, h}});
    out.push_back({p + "self_attn.o_proj.weight", "BF16", {h, q}});
    out.push_back({p + "self_attn.q_norm.weight", "BF16", {c.head_dim}});
    out.push_back({p + "self_attn.k_norm.weight", "BF16", {c.head_dim}});
    out.push_back({p + "mlp.gate_proj.weight", "BF16", {c.intermediate_size, h}});
    out.push_back({p + "mlp.up_proj.weight", "BF16", {c.intermediate_size, h}});
    out.push_back({p + "mlp.down_proj.weight", "BF16", {h, c.intermediate_size}});
  }
  return out;
}

Part qwen_part(std::int64_t tokens) {
  const auto cfg = zelv_diffusion::zimage::builtin_text_encoder_config();
  // the encoder runs every layer but the last
  Part p{"Qwen3", {1}, {cfg.num_hidden_layers - 1}, {}};
  p.at = [cfg, tokens](zt::Device d, const std::vector<std::int64_t>& depth) {
    auto cut = cfg;
    cut.num_hidden_layers = depth[0] + 1;
    const auto file = sparse_file(qwen_entries(cut));
    return measure(
        d,
        [&]() -> zelv::Result<zn::zimage::TextEncoder> {
          ZELV_TRY(auto ws, zt::WeightStore::open({file}, zelv_diffusion::zimage::weights_dtype(d), d));
          return zn::zimage::TextEncoder::load(ws.keep_stored(), cut);
        },
        [&](zn::zimage::TextEncoder& m) -> zelv::Status {
          std::vector<std::uint32_t> ids(static_cast<std::size_t>(tokens), 1);
          ZELV_TRY(auto t, zt::from_host(std::span<const std::uint32_t>(ids), zt::Shape{1, tokens}));
          return status_of(m.features(t));
        });
  };
  return p;
}

// The SDXL UNet in f16 over a 128x128 latent with guidance (batch 2); the
// transformers of its 640 and 1280 levels `depth` deep.
zelv::Result<Use> unet_at(zt::Device d, const std::vector<std::int64_t>& depth) {
  auto settings = zelv_diffusion::sdxl::StableDiffusionConfig::sdxl(std::nullopt, std::nullopt, std::nullopt,
                                                                    std::nullopt, std::nullopt)
                      .unet;
  const std::int64_t at_level[3] = {0, depth[0], depth[1]};
  for (int i = 1; i < 3; ++i) settings.blocks[static_cast<std::size_t>(i)].transformer_depth = at_level[i];
  std::vector<Entry> kept;
  for (const auto& e : listing("sdxl_full_names.txt").at("unet")) {
    int level = 0;
    const int layer = zelv_bench::cut::transformer_layer(e.name, &level);
    if (layer < 0 || layer < at_level[level]) kept.push_back(e);
  }
  const auto file = sparse_file(kept);
  return measure(
      d,
      [&]() -> zelv::Result<zn::UNet2DConditionModel> {
        ZELV_TRY(auto ws, zt::WeightStore::open({file}, zt::DType::F16, d));
        return zn::UNet2DConditionModel::load(ws, "", 4, 4, true, settings);
      },
      [&](const zn::UNet2DConditionModel& m) -> zelv::Status {
        ZELV_TRY(auto x, zt::randn({2, 4, 128, 128}, zt::DType::F16, d));
        ZELV_TRY(auto ctx, zt::randn({2, 77, 2048}, zt::DType::F16, d));
        return status_of(m.forward(x, 500.0, ctx));
      });
}

// An SD3.5 MMDiT of the listing (`net`: "large", "medium") in f16 with
// guidance (batch 2), 333 text tokens; per kind of joint block (plain, and
// for Medium dual-attention first) how many run.
Part mmdit_part(const std::string& net, zelv_diffusion::sd3::generate::Sd3Version v) {
  namespace g = zelv_diffusion::sd3::generate;
  const auto cfg = g::mmdit_config(v);
  const auto all = listing("sd3/sd3_full_names.txt").at(net);
  // the first index of the plain kind (dual-attention blocks come first)
  std::int64_t first_plain = 0;
  while (first_plain + 1 < static_cast<std::int64_t>(cfg.depth)) {
    bool dual = false;
    for (const auto& e : all)
      if (e.name == "model.diffusion_model.joint_blocks." + std::to_string(first_plain) + ".x_block.attn2.qkv.weight")
        dual = true;
    if (!dual) break;
    ++first_plain;
  }
  const std::int64_t plain = static_cast<std::int64_t>(cfg.depth) - 1 - first_plain;
  Part p{"MMDiT", {}, {}, {}};
  if (first_plain > 0) p.base.push_back(1), p.full.push_back(first_plain);
  p.base.push_back(1), p.full.push_back(plain);
  p.at = [cfg, all, first_plain](zt::Device d, const std::vector<std::int64_t>& depth) {
    std::vector<std::int64_t> blocks;
    const std::int64_t dual = first_plain > 0 ? depth[0] : 0, plain = depth.back();
    for (std::int64_t i = 0; i < dual; ++i) blocks.push_back(i);
    for (std::int64_t i = 0; i < plain; ++i) blocks.push_back(first_plain + i);
    const std::int64_t last = static_cast<std::int64_t>(cfg.depth) - 1;
    std::vector<Entry> kept;
    for (const auto& e : all) {
      const std::int64_t i = index_after(e.name, "joint_blocks.");
      if (i < 0 || i == last || std::find(blocks.begin(), blocks.end(), i) != blocks.end()) kept.push_back(e);
    }
    const auto file = sparse_file(kept);
    return measure(
        d,
        [&]() -> zelv::Result<zn::mmdit::MMDiT> {
          ZELV_TRY(auto ws, zt::WeightStore::open({file}, zt::DType::F16, d));
          return zelv_bench::cut::mmdit_with_blocks(ws.scoped("model.diffusion_model"), cfg, blocks);
        },
        [&](const zn::mmdit::MMDiT& m) -> zelv::Status {
          ZELV_TRY(auto x, zt::randn({2, static_cast<std::int64_t>(cfg.in_channels), 128, 128}, zt::DType::F16, d));
          const std::vector<float> tv{500.0f, 500.0f};
          ZELV_TRY(auto t, zt::from_host(std::span<const float>(tv), zt::Shape{2}, d));
          ZELV_TRY(auto y, zt::randn({2, static_cast<std::int64_t>(cfg.adm_in_channels)}, zt::DType::F16, d));
          ZELV_TRY(auto ctx, zt::randn({2, 333, static_cast<std::int64_t>(cfg.context_embed_size)}, zt::DType::F16, d));
          return status_of(m.forward(x, t, y, ctx));
        });
  };
  return p;
}

// The FLUX dev transformer over 4096 image and 256 text tokens, batch 1,
// loaded in `dt` as the route loads it: a safetensors file of bf16 tensors
// (its matrices in `matrices` where given: "F8_E4M3"), or (gguf_type 8:
// Q8_0, 12: Q4_K) a GGUF file's blocks with f32 vectors.
Part flux_part(std::uint32_t gguf_type, zt::DType dt, const std::string& matrices = "") {
  Part p{"FLUX transformer", {1, 1}, {19, 38}, {}};
  p.at = [gguf_type, dt, matrices](zt::Device d, const std::vector<std::int64_t>& depth) {
    namespace fx = zn::flux;
    fx::Config cfg = fx::Config::dev();
    cfg.num_double_blocks = depth[0];
    cfg.num_single_blocks = depth[1];
    const auto list = flux_weights::names(cfg, true);
    static int n = 0;
    const fs::path file = gguf_type ? zelv_test::sparse::write_sparse_gguf(scratch(), "f" + std::to_string(n++) + ".gguf",
                                                                           entries_of(list, "F32"), gguf_type)
                                    : sparse_file(entries_of(list, "BF16", matrices));
    return measure(
        d,
        [&]() -> zelv::Result<fx::Flux> {
          if (gguf_type) {
            ZELV_TRY(auto f, zt::GgufFile::open(file));
            ZELV_TRY(auto store, zt::GgufStore::from_file(std::move(f), d));
            return fx::Flux::load(cfg, fx::FluxWeights(std::move(store)));
          }
          ZELV_TRY(auto ws, zt::WeightStore::open({file}, dt, d));
          return fx::Flux::load(cfg, fx::FluxWeights(ws.keep_stored()));
        },
        [&](const fx::Flux& m) -> zelv::Status {
          ZELV_TRY(auto img, zt::randn({1, 4096, cfg.in_channels}, dt, d));
          ZELV_TRY(auto img_ids, zt::zeros({1, 4096, 3}, dt, d));
          ZELV_TRY(auto txt, zt::randn({1, 256, cfg.txt_in_dim}, dt, d));
          ZELV_TRY(auto txt_ids, zt::zeros({1, 256, 3}, dt, d));
          ZELV_TRY(auto y, zt::randn({1, cfg.vector_in_dim}, dt, d));
          ZELV_TRY(auto g, zt::randn({1}, dt, d));
          const std::vector<float> tv{0.5f};
          ZELV_TRY(auto t, zt::from_host(std::span<const float>(tv), zt::Shape{1}, d));
          ZELV_TRY(auto pe, m.positions(img_ids, txt_ids));
          return status_of(m.forward_at(img, pe, txt, t, y, g));
        });
  };
  return p;
}

// The Z-Image transformer loaded in the route's dtype over a 128x128
// latent and a caption of `tokens` tokens, batch 1: a file of bf16 tensors,
// its matrices in `matrices` where given ("F8_E4M3": the 8-bit file).
Part zimage_part(std::int64_t tokens, const std::string& matrices = "") {
  const auto cfg = zelv_diffusion::zimage::builtin_dit_config();
  Part p{"Z-Image transformer", {1}, {cfg.n_layers}, {}};
  p.at = [cfg, tokens, matrices](zt::Device d, const std::vector<std::int64_t>& depth) {
    auto cut = cfg;
    cut.n_layers = depth[0];
    const auto file = sparse_file(entries_of(zelv_bench::cut::zimage_names(cut), "BF16", matrices));
    return measure(
        d,
        [&]() -> zelv::Result<zn::zimage::ZImageDiT> {
          ZELV_TRY(auto ws, zt::WeightStore::open({file}, zelv_diffusion::zimage::weights_dtype(d), d));
          return zn::zimage::ZImageDiT::load(ws.keep_stored(), cut);
        },
        [&](const zn::zimage::ZImageDiT& m) -> zelv::Status {
          const zt::DType dt = zelv_diffusion::zimage::weights_dtype(d);
          ZELV_TRY(auto latents, zt::randn({1, cut.in_channels, 1, 128, 128}, dt, d));
          ZELV_TRY(auto caption, zt::randn({1, tokens, cut.cap_feat_dim}, dt, d));
          return status_of(m.forward(latents, 0.5, caption));
        });
  };
  return p;
}

// Zeros of the 16-channel autoencoder in FLUX's naming.
fs::path ae16_file() {
  const auto settings = zelv_diffusion::sd3::vae::sd3_vae_settings();
  std::vector<std::int64_t> mults;
  for (auto c : settings.block_channels) mults.push_back(c / settings.block_channels[0]);
  return sparse_file(entries_of(flux_weights::ae_names(settings.block_channels[0], mults,
                                                       static_cast<int>(settings.layers_per_block),
                                                       settings.latent_channels),
                                "BF16"));
}

// The 16-channel autoencoder (FLUX's naming; SD3's and Z-Image's files hold
// the same network) decoding a 128x128 latent with weights and activations
// in `dt` as the route calls it; with `budget_mib`, on a device whose free
// memory is that much once the weights and the latent are in (the decode
// then goes in tiles).
Part ae16_part(zt::DType dt, std::uint64_t budget_mib = 0) {
  Part p{budget_mib ? fmt::format("autoencoder in tiles, {} MiB free", budget_mib) : "autoencoder", {}, {}, {}};
  p.at = [dt, budget_mib](zt::Device d, const std::vector<std::int64_t>&) {
    namespace fa = zelv_diffusion::flux::autoencoder;
    const auto settings = zelv_diffusion::sd3::vae::sd3_vae_settings();
    const auto file = ae16_file();
    return measure(
        d,
        [&]() -> zelv::Result<zelv_diffusion::autoencoder::LatentAutoencoder> {
          // the route's loader, its device check included
          return fa::build_autoencoder(file, settings, d, dt, {"FLUX_DEV", zt::dtype_name(dt), "decode"}, 128, 128);
        },
        [&](const zelv_diffusion::autoencoder::LatentAutoencoder& m) -> zelv::Status {
          ZELV_TRY(auto z, zt::randn({1, 16, 128, 128}, dt, d));
          if (budget_mib) zt::set_device_memory_limit(d, in_use(d) + budget_mib * kMiB);
          const auto decoded = status_of(m.decode(z));
          zt::set_device_memory_limit(d, 0);
          return decoded;
        });
  };
  return p;
}

// SDXL's autoencoder (the listing) decoding a 128x128 latent in f16.
Part sdxl_vae_part() {
  Part p{"autoencoder", {}, {}, {}};
  p.at = [](zt::Device d, const std::vector<std::int64_t>&) {
    const auto file = sparse_file(listing("sdxl_full_names.txt").at("vae"));
    return measure(
        d,
        [&]() -> zelv::Result<zn::AutoEncoderKL> {
          ZELV_TRY(auto ws, zt::WeightStore::open({file}, zt::DType::F16, d));
          return zn::AutoEncoderKL::load(ws, "", 3, 3, zelv_diffusion::sdxl::sdxl_autoencoder_settings());
        },
        [&](const zn::AutoEncoderKL& m) -> zelv::Status {
          ZELV_TRY(auto z, zt::randn({1, 4, 128, 128}, zt::DType::F16, d));
          return status_of(m.decode_fitting(z));
        });
  };
  return p;
}

// ---------------------------------------------------------------------------
// Routes

// A stage's networks, loaded one at a time, each dropped before the next.
struct Stage {
  std::string name;
  std::vector<Part> parts;
};

struct Route {
  std::string pipeline, variant;
  std::vector<Stage> stages;
};

const zn::ClipSettings kClipL{49408, 768, 3072, 77, 12, 12, 768, zn::ClipActivation::QuickGelu};
const zn::ClipSettings kClipG{49408, 1280, 5120, 77, 32, 20, 1280, zn::ClipActivation::Gelu};

std::vector<Route> routes(zt::Device device) {
  using V = zelv_diffusion::sd3::generate::Sd3Version;
  const auto sd3_text = [] {
    return Stage{"text",
                 {clip_part("clip_g", kClipG, zt::DType::F16), clip_part("clip_l", kClipL, zt::DType::F16),
                  t5_part(zt::DType::F16, 256)}};
  };
  // the dtypes each FLUX route loads its networks in on the device
  namespace fg = zelv_diffusion::flux::generate;
  const auto flux = [device](fg::FluxModel model, const std::string& variant, std::uint32_t gguf_type,
                             const std::string& matrices = "") {
    const fg::Holding h = fg::holding(model, device);
    Route r{std::string(fg::to_string(model)),
            variant,
            {{"text", {t5_part(h.t5, 256), clip_part("clip_l", kClipL, h.clip)}},
             {"denoise", {flux_part(gguf_type, h.transformer, matrices)}},
             {"decode", {ae16_part(h.autoencoder)}}}};
    // the f32 decode of the GGUF route, in tiles (the bf16 one fits 3 GiB whole)
    if (gguf_type) r.stages.push_back({"decode_tiled", {ae16_part(h.autoencoder, 3072)}});
    return r;
  };
  const zt::DType zimage = zelv_diffusion::zimage::weights_dtype(device);
  return {
      {"SDXL",
       "f16",
       {{"text", {clip_part("clip_l", kClipL, zt::DType::F16), clip_part("clip_g", kClipG, zt::DType::F16)}},
        {"denoise", {Part{"UNet", {1, 1}, {2, 10}, unet_at}}},
        {"decode", {sdxl_vae_part()}}}},
      {"SD35_MEDIUM",
       "f16",
       {sd3_text(), {"denoise", {mmdit_part("medium", V::V35Medium)}}, {"decode", {ae16_part(zt::DType::F16)}}}},
      {"SD35_LARGE",
       "f16",
       {sd3_text(), {"denoise", {mmdit_part("large", V::V35Large)}}, {"decode", {ae16_part(zt::DType::F16)}}}},
      flux(fg::FluxModel::Dev, "bf16", 0),
      flux(fg::FluxModel::QuantizedDev, "Q8_0", 8),
      flux(fg::FluxModel::QuantizedDev, "Q4_K", 12),
      {"Z-IMAGE",
       "bf16",
       {{"text", {qwen_part(512)}}, {"denoise", {zimage_part(512)}}, {"decode", {ae16_part(zimage)}}}},
      // the 8-bit files: their linear layers' matrices in F8_E4M3
      flux(fg::FluxModel::Dev, "f8_e4m3", 0, "F8_E4M3"),
      {"Z-IMAGE",
       "f8_e4m3",
       {{"text", {qwen_part(512)}}, {"denoise", {zimage_part(512, "F8_E4M3")}}, {"decode", {ae16_part(zimage)}}}},
  };
}

// Arithmetic skipped, one block of every grid run: allocations as a full
// run makes them, in seconds.
void skip_arithmetic() {
  counters::set_sample_blocks(1);
  counters::set_enabled(true);
}

void BM_Memory(benchmark::State& state) {
  zt::Device d;
  if (!zelv_bench::cuda_device(state, d)) return;
  const auto all = routes(d);
  const auto which = static_cast<std::size_t>(state.range(0));
  if (which >= all.size()) return state.SkipWithError("no such route");
  const Route& r = all[which];
  skip_arithmetic();
  for (auto _ : state) {
    std::string largest;
    double need = 0;
    for (const auto& s : r.stages) {
      Use stage;
      bool full = true;
      for (const auto& p : s.parts) {
        auto m = published(p, d, r.pipeline + " " + r.variant + " " + p.name);
        if (!m.ok()) return state.SkipWithError((r.pipeline + " " + p.name + ": " + m.error()).c_str());
        const Use& u = m->use;
        fmt::print("part=\"{}\" route={} variant={} stage={} held_mib={} peak_mib={} measured={}\n", p.name, r.pipeline,
                   r.variant, s.name, mib(u.held), mib(u.peak), m->full ? "full" : "extrapolated");
        if (u.peak > stage.peak) full = m->full;
        stage.held = std::max(stage.held, u.held);
        stage.peak = std::max(stage.peak, u.peak);
      }
      // beside it the account the routes' device-fit check keeps for the stage
      const auto account = zelv_diffusion::device_fit::published_need(r.pipeline, r.variant, s.name);
      fmt::print("route={} variant={} stage={} held_mib={} peak_mib={} measured={} account_held_mib={} "
                 "account_mib={}\n",
                 r.pipeline, r.variant, s.name, mib(stage.held), mib(stage.peak), full ? "full" : "extrapolated",
                 account ? std::to_string(mib(static_cast<double>(account->weights))) : "-",
                 account ? std::to_string(mib(static_cast<double>(account->total()))) : "-");
      if (stage.peak > need) need = stage.peak, largest = s.name;
    }
    const std::int64_t need_mib = mib(need) + static_cast<std::int64_t>(kReserveMiB);
    std::string verdict;
    for (int card : kCards) {
      const std::int64_t spare = std::int64_t{card} * 1024 - need_mib;
      verdict += fmt::format(" card{}={}", card, spare >= 0 ? fmt::format("fits:{}", spare) : fmt::format("no:{}", -spare));
    }
    fmt::print("route={} variant={} largest={} need_mib={} reserve_mib={}{}\n", r.pipeline, r.variant, largest,
               need_mib, kReserveMiB, verdict);
    state.counters["need_MiB"] = static_cast<double>(need_mib);
    std::fflush(stdout);
  }
}
BENCHMARK(BM_Memory)->DenseRange(0, 8)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The method against a full-size measurement: the SDXL UNet built at its
// published depth, beside the figures extrapolated from the cut ones.
void BM_MemoryCheck(benchmark::State& state) {
  zt::Device d;
  if (!zelv_bench::cuda_device(state, d)) return;
  skip_arithmetic();
  for (auto _ : state) {
    const Part p{"UNet", {1, 1}, {2, 10}, unet_at};
    auto extrapolation_of = extrapolation(p, d);
    auto extrapolated = extrapolation_of.ok() ? zelv::Result<Use>(extrapolation_of->at(p, p.full))
                                              : zelv::Result<Use>(zelv::err(extrapolation_of.error()));
    auto measured = unet_at(d, p.full);
    if (!extrapolated.ok() || !measured.ok())
      return state.SkipWithError((extrapolated.ok() ? measured.error() : extrapolated.error()).c_str());
    fmt::print("check=SDXL_UNET extrapolated_held_mib={} measured_held_mib={} extrapolated_peak_mib={} "
               "measured_peak_mib={}\n",
               mib(extrapolated->held), mib(measured->held), mib(extrapolated->peak), mib(measured->peak));
    std::fflush(stdout);
  }
}
BENCHMARK(BM_MemoryCheck)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The 16-channel autoencoder's decode of a 128x128 latent with little free
// memory: f32 (the GGUF route's) or bf16 activations, the device's free
// memory beside the weights and the latent limited to range(1) MiB (0: no
// limit). One line per run:
//   decode=<dtype> free_mib=<n|all> tiling=<whole|tile:<n>/overlap:<n>> estimate_mib=<n> peak_mib=<n>
//   result=<ok|the error>
// estimate_mib being the autoencoder's own estimate of the decode it chose
// and peak_mib the measured peak, both counting from the weights and the
// latent in place.
void BM_MemoryDecode(benchmark::State& state) {
  const zt::DType dt = state.range(0) == 0 ? zt::DType::F32 : zt::DType::BF16;
  const auto free_mib = static_cast<std::uint64_t>(state.range(1));
  zt::Device d;
  if (!zelv_bench::cuda_device(state, d)) return;
  skip_arithmetic();
  namespace fa = zelv_diffusion::flux::autoencoder;
  const auto settings = zelv_diffusion::sd3::vae::sd3_vae_settings();
  const auto file = ae16_file();
  for (auto _ : state) {
    zt::release_cached_memory();
    auto ws = zt::WeightStore::open({file}, dt, d);
    if (!ws.ok()) return state.SkipWithError(ws.error().c_str());
    auto m = fa::build_autoencoder(*ws, settings);
    if (!m.ok()) return state.SkipWithError(m.error().c_str());
    auto z = zt::randn({1, 16, 128, 128}, dt, d);
    if (!z.ok()) return state.SkipWithError(z.error().c_str());
    const std::uint64_t base = in_use(d);
    if (free_mib) zt::set_device_memory_limit(d, base + free_mib * kMiB);
    const auto tiling = m->net.tiling_within(*z, zt::device_memory(d)->free);
    const auto& net = m->net;
    const std::uint64_t estimate = tiling ? net.decode_tiled_peak_bytes(1, 128, 128, *tiling, dt)
                                          : net.decode_peak_bytes(1, 128, 128, dt);
    zt::reset_device_memory_peak(d);
    const auto decoded = status_of(m->decode(*z));
    const std::uint64_t top = peak(d) - base;
    zt::set_device_memory_limit(d, 0);
    fmt::print("decode={} free_mib={} tiling={} estimate_mib={} peak_mib={} result={}\n",
               dt == zt::DType::F32 ? "f32" : "bf16", free_mib ? std::to_string(free_mib) : "all",
               tiling ? fmt::format("tile:{}/overlap:{}", tiling->tile, tiling->overlap) : "whole",
               mib(static_cast<double>(estimate)), mib(static_cast<double>(top)), decoded.ok() ? "ok" : "\"" + decoded.error() + "\"");
    std::fflush(stdout);
    state.counters["peak_MiB"] = static_cast<double>(mib(static_cast<double>(top)));
  }
  zt::release_cached_memory();
}
BENCHMARK(BM_MemoryDecode)
    ->ArgsProduct({{0, 1}, {0, 2048, 1024}})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
