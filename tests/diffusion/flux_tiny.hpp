// Tiny FLUX models in a Hub cache for the run's tests: CLIP and T5 encoders
// with the tokenizer fixtures and a T5 config.json at its pull-request
// revision, the autoencoder in both FLUX repositories, the transformer as
// bf16 safetensors in "zelv-art/FLUX.1-dev" and as GGUF files in
// "zelv-art/tiny-flux-gguf", and a run environment that points at them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "diffusion/flux/generate.hpp"
#include "store/db_queue.hpp"
#include "tests/diffusion/sd3_tiny_models.hpp"
#include "tests/nets/flux_weights.hpp"
#include "tests/support/temp_home.hpp"

namespace flux_tiny {

namespace fs = std::filesystem;
namespace g = zelv_diffusion::flux::generate;
namespace dq = zelv_store::db_queue;
namespace zn = zelv_nets;
namespace fw = flux_weights;
using zelv_records::entities::queue::RenderModelV3;

inline const zn::ClipSettings kClip{600, 64, 32, 77, 2, 2, 64, zn::ClipActivation::QuickGelu};
inline const zn::T5Settings kT5{200, 64, 8, 64, 1, 8, 32, 128, 1e-6};
inline const zn::AutoEncoderKLSettings kAe{{32, 64, 128, 128}, 1, 16, 32, false, false};

struct TinyFlux {
  zelv_test::TempHome home;
  // Every file of the cache: repository, revision, file name, path.
  std::vector<std::tuple<std::string, std::string, std::string, fs::path>> files;
  fs::path cache = fs::path(home.path()) / "hub";
  g::RunEnv env;
  dq::QueueDb queue = MUST(dq::load_queue_at(home.path() + "/ZELV/config/queue.db"));

  TinyFlux() {
    zt::set_num_threads(1);
    sd3_tiny::Tensors clip, t5;
    sd3_tiny::clip(clip, kClip);
    sd3_tiny::t5(t5, kT5);
    EXPECT_TRUE(zt::write_safetensors(entry(env.sources.clip_repo, "model.safetensors"), clip).ok());
    EXPECT_TRUE(zt::write_safetensors(
                    entry(env.sources.t5_weights_repo, "t5xxl_fp16.safetensors"), t5)
                    .ok());
    const fs::path tok = fs::path(ZELV_SOURCE_DIR) / "tests/fixtures/tokenizer";
    fs::copy_file(tok / "clip.tokenizer.json", entry(env.sources.clip_repo, "tokenizer.json"));
    fs::copy_file(tok / "t5.tokenizer.json",
                  entry(env.sources.t5_tokenizer_repo, "t5-v1_1-xxl.tokenizer.json"));
    std::ofstream(entry("google/t5-v1_1-xxl", "config.json", "refs/pr/2"))
        << R"({"d_model":64,"d_kv":8,"d_ff":64,"num_layers":1,"num_heads":8,"vocab_size":200,)"
        << R"("relative_attention_num_buckets":32,"layer_norm_epsilon":1e-6,"feed_forward_proj":"gated-gelu"})";
    const auto ae = fw::ae_names(32, {1, 2, 4, 4}, 1, 16);
    for (const char* repo : {"zelv-art/FLUX.1-dev", "zelv-art/FLUX.1-schnell"})
      put(repo, "ae.safetensors", [&](const fs::path& d, const std::string& f) {
        fw::write_safetensors(d, ae, f, zt::DType::F32);
      });
    const auto names = fw::names(fw::tiny_config());
    put("zelv-art/FLUX.1-dev", "flux1-dev.safetensors",
        [&](const fs::path& d, const std::string& f) { fw::write_safetensors(d, names, f); });
    for (const char* f : {"tiny.gguf", "second.gguf"})
      put("zelv-art/tiny-flux-gguf", f, [&](const fs::path& d, const std::string& n) { fw::write_gguf(d, names, n); });
    env.hub.endpoint = "http://127.0.0.1:9";
    env.hub.cache_dir = cache.string();
    env.clip = kClip;
    env.transformer = fw::tiny_config();
    env.autoencoder = kAe;
  }
  fs::path entry(const std::string& repo, const std::string& file, const std::string& revision = "main") {
    const fs::path p = sd3_tiny::put_in_cache(cache, repo, file, revision);
    files.emplace_back(repo, revision, file, p);
    return p;
  }
  template <class F>
  void put(const std::string& repo, const std::string& file, F write) {
    const fs::path p = entry(repo, file);
    write(p.parent_path(), p.filename().string());
  }
  g::ArgsFluxCli args(const std::string& out, g::FluxModel model = g::FluxModel::Dev) const {
    g::ArgsFluxCli a;
    a.prompt = "a cat, ";
    a.uncond_prompt = "";
    a.height = 40;  // 48 after rounding to 16
    a.width = 32;
    a.steps = 3;
    a.seed = 11;
    a.model = model;
    a.output = (fs::path(home.path()) / out).string();
    // On the CPU whatever the machine has (the GPU's cases:
    // tests/app/gpu_render_test.cpp).
    a.cpu = true;
    if (model == g::FluxModel::QuantizedDev) {
      a.model_repo = "zelv-art/tiny-flux-gguf";
      a.model_files = std::vector<std::string>{"tiny.gguf", "second.gguf"};
    }
    return a;
  }
  std::string enqueue(const std::string& status) {
    RenderModelV3 r;
    r.status = status;
    return *MUST(dq::enqueue_render(queue, r)).id;
  }
};

}  // namespace flux_tiny
