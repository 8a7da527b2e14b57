// safetensors files and the weight store.
//
// A safetensors file is an 8-byte little-endian header length N, N bytes of
// JSON mapping tensor names to {"dtype", "shape", "data_offsets": [begin,
// end]} (offsets relative to the data section that follows the header), an
// optional "__metadata__" object of strings, then the data.
//
// Files are memory-mapped, never read whole: a tensor that needs no
// conversion is a view of the mapping (the mapping lives as long as any
// tensor uses it), so opening a multi-gigabyte file and taking one tensor
// touches only that tensor's pages.
//
// The header is untrusted. Opening checks: the header length lies within the
// file, the JSON is well-formed with the expected member types, every shape's
// element count times the element size equals its byte range (all arithmetic
// overflow-checked), every range lies inside the data section, no two ranges
// overlap, names are unique. Offsets need not be aligned. A dtype that ZELV
// does not use (I32, BOOL, ...) is accepted at open; only a request for that
// tensor fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/tensor.hpp"

namespace zelv_tensor {

struct SafetensorsEntry {
  std::string name;
  std::string dtype_text;        // as written in the file: "F16", "BF16", "I32", ...
  std::optional<DType> dtype;    // nullopt for a dtype ZELV does not use
  Shape shape;                   // valid when `problem` is empty
  // Why the tensor cannot be loaded although the file is fine (a dtype ZELV
  // does not use, more than kMaxRank dimensions); empty when it can.
  std::string problem;
  std::uint64_t begin = 0;       // byte range inside the data section
  std::uint64_t end = 0;
};

// One memory-mapped safetensors file.
class SafetensorsFile : public std::enable_shared_from_this<SafetensorsFile> {
 public:
  // Maps and validates the file. Errors name the file and the fault.
  static Result<std::shared_ptr<SafetensorsFile>> open(const std::filesystem::path& path);
  // Validates a file already in memory (the buffer must outlive the object);
  // used for tests and fuzzing.
  static Result<std::shared_ptr<SafetensorsFile>> from_buffer(const void* data, std::size_t size,
                                                              std::string label);
  ~SafetensorsFile();

  const std::filesystem::path& path() const { return path_; }
  const std::map<std::string, SafetensorsEntry, std::less<>>& entries() const { return entries_; }
  const std::map<std::string, std::string, std::less<>>& metadata() const { return metadata_; }
  const SafetensorsEntry* find(std::string_view name) const;
  // The tensor as stored (a CPU view of the mapping when its offset is
  // aligned to the element size, else a copy); 8-bit floats (F8_E4M3,
  // F8_E5M2) as the dtypes F8E4M3 and F8E5M2.
  Result<Tensor> load(std::string_view name) const;

 private:
  SafetensorsFile() = default;
  std::filesystem::path path_;
  std::string label_;
  const std::uint8_t* base_ = nullptr;  // whole file
  std::size_t size_ = 0;
  std::uint64_t data_start_ = 0;
  std::shared_ptr<const void> mapping_;  // the file's mapping when opened from a path
  std::map<std::string, SafetensorsEntry, std::less<>> entries_;
  std::map<std::string, std::string, std::less<>> metadata_;
};

// Named tensors of one or several safetensors shards, loaded into one dtype
// on one device. Cheap to copy (shares the mapped files). `scoped` and
// `with_rename` return new stores over the same files.
class WeightStore {
 public:
  using RenameFn = std::function<std::string(std::string_view)>;

  // Opens every shard; a name present in two shards is an error. `dtype` is
  // the float dtype that float tensors are converted to when loaded (integer
  // tensors keep theirs).
  static Result<WeightStore> open(const std::vector<std::filesystem::path>& files, DType dtype,
                                  Device device = Device::cpu());
  static Result<WeightStore> from_files(std::vector<std::shared_ptr<SafetensorsFile>> files, DType dtype,
                                        Device device = Device::cpu());

