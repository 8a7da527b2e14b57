// Entries of the CUDA back end still to come.
#include "tensor/cuda/common.hpp"

namespace zelv_tensor::cuda {

namespace {
Status later(const char* op) { return zelv::err(std::string(op) + ": not yet built for CUDA devices"); }
}  // namespace

Result<Tensor> CudaBackend::quantized_linear(const Tensor&, const Tensor&, const Tensor*) { return zelv::err(later("linear").error()); }
Result<Tensor> CudaBackend::dequantize_rows(const Tensor&, std::span<const std::int64_t>) { return zelv::err(later("embedding").error()); }

Result<FreeMemory> free_memory(int) { return zelv::err("NVML: not yet"); }
Status check_free_memory(int, std::uint64_t) { return {}; }

}  // namespace zelv_tensor::cuda
