#include "tensor/gguf.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tensor/backend.hpp"
#include "tensor/file_io.hpp"

namespace zelv_tensor {

namespace {

constexpr GgmlType kTypes[] = {
    {0, "F32", 1, 4, DType::F32},
    {1, "F16", 1, 2, DType::F16},
    {2, "Q4_0", 32, 18, DType::Q4_0},
    {3, "Q4_1", 32, 20, DType::Q4_1},
    {6, "Q5_0", 32, 22, DType::Q5_0},
    {7, "Q5_1", 32, 24, DType::Q5_1},
    {8, "Q8_0", 32, 34, DType::Q8_0},
    {9, "Q8_1", 32, 36, DType::Q8_1},
    {10, "Q2_K", 256, 84, DType::Q2K},
    {11, "Q3_K", 256, 110, DType::Q3K},
    {12, "Q4_K", 256, 144, DType::Q4K},
    {13, "Q5_K", 256, 176, DType::Q5K},
    {14, "Q6_K", 256, 210, DType::Q6K},
    {15, "Q8_K", 256, 292, DType::Q8K},
    {16, "IQ2_XXS", 256, 66, std::nullopt},
    {17, "IQ2_XS", 256, 74, std::nullopt},
    {18, "IQ3_XXS", 256, 98, std::nullopt},
    {19, "IQ1_S", 256, 50, std::nullopt},
    {20, "IQ4_NL", 32, 18, std::nullopt},
    {21, "IQ3_S", 256, 110, std::nullopt},
    {22, "IQ2_S", 256, 82, std::nullopt},
    {23, "IQ4_XS", 256, 136, std::nullopt},
    {24, "I8", 1, 1, std::nullopt},
    {25, "I16", 1, 2, std::nullopt},
    {26, "I32", 1, 4, std::nullopt},
    {27, "I64", 1, 8, DType::I64},
    {28, "F64", 1, 8, DType::F64},
    {29, "IQ1_M", 256, 56, std::nullopt},
    {30, "BF16", 1, 2, DType::BF16},
    {34, "TQ1_0", 256, 54, std::nullopt},
    {35, "TQ2_0", 256, 66, std::nullopt},
    {39, "MXFP4", 32, 17, std::nullopt},
};

constexpr std::string_view kTypeNames[] = {"u8",   "i8",     "u16",   "i16", "u32", "i32", "f32",
                                           "bool", "string", "array", "u64", "i64", "f64"};

// Smallest encoded size of one value of a type (arrays: type + count).
std::uint64_t min_value_size(GgufType t) {
  switch (t) {
    case GgufType::U8: case GgufType::I8: case GgufType::Bool: return 1;
    case GgufType::U16: case GgufType::I16: return 2;
    case GgufType::U32: case GgufType::I32: case GgufType::F32: return 4;
    case GgufType::U64: case GgufType::I64: case GgufType::F64: case GgufType::String: return 8;
    case GgufType::Array: return 12;
  }
  return 1;
}

bool valid_type(std::uint32_t t) { return t <= 12; }

}  // namespace

std::span<const GgmlType> ggml_types() { return kTypes; }

const GgmlType* find_ggml_type(std::uint32_t id) {
  for (const auto& t : kTypes)
    if (t.id == id) return &t;
  return nullptr;
}
const GgmlType* find_ggml_type(DType dt) {
  for (const auto& t : kTypes)
    if (t.dtype && *t.dtype == dt) return &t;
  return nullptr;
}

std::string_view gguf_type_name(GgufType t) {
  const auto i = static_cast<std::uint32_t>(t);
  return i < 13 ? kTypeNames[i] : std::string_view("unknown");
}

bool operator==(const GgufValue& a, const GgufValue& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case GgufType::I8: case GgufType::I16: case GgufType::I32: case GgufType::I64: return a.i == b.i;
    case GgufType::F32: case GgufType::F64:
      return std::memcmp(&a.f, &b.f, sizeof a.f) == 0 || a.f == b.f;
    case GgufType::String: return a.s == b.s;
    case GgufType::Array: return a.elem == b.elem && a.items == b.items;
    default: return a.u == b.u;
  }
}

// ---------------------------------------------------------------------------
// Parser

class GgufParser {
 public:
  GgufParser(GgufFile& f) : f_(f), p_(f.base_), size_(f.size_) {}

