// Fuzzes the GGUF reader: it must never crash, read outside the buffer or
// reserve memory beyond the bytes present; every tensor it accepts lies
// inside the buffer, so loading and dequantizing it is safe.
#include <cstdint>
#include <cstdlib>

#include "tensor/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = zelv_tensor::GgufFile::from_buffer(data, size, "fuzz.gguf");
  if (!f.ok()) return 0;
  std::uint64_t total = 0;
  for (const auto& t : (*f)->tensors()) {
    if ((*f)->data_offset() + t.offset + t.bytes > size) std::abort();
    total += t.bytes;
    auto x = (*f)->load(t.name);
    if (x.ok() && t.bytes <= (1u << 16)) (void)zelv_tensor::to_dtype(*x, zelv_tensor::DType::F32);
  }
  if (total != (*f)->total_tensor_bytes()) std::abort();
  return 0;
}
