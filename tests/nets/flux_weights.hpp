// Tiny FLUX transformer weights made from the tensor names, the same way
// tests/reference/flux_ref.py makes them (its docstring states the rule), as
// a bf16 safetensors file or a GGUF file with mixed block types.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nets/flux/model.hpp"
#include "tensor/gguf.hpp"
#include "tensor/ops.hpp"
#include "tensor/safetensors.hpp"
#include "tests/nets/flux_names.hpp"
#include "tests/tensor/test_util.hpp"

namespace flux_weights {

namespace fs = std::filesystem;

inline zelv_nets::flux::Config tiny_config() {
  zelv_nets::flux::Config c;
  c.vector_in_dim = 64;
  c.txt_in_dim = 64;
  c.hidden_size = 256;
  c.num_heads = 2;
  c.num_double_blocks = 2;
  c.num_single_blocks = 2;
  return c;
}

inline std::uint64_t fnv1a64(const std::string& s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : s) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

inline std::uint64_t word(std::uint64_t seed, std::uint64_t i) {
  std::uint64_t z = seed + (i + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline bool ends_with(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}
inline bool starts_with(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

inline std::vector<float> float_values(const Named& t) {
  std::int64_t n = 1;
  for (auto d : t.shape) n *= d;
  const std::uint64_t seed = fnv1a64(t.name);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(word(seed, static_cast<std::uint64_t>(i)) >> 11) * 0x1p-53 * 2.0 - 1.0;
    double x;
    if (ends_with(t.name, ".bias")) x = 0.1 * u;
    else if (ends_with(t.name, ".scale") || t.shape.size() == 1) x = 1.0 + 0.1 * u;
    else x = u * std::sqrt(3.0 / static_cast<double>(n / t.shape[0]));
    v[static_cast<std::size_t>(i)] = static_cast<float>(x);
  }
  return v;
}

inline zt::Tensor float_tensor(const Named& t) {
  auto v = float_values(t);
  return MUST(zt::from_host(std::span<const float>(v), zt::Shape(std::span<const std::int64_t>(t.shape))));
}

// The tensors as bf16, as published (or in `dtype`), at `dir` / `file`.
inline fs::path write_safetensors(const fs::path& dir, const std::vector<Named>& list,
                                  const std::string& file = "flux.safetensors", zt::DType dtype = zt::DType::BF16) {
  std::map<std::string, zt::Tensor> m;
  for (const auto& t : list) m[t.name] = MUST(zt::to_dtype(float_tensor(t), dtype));
  const fs::path p = dir / file;
  fs::create_directories(p.parent_path());
  auto st = zt::write_safetensors(p, m);
  if (!st.ok()) ADD_FAILURE() << st.error();
  return p;
}

// The stored type of each tensor in the tiny GGUF file (as gguf_type() of
// the reference script).
inline const char* gguf_type(const std::string& name) {
  const bool matrix = !ends_with(name, ".bias") && !ends_with(name, ".scale");
  if (!matrix) return starts_with(name, "double_blocks.1.") ? "F16" : "F32";
  for (const char* p : {"img_in.", "txt_in.", "vector_in.in_layer."})
    if (starts_with(name, p)) return "Q8_0";
  if (starts_with(name, "double_blocks.0.") || starts_with(name, "time_in.")) return "Q4_K";
  if (starts_with(name, "double_blocks.1.") || starts_with(name, "vector_in.out_layer.")) return "Q6_K";
  if (starts_with(name, "single_blocks.0.") || starts_with(name, "final_layer.adaLN")) return "Q8_0";
  if (starts_with(name, "single_blocks.1.")) return "F16";
  return "F32";
}

inline std::uint16_t f16_bits(double v) {
  auto t = MUST(zt::to_dtype(MUST(zt::scalar(v, zt::DType::F32)), zt::DType::F16));
  auto b = MUST(zt::to_bytes(t));
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

inline zt::GgufWriteTensor gguf_tensor(const Named& t, const char* type_override = nullptr) {
  const std::string type = type_override ? type_override : gguf_type(t.name);
  zt::Shape shape(std::span<const std::int64_t>(t.shape));
  if (type == "F32" || type == "F16") {
    zt::Tensor v = float_tensor(t);
    if (type == "F16") v = MUST(zt::to_dtype(v, zt::DType::F16));
    return MUST(zt::gguf_tensor(t.name, v));
  }
  struct Block {
    std::uint32_t id;
    std::int64_t elems, bytes;
    double spread;
    std::vector<std::pair<int, double>> scales;  // f16 field offset, multiple of the step
  };
  const Block b = type == "Q8_0"   ? Block{8, 32, 34, 73.9, {{0, 1.0}}}
                  : type == "Q4_K" ? Block{12, 256, 144, 255.0, {{0, 1.0}, {2, 7.5}}}
                                   : Block{14, 256, 210, 1367.0, {{208, 1.0}}};
  const std::int64_t n = shape.numel(), blocks = n / b.elems;
  zt::GgufWriteTensor w;
  w.name = t.name;
  w.shape = shape;
  w.type = b.id;
  w.data.resize(static_cast<std::size_t>(blocks * b.bytes));
  const std::uint64_t seed = fnv1a64("gguf:" + t.name);
  for (std::size_t k = 0; k < w.data.size(); ++k) w.data[k] = static_cast<std::uint8_t>(word(seed, k) >> 56);
  // the step is rounded to f16 first, as the reference does
  const double step = MUST(zt::to_scalar(MUST(zt::to_dtype(
      MUST(zt::scalar(1.0 / (b.spread * std::sqrt(static_cast<double>(t.shape[1]))), zt::DType::F32)),
      zt::DType::F16))));
  for (std::int64_t i = 0; i < blocks; ++i)
    for (auto [off, mult] : b.scales) {
      const std::uint16_t bits = f16_bits(step * mult);
      w.data[static_cast<std::size_t>(i * b.bytes + off)] = static_cast<std::uint8_t>(bits & 0xff);
      w.data[static_cast<std::size_t>(i * b.bytes + off + 1)] = static_cast<std::uint8_t>(bits >> 8);
    }
  return w;
}

inline fs::path write_gguf(const fs::path& dir, const std::vector<Named>& list, const std::string& file = "flux.gguf",
                           const char* type_override = nullptr) {
  std::vector<zt::GgufWriteTensor> ts;
  for (const auto& t : list) ts.push_back(gguf_tensor(t, type_override));
  const fs::path p = dir / file;
  fs::create_directories(p.parent_path());
  auto st = zt::write_gguf(p, {}, ts);
  if (!st.ok()) ADD_FAILURE() << st.error();
  return p;
}

}  // namespace flux_weights
