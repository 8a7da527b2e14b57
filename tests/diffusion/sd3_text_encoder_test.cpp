// The CLIP rounds and pooling and the T5 padding of the triple text encoder,
// on tiny random-weight encoders written at test time with the real names
// and the tokenizer fixtures of tests/fixtures/tokenizer. Each round is
// checked against one direct pass of the network over the same padded ids.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "diffusion/sd3/text_encoder.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_threads.hpp"
#include "tests/diffusion/sd3_tiny_models.hpp"
#include "tests/nets/sparse_files.hpp"
#include "tests/tensor/test_util.hpp"

namespace fs = std::filesystem;
namespace te = zelv_diffusion::sd3::text_encoder;
namespace zn = zelv_nets;
using zt::DType;
using zt::Shape;
using zt::Tensor;

namespace {

const zn::ClipSettings kClip{600, 16, 32, 77, 2, 2, 16, zn::ClipActivation::QuickGelu};
const zn::T5Settings kT5{200, 16, 4, 24, 1, 4, 32, 128, 1e-6};

struct Tiny {
  zelv_test::TempHome home;
  fs::path clip_file, t5_file;
  Tiny() {
    EXPECT_TRUE(zt::manual_seed(zt::Device::cpu(), 7).ok());
    sd3_tiny::Tensors c, t;
    sd3_tiny::clip(c, kClip);
    clip_file = fs::path(home.path()) / "clip.safetensors";
    EXPECT_TRUE(zt::write_safetensors(clip_file, c).ok());
    sd3_tiny::t5(t, kT5);
    t5_file = fs::path(home.path()) / "t5.safetensors";
    EXPECT_TRUE(zt::write_safetensors(t5_file, t).ok());
  }
};

fs::path tokenizer_fixture(const std::string& name) {
  return fs::path(ZELV_SOURCE_DIR) / "tests/fixtures/tokenizer" / name;
}

// A prompt of n words ("a a a ..."): n + 2 ids with the begin and end tokens.
std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i ? " a" : "a";
  return s;
}

}  // namespace

