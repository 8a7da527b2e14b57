// GGUF files: the strict memory-mapped reader, the tensor store over one
// file, and the writer.
//
// Layout (little-endian): "GGUF", u32 version (2 or 3), u64 tensor count,
// u64 metadata count; metadata entries (string key, u32 value type, value);
// tensor infos (string name, u32 dimension count, u64 dimensions innermost
// first, u32 GGML type, u64 offset); padding to the alignment; the data
// section. Strings are a u64 length and that many bytes. Arrays are a u32
// element type, a u64 count and the elements (arrays of arrays too). Tensor
// offsets count from the start of the data section and are multiples of
// the alignment ("general.alignment", a u32 power of two, default 32).
//
// The header is untrusted: every count, length, dimension and offset is
// checked against the bytes left with overflow-checked arithmetic before
// anything is allocated or read, and the file is refused (an error naming the
// file and the fault) on: a bad magic; a version other than 2 or 3; empty or
// duplicate keys; unknown value types; bools other than 0/1; arrays nested
// more than kGgufMaxNesting deep or holding more than kGgufMaxValues elements
// in all; an alignment that is not a u32 power of two; more than 4 dimensions; a negative dimension or one whose product
// overflows; an unknown GGML type; a first dimension that is not a whole
// number of blocks; an offset that is unaligned, runs past the end or
// overlaps another tensor; a duplicate tensor name. A tensor of a known type
// that ZELV cannot compute with (I-quants, ternary, MXFP4, small integers)
// opens; only a request for it fails.
//
// Files are mapped, never read whole: a tensor is a view of the mapping (the
// mapping lives while any tensor uses it), so taking one tensor touches only
// its pages. Any thread may read a file or store; they are immutable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/tensor.hpp"

namespace zelv_tensor {

inline constexpr int kGgufMaxNesting = 8;
// Most metadata array elements one file may hold, all arrays together (a
// parsed value takes about 100 bytes; real vocabularies need about 10^6).
inline constexpr std::uint64_t kGgufMaxValues = std::uint64_t{1} << 22;
inline constexpr std::uint32_t kGgufDefaultAlignment = 32;

// ---------------------------------------------------------------------------
// GGML tensor types

struct GgmlType {
  std::uint32_t id;
  std::string_view name;       // "F32", "Q4_K", "IQ4_XS", ...
  std::uint32_t block_elems;   // elements per block (1 for plain types)
  std::uint32_t block_bytes;   // bytes per block
  std::optional<DType> dtype;  // the dtype ZELV computes with, if any
};
// Every type id the format defines (ids retired by the format are absent).
std::span<const GgmlType> ggml_types();
const GgmlType* find_ggml_type(std::uint32_t id);
const GgmlType* find_ggml_type(DType dt);

// ---------------------------------------------------------------------------
// Metadata values

enum class GgufType : std::uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7, String = 8, Array = 9, U64 = 10, I64 = 11,
  F64 = 12,
};
std::string_view gguf_type_name(GgufType t);  // "u32", "string", "array", ...

struct GgufValue {
  GgufType type = GgufType::U8;
  std::uint64_t u = 0;  // unsigned types and bool
  std::int64_t i = 0;   // signed types
  double f = 0;         // f32 (exactly) and f64
  std::string s;        // string
  GgufType elem = GgufType::U8;  // array element type
  std::vector<GgufValue> items;  // array elements

  static GgufValue make_u8(std::uint8_t v) { return uns(GgufType::U8, v); }
  static GgufValue make_i8(std::int8_t v) { return sig(GgufType::I8, v); }
  static GgufValue make_u16(std::uint16_t v) { return uns(GgufType::U16, v); }
  static GgufValue make_i16(std::int16_t v) { return sig(GgufType::I16, v); }
  static GgufValue make_u32(std::uint32_t v) { return uns(GgufType::U32, v); }
  static GgufValue make_i32(std::int32_t v) { return sig(GgufType::I32, v); }
  static GgufValue make_u64(std::uint64_t v) { return uns(GgufType::U64, v); }
  static GgufValue make_i64(std::int64_t v) { return sig(GgufType::I64, v); }
  static GgufValue make_f32(float v) {
    GgufValue x;
    x.type = GgufType::F32;
    x.f = v;
    return x;
  }
  static GgufValue make_f64(double v) {
    GgufValue x;
    x.type = GgufType::F64;
    x.f = v;
    return x;
  }
  static GgufValue make_bool(bool v) { return uns(GgufType::Bool, v ? 1 : 0); }
  static GgufValue make_string(std::string v) {
    GgufValue x;
    x.type = GgufType::String;
    x.s = std::move(v);
    return x;
  }
  // Every item must have type `elem`.
  static GgufValue make_array(GgufType elem, std::vector<GgufValue> items) {
    GgufValue x;
    x.type = GgufType::Array;
    x.elem = elem;
    x.items = std::move(items);
    return x;
  }
  friend bool operator==(const GgufValue& a, const GgufValue& b);

 private:
  static GgufValue uns(GgufType t, std::uint64_t v) {
    GgufValue x;
    x.type = t;
    x.u = v;
    return x;
  }
  static GgufValue sig(GgufType t, std::int64_t v) {
    GgufValue x;
    x.type = t;
    x.i = v;
    return x;
  }
};

// ---------------------------------------------------------------------------
// Reader

struct GgufTensorInfo {
  std::string name;
  std::vector<std::uint64_t> dims;  // as stored, innermost first
  Shape shape;                      // outermost first
  const GgmlType* type = nullptr;
  std::uint64_t offset = 0;         // from the start of the data section
  std::uint64_t bytes = 0;
};

