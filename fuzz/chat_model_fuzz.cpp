// Fuzzes the chat model loader: GGUF bytes to a network of each family.
// The metadata check must refuse whatever does not fit the tensor table,
// and a network it accepts must load and run a short prompt and one cached
// step without crashing or reserving memory beyond what the weights in the
// input justify.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nets/llm/causal_lm.hpp"
#include "tensor/gguf.hpp"

namespace {

namespace zt = zelv_tensor;
namespace llm = zelv_nets::llm;

zt::Tensor ids(std::vector<std::uint32_t> v) {
  auto t = zt::from_host(std::span<const std::uint32_t>(v), zt::Shape{1, static_cast<std::int64_t>(v.size())});
  if (!t) std::abort();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool one_thread = [] {
    zt::set_num_threads(1);
    return true;
  }();
  (void)one_thread;
  auto file = zt::GgufFile::from_buffer(data, size, "fuzz.gguf");
  if (!file) return 0;
  auto store = zt::GgufStore::from_file(*file);
  if (!store) return 0;
  for (const llm::Arch arch : {llm::Arch::Qwen2, llm::Arch::Qwen3, llm::Arch::Gemma3}) {
    auto config = llm::config_from_gguf(**file, arch);
    if (!config) continue;
    auto net = llm::CausalLm::from_gguf(*store, arch);
    if (!net) continue;  // e.g. a tensor type the products do not take
    const auto vocab = static_cast<std::uint32_t>(config->vocab);
    auto logits = net->forward(ids({0, vocab - 1}), 0);
    if (!logits) continue;
    if (logits->shape() != zt::Shape{1, config->vocab}) std::abort();
    auto step = net->forward(ids({vocab / 2}), 2);
    if (step && step->shape() != zt::Shape{1, config->vocab}) std::abort();
  }
  return 0;
}
