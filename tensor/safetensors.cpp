#include "tensor/safetensors.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tensor/backend.hpp"
#include "tensor/file_io.hpp"

namespace zelv_tensor {

namespace {

// ---------------------------------------------------------------------------
// A strict JSON reader for the header: objects, arrays, strings, unsigned
// integers; anything else (floats, negative numbers, true/false/null) is an
// error, as are duplicate keys and nesting deeper than a safetensors header
// ever needs.

struct JMember;
struct JValue {
  enum Kind { Object, Array, String, Uint } kind = Uint;
  std::uint64_t num = 0;
  std::string str;
  std::vector<JMember> members;  // object, in order
  std::vector<JValue> items;     // array
};
struct JMember {
  std::string first;
  JValue second;
};

class JParser {
 public:
  JParser(const char* p, std::size_t n) : p_(p), end_(p + n) {}

  Result<JValue> parse_document() {
    JValue v;
    ZELV_CHECK(value(v, 0));
    ws();
    if (p_ != end_) return fail("unexpected data after the JSON header");
    return v;
  }

 private:
  const char* p_;
  const char* end_;

  zelv::Err<std::string> fail(const std::string& what) { return zelv::err(what); }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  Status value(JValue& v, int depth) {
    if (depth > 8) return fail("JSON header nested too deeply");
    ws();
    if (p_ >= end_) return fail("JSON header ends early");
    const char c = *p_;
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.kind = JValue::String;
      return string(v.str);
    }
    if (c >= '0' && c <= '9') {
      v.kind = JValue::Uint;
      return number(v.num);
    }
    return fail("unexpected character in JSON header");
  }

  Status object(JValue& v, int depth) {
    v.kind = JValue::Object;
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return {};
    }
    for (;;) {
      ws();
      if (p_ >= end_ || *p_ != '"') return fail("expected a key in JSON header");
      std::string key;
      ZELV_CHECK(string(key));
      for (const auto& m : v.members)
        if (m.first == key) return fail("duplicate key \"" + key + "\" in JSON header");
      ws();
      if (p_ >= end_ || *p_ != ':') return fail("expected ':' in JSON header");
      ++p_;
      JValue child;
      ZELV_CHECK(value(child, depth + 1));
      v.members.push_back(JMember{std::move(key), std::move(child)});
      ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return {};
      }
      return fail("expected ',' or '}' in JSON header");
    }
  }

  Status array(JValue& v, int depth) {
    v.kind = JValue::Array;
    ++p_;
    ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return {};
    }
    for (;;) {
      JValue child;
      ZELV_CHECK(value(child, depth + 1));
      v.items.push_back(std::move(child));
      ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return {};
      }
      return fail("expected ',' or ']' in JSON header");
    }
  }

  Status number(std::uint64_t& out) {
    out = 0;
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      if (__builtin_mul_overflow(out, 10u, &out) || __builtin_add_overflow(out, static_cast<unsigned>(*p_ - '0'), &out))
        return fail("number too large in JSON header");
      ++p_;
    }
    if (p_ - start > 1 && *start == '0') return fail("number with a leading zero in JSON header");
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return fail("non-integer number in JSON header");
    return {};
  }

  static void put_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xc0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xe0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      s += static_cast<char>(0xf0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  Status hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return fail("bad \\u escape in JSON header");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("bad \\u escape in JSON header");
    }
    return {};
  }

  Status string(std::string& out) {
    ++p_;  // opening quote
    out.clear();
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '"') return {};
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in JSON string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= end_) break;
      const char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          ZELV_CHECK(hex4(cp));
          if (cp >= 0xd800 && cp < 0xdc00) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("unpaired surrogate in JSON string");
            p_ += 2;
            std::uint32_t lo = 0;
            ZELV_CHECK(hex4(lo));
            if (lo < 0xdc00 || lo >= 0xe000) return fail("unpaired surrogate in JSON string");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            return fail("unpaired surrogate in JSON string");
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return fail("bad escape in JSON string");
      }
    }
    return fail("unterminated string in JSON header");
  }
};

struct StDType {
  std::string_view name;
  std::uint32_t size;
  std::optional<DType> dtype;
};

constexpr StDType kStDTypes[] = {
    {"F64", 8, DType::F64}, {"F32", 4, DType::F32},  {"F16", 2, DType::F16},  {"BF16", 2, DType::BF16},
    {"U8", 1, DType::U8},   {"U32", 4, DType::U32},  {"I64", 8, DType::I64},  {"I8", 1, std::nullopt},
    {"I16", 2, std::nullopt}, {"I32", 4, std::nullopt}, {"U16", 2, std::nullopt}, {"U64", 8, std::nullopt},
    {"BOOL", 1, std::nullopt}, {"F8_E4M3", 1, DType::F8E4M3}, {"F8_E5M2", 1, DType::F8E5M2},
};

