// Fuzzes the safetensors reader and the weight store over what it accepts.
// Whatever the reader takes must keep its promises: every range lies inside
// the data section, ranges do not overlap, a loadable entry's element count
// times its element size is its byte range, and the tensor it loads has the
// entry's shape and holds exactly the entry's bytes. The store loads every
// accepted tensor in a float dtype of its own and as stored, with the
// entry's shape, and refuses the entries the reader marked unloadable.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "tensor/tensor.hpp"
#include "tensor/safetensors.hpp"

namespace {

namespace zt = zelv_tensor;

void require(bool ok) {
  if (!ok) std::abort();
}

// The bytes a CPU tensor holds, in row-major order.
std::vector<std::uint8_t> bytes_of(const zt::Tensor& t) {
  auto c = zt::contiguous(t);
  require(c.ok());
  require(c->device().is_cpu());
  const std::size_t n = static_cast<std::size_t>(c->numel()) * zt::dtype_size(c->dtype());
  require(c->storage()->bytes() >= static_cast<std::size_t>(c->offset()) * zt::dtype_size(c->dtype()) + n);
  const auto* p = static_cast<const std::uint8_t*>(c->storage()->data()) +
                  static_cast<std::size_t>(c->offset()) * zt::dtype_size(c->dtype());
  return {p, p + n};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = zt::SafetensorsFile::from_buffer(data, size, "fuzz.safetensors");
  if (!file.ok()) return 0;
  require(size >= 8);
  std::uint64_t header = 0;
  for (int k = 7; k >= 0; --k) header = header << 8 | data[k];
  require(header <= size - 8);
  const std::uint64_t data_start = 8 + header;
  const std::uint64_t data_bytes = size - data_start;

  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& [name, e] : (*file)->entries()) {
    require(name == e.name);
    require(e.begin <= e.end && e.end <= data_bytes);
    if (e.end > e.begin) ranges.emplace_back(e.begin, e.end);
    auto loaded = (*file)->load(name);
    if (!e.problem.empty() || !e.dtype) {
      require(!loaded.ok());
      continue;
    }
    const auto elems = static_cast<std::uint64_t>(e.shape.numel());
    require(zt::dtype_storage_bytes(*e.dtype, elems) == e.end - e.begin);
    require(loaded.ok());
    require(loaded->shape() == e.shape && loaded->dtype() == *e.dtype);
    const auto held = bytes_of(*loaded);
    require(held.size() == e.end - e.begin);
    require(held.empty() || std::memcmp(held.data(), data + data_start + e.begin, held.size()) == 0);
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) require(ranges[i - 1].second <= ranges[i].first);

  auto store = zt::WeightStore::from_files({*file}, zt::DType::F32);
  require(store.ok());
  const zt::WeightStore stored = store->keep_stored();
  std::uint64_t f32_bytes = 0;
  for (const auto& [name, e] : (*file)->entries()) {
    require(store->contains(name));
    auto t = store->get_unchecked(name);
    auto kept = stored.get_unchecked(name);
    if (!e.problem.empty() || !e.dtype) {
      require(!t.ok());
      // what the store still loads as stored (8-bit floats) is a whole buffer
      if (kept.ok())
        require(bytes_of(*kept).size() == static_cast<std::size_t>(kept->numel()) * zt::dtype_size(kept->dtype()));
      continue;
    }
    // a plain store on the processor refuses 8-bit floats, which the
    // store kept as stored holds (matrices in their byte, vectors widened)
    if (zt::is_f8(*e.dtype)) {
      require(!t.ok() && kept.ok());
      require(kept->shape() == e.shape);
      require(kept->dtype() == (e.shape.rank() == 2 ? *e.dtype : zt::DType::BF16));
      continue;
    }
    require(t.ok() && kept.ok());
    require(t->shape() == e.shape && kept->shape() == e.shape);
    require(t->dtype() == (zt::is_float(*e.dtype) ? zt::DType::F32 : *e.dtype));
    require(t->numel() == kept->numel());
    auto checked = store->get(name, e.shape);
    require(checked.ok());
    const auto bytes = zt::dtype_storage_bytes(t->dtype(), static_cast<std::uint64_t>(e.shape.numel()));
    require(bytes.has_value());
    f32_bytes += *bytes;
  }
  require(store->load_bytes() == f32_bytes);
  return 0;
}