  Status parse() {
    if (size_ < 4) return bad("shorter than its magic");
    if (std::memcmp(p_, "GGUF", 4) != 0) return bad("bad magic (not a GGUF file)");
    pos_ = 4;
    std::uint32_t version = 0;
    ZELV_CHECK(u32(version, "version"));
    if (version != 2 && version != 3) {
      const std::uint32_t swapped = __builtin_bswap32(version);
      if (swapped == 2 || swapped == 3) return bad("byte-swapped (big-endian) version " + std::to_string(swapped) + " is not supported");
      return bad("unsupported version " + std::to_string(version) + " (2 and 3 are read)");
    }
    f_.version_ = version;
    std::uint64_t ntensors = 0, nkv = 0;
    ZELV_CHECK(u64(ntensors, "tensor count"));
    ZELV_CHECK(u64(nkv, "metadata count"));
    // A metadata entry takes at least 13 bytes, a tensor info at least 28.
    if (!fits(nkv, 13)) return bad("metadata count " + std::to_string(nkv) + " runs past the end of the file");
    if (!fits(ntensors, 28)) return bad("tensor count " + std::to_string(ntensors) + " runs past the end of the file");
    f_.metadata_.reserve(static_cast<std::size_t>(nkv));
    for (std::uint64_t k = 0; k < nkv; ++k) {
      std::string key;
      ZELV_CHECK(str(key, "metadata key"));
      if (key.empty()) return bad("empty metadata key");
      if (f_.meta_index_.count(key)) return bad("duplicate metadata key \"" + key + "\"");
      std::uint32_t t = 0;
      ZELV_CHECK(u32(t, "value type of \"" + key + "\""));
      if (!valid_type(t)) return bad("unknown value type " + std::to_string(t) + " of \"" + key + "\"");
      GgufValue v;
      ZELV_CHECK(value(static_cast<GgufType>(t), v, key, 0));
      f_.meta_index_.emplace(key, f_.metadata_.size());
      f_.metadata_.emplace_back(std::move(key), std::move(v));
    }
    if (auto it = f_.meta_index_.find("general.alignment"); it != f_.meta_index_.end()) {
      const GgufValue& a = f_.metadata_[it->second].second;
      if (a.type != GgufType::U32) return bad("general.alignment has type " + std::string(gguf_type_name(a.type)) + ", expected u32");
      if (a.u == 0 || (a.u & (a.u - 1)) != 0) return bad("general.alignment " + std::to_string(a.u) + " is not a power of two");
      f_.alignment_ = static_cast<std::uint32_t>(a.u);
    }
    f_.tensors_.reserve(static_cast<std::size_t>(ntensors));
    for (std::uint64_t k = 0; k < ntensors; ++k) {
      GgufTensorInfo ti;
      ZELV_CHECK(str(ti.name, "tensor name"));
      const std::string& name = ti.name;
      if (f_.tensor_index_.count(name)) return bad("duplicate tensor name \"" + name + "\"");
      std::uint32_t nd = 0;
      ZELV_CHECK(u32(nd, "dimension count of \"" + name + "\""));
      if (nd == 0 || nd > 4) return bad("tensor \"" + name + "\" has " + std::to_string(nd) + " dimensions (1 to 4 allowed)");
      // The product of the dimensions other than zero must fit as well: a
      // zero makes the element count 0, but sizes and strides formed in
      // another order would still overflow.
      std::uint64_t elems = 1, span = 1;
      for (std::uint32_t d = 0; d < nd; ++d) {
        std::uint64_t dim = 0;
        ZELV_CHECK(u64(dim, "dimensions of \"" + name + "\""));
        if (dim > static_cast<std::uint64_t>(INT64_MAX)) return bad("tensor \"" + name + "\" has a negative dimension");
        if (__builtin_mul_overflow(span, std::max<std::uint64_t>(dim, 1), &span) ||
            span > static_cast<std::uint64_t>(INT64_MAX))
          return bad("tensor \"" + name + "\" has dimensions whose product overflows");
        elems *= dim;  // at most span
        ti.dims.push_back(dim);
      }
      std::uint32_t type = 0;
      ZELV_CHECK(u32(type, "type of \"" + name + "\""));
      ti.type = find_ggml_type(type);
      if (!ti.type) return bad("tensor \"" + name + "\" has unknown type " + std::to_string(type));
      if (ti.dims[0] % ti.type->block_elems != 0)
        return bad("tensor \"" + name + "\" has a first dimension " + std::to_string(ti.dims[0]) +
                   " that is not a multiple of the " + std::to_string(ti.type->block_elems) + "-element blocks of " +
                   std::string(ti.type->name));
      std::uint64_t bytes = 0;
      if (__builtin_mul_overflow(elems / ti.type->block_elems, static_cast<std::uint64_t>(ti.type->block_bytes), &bytes))
        return bad("tensor \"" + name + "\" has a byte size that overflows");
      ti.bytes = bytes;
      ZELV_CHECK(u64(ti.offset, "offset of \"" + name + "\""));
      std::vector<std::int64_t> outer(ti.dims.rbegin(), ti.dims.rend());
      ti.shape = Shape(std::span<const std::int64_t>(outer));
      f_.tensor_index_.emplace(name, f_.tensors_.size());
      f_.tensors_.push_back(std::move(ti));
    }
    // The data section starts at the next multiple of the alignment.
    const std::uint64_t a = f_.alignment_;
    std::uint64_t start = pos_;
    if (start % a) start += a - start % a;
    f_.data_start_ = start;
    // The padding before the data is part of the file: a file cut inside it
    // holds no data section, even for tensors of no bytes.
    if (start > size_ && !f_.tensors_.empty())
      return bad("data section at " + std::to_string(start) + " starts past the end of the file");
    const std::uint64_t data_len = start <= size_ ? size_ - start : 0;
    struct Range {
      std::uint64_t begin, end;
      const std::string* name;
    };
    std::vector<Range> ranges;
    ranges.reserve(f_.tensors_.size());
    std::uint64_t total = 0;
    for (const auto& ti : f_.tensors_) {
      if (ti.offset % a != 0)
        return bad("tensor \"" + ti.name + "\" has offset " + std::to_string(ti.offset) + ", not a multiple of the alignment " + std::to_string(a));
      if (ti.offset > data_len || ti.bytes > data_len - ti.offset)
        return bad("data of tensor \"" + ti.name + "\" (" + std::to_string(ti.bytes) + " bytes at offset " +
                   std::to_string(ti.offset) + ") runs past the end of the file");
      ranges.push_back(Range{ti.offset, ti.offset + ti.bytes, &ti.name});
      total += ti.bytes;  // disjoint ranges inside the file: cannot overflow
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& x, const Range& y) {
      return x.begin != y.begin ? x.begin < y.begin : x.end < y.end;
    });
    const Range* reach = nullptr;
    for (const Range& r : ranges) {
      if (r.end == r.begin) continue;
      if (reach && r.begin < reach->end) return bad("data of tensors \"" + *reach->name + "\" and \"" + *r.name + "\" overlap");
      if (!reach || r.end > reach->end) reach = &r;
    }
    f_.total_bytes_ = total;
    return {};
  }

 private:
  GgufFile& f_;
  const std::uint8_t* p_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::uint64_t values_ = 0;

  zelv::Err<std::string> bad(const std::string& why) { return zelv::err("invalid GGUF file " + f_.label_ + ": " + why); }
  std::uint64_t left() const { return size_ - pos_; }
  bool fits(std::uint64_t count, std::uint64_t each) const {
    std::uint64_t need = 0;
    return !__builtin_mul_overflow(count, each, &need) && need <= left();
  }
  Status take(std::uint64_t n, const std::string& what) {
    if (n > left()) return bad(what + " runs past the end of the file");
    return {};
  }
  template <class T>
  Status le(T& out, const std::string& what) {
    ZELV_CHECK(take(sizeof(T), what));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(p_[pos_ + i]) << (8 * i);
    pos_ += sizeof(T);
    out = static_cast<T>(v);
    return {};
  }
  Status u32(std::uint32_t& v, const std::string& what) { return le(v, what); }
  Status u64(std::uint64_t& v, const std::string& what) { return le(v, what); }
  Status str(std::string& out, const std::string& what) {
    std::uint64_t n = 0;
    ZELV_CHECK(u64(n, what));
    if (n > left()) return bad(what + " of length " + std::to_string(n) + " runs past the end of the file");
    out.assign(reinterpret_cast<const char*>(p_ + pos_), static_cast<std::size_t>(n));
    pos_ += n;
    return {};
  }

  Status value(GgufType t, GgufValue& v, const std::string& key, int depth) {
    v.type = t;
    const std::string what = "value of \"" + key + "\"";
    switch (t) {
      case GgufType::U8: { std::uint8_t x; ZELV_CHECK(le(x, what)); v.u = x; return {}; }
      case GgufType::U16: { std::uint16_t x; ZELV_CHECK(le(x, what)); v.u = x; return {}; }
      case GgufType::U32: { std::uint32_t x; ZELV_CHECK(le(x, what)); v.u = x; return {}; }
      case GgufType::U64: { std::uint64_t x; ZELV_CHECK(le(x, what)); v.u = x; return {}; }
      case GgufType::I8: { std::uint8_t x; ZELV_CHECK(le(x, what)); v.i = static_cast<std::int8_t>(x); return {}; }
      case GgufType::I16: { std::uint16_t x; ZELV_CHECK(le(x, what)); v.i = static_cast<std::int16_t>(x); return {}; }
      case GgufType::I32: { std::uint32_t x; ZELV_CHECK(le(x, what)); v.i = static_cast<std::int32_t>(x); return {}; }
      case GgufType::I64: { std::uint64_t x; ZELV_CHECK(le(x, what)); v.i = static_cast<std::int64_t>(x); return {}; }
      case GgufType::F32: {
        std::uint32_t x;
        ZELV_CHECK(le(x, what));
        v.f = f32_from_bits(x);
        return {};
      }
      case GgufType::F64: {
        std::uint64_t x;
        ZELV_CHECK(le(x, what));
        std::memcpy(&v.f, &x, 8);
        return {};
      }
      case GgufType::Bool: {
        std::uint8_t x;
        ZELV_CHECK(le(x, what));
        if (x > 1) return bad("bool " + what + " is " + std::to_string(x) + ", not 0 or 1");
        v.u = x;
        return {};
      }
      case GgufType::String: return str(v.s, what);
      case GgufType::Array: {
        if (depth >= kGgufMaxNesting) return bad("arrays of \"" + key + "\" nested too deeply");
        std::uint32_t et = 0;
        ZELV_CHECK(u32(et, "array type of \"" + key + "\""));
        if (!valid_type(et)) return bad("unknown array element type " + std::to_string(et) + " of \"" + key + "\"");
        v.elem = static_cast<GgufType>(et);
        std::uint64_t n = 0;
        ZELV_CHECK(u64(n, "array length of \"" + key + "\""));
        if (!fits(n, min_value_size(v.elem)))
          return bad("array \"" + key + "\" of " + std::to_string(n) + " elements runs past the end of the file");
        // Each parsed value costs far more memory than its bytes in the file:
        // the values of one file are capped (vocabularies hold about a million).
        values_ += n;
        if (values_ > kGgufMaxValues)
          return bad("more than " + std::to_string(kGgufMaxValues) + " metadata values (array \"" + key + "\")");
        v.items.resize(static_cast<std::size_t>(n));
        for (auto& item : v.items) ZELV_CHECK(value(v.elem, item, key, depth + 1));
        return {};
      }
    }
    return bad("unknown value type of \"" + key + "\"");
  }
};