const StDType* find_st_dtype(std::string_view name) {
  for (const auto& d : kStDTypes)
    if (d.name == name) return &d;
  return nullptr;
}

constexpr std::uint64_t kMaxHeader = 100u << 20;  // the format's own limit

}  // namespace

std::optional<std::string_view> safetensors_dtype_name(DType dt) {
  for (const auto& d : kStDTypes)
    if (d.dtype && *d.dtype == dt) return d.name;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// SafetensorsFile

SafetensorsFile::~SafetensorsFile() = default;

Result<std::shared_ptr<SafetensorsFile>> SafetensorsFile::open(const std::filesystem::path& path) {
  const std::string label = path.string();
  ZELV_TRY(auto m, detail::map_file(path, 8, "invalid safetensors file " + label + ": shorter than its 8-byte header length"));
  auto r = from_buffer(m->data, m->size, label);
  if (r.ok()) {
    (*r)->mapping_ = std::move(m);
    (*r)->path_ = path;
  }
  return r;
}

Result<std::shared_ptr<SafetensorsFile>> SafetensorsFile::from_buffer(const void* data, std::size_t size,
                                                                      std::string label) {
  std::shared_ptr<SafetensorsFile> f(new SafetensorsFile());
  f->label_ = label;
  f->base_ = static_cast<const std::uint8_t*>(data);
  f->size_ = size;
  auto bad = [&](const std::string& why) { return zelv::err("invalid safetensors file " + label + ": " + why); };
  if (size < 8) return bad("shorter than its 8-byte header length");
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | f->base_[i];
  if (n > size - 8) return bad("header length " + std::to_string(n) + " runs past the end of the file");
  if (n > kMaxHeader) return bad("header length " + std::to_string(n) + " is too large");
  f->data_start_ = 8 + n;
  const std::uint64_t data_len = size - f->data_start_;

  JParser parser(reinterpret_cast<const char*>(f->base_ + 8), static_cast<std::size_t>(n));
  auto doc = parser.parse_document();
  if (!doc.ok()) return bad(doc.error());
  if (doc->kind != JValue::Object) return bad("header is not a JSON object");

  struct Range {
    std::uint64_t begin, end;
    const std::string* name;
  };
  std::vector<Range> ranges;
  for (auto& [name, v] : doc->members) {
    if (name == "__metadata__") {
      if (v.kind != JValue::Object) return bad("__metadata__ is not an object");
      for (auto& [k, mv] : v.members) {
        if (mv.kind != JValue::String) return bad("__metadata__ value of \"" + k + "\" is not a string");
        f->metadata_.emplace(k, mv.str);
      }
      continue;
    }
    if (v.kind != JValue::Object) return bad("entry \"" + name + "\" is not an object");
    const JValue *dt = nullptr, *shape = nullptr, *offs = nullptr;
    for (auto& [k, mv] : v.members) {
      if (k == "dtype") dt = &mv;
      else if (k == "shape") shape = &mv;
      else if (k == "data_offsets") offs = &mv;
      else return bad("entry \"" + name + "\" has an unknown field \"" + k + "\"");
    }
    if (!dt || dt->kind != JValue::String) return bad("entry \"" + name + "\" has no dtype string");
    if (!shape || shape->kind != JValue::Array) return bad("entry \"" + name + "\" has no shape list");
    if (!offs || offs->kind != JValue::Array || offs->items.size() != 2 || offs->items[0].kind != JValue::Uint ||
        offs->items[1].kind != JValue::Uint)
      return bad("entry \"" + name + "\" has no [begin, end] data_offsets");
    SafetensorsEntry e;
    e.name = name;
    e.dtype_text = dt->str;
    e.begin = offs->items[0].num;
    e.end = offs->items[1].num;
    if (e.begin > e.end) return bad("entry \"" + name + "\" has begin after end");
    if (e.end > data_len)
      return bad("entry \"" + name + "\" ends at " + std::to_string(e.end) + ", past the data section of " +
                 std::to_string(data_len) + " bytes");
    // The product of the entries other than zero must fit as well: a zero
    // makes the element count 0, but sizes and strides formed in another
    // order would still overflow.
    std::uint64_t elems = 1, span = 1;
    std::vector<std::int64_t> dims;
    for (const auto& d : shape->items) {
      if (d.kind != JValue::Uint) return bad("entry \"" + name + "\" has a shape entry that is not an integer");
      if (d.num > static_cast<std::uint64_t>(INT64_MAX) ||
          __builtin_mul_overflow(span, std::max<std::uint64_t>(d.num, 1), &span) ||
          span > static_cast<std::uint64_t>(INT64_MAX))
        return bad("entry \"" + name + "\" has a shape whose element count overflows");
      elems *= d.num;  // at most span
      dims.push_back(static_cast<std::int64_t>(d.num));
    }
    const StDType* st = find_st_dtype(e.dtype_text);
    if (st) {
      std::uint64_t bytes = 0;
      if (__builtin_mul_overflow(elems, static_cast<std::uint64_t>(st->size), &bytes))
        return bad("entry \"" + name + "\" has a shape whose byte size overflows");
      if (bytes != e.end - e.begin)
        return bad("entry \"" + name + "\" has shape " + Shape(std::span<const std::int64_t>(dims.data(), std::min<std::size_t>(dims.size(), kMaxRank))).to_string() +
                   (dims.size() > kMaxRank ? "..." : "") + " of " + e.dtype_text + " (" + std::to_string(bytes) +
                   " bytes) but a data range of " + std::to_string(e.end - e.begin) + " bytes");
      e.dtype = st->dtype;
      if (!st->dtype) e.problem = "unsupported dtype " + e.dtype_text + " of tensor " + name;
    } else {
      e.problem = "unknown dtype " + e.dtype_text + " of tensor " + name;
    }
    if (dims.size() > static_cast<std::size_t>(kMaxRank)) {
      if (e.problem.empty()) e.problem = "tensor " + name + " has more than " + std::to_string(kMaxRank) + " dimensions";
    } else {
      e.shape = Shape(std::span<const std::int64_t>(dims));
    }
    ranges.push_back(Range{e.begin, e.end, nullptr});
    auto [it, inserted] = f->entries_.emplace(name, std::move(e));
    if (!inserted) return bad("duplicate tensor \"" + name + "\"");
    ranges.back().name = &it->first;
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  // Sorted by start: a range overlaps an earlier one exactly when it starts
  // before the furthest end seen so far (empty ranges overlap nothing).
  const Range* reach = nullptr;
  for (const Range& r : ranges) {
    if (r.end == r.begin) continue;
    if (reach && r.begin < reach->end) return bad("data of \"" + *reach->name + "\" and \"" + *r.name + "\" overlap");
    if (!reach || r.end > reach->end) reach = &r;
  }
  return f;
}

const SafetensorsEntry* SafetensorsFile::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

Result<Tensor> SafetensorsFile::load(std::string_view name) const {
  const SafetensorsEntry* e = find(name);
  if (!e) return zelv::err("cannot find tensor " + std::string(name));
  if (!e->problem.empty()) return zelv::err(e->problem);
  const std::uint8_t* p = base_ + data_start_ + e->begin;
  const std::size_t bytes = static_cast<std::size_t>(e->end - e->begin);
  const std::size_t es = dtype_size(*e->dtype);
  if (reinterpret_cast<std::uintptr_t>(p) % es == 0) {
    // A view of the mapping; the storage pins this file.
    auto keep = std::const_pointer_cast<SafetensorsFile>(shared_from_this());
    auto st = std::make_shared<Storage>(Device::cpu(), const_cast<std::uint8_t*>(p), bytes,
                                        std::shared_ptr<void>(keep, const_cast<SafetensorsFile*>(this)));
    return Tensor(std::move(st), *e->dtype, e->shape, contiguous_strides(e->shape), 0);
  }
  // Unaligned data: copy into aligned memory.
  return from_bytes(p, bytes, *e->dtype, e->shape, Device::cpu());
}

// ---------------------------------------------------------------------------
// WeightStore

struct WeightStore::Shared {
  std::vector<std::shared_ptr<SafetensorsFile>> files;
  std::map<std::string, std::size_t, std::less<>> index;  // name -> file
  // Per file: the line about converting its tensors at load was printed.
  std::unique_ptr<std::atomic<bool>[]> conversion_told;
};

Result<WeightStore> WeightStore::open(const std::vector<std::filesystem::path>& paths, DType dtype, Device device) {
  std::vector<std::shared_ptr<SafetensorsFile>> files;
  for (const auto& p : paths) {
    ZELV_TRY(auto f, SafetensorsFile::open(p));
    files.push_back(std::move(f));
  }
  return from_files(std::move(files), dtype, device);
}

Result<WeightStore> WeightStore::from_files(std::vector<std::shared_ptr<SafetensorsFile>> files, DType dtype,
                                            Device device) {
  if (!is_float(dtype)) return zelv::err("weight store: load dtype must be a float dtype");
  ZELV_TRY(Backend * be, backend_for(device));
  (void)be;
  auto shared = std::make_shared<Shared>();
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (const auto& [name, e] : files[i]->entries()) {
      auto [it, inserted] = shared->index.emplace(name, i);
      if (!inserted)
        return zelv::err("tensor " + name + " appears in both " + files[it->second]->path().string() + " and " +
                         files[i]->path().string());
    }
  }
  shared->conversion_told = std::make_unique<std::atomic<bool>[]>(files.size());
  shared->files = std::move(files);
  WeightStore s;
  s.files_ = std::move(shared);
  s.dtype_ = dtype;
  s.device_ = device;
  return s;
}

WeightStore WeightStore::scoped(std::string_view prefix) const {
  WeightStore s = *this;
  if (prefix.empty()) return s;
  s.prefix_ = prefix_.empty() ? std::string(prefix) : prefix_ + "." + std::string(prefix);
  return s;
}

WeightStore WeightStore::with_rename(RenameFn fn) const {
  WeightStore s = *this;
  s.rename_ = std::make_shared<const RenameFn>(std::move(fn));
  return s;
}

WeightStore WeightStore::with_dtype(DType dtype) const {
  WeightStore s = *this;
  s.dtype_ = dtype;
  return s;
}

WeightStore WeightStore::with_device(Device device) const {
  WeightStore s = *this;
  s.device_ = device;
  return s;
}

WeightStore WeightStore::keep_stored() const {
  WeightStore s = *this;
  s.keep_stored_ = device_.is_cpu();
  return s;
}

std::string WeightStore::full_name(std::string_view name) const {
  std::string full = prefix_.empty() ? std::string(name) : prefix_ + "." + std::string(name);
  if (rename_ && *rename_) full = (*rename_)(full);
  return full;
}

bool WeightStore::contains(std::string_view name) const {
  if (!files_) return false;
  return files_->index.find(full_name(name)) != files_->index.end();
}

std::vector<std::string> WeightStore::names() const {
  std::vector<std::string> out;
  if (!files_) return out;
  for (const auto& [n, i] : files_->index) out.push_back(n);
  return out;
}

std::uint64_t WeightStore::load_bytes() const {
  if (!files_) return 0;
  const std::string scope = prefix_.empty() ? std::string() : prefix_ + ".";
  std::uint64_t total = 0;
  for (const auto& [name, i] : files_->index) {
    if (name.compare(0, scope.size(), scope) != 0) continue;
    const SafetensorsEntry* e = files_->files[i]->find(name);
    if (!e || !e->dtype || !e->problem.empty()) continue;
    if (is_f8(*e->dtype) && refuses_f8()) continue;  // load() refuses it: nothing is held
    const DType as = is_f8(*e->dtype)      ? f8_load_dtype(*e->dtype, e->shape.rank())
                     : is_float(*e->dtype) ? dtype_
                                           : *e->dtype;
    const auto bytes = dtype_storage_bytes(as, static_cast<std::uint64_t>(e->shape.numel()));
    if (bytes) total += *bytes;
  }
  return total;
}

DType WeightStore::f8_load_dtype(DType stored, int rank) const {
  if (rank == 2 && (keep_stored_ || dtype_ == DType::BF16)) return stored;
  return keep_stored_ ? DType::BF16 : dtype_;
}

Result<Tensor> WeightStore::load(std::string_view name, const Shape* expected, std::optional<DType> dtype) const {
  const std::string full = full_name(name);
  if (!files_) return zelv::err("cannot find tensor " + full);
  auto it = files_->index.find(full);
  if (it == files_->index.end()) return zelv::err("cannot find tensor " + full);
  const auto& file = files_->files[it->second];
  const SafetensorsEntry* e = file->find(full);
  if (!e->problem.empty()) return zelv::err(e->problem);
  const bool f8 = is_f8(*e->dtype);
  if (f8 && refuses_f8()) return zelv::err("unsupported dtype " + e->dtype_text + " of tensor " + full);
  if (expected && e->shape != *expected)
    return zelv::err("shape mismatch for " + full + ", got " + e->shape.to_string() + ", expected " +
                     expected->to_string());
  ZELV_TRY(Tensor t, file->load(full));
  DType target = dtype ? *dtype : dtype_;
  if (f8 && !dtype) {
    target = f8_load_dtype(t.dtype(), t.rank());
  } else if (!dtype && keep_stored_ && is_float(t.dtype()) && t.dtype() != target) {
    const DType st = t.dtype();
    if (st == DType::F32 || st == DType::F16 || st == DType::BF16) {
      target = st;
    } else if (!files_->conversion_told[it->second].exchange(true)) {
      std::printf("converting the %s tensors of %s to %s at load: products take F32, F16 or BF16 weights\n",
                  e->dtype_text.c_str(), file->path().string().c_str(),
                  std::string(safetensors_dtype_name(target).value_or(dtype_name(target))).c_str());
      std::fflush(stdout);
    }
  }
  if ((is_float(t.dtype()) || f8) && t.dtype() != target) {
    auto c = to_dtype(t, target);
    if (!c.ok()) return zelv::err("loading " + full + ": " + c.error());
    t = std::move(c).value();
  }
  if (t.device() != device_) {
    auto d = to_device(t, device_);
    if (!d.ok()) return zelv::err("loading " + full + ": " + d.error());
    t = std::move(d).value();
  }
  return t;
}

Result<Tensor> WeightStore::get(std::string_view name, const Shape& expected) const {
  return load(name, &expected, std::nullopt);
}
Result<Tensor> WeightStore::get_unchecked(std::string_view name) const { return load(name, nullptr, std::nullopt); }
Result<Tensor> WeightStore::get_as(std::string_view name, const Shape& expected, DType dtype) const {
  return load(name, &expected, dtype);
}

// ---------------------------------------------------------------------------
// Writer

namespace {

std::string json_escape(std::string_view s) {
  std::string o = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') o += "\\\"";
    else if (c == '\\') o += "\\\\";
    else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      o += buf;
    } else {
      o += c;
    }
  }
  return o + "\"";
}

}  // namespace