TEST(Sd3TextEncoder, ClipRoundsPoolingAndHints) {
  zt::set_num_threads(zelv_test::test_threads());
  Tiny tiny;
  auto ws = MUST(zt::WeightStore::open({tiny.clip_file}, DType::F16));
  auto clip = MUST(te::ClipWithTokenizer::load(ws, "", kClip, tokenizer_fixture("clip.tokenizer.json")));
  EXPECT_EQ(clip.pad_id, *clip.tokenizer.token_to_id("!"));
  const std::uint32_t bos = *clip.tokenizer.token_to_id("<|startoftext|>");
  const std::uint32_t eos = *clip.tokenizer.token_to_id("<|endoftext|>");
  const std::uint32_t a_id = MUST(clip.tokenizer.encode("a", false)).ids.at(0);
  ASSERT_EQ(MUST(clip.tokenizer.encode(words(76), true)).ids.size(), 78u);

  // One direct pass over a set padded to 77: (penultimate, final).
  auto pass = [&](std::vector<std::int64_t> set) {
    set.resize(77, clip.pad_id);
    auto ids = MUST(zt::from_host(std::span<const std::int64_t>(set), Shape{1, 77}));
    return MUST(clip.model.forward_with_layer(ids, kClip.num_hidden_layers - 1));
  };
  auto row = [](const Tensor& t, std::int64_t pos) { return MUST(zt::select(MUST(zt::select(t, 0, 0)), 0, pos)); };

  // 5 ids, no hint: one round, pooled at the end token
  {
    auto [hidden, pooled] = MUST(clip.encode("a a a", std::nullopt));
    EXPECT_EQ(hidden.shape(), (Shape{1, 77, 16}));
    auto want = pass({bos, a_id, a_id, a_id, eos});
    EXPECT_CLOSE(hidden, want.hidden_state, 0, 0);
    EXPECT_CLOSE(pooled, row(want.last_hidden_state, 4), 0, 0);
  }
  // 78 ids: the second set holds only the end token, at position 0
  {
    auto [hidden, pooled] = MUST(clip.encode(words(76), std::nullopt));
    EXPECT_EQ(hidden.shape(), (Shape{1, 154, 16}));
    auto second = pass({eos});
    EXPECT_CLOSE(MUST(zt::narrow(hidden, 1, 77, 77)), second.hidden_state, 0, 0);
    EXPECT_CLOSE(pooled, row(second.last_hidden_state, 0), 0, 0);
  }
  // a larger hint adds rounds of pure padding; pooled stays the last non-empty set's
  {
    auto [hidden, pooled] = MUST(clip.encode("a a a", 200));
    EXPECT_EQ(hidden.shape(), (Shape{1, 231, 16}));
    EXPECT_CLOSE(MUST(zt::narrow(hidden, 1, 154, 77)), pass({}).hidden_state, 0, 0);
    EXPECT_CLOSE(pooled, row(pass({bos, a_id, a_id, a_id, eos}).last_hidden_state, 4), 0, 0);
  }
  // a smaller hint cuts: ids past 77 R are not encoded; pooled from a word token
  {
    auto [hidden, pooled] = MUST(clip.encode(words(100), 1));
    EXPECT_EQ(hidden.shape(), (Shape{1, 77, 16}));
    std::vector<std::int64_t> first(77, a_id);
    first[0] = bos;
    EXPECT_CLOSE(pooled, row(pass(first).last_hidden_state, 76), 0, 0);
  }
  // hint 0: no round
  auto none = clip.encode("a", 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no embeddings");
}

TEST(Sd3TextEncoder, T5PadsWithZeroAndNeverCuts) {
  zt::set_num_threads(zelv_test::test_threads());
  Tiny tiny;
  auto ws = MUST(zt::WeightStore::open({tiny.t5_file}, DType::F16));
  auto tok = MUST(zelv_tokenizer::Tokenizer::from_file(tokenizer_fixture("t5.tokenizer.json")));
  for (std::size_t positions : {77u, 256u}) {
    te::T5WithTokenizer t5{MUST(zn::T5Encoder::load(ws, "", kT5)), tok, positions};
    auto short_out = MUST(t5.encode("a cat"));
    EXPECT_EQ(short_out.shape(), (Shape{1, static_cast<std::int64_t>(positions), 16}));
    EXPECT_EQ(short_out.dtype(), DType::F32);
    std::string long_prompt;
    for (int i = 0; i < 150; ++i) long_prompt += "a cat ";
    const auto n = MUST(tok.encode(long_prompt, true)).ids.size();
    ASSERT_GT(n, 256u);
    EXPECT_EQ(MUST(t5.encode(long_prompt)).dim(1), static_cast<std::int64_t>(n));
    // padding is id 0 appended after the end token
    auto ids = MUST(tok.encode("a cat", true)).ids;
    std::vector<std::int64_t> padded(ids.begin(), ids.end());
    padded.resize(positions, 0);
    auto direct = MUST(t5.model.forward(MUST(zt::from_host(std::span<const std::int64_t>(padded),
                                                            Shape{1, static_cast<std::int64_t>(positions)}))));
    EXPECT_CLOSE(short_out, direct, 0, 0);
  }
}

// The whole triple encoding (rounds, pooling, projection, zero padding,
// T5 padding and joining) against tests/reference/sd3_encoder.py on its
// tiny encoders: one round with 256 T5 positions, 78 ids in two rounds, a
// hint adding padding rounds, a hint of 1 cutting the ids with T5 longer
// than its positions; and the AuraFlow form, a pile-T5 narrower than the
// context in three shards (its states zero-padded to the context width)
// with its own configuration and LLaMA-style tokenizer. CLIP computes in
// f16 on its f16 weights, the reference in f32: within 4e-3 + 4e-3
// relative (largest seen 2.2e-3).
TEST(Sd3TextEncoder, TripleEncodingMatchesTheReference) {
  zt::set_num_threads(1);
  zelv_test::TempHome home;
  const fs::path dir = fs::path(ZELV_SOURCE_DIR) / "tests/fixtures/sd3_encoder";
  const fs::path cache = fs::path(home.path()) / "hub";
  const zelv_hub::Client hub(sd3_tiny::write_encoder_sources(cache));
  sd3_tiny::write_pile_t5_sources(cache);
  struct Set {
    std::string prefix;  // of the case and expectation files
    std::vector<fs::path> t5_files;
    te::Sources sources;
    std::size_t count;
  };
  const std::vector<Set> sets = {
      {"", {dir / "t5.safetensors"}, {}, 4},
      {"pile_",
       {dir / "pile_t5-00001-of-00003.safetensors", dir / "pile_t5-00002-of-00003.safetensors",
        dir / "pile_t5-00003-of-00003.safetensors"},
       te::pile_t5_sources(),
       1},
  };
  auto l = MUST(zt::WeightStore::open({dir / "clip_l.safetensors"}, DType::F16));
  auto g = MUST(zt::WeightStore::open({dir / "clip_g.safetensors"}, DType::F16));
  const te::EncoderSizes sizes{sd3_tiny::kClipL, sd3_tiny::kClipG, 48};
  for (const auto& set : sets) {
    std::ifstream f(dir / (set.prefix + "cases.json"));
    std::stringstream text;
    text << f.rdbuf();
    const auto cases = nlohmann::json::parse(text.str());
    ASSERT_EQ(cases.size(), set.count);
    auto t = MUST(zt::WeightStore::open(set.t5_files, DType::F16));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c["name"].get<std::string>());
      auto enc =
          MUST(te::TripleEncoder::from_stores(g, l, t, c["positions"].get<std::size_t>(), hub, set.sources, sizes));
      const std::string prompt = c["prompt"];
      // the ids the reference stands for
      EXPECT_EQ(MUST(enc.clip_l.tokenizer.encode(prompt, true)).ids, c["clip_ids"].get<std::vector<std::uint32_t>>());
      EXPECT_EQ(MUST(enc.t5.tokenizer.encode(prompt, true)).ids, c["t5_ids"].get<std::vector<std::uint32_t>>());
      const auto hint = c["hint"].is_null() ? std::nullopt : std::optional<std::uint64_t>(c["hint"]);
      testing::internal::CaptureStdout();
      auto out = enc.encode(prompt, hint);
      testing::internal::GetCapturedStdout();
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(out->first.dtype(), DType::F16);
      const std::string n = std::to_string(i);
      EXPECT_CLOSE(out->first, npy_tensor(dir / (set.prefix + "context_" + n + ".npy")), 4e-3, 4e-3);
      EXPECT_CLOSE(out->second, npy_tensor(dir / (set.prefix + "y_" + n + ".npy")), 4e-3, 4e-3);
      // T5 attending one query row at a time (each with its row's bias, its
      // block's own table in pile-T5) gives the context's T5 part too
      auto ids = c["t5_ids"].get<std::vector<std::int64_t>>();
      if (ids.size() < enc.t5.max_positions) ids.resize(enc.t5.max_positions, 0);
      const auto t = static_cast<std::int64_t>(ids.size());
      auto rows = MUST(enc.t5.model.forward(MUST(zt::from_host(std::span<const std::int64_t>(ids), Shape{1, t})), 1));
      const Tensor context = npy_tensor(dir / (set.prefix + "context_" + n + ".npy"));
      auto part = MUST(zt::narrow(MUST(zt::narrow(context, 1, context.dim(1) - t, t)), 2, 0, rows.dim(2)));
      EXPECT_CLOSE(MUST(zt::to_dtype(rows, DType::F16)), part, 4e-3, 4e-3);
    }
  }
  // A T5 wider than the context is refused.
  const te::EncoderSizes narrow{sd3_tiny::kClipL, sd3_tiny::kClipG, 40};
  auto t = MUST(zt::WeightStore::open({dir / "t5.safetensors"}, DType::F16));
  auto wide = te::TripleEncoder::from_stores(g, l, t, 77, hub, {}, narrow);
  ASSERT_FALSE(wide.ok());
  EXPECT_NE(wide.error().find("d_model 48 is wider than the context width 40"), std::string::npos) << wide.error();
}