  // A store whose names are prefixed with `prefix` and "." (nested scopes
  // join with "."): store.scoped("text_model").get("final_layer_norm.weight")
  // reads "text_model.final_layer_norm.weight".
  WeightStore scoped(std::string_view prefix) const;
  // A store that maps every full name (after the prefix) through `fn` before
  // the lookup, e.g. to read files that use another naming scheme.
  WeightStore with_rename(RenameFn fn) const;
  // Same files, other load dtype or device.
  WeightStore with_dtype(DType dtype) const;
  WeightStore with_device(Device device) const;
  // Same files; float tensors stored as F32, F16 or BF16 load as stored (on
  // the processor: views of the mapping, file-backed pages the system may
  // drop) instead of in the store's dtype, which then only applies to other
  // float dtypes (F64). Those are converted once per load, and the first
  // such tensor of a file prints one line saying so. For networks that
  // compute in f32 on 16-bit weights widened inside their products, so that
  // a 16-bit file is never held twice. `get_as` still converts. A store on
  // another device is returned as it is: the device's products take the
  // store's dtype.
  //
  // 8-bit float tensors (F8_E4M3, F8_E5M2) load as their exact bf16
  // widening would, but held in their byte per element where that widening
  // would stay bf16: a matrix (rank 2) under a keep-stored store or a BF16
  // store on any device comes back as stored (F8E4M3 or F8E5M2; on the
  // processor a view of the mapping), and the products that take it (linear,
  // matmul, embedding) widen it to bf16 on use, with the bf16 weight's
  // results bit for bit. Tensors of other ranks (norm scales, biases,
  // kernels: small) are widened at load, to BF16 under a keep-stored store,
  // else to the store's dtype, as are matrices under stores of other dtypes.
  // A plain processor store refuses them ("unsupported dtype F8_E4M3 of
  // tensor <name>").
  WeightStore keep_stored() const;
  bool keeps_stored() const { return keep_stored_; }

  DType dtype() const { return dtype_; }
  Device device() const { return device_; }
  const std::string& prefix() const { return prefix_; }
  // The full name that `name` resolves to (prefix joined, rename applied).
  std::string full_name(std::string_view name) const;

  bool contains(std::string_view name) const;
  // The tensor `name`, which must have shape `expected`, converted to the
  // store's dtype (floats) on the store's device. Errors:
  //   "cannot find tensor <full name>"
  //   "shape mismatch for <full name>, got [..], expected [..]"
  //   "unsupported dtype I32 of tensor <full name>"
  Result<Tensor> get(std::string_view name, const Shape& expected) const;
  // Same without the shape check.
  Result<Tensor> get_unchecked(std::string_view name) const;
  // Same as get, converted to `dtype` instead of the store's dtype.
  Result<Tensor> get_as(std::string_view name, const Shape& expected, DType dtype) const;
  // Every full tensor name across the shards (unscoped), sorted.
  std::vector<std::string> names() const;
  // What loading every tensor below the store's prefix (all of them when it
  // has none) takes on its device: floats in the store's dtype, 8-bit floats
  // in the dtype they load as (one byte per element where held as stored),
  // others as stored. The size a network built from this scope needs before
  // it loads.
  std::uint64_t load_bytes() const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> files_;
  std::string prefix_;
  std::shared_ptr<const RenameFn> rename_;
  DType dtype_ = DType::F32;
  Device device_;
  bool keep_stored_ = false;
  Result<Tensor> load(std::string_view name, const Shape* expected, std::optional<DType> dtype) const;
  // The dtype an 8-bit float tensor of `stored` dtype and `rank` loads as.
  DType f8_load_dtype(DType stored, int rank) const;
  // A plain store on the processor refuses 8-bit float tensors (load() and
  // load_bytes() alike); keep_stored() holds them.
  bool refuses_f8() const { return device_.is_cpu() && !keep_stored_; }
};

// Writes tensors as a safetensors file (names sorted, data contiguous and
// aligned to 8 bytes): to a temporary file in the same folder, then renamed
// over `path`. For tests and tools that make small model files.
Status write_safetensors(const std::filesystem::path& path, const std::map<std::string, Tensor>& tensors,
                         const std::map<std::string, std::string>& metadata = {});
// The dtype name safetensors uses ("F16", "BF16", ...), or nullopt.
std::optional<std::string_view> safetensors_dtype_name(DType dt);

}  // namespace zelv_tensor