Status write_safetensors(const std::filesystem::path& path, const std::map<std::string, Tensor>& tensors,
                         const std::map<std::string, std::string>& metadata) {
  std::string header = "{";
  bool first = true;
  if (!metadata.empty()) {
    header += "\"__metadata__\":{";
    bool mf = true;
    for (const auto& [k, v] : metadata) {
      if (!mf) header += ",";
      mf = false;
      header += json_escape(k) + ":" + json_escape(v);
    }
    header += "}";
    first = false;
  }
  std::uint64_t offset = 0;
  std::vector<std::pair<const Tensor*, std::uint64_t>> order;
  for (const auto& [name, t] : tensors) {
    if (name == "__metadata__") return zelv::err("write_safetensors: reserved tensor name __metadata__");
    if (!t.defined()) return zelv::err("write_safetensors: tensor " + name + " is undefined");
    auto dn = safetensors_dtype_name(t.dtype());
    if (!dn) return zelv::err("write_safetensors: dtype " + std::string(dtype_name(t.dtype())) + " of " + name +
                              " has no safetensors name");
    const std::uint64_t bytes = static_cast<std::uint64_t>(t.numel()) * dtype_size(t.dtype());
    if (!first) header += ",";
    first = false;
    header += json_escape(name) + ":{\"dtype\":\"" + std::string(*dn) + "\",\"shape\":[";
    for (int i = 0; i < t.rank(); ++i) header += (i ? "," : "") + std::to_string(t.shape()[i]);
    header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + bytes) + "]}";
    order.emplace_back(&t, offset);
    offset += (bytes + 7) / 8 * 8;
  }
  header += "}";
  while ((8 + header.size()) % 8 != 0) header += ' ';

  return detail::write_file_atomically(path, [&](int fd) -> Status {
    using detail::write_all;
    std::uint8_t len[8];
    const std::uint64_t hl = header.size();
    for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(hl >> (8 * i));
    ZELV_CHECK(write_all(fd, len, 8));
    ZELV_CHECK(write_all(fd, header.data(), header.size()));
    std::uint64_t written = 0;
    static const std::uint8_t zeros[8] = {};
    for (const auto& [t, off] : order) {
      if (off > written) {
        ZELV_CHECK(write_all(fd, zeros, static_cast<std::size_t>(off - written)));
        written = off;
      }
      ZELV_TRY(auto bytes, to_bytes(*t));
      ZELV_CHECK(write_all(fd, bytes.data(), bytes.size()));
      written += bytes.size();
    }
    return {};
  });
}

}  // namespace zelv_tensor