// ---------------------------------------------------------------------------
// GgufFile

GgufFile::~GgufFile() = default;

Result<std::shared_ptr<GgufFile>> GgufFile::open(const std::filesystem::path& path) {
  const std::string label = path.string();
  ZELV_TRY(auto m, detail::map_file(path, 4, "invalid GGUF file " + label + ": shorter than its magic"));
  auto r = from_buffer(m->data, m->size, label);
  if (r.ok()) {
    (*r)->mapping_ = std::move(m);
  }
  return r;
}

Result<std::shared_ptr<GgufFile>> GgufFile::from_buffer(const void* data, std::size_t size, std::string label) {
  std::shared_ptr<GgufFile> f(new GgufFile());
  f->label_ = std::move(label);
  f->base_ = static_cast<const std::uint8_t*>(data);
  f->size_ = size;
  GgufParser parser(*f);
  ZELV_CHECK(parser.parse());
  return f;
}

const GgufValue* GgufFile::find_value(std::string_view key) const {
  auto it = meta_index_.find(key);
  return it == meta_index_.end() ? nullptr : &metadata_[it->second].second;
}

namespace {

Result<const GgufValue*> typed(const GgufFile& f, std::string_view key, std::initializer_list<GgufType> ok,
                               GgufType wanted) {
  const GgufValue* v = f.find_value(key);
  if (!v) return zelv::err("missing metadata key " + std::string(key) + " in " + f.label());
  for (GgufType t : ok)
    if (v->type == t) return v;
  return zelv::err("metadata key " + std::string(key) + " in " + f.label() + " has type " +
                   std::string(gguf_type_name(v->type)) + ", expected " + std::string(gguf_type_name(wanted)));
}

}  // namespace

