// The chat networks against tests/reference/chat_models.py: tiny random-weight
// Qwen 2, Qwen 3 and Gemma 3 GGUF files and their float64 torch logits.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "nets/llm/causal_lm.hpp"
#include "tests/nets/llm_reference.hpp"
#include "tensor/quant.hpp"
#include "tensor/tensor.hpp"

namespace {

using namespace zelv_test::chat_reference;

class ChatNetworks : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
 protected:
  void SetUp() override {
    const char* threads = std::getenv("ZELV_TEST_THREADS");
    zt::set_num_threads(threads ? std::atoi(threads) : 1);
    zt::set_force_dequantize(std::get<1>(GetParam()));
  }
  void TearDown() override { zt::set_force_dequantize(false); }
};

// Prompt logits within tolerance, greedy decoding through the cache gives
// the reference ids, and the last step's logits match too. The 8-bit
// activations of the default product cost about a percent; the
// dequantize-first switch leaves only f32 rounding.
TEST_P(ChatNetworks, MatchTheReference) {
  const auto& [key, dequantize_first] = GetParam();
  const auto& ref = reference().at(key);
  auto store = zt::GgufStore::open(chat_fixture(ref.at("file").get<std::string>()));
  ASSERT_TRUE(store.ok()) << store.error();
  auto net = llm::CausalLm::from_gguf(*store, arch_of(key));
  ASSERT_TRUE(net.ok()) << net.error();
  const double tol = dequantize_first ? 2e-4 : 3e-2;

  const auto prompt = ref.at("prompt").get<std::vector<std::uint32_t>>();
  auto logits = net->forward(ids_tensor(prompt), 0);
  ASSERT_TRUE(logits.ok()) << logits.error();
  auto first = row(*logits);
  ASSERT_EQ(first.size(), ref.at("prompt_logits").size());
  EXPECT_LT(rel_error(first, ref.at("prompt_logits")), tol);

  const auto greedy = ref.at("greedy").get<std::vector<std::uint32_t>>();
  std::vector<std::uint32_t> got = {static_cast<std::uint32_t>(argmax(first))};
  std::vector<float> last = first;
  for (std::size_t step = 0; step + 1 < greedy.size(); ++step) {
    auto l = net->forward(ids_tensor({got.back()}), static_cast<std::int64_t>(prompt.size() + step));
    ASSERT_TRUE(l.ok()) << l.error();
    last = row(*l);
    got.push_back(static_cast<std::uint32_t>(argmax(last)));
  }
  EXPECT_EQ(got, greedy);
  EXPECT_LT(rel_error(last, ref.at("last_logits")), tol);
}

INSTANTIATE_TEST_SUITE_P(Families, ChatNetworks,
                         ::testing::Combine(::testing::Values("qwen2", "qwen3", "gemma3"), ::testing::Bool()));

// A prompt cut into chunks through the cache gives the reference's logits:
// chunks of 1 to 5 ids against 7 to 11 prompt ids, for Gemma chunks on
// either side of its window of 4, so that a chunk's queries see keys of
// earlier chunks inside and outside their window.
TEST(ChatNetworkCache, PromptInChunksMatchesTheReference) {
  zt::set_num_threads(1);
  zt::set_force_dequantize(true);
  for (const std::string key : {"qwen2", "qwen3", "gemma3"}) {
    auto store = zt::GgufStore::open(chat_fixture(reference().at(key).at("file").get<std::string>()));
    ASSERT_TRUE(store.ok()) << store.error();
    auto net = llm::CausalLm::from_gguf(*store, arch_of(key));
    ASSERT_TRUE(net.ok()) << net.error();
    for (const std::int64_t chunk : {1, 2, 3, 5}) expect_chunked_prompt_matches(*net, key, chunk, 2e-4);
  }
  zt::set_force_dequantize(false);
}

// The hidden states of a feature extractor, its ids in chunks through the
// cache, equal those of one pass for every position, and no cache stays.
TEST(ChatNetworkCache, HiddenStatesInChunksEqualOnePass) {
  zt::set_num_threads(1);
  zt::set_force_dequantize(true);
  for (const std::string key : {"qwen3", "gemma3"}) {
    auto store = zt::GgufStore::open(chat_fixture(reference().at(key).at("file").get<std::string>()));
    ASSERT_TRUE(store.ok()) << store.error();
    auto cfg = llm::config_from_gguf(store->file(), arch_of(key));
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    auto net = llm::CausalLm::load_leading_layers(*cfg, [&](const std::string& n, const zt::Shape& s) { return store->get(n, s); }, cfg->layers);
    ASSERT_TRUE(net.ok()) << net.error();
    const auto prompt = reference().at(key).at("prompt").get<std::vector<std::uint32_t>>();
    auto whole = net->hidden_states(ids_tensor(prompt));
    ASSERT_TRUE(whole.ok()) << whole.error();
    net->set_prompt_chunk(3);
    auto cut = net->hidden_states(ids_tensor(prompt));
    ASSERT_TRUE(cut.ok()) << cut.error();
    ASSERT_EQ(cut->shape(), whole->shape());
    const auto a = row(*whole), b = row(*cut);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5 * (1 + std::abs(a[i]))) << key << " " << i;
    EXPECT_EQ(net->cached_positions(), 0);
  }
  zt::set_force_dequantize(false);
}

