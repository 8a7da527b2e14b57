// A tiny Z-Image model written into a Hub cache under its real repository
// id and file names: a character-level tokenizer, the tiny Qwen3 encoder
// and transformer fixtures (the caption width set to the encoder's 32), and
// the reference autoencoder grown to 4 levels with 16 latent channels. The
// real program renders with it when the cache is its Hub cache.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>

#include "tensor/tensor.hpp"
#include "tensor/random.hpp"
#include "tensor/safetensors.hpp"
#include "tensor/ops.hpp"
#include "tests/support/hub_cache.hpp"

namespace zelv_test::tiny_zimage {

namespace fs = std::filesystem;
namespace zt = zelv_tensor;

inline const fs::path kFixtures = fs::path(ZELV_SOURCE_DIR) / "tests/fixtures/nets";
inline const std::string kRepo = "Tongyi-MAI/Z-Image-Turbo";

template <class T>
T value_of(zelv::Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error());
  return std::move(r).value();
}

inline std::map<std::string, zt::Tensor> read_all(const fs::path& file) {
  auto f = value_of(zt::SafetensorsFile::open(file));
  std::map<std::string, zt::Tensor> out;
  for (const auto& [name, entry] : f->entries()) out[name] = value_of(zt::to_dtype(value_of(f->load(name)), zt::DType::F32));
  return out;
}

inline zt::Tensor random(const zt::Shape& s) { return value_of(zt::randn(s, zt::DType::F32, zt::Device::cpu(), 0.0, 0.1)); }

// A character-level tokenizer whose ids fit the tiny encoder's 96 entries.
inline std::string tokenizer() {
  std::string vocab;
  int id = 0;
  auto add = [&](const std::string& token) {
    if (id > 0) vocab += ",";
    vocab += "\"" + token + "\":" + std::to_string(id);
    ++id;
  };
  add("\\n");
  for (char c = ' '; c <= '~'; ++c) {
    if (c == '"' || c == '\\') continue;
    if (id >= 90) break;
    add(std::string(1, c));
  }
  auto special = [](int i, const char* text) {
    return "{\"id\":" + std::to_string(i) + ",\"content\":\"" + text +
           "\",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,\"special\":true}";
  };
  return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[)" + special(94, "<|im_start|>") + "," +
         special(95, "<|im_end|>") +
         R"(],"normalizer":null,"pre_tokenizer":null,"post_processor":null,"decoder":null,)" +
         R"("model":{"type":"BPE","dropout":null,"unk_token":null,"continuing_subword_prefix":null,)" +
         R"("end_of_word_suffix":null,"fuse_unk":false,"byte_fallback":false,"vocab":{)" + vocab +
         R"(},"merges":[]}})";
}

// Writes the model into the Hub cache folder `cache` (random weights drawn
// from the current seed of the CPU generator).
inline void write(const fs::path& cache) {
  auto entry = [&](const std::string& file) { return zelv_test::put_in_cache(cache, kRepo, file); };
  std::ofstream(entry("tokenizer/tokenizer.json")) << tokenizer();
  fs::copy_file(kFixtures / "zimage/qwen3_config.json", entry("text_encoder/config.json"));
  fs::copy_file(kFixtures / "zimage/qwen3.safetensors", entry("text_encoder/model-00001-of-00003.safetensors"));

  // the transformer fixture, its caption width set to the encoder's 32
  std::ifstream in(kFixtures / "zimage/dit_config.json");
  std::string cfg((std::istreambuf_iterator<char>(in)), {});
  cfg = std::regex_replace(cfg, std::regex("\"cap_feat_dim\": 40"), "\"cap_feat_dim\": 32");
  std::ofstream(entry("transformer/config.json")) << cfg;
  auto dit = read_all(kFixtures / "zimage/dit.safetensors");
  dit["cap_embedder.0.weight"] = value_of(zt::add(random({32}), 1.0));
  dit["cap_embedder.1.weight"] = random({48, 32});
  EXPECT_TRUE(zt::write_safetensors(entry("transformer/diffusion_pytorch_model-00001-of-00002.safetensors"), dit).ok());

  // the 2-level autoencoder fixture grown to 4 levels of 32 and 16 latents
  std::map<std::string, zt::Tensor> vae;
  const std::regex level(R"(^(encoder\.down_blocks|decoder\.up_blocks)\.(\d)\.(.*)$)");
  for (auto& [name, t] : read_all(kFixtures / "vae.safetensors")) {
    std::smatch m;
    if (name.find("quant_conv") != std::string::npos) continue;
    if (!std::regex_match(name, m, level)) {
      vae[name] = t;
      continue;
    }
    const std::vector<int> to = m[2] == "0" ? std::vector<int>{0, 1, 2} : std::vector<int>{3};
    for (int l : to) vae[m[1].str() + "." + std::to_string(l) + "." + m[3].str()] = t;
  }
  vae["encoder.conv_out.weight"] = random({32, 32, 3, 3});
  vae["encoder.conv_out.bias"] = random({32});
  vae["decoder.conv_in.weight"] = random({32, 16, 3, 3});
  EXPECT_TRUE(zt::write_safetensors(entry("vae/diffusion_pytorch_model.safetensors"), vae).ok());
  std::ofstream(entry("vae/config.json"))
      << R"({"block_out_channels":[32,32,32,32],"latent_channels":16,"layers_per_block":1,"norm_num_groups":32,)"
      << R"("scaling_factor":0.3611,"shift_factor":0.1159})";
}

}  // namespace zelv_test::tiny_zimage