Result<std::uint64_t> GgufFile::get_uint(std::string_view key, GgufType type) const {
  ZELV_TRY(const GgufValue* v, typed(*this, key, {type}, type));
  if (type == GgufType::Bool || type == GgufType::String || type == GgufType::Array || v->type == GgufType::F32 ||
      v->type == GgufType::F64)
    return zelv::err("metadata key " + std::string(key) + ": " + std::string(gguf_type_name(type)) + " is not an unsigned type");
  return v->u;
}
Result<std::int64_t> GgufFile::get_int(std::string_view key, GgufType type) const {
  ZELV_TRY(const GgufValue* v, typed(*this, key, {type}, type));
  return v->i;
}
Result<double> GgufFile::get_float(std::string_view key, GgufType type) const {
  ZELV_TRY(const GgufValue* v, typed(*this, key, {type}, type));
  return v->f;
}
Result<bool> GgufFile::get_bool(std::string_view key) const {
  ZELV_TRY(const GgufValue* v, typed(*this, key, {GgufType::Bool}, GgufType::Bool));
  return v->u != 0;
}
Result<std::string> GgufFile::get_string(std::string_view key) const {
  ZELV_TRY(const GgufValue* v, typed(*this, key, {GgufType::String}, GgufType::String));
  return v->s;
}
Result<const GgufValue*> GgufFile::get_array(std::string_view key, GgufType elem) const {
  ZELV_TRY(const GgufValue* v, typed(*this, key, {GgufType::Array}, GgufType::Array));
  if (v->elem != elem)
    return zelv::err("metadata key " + std::string(key) + " in " + label_ + " is an array of " +
                     std::string(gguf_type_name(v->elem)) + ", expected " + std::string(gguf_type_name(elem)));
  return v;
}