class GgufFile : public std::enable_shared_from_this<GgufFile> {
 public:
  // Maps and validates the file. Errors name the file and the fault.
  static Result<std::shared_ptr<GgufFile>> open(const std::filesystem::path& path);
  // Validates a file already in memory (the buffer must outlive the object);
  // for tests and fuzzing.
  static Result<std::shared_ptr<GgufFile>> from_buffer(const void* data, std::size_t size, std::string label);
  ~GgufFile();

  const std::string& label() const { return label_; }
  std::uint32_t version() const { return version_; }
  std::uint32_t alignment() const { return alignment_; }
  std::uint64_t data_offset() const { return data_start_; }

  // Metadata in file order.
  const std::vector<std::pair<std::string, GgufValue>>& metadata() const { return metadata_; }
  const GgufValue* find_value(std::string_view key) const;
  // Typed lookups. Errors: "missing metadata key K in FILE" and
  // "metadata key K in FILE has type T, expected U".
  Result<std::uint64_t> get_uint(std::string_view key, GgufType type) const;  // U8..U64
  Result<std::int64_t> get_int(std::string_view key, GgufType type) const;    // I8..I64
  Result<double> get_float(std::string_view key, GgufType type) const;        // F32, F64
  Result<bool> get_bool(std::string_view key) const;
  Result<std::string> get_string(std::string_view key) const;
  // An array whose elements have type `elem`.
  Result<const GgufValue*> get_array(std::string_view key, GgufType elem) const;

  // Tensor infos in file order.
  const std::vector<GgufTensorInfo>& tensors() const { return tensors_; }
  const GgufTensorInfo* find_tensor(std::string_view name) const;
  // Sum of the stored byte sizes of every tensor (element count times block
  // bytes over block length); at most the file size.
  std::uint64_t total_tensor_bytes() const { return total_bytes_; }
  // The tensor in its stored type as a CPU tensor (a view of the mapping, or
  // a copy when the data is not aligned to its element size). Errors:
  // "cannot find tensor X", "unsupported tensor type IQ4_XS of tensor X".
  Result<Tensor> load(std::string_view name) const;

 private:
  GgufFile() = default;
  std::string label_;
  const std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const void> mapping_;  // the file's mapping when opened from a path
  std::uint32_t version_ = 0;
  std::uint32_t alignment_ = kGgufDefaultAlignment;
  std::uint64_t data_start_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::vector<std::pair<std::string, GgufValue>> metadata_;
  std::map<std::string, std::size_t, std::less<>> meta_index_;
  std::vector<GgufTensorInfo> tensors_;
  std::map<std::string, std::size_t, std::less<>> tensor_index_;
  friend class GgufParser;
};

// ---------------------------------------------------------------------------
// Store

// The tensors of one GGUF file on one device, looked up by dotted name.
// Cheap to copy (shares the mapped file); `scoped` returns a store over the
// same file with one more path segment.
class GgufStore {
 public:
  static Result<GgufStore> open(const std::filesystem::path& path, Device device = Device::cpu());
  static Result<GgufStore> from_file(std::shared_ptr<const GgufFile> file, Device device = Device::cpu());

  // store.scoped("double_blocks").scoped(0).get("img_attn.qkv.weight", ...)
  // reads "double_blocks.0.img_attn.qkv.weight".
  GgufStore scoped(std::string_view segment) const;
  GgufStore scoped(std::int64_t index) const;

  Device device() const { return device_; }
  const std::string& prefix() const { return prefix_; }
  const GgufFile& file() const { return *file_; }
  std::string full_name(std::string_view name) const;

  bool contains(std::string_view name) const;
  // The tensor `name` of shape `expected` in its stored type on the store's
  // device. Errors:
  //   "cannot find tensor <full name>"
  //   "shape mismatch for <full name>, got [..], expected [..]"
  //   "unsupported tensor type IQ4_XS of tensor <full name>"
  Result<Tensor> get(std::string_view name, const Shape& expected) const;
  Result<Tensor> get_unchecked(std::string_view name) const;
  // Same as get, dequantized (or widened) to an f32 copy.
  Result<Tensor> get_f32(std::string_view name, const Shape& expected) const;
  // Every tensor name of the file (unscoped), sorted.
  std::vector<std::string> names() const;

 private:
  std::shared_ptr<const GgufFile> file_;
  std::string prefix_;
  Device device_;
  Result<Tensor> load(std::string_view name, const Shape* expected) const;
};

// ---------------------------------------------------------------------------
// Writer

struct GgufWriteTensor {
  std::string name;
  Shape shape;                     // outermost first
  std::uint32_t type = 0;          // GGML type id
  std::vector<std::uint8_t> data;  // the stored bytes
};
// A tensor to write from a ZELV tensor in its own dtype (floats or blocks).
Result<GgufWriteTensor> gguf_tensor(std::string name, const Tensor& t);

// Writes a version-3 GGUF file through a temporary file in the same folder
// renamed over `path`. The alignment is "general.alignment" when the
// metadata holds it (a u32 power of two), else 32.
Status write_gguf(const std::filesystem::path& path, const std::vector<std::pair<std::string, GgufValue>>& metadata,
                  const std::vector<GgufWriteTensor>& tensors);
// The same bytes in memory.
Result<std::vector<std::uint8_t>> encode_gguf(const std::vector<std::pair<std::string, GgufValue>>& metadata,
                                              const std::vector<GgufWriteTensor>& tensors);

}  // namespace zelv_tensor
