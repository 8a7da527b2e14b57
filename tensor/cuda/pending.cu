// Entries of the CUDA back end still to come.
#include "tensor/cuda/common.hpp"

namespace zelv_tensor::cuda {

namespace {
Status later(const char* op) { return zelv::err(std::string(op) + ": not yet built for CUDA devices"); }
}  // namespace

Result<Tensor> CudaBackend::matmul(const Tensor&, const Tensor&, const Tensor*) { return zelv::err(later("matmul").error()); }
Result<Tensor> CudaBackend::quantized_linear(const Tensor&, const Tensor&, const Tensor*) { return zelv::err(later("linear").error()); }
Result<Tensor> CudaBackend::dequantize_rows(const Tensor&, std::span<const std::int64_t>) { return zelv::err(later("embedding").error()); }
Result<Tensor> CudaBackend::conv2d(const Tensor&, const Tensor&, const Tensor*, const Conv2dParams&) { return zelv::err(later("conv2d").error()); }
Result<Tensor> CudaBackend::group_norm(const Tensor&, const Tensor*, const Tensor*, const NormParams&) { return zelv::err(later("group_norm").error()); }
Result<Tensor> CudaBackend::layer_norm(const Tensor&, const Tensor*, const Tensor*, double, bool) { return zelv::err(later("layer_norm").error()); }
Result<Tensor> CudaBackend::softmax(const Tensor&, const SoftmaxOptions&, bool) { return zelv::err(later("softmax").error()); }
Result<Tensor> CudaBackend::upsample_nearest2d(const Tensor&, std::int64_t, std::int64_t) { return zelv::err(later("upsample").error()); }
Result<Tensor> CudaBackend::index_select(const Tensor&, const Tensor&, int) { return zelv::err(later("index_select").error()); }
Result<Tensor> CudaBackend::rope(const Tensor&, const Tensor&, const Tensor&, bool) { return zelv::err(later("rope").error()); }
Result<Tensor> CudaBackend::flash_attention(const Tensor&, const Tensor&, const Tensor&, float, bool) { return zelv::err(later("flash_attention").error()); }
Status CudaBackend::manual_seed(std::uint64_t) { return later("manual_seed"); }
std::pair<std::uint64_t, std::uint64_t> CudaBackend::generator_state() { return {seed_, offset_}; }
Result<Tensor> CudaBackend::random_normal(const Shape&, DType, double, double) { return zelv::err(later("randn").error()); }
Result<Tensor> CudaBackend::random_normal_at(const Shape&, DType, double, double, std::uint64_t, std::uint64_t) { return zelv::err(later("randn").error()); }
Result<Tensor> CudaBackend::random_uniform(const Shape&, DType, double, double) { return zelv::err(later("rand_uniform").error()); }
std::pair<std::uint64_t, std::uint64_t> CudaBackend::reserve_blocks(std::uint64_t) { return {}; }

Result<FreeMemory> free_memory(int) { return zelv::err("NVML: not yet"); }
Status check_free_memory(int, std::uint64_t) { return {}; }

}  // namespace zelv_tensor::cuda