const GgufTensorInfo* GgufFile::find_tensor(std::string_view name) const {
  auto it = tensor_index_.find(name);
  return it == tensor_index_.end() ? nullptr : &tensors_[it->second];
}

Result<Tensor> GgufFile::load(std::string_view name) const {
  const GgufTensorInfo* ti = find_tensor(name);
  if (!ti) return zelv::err("cannot find tensor " + std::string(name));
  if (!ti->type->dtype)
    return zelv::err("unsupported tensor type " + std::string(ti->type->name) + " of tensor " + ti->name);
  const DType dt = *ti->type->dtype;
  const std::uint8_t* p = base_ + data_start_ + ti->offset;
  const std::size_t es = is_quantized(dt) ? 1 : dtype_size(dt);
  if (reinterpret_cast<std::uintptr_t>(p) % es == 0) {
    auto keep = std::const_pointer_cast<GgufFile>(shared_from_this());
    auto st = std::make_shared<Storage>(Device::cpu(), const_cast<std::uint8_t*>(p), static_cast<std::size_t>(ti->bytes),
                                        std::shared_ptr<void>(keep, const_cast<GgufFile*>(this)));
    return Tensor(std::move(st), dt, ti->shape, contiguous_strides(ti->shape), 0);
  }
  return from_bytes(p, static_cast<std::size_t>(ti->bytes), dt, ti->shape, Device::cpu());
}

// ---------------------------------------------------------------------------
// GgufStore

Result<GgufStore> GgufStore::open(const std::filesystem::path& path, Device device) {
  ZELV_TRY(auto f, GgufFile::open(path));
  return from_file(std::move(f), device);
}