// pile-T5-XL as published: its own config.json (keys of the real file the
// reader ignores included) fits its three shards, which carry a position
// bias in every block; the XXL configuration does not fit them. Sparse
// files: the encoder holds views of untouched pages.
TEST(Sd3TextEncoder, PileT5XlBuildsFromItsShardsAndConfig) {
  using namespace sparse_files;
  const auto settings = MUST(te::read_t5_config(
      R"({"architectures":["UMT5EncoderModel"],"d_ff":5120,"d_kv":64,"d_model":2048,"dense_act_fn":"gelu_new",)"
      R"("eos_token_id":2,"feed_forward_proj":"gated-gelu","is_gated_act":true,"layer_norm_epsilon":1e-06,)"
      R"("model_type":"umt5","num_decoder_layers":24,"num_heads":32,"num_layers":24,"pad_token_id":0,)"
      R"("relative_attention_max_distance":128,"relative_attention_num_buckets":32,"scalable_attention":true,)"
      R"("tie_word_embeddings":false,"tokenizer_class":"LlamaTokenizerFast","vocab_size":32128})"));
  EXPECT_EQ(settings.d_model, 2048);
  EXPECT_EQ(settings.num_heads, 32);
  EXPECT_EQ(settings.d_ff, 5120);
  // Blocks 0-9 (and the embedding) in the first shard, 10-19 in the second,
  // the rest and the final norm in the third.
  std::vector<std::vector<Entry>> shards(3);
  const auto listing = read_listing("sd3/sd3_full_names.txt");
  for (const auto& e : listing.at("pilet5")) {
    std::size_t shard = e.name == "shared.weight" ? 0 : 2;
    if (e.name.rfind("encoder.block.", 0) == 0) shard = std::min<std::size_t>(std::stoul(e.name.substr(14)) / 10, 2);
    shards[shard].push_back(e);
  }
  ScratchDir dir;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < 3; ++i)
    files.push_back(write_sparse(dir.path(), "model-0000" + std::to_string(i + 1) + "-of-00003.safetensors", shards[i]));
  auto ws = MUST(zt::WeightStore::open(files, DType::F16));
  auto t5 = MUST(zn::T5Encoder::load(ws, "", settings));
  EXPECT_EQ(t5.blocks.size(), 24u);
  std::size_t own = 0;
  for (const auto& b : t5.own_bias) own += b.has_value();
  EXPECT_EQ(own, 23u);
  EXPECT_FALSE(zn::T5Encoder::load(ws, "", zn::T5Settings{32128, 4096, 64, 10240, 24, 64, 32, 128, 1e-6}).ok());
}
