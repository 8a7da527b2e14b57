// The chat networks on the emulated CUDA device against
// tests/reference/chat_models.py, the prompt in one pass and in chunks
// through the device's cache (the attention's tiles over cached keys).
#include <gtest/gtest.h>

#include "tensor/quant.hpp"
#include "tests/nets/llm_reference.hpp"
#include "tests/support/cuda_device.hpp"

namespace {

using namespace zelv_test::chat_reference;

TEST(NetsCudaChat, PromptInChunksMatchesTheReference) {
  ZELV_NEED_CUDA();
  const zt::Device gpu = *zt::Device::cuda(0);
  for (const std::string key : {"qwen2", "qwen3", "gemma3"}) {
    auto store = zt::GgufStore::open(chat_fixture(reference().at(key).at("file").get<std::string>()), gpu);
    ASSERT_TRUE(store.ok()) << store.error();
    auto net = llm::CausalLm::from_gguf(*store, arch_of(key));
    ASSERT_TRUE(net.ok()) << net.error();
    // the device's products take 8-bit activations, as the processor's
    // default does: about a percent
    for (const std::int64_t chunk : {3, 512}) expect_chunked_prompt_matches(*net, key, chunk, 3e-2);
  }
}

}  // namespace