Result<GgufStore> GgufStore::from_file(std::shared_ptr<const GgufFile> file, Device device) {
  ZELV_TRY(Backend * be, backend_for(device));
  (void)be;
  GgufStore s;
  s.file_ = std::move(file);
  s.device_ = device;
  return s;
}

GgufStore GgufStore::scoped(std::string_view segment) const {
  GgufStore s = *this;
  if (segment.empty()) return s;
  s.prefix_ = prefix_.empty() ? std::string(segment) : prefix_ + "." + std::string(segment);
  return s;
}
GgufStore GgufStore::scoped(std::int64_t index) const { return scoped(std::to_string(index)); }

std::string GgufStore::full_name(std::string_view name) const {
  return prefix_.empty() ? std::string(name) : prefix_ + "." + std::string(name);
}

bool GgufStore::contains(std::string_view name) const { return file_ && file_->find_tensor(full_name(name)); }

std::vector<std::string> GgufStore::names() const {
  std::vector<std::string> out;
  if (!file_) return out;
  for (const auto& t : file_->tensors()) out.push_back(t.name);
  std::sort(out.begin(), out.end());
  return out;
}

Result<Tensor> GgufStore::load(std::string_view name, const Shape* expected) const {
  const std::string full = full_name(name);
  const GgufTensorInfo* ti = file_ ? file_->find_tensor(full) : nullptr;
  if (!ti) return zelv::err("cannot find tensor " + full);
  if (expected && ti->shape != *expected)
    return zelv::err("shape mismatch for " + full + ", got " + ti->shape.to_string() + ", expected " + expected->to_string());
  ZELV_TRY(Tensor t, file_->load(full));
  if (t.device() != device_) {
    auto d = to_device(t, device_);
    if (!d.ok()) return zelv::err("loading " + full + ": " + d.error());
    t = std::move(d).value();
  }
  return t;
}