// One pass over the prompt equals feeding it one id at a time through the
// cache (the Gemma prompt is longer than its sliding window of 4).
TEST(ChatNetworkCache, StepwiseEqualsOnePass) {
  zt::set_num_threads(1);
  for (const std::string key : {"qwen2", "qwen3", "gemma3"}) {
    const auto& ref = reference().at(key);
    auto store = zt::GgufStore::open(chat_fixture(ref.at("file").get<std::string>()));
    ASSERT_TRUE(store.ok());
    auto net = llm::CausalLm::from_gguf(*store, arch_of(key));
    ASSERT_TRUE(net.ok());
    const auto prompt = ref.at("prompt").get<std::vector<std::uint32_t>>();
    auto whole = net->forward(ids_tensor(prompt), 0);
    ASSERT_TRUE(whole.ok());
    zt::Tensor last;
    for (std::size_t i = 0; i < prompt.size(); ++i) {
      auto l = net->forward(ids_tensor({prompt[i]}), static_cast<std::int64_t>(i));
      ASSERT_TRUE(l.ok()) << l.error();
      last = *l;
    }
    const auto a = row(*whole), b = row(last);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-3 * (1 + std::abs(a[i]))) << key << " " << i;
    // Going on past the cache's first reservation, then starting over on
    // the kept cache, gives the same logits bit for bit.
    std::vector<std::vector<float>> runs[2];
    for (auto& run : runs) {
      auto l = net->forward(ids_tensor(prompt), 0);
      for (std::int64_t pos = static_cast<std::int64_t>(prompt.size()); pos < 40; ++pos) {
        ASSERT_TRUE(l.ok()) << l.error();
        run.push_back(row(*l));
        l = net->forward(ids_tensor({static_cast<std::uint32_t>(pos % 7)}), pos);
      }
    }
    EXPECT_EQ(runs[0], runs[1]) << key;
    // A position that does not follow the cache is refused.
    auto gap = net->forward(ids_tensor({1}), static_cast<std::int64_t>(prompt.size() + 3));
    ASSERT_FALSE(gap.ok());
    EXPECT_NE(gap.error().find("does not follow"), std::string::npos);
  }
}