Result<Tensor> GgufStore::get(std::string_view name, const Shape& expected) const { return load(name, &expected); }
Result<Tensor> GgufStore::get_unchecked(std::string_view name) const { return load(name, nullptr); }
Result<Tensor> GgufStore::get_f32(std::string_view name, const Shape& expected) const {
  ZELV_TRY(Tensor t, load(name, &expected));
  if (t.dtype() == DType::F32) return copy(t);
  auto c = to_dtype(t, DType::F32);
  if (!c.ok()) return zelv::err("dequantizing " + full_name(name) + ": " + c.error());
  return c;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

void put_le(std::vector<std::uint8_t>& o, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_str(std::vector<std::uint8_t>& o, std::string_view s) {
  put_le(o, s.size(), 8);
  o.insert(o.end(), s.begin(), s.end());
}

Status put_value(std::vector<std::uint8_t>& o, const GgufValue& v, int depth) {
  switch (v.type) {
    case GgufType::U8: case GgufType::Bool: put_le(o, v.u, 1); return {};
    case GgufType::I8: put_le(o, static_cast<std::uint64_t>(v.i), 1); return {};
    case GgufType::U16: put_le(o, v.u, 2); return {};
    case GgufType::I16: put_le(o, static_cast<std::uint64_t>(v.i), 2); return {};
    case GgufType::U32: put_le(o, v.u, 4); return {};
    case GgufType::I32: put_le(o, static_cast<std::uint64_t>(v.i), 4); return {};
    case GgufType::U64: put_le(o, v.u, 8); return {};
    case GgufType::I64: put_le(o, static_cast<std::uint64_t>(v.i), 8); return {};
    case GgufType::F32: put_le(o, f32_bits(static_cast<float>(v.f)), 4); return {};
    case GgufType::F64: {
      std::uint64_t b;
      std::memcpy(&b, &v.f, 8);
      put_le(o, b, 8);
      return {};
    }
    case GgufType::String: put_str(o, v.s); return {};
    case GgufType::Array:
      if (depth >= kGgufMaxNesting) return zelv::err("arrays nested too deeply");
      put_le(o, static_cast<std::uint32_t>(v.elem), 4);
      put_le(o, v.items.size(), 8);
      for (const auto& it : v.items) {
        if (it.type != v.elem)
          return zelv::err("array of " + std::string(gguf_type_name(v.elem)) + " holds a " + std::string(gguf_type_name(it.type)));
        ZELV_CHECK(put_value(o, it, depth + 1));
      }
      return {};
  }
  return zelv::err("unknown value type");
}

}  // namespace

Result<GgufWriteTensor> gguf_tensor(std::string name, const Tensor& t) {
  if (!t.defined()) return zelv::err("gguf: tensor " + name + " is undefined");
  const GgmlType* gt = find_ggml_type(t.dtype());
  if (!gt) return zelv::err("gguf: dtype " + std::string(dtype_name(t.dtype())) + " of " + name + " has no GGML type");
  if (t.rank() < 1 || t.rank() > 4) return zelv::err("gguf: tensor " + name + " must have 1 to 4 dimensions");
  GgufWriteTensor w;
  w.name = std::move(name);
  w.shape = t.shape();
  w.type = gt->id;
  ZELV_TRY(w.data, to_bytes(t));
  return w;
}

Result<std::vector<std::uint8_t>> encode_gguf(const std::vector<std::pair<std::string, GgufValue>>& metadata,
                                              const std::vector<GgufWriteTensor>& tensors) {
  std::uint64_t alignment = kGgufDefaultAlignment;
  for (const auto& [k, v] : metadata) {
    if (k.empty()) return zelv::err("gguf: empty metadata key");
    if (k == "general.alignment") {
      if (v.type != GgufType::U32 || v.u == 0 || (v.u & (v.u - 1)) != 0)
        return zelv::err("gguf: general.alignment must be a u32 power of two");
      alignment = v.u;
    }
  }
  std::vector<std::uint8_t> o;
  put_le(o, 0x46554747u, 4);  // "GGUF"
  put_le(o, 3, 4);
  put_le(o, tensors.size(), 8);
  put_le(o, metadata.size(), 8);
  for (const auto& [k, v] : metadata) {
    put_str(o, k);
    put_le(o, static_cast<std::uint32_t>(v.type), 4);
    auto s = put_value(o, v, 0);
    if (!s.ok()) return zelv::err("gguf: metadata " + k + ": " + s.error());
  }
  std::uint64_t offset = 0;
  std::vector<std::uint64_t> offsets;
  for (const auto& t : tensors) {
    const GgmlType* gt = find_ggml_type(t.type);
    if (!gt) return zelv::err("gguf: tensor " + t.name + " has unknown type " + std::to_string(t.type));
    if (t.shape.rank() < 1 || t.shape.rank() > 4) return zelv::err("gguf: tensor " + t.name + " must have 1 to 4 dimensions");
    if (t.shape.back() % gt->block_elems != 0)
      return zelv::err("gguf: tensor " + t.name + " has a last extent that is not whole blocks of " + std::string(gt->name));
    const std::uint64_t bytes = static_cast<std::uint64_t>(t.shape.numel()) / gt->block_elems * gt->block_bytes;
    if (bytes != t.data.size())
      return zelv::err("gguf: tensor " + t.name + " holds " + std::to_string(t.data.size()) + " bytes, its shape needs " +
                       std::to_string(bytes));
    put_str(o, t.name);
    put_le(o, static_cast<std::uint32_t>(t.shape.rank()), 4);
    for (int d = t.shape.rank() - 1; d >= 0; --d) put_le(o, static_cast<std::uint64_t>(t.shape[d]), 8);
    put_le(o, t.type, 4);
    put_le(o, offset, 8);
    offsets.push_back(offset);
    offset += (bytes + alignment - 1) / alignment * alignment;
  }
  while (o.size() % alignment) o.push_back(0);
  const std::size_t data_start = o.size();
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    o.resize(data_start + offsets[i], 0);
    o.insert(o.end(), tensors[i].data.begin(), tensors[i].data.end());
  }
  while ((o.size() - data_start) % alignment) o.push_back(0);
  return o;
}

Status write_gguf(const std::filesystem::path& path, const std::vector<std::pair<std::string, GgufValue>>& metadata,
                  const std::vector<GgufWriteTensor>& tensors) {
  auto bytes = encode_gguf(metadata, tensors);
  if (!bytes.ok()) return zelv::err("cannot write " + path.string() + ": " + bytes.error());
  return detail::write_file_atomically(path, [&](int fd) { return detail::write_all(fd, bytes->data(), bytes->size()); });
}

}  // namespace zelv_tensor