// Metadata that disagrees with the tensors, or a wrong family, is refused
// before any tensor is read, naming the fault.
TEST(ChatNetworkLoad, BadMetadataIsRefused) {
  auto file = zt::GgufFile::open(chat_fixture("qwen3.gguf"));
  ASSERT_TRUE(file.ok());
  std::vector<std::pair<std::string, zt::GgufValue>> base = (*file)->metadata();
  std::vector<zt::GgufWriteTensor> tensors;
  for (const auto& info : (*file)->tensors()) {
    zt::GgufWriteTensor t;
    t.name = info.name;
    t.shape = info.shape;
    t.type = info.type->id;
    auto raw = (*file)->load(info.name);
    ASSERT_TRUE(raw.ok());
    auto bytes = zt::to_bytes(*raw);
    ASSERT_TRUE(bytes.ok());
    t.data = *bytes;
    tensors.push_back(std::move(t));
  }
  auto with = [&](const std::string& key, zt::GgufValue v) {
    auto m = base;
    bool found = false;
    for (auto& [k, val] : m)
      if (k == key) val = v, found = true;
    if (!found) m.emplace_back(key, v);
    return m;
  };
  auto without = [&](const std::string& key) {
    auto m = base;
    std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
    return m;
  };
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, zt::GgufValue>> meta;
    llm::Arch arch;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"family", base, llm::Arch::Qwen2, "holds a qwen3 model, expected qwen2"},
      {"layers", with("qwen3.block_count", zt::GgufValue::make_u32(3)), llm::Arch::Qwen3, "declares 3 layers but holds only 25 tensors"},
      {"absurd layers", with("qwen3.block_count", zt::GgufValue::make_u64(1ull << 40)), llm::Arch::Qwen3,
       "expected 1 to 1024"},
      {"heads", with("qwen3.attention.head_count", zt::GgufValue::make_u32(4)), llm::Arch::Qwen3,
       "shape mismatch for blk.0.attn_q.weight"},
      {"kv heads", with("qwen3.attention.head_count_kv", zt::GgufValue::make_u32(3)), llm::Arch::Qwen3,
       "cannot share"},
      {"width", with("qwen3.embedding_length", zt::GgufValue::make_u32(128)), llm::Arch::Qwen3,
       "shape mismatch for token_embd.weight"},
      {"ff", with("qwen3.feed_forward_length", zt::GgufValue::make_u32(512)), llm::Arch::Qwen3,
       "shape mismatch for blk.0.ffn_gate.weight"},
      {"key length", without("qwen3.attention.key_length"), llm::Arch::Qwen3, "shape mismatch for blk.0.attn_q.weight"},
      {"zero heads", with("qwen3.attention.head_count", zt::GgufValue::make_i32(-2)), llm::Arch::Qwen3,
       "expected 1 to"},
      {"text count", with("qwen3.block_count", zt::GgufValue::make_string("2")), llm::Arch::Qwen3,
       "expected an integer"},
      {"missing", without("qwen3.embedding_length"), llm::Arch::Qwen3, "missing metadata key qwen3.embedding_length"},
      {"nan eps", with("qwen3.attention.layer_norm_rms_epsilon", zt::GgufValue::make_f32(NAN)), llm::Arch::Qwen3,
       "expected a positive number"},
  };
  for (const auto& c : cases) {
    auto bytes = zt::encode_gguf(c.meta, tensors);
    ASSERT_TRUE(bytes.ok()) << c.what;
    auto f = zt::GgufFile::from_buffer(bytes->data(), bytes->size(), "model.gguf");
    ASSERT_TRUE(f.ok()) << c.what;
    auto store = zt::GgufStore::from_file(*f);
    ASSERT_TRUE(store.ok());
    auto net = llm::CausalLm::from_gguf(*store, c.arch);
    ASSERT_FALSE(net.ok()) << c.what;
    EXPECT_NE(net.error().find(c.expect), std::string::npos) << c.what << ": " << net.error();
  }
}

}  // namespace

namespace {

// Truncated and mutated model files: each is refused with an error or, when
// the damage is only in weight bytes, loads and runs; nothing crashes and no
// allocation exceeds what the file's metadata and shapes allow.
TEST(ChatNetworkLoad, DamagedFilesNeverCrash) {
  zt::set_num_threads(1);
  std::ifstream in(chat_fixture("qwen2.gguf"), std::ios::binary);
  const std::vector<std::uint8_t> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(good.size(), 4096u);
  auto try_load = [](const std::vector<std::uint8_t>& bytes) {
    auto f = zt::GgufFile::from_buffer(bytes.data(), bytes.size(), "damaged.gguf");
    if (!f) return;
    auto store = zt::GgufStore::from_file(*f);
    if (!store) return;
    auto net = llm::CausalLm::from_gguf(*store, llm::Arch::Qwen2);
    if (!net) {
      EXPECT_FALSE(net.error().empty());
      return;
    }
    const std::vector<std::uint32_t> ids = {1, 2, 3};
    auto t = zt::from_host(std::span<const std::uint32_t>(ids), zt::Shape{1, 3});
    (void)net->forward(*t, 0);
  };
  // Truncations through the header and into the data.
  for (std::size_t n = 0; n < 4096; n += 37) try_load(std::vector<std::uint8_t>(good.begin(), good.begin() + n));
  // Bytes of the header changed to edge values.
  std::mt19937 gen(21);
  const std::uint8_t edges[] = {0x00, 0xFF, 0x7F, 0x80, 0x01};
  for (int i = 0; i < 400; ++i) {
    auto bad = good;
    for (int k = 0; k < 1 + i % 3; ++k) bad[gen() % 4096] = edges[gen() % 5];
    try_load(bad);
  }
}

// The loader fuzz target's seeds are whole models of their family (so the
// fuzzer starts from inputs that get past the metadata check).
TEST(ChatNetworkLoad, FuzzSeedsLoadAndRun) {
  zt::set_num_threads(1);
  for (const std::string key : {"qwen2", "qwen3", "gemma3"}) {
    auto store = zt::GgufStore::open(fs::path(ZELV_SOURCE_DIR) / "fuzz/corpus/chat_model_fuzz" / (key + ".gguf"));
    ASSERT_TRUE(store.ok()) << store.error();
    auto net = llm::CausalLm::from_gguf(*store, arch_of(key));
    ASSERT_TRUE(net.ok()) << key << ": " << net.error();
    auto logits = net->forward(ids_tensor({0, 7, 3}), 0);
    ASSERT_TRUE(logits.ok()) << key << ": " << logits.error();
    EXPECT_EQ(logits->shape(), (zt::Shape{1, 8})) << key;
  }
}

}  // namespace
