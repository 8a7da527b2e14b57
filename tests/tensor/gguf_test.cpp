// GGUF files: the numpy reference fixture (metadata of every type, blocks of
// every format), the store, the writer, the corrupt-file table, truncations,
// mutated headers and the memory of a huge sparse file.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "tensor/gguf.hpp"
#include "test_util.hpp"
#include "tests/support/sparse_weights.hpp"

using zt::DType;
using zt::GgufType;
using zt::GgufValue;
using zt::Shape;
using zt::Tensor;
namespace fs = std::filesystem;

namespace {


// A file that cannot be opened gives an empty vector rather than an error, so callers check that
// the bytes parse before relying on them.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


fs::path gguf_fixtures() { return fixture_dir() / "gguf"; }

// A hand-made GGUF byte stream, built field by field (independent of the
// writer under test).
struct Bytes {
  std::vector<std::uint8_t> b;
  // Like the other builders it returns the stream itself, which lets a whole file be written as
  // one chained expression.
  Bytes& raw(std::initializer_list<std::uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  // Emits the low n bytes of v, least significant first: le(0x0102, 4) appends 02 01 00 00. n must
  // not exceed 8, because a shift of 64 or more is undefined.
  Bytes& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& u32(std::uint32_t v) { return le(v, 4); }
  Bytes& u64(std::uint64_t v) { return le(v, 8); }
  // A string is a 64-bit length followed by its bytes, with no terminator.
  Bytes& str(const std::string& s) {
    u64(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Writes the 24 fixed bytes at the start. The counts are not tied to what is appended later, so
  // a case can declare more tensors or keys than it supplies.
  Bytes& head(std::uint64_t tensors, std::uint64_t kvs, std::uint32_t version = 3) {
    raw({'G', 'G', 'U', 'F'});
    u32(version);
    u64(tensors);
    return u64(kvs);
  }
  // A tensor info: dims innermost first.
  Bytes& info(const std::string& name, std::vector<std::uint64_t> dims, std::uint32_t type, std::uint64_t off) {
    str(name);
    u32(static_cast<std::uint32_t>(dims.size()));
    for (auto d : dims) u64(d);
    u32(type);
    // The offset counts from the start of the data section, not from the start of the file.
    return u64(off);
  }
  // Pads to a multiple of a counted from the start of the stream, and adds nothing if already
  // there. a must not be zero.
  Bytes& pad(std::size_t a) {
    while (b.size() % a) b.push_back(0);
    return *this;
  }
  Bytes& zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
};

// Opens the bytes under the label case.gguf, which the error text then carries. An empty result
// means the file opened.
std::string open_error(const std::vector<std::uint8_t>& b) {
  auto f = zt::GgufFile::from_buffer(b.data(), b.size(), "case.gguf");
  return f.ok() ? std::string() : f.error();
}

// Maps the bit patterns to integers that rise with the float value, then subtracts. Negative
// floats count down from zero, so -0 and +0 both map to 0, and the smallest negative and positive
// denormals (-1 and 1) are 2 apart. The keys are 64-bit because the difference of two 32-bit keys
// can overflow 32 signed bits.
std::uint32_t ulp_distance(float a, float b) {
  auto key = [](float f) {
    const std::int32_t i = static_cast<std::int32_t>(zt::f32_bits(f));
    return i < 0 ? static_cast<std::int64_t>(INT32_MIN) - i : static_cast<std::int64_t>(i);
  };
  const auto d = key(a) - key(b);
  return static_cast<std::uint32_t>(d < 0 ? -d : d);
}

}  // namespace

// ZELV's dequantization of the numpy-made random blocks equals numpy's: bit
// for bit where the formula is exact in f32, within 2 ulp otherwise.
TEST(Gguf, DequantizationMatchesReference) {
  auto store = MUST(zt::GgufStore::open(gguf_fixtures() / "blocks.gguf"));
  auto want = MUST(zt::GgufFile::open(gguf_fixtures() / "blocks_f32.gguf"));
  // The loop follows the reference's names, so a shortened reference would silently compare less.
  // Fixing the count prevents that.
  ASSERT_EQ(want->tensors().size(), 15u);
  for (const auto& ti : want->tensors()) {
    SCOPED_TRACE(ti.name);
    const auto exact = ti.name == "w.q4_0" || ti.name == "w.q5_0" || ti.name == "w.q8_0" || ti.name == "w.f16" ||
                       ti.name == "w.bf16" || ti.name == "w.f32";
    auto got = vec_f32(MUST(store.get_f32(ti.name, ti.shape)));
    auto ref = vec_f32(MUST(want->load(ti.name)));
    ASSERT_EQ(got.size(), ref.size());
    std::uint32_t worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (exact) {
        // Comparing bits instead of floats tells -0 from +0 and lets a NaN equal itself.
        ASSERT_EQ(zt::f32_bits(got[i]), zt::f32_bits(ref[i])) << "element " << i << ": " << got[i] << " vs " << ref[i];
      } else {
        // Keeps the largest distance so that one check after the loop covers the tensor. For the
        // exact tensors it stays 0 and that check passes trivially.
        worst = std::max(worst, ulp_distance(got[i], ref[i]));
      }
    }
    EXPECT_LE(worst, 2u);
    // The stored form keeps its block dtype; to_dtype dequantizes the same.
    auto stored = MUST(store.get(ti.name, ti.shape));
    if (zt::is_quantized(stored.dtype())) {
      EXPECT_EQ(vec_f32(MUST(zt::to_dtype(stored, DType::F32))), got);
      auto half = vec_f32(MUST(zt::to_dtype(stored, DType::BF16)));
      // BF16 output must equal the F32 result rounded element by element. The step of 97 is 3 * 32
      // + 1, so successive samples move one place along a 32-element block instead of hitting the
      // same place each time.
      for (std::size_t i = 0; i < got.size(); i += 97) EXPECT_EQ(half[i], zt::bf16_to_f32(zt::f32_to_bf16(got[i])));
    }
  }
}

TEST(Gguf, MetadataOfEveryType) {
  auto f = MUST(zt::GgufFile::open(gguf_fixtures() / "blocks.gguf"));
  EXPECT_EQ(f->version(), 3u);
  EXPECT_EQ(f->alignment(), 64u);
  EXPECT_EQ(f->data_offset() % 64, 0u);
  // The unsigned samples lie above the signed range of their width (200 > 127, 60000 > 32767), so
  // a value read with the wrong sign would show up here.
  EXPECT_EQ(MUST(f->get_uint("t.u8", GgufType::U8)), 200u);
  EXPECT_EQ(MUST(f->get_int("t.i8", GgufType::I8)), -100);
  EXPECT_EQ(MUST(f->get_uint("t.u16", GgufType::U16)), 60000u);
  EXPECT_EQ(MUST(f->get_int("t.i16", GgufType::I16)), -30000);
  EXPECT_EQ(MUST(f->get_uint("t.u32", GgufType::U32)), 4000000000u);
  EXPECT_EQ(MUST(f->get_int("t.i32", GgufType::I32)), -2000000000);
  // The stored f32 is widened to double, so the expected value is 0.1f widened too; the double 0.1
  // is a different number.
  EXPECT_EQ(MUST(f->get_float("t.f32", GgufType::F32)), static_cast<double>(0.1f));
  EXPECT_TRUE(MUST(f->get_bool("t.bool")));
  EXPECT_EQ(MUST(f->get_string("t.string")), "h\xc3\xa9llo");
  EXPECT_EQ(MUST(f->get_string("t.empty_string")), "");
  EXPECT_EQ(MUST(f->get_uint("t.u64", GgufType::U64)), UINT64_MAX);
  EXPECT_EQ(MUST(f->get_int("t.i64", GgufType::I64)), INT64_MIN);
  EXPECT_EQ(MUST(f->get_float("t.f64", GgufType::F64)), -1.0e300);
  const GgufValue* strings = MUST(f->get_array("t.strings", GgufType::String));
  ASSERT_EQ(strings->items.size(), 3u);
  EXPECT_EQ(strings->items[1].s, "");
  EXPECT_TRUE(MUST(f->get_array("t.empty_array", GgufType::I32))->items.empty());
  const GgufValue* nested = MUST(f->get_array("t.nested", GgufType::Array));
  ASSERT_EQ(nested->items.size(), 3u);
  EXPECT_EQ(nested->items[0].items[1].u, 2u);
  EXPECT_TRUE(nested->items[1].items.empty());
  // The inner arrays carry their own element types: the first holds numbers while the third holds
  // strings.
  EXPECT_EQ(nested->items[2].elem, GgufType::String);
  // Typed lookups name the key and the types.
  EXPECT_EQ(f->get_uint("t.i8", GgufType::U32).error(),
            "metadata key t.i8 in " + (gguf_fixtures() / "blocks.gguf").string() + " has type i8, expected u32");
  EXPECT_NE(f->get_string("nope").error().find("missing metadata key nope"), std::string::npos);
  EXPECT_NE(f->get_array("t.strings", GgufType::U8).error().find("is an array of string, expected u8"), std::string::npos);
  // Tensor infos: dims innermost first, shapes outermost first.
  const auto* q4k = f->find_tensor("w.q4_k");
  ASSERT_NE(q4k, nullptr);
  EXPECT_EQ(q4k->dims, (std::vector<std::uint64_t>{512, 3}));
  EXPECT_EQ(q4k->shape, (Shape{3, 512}));
  EXPECT_EQ(q4k->type->name, "Q4_K");
  // A row of 512 elements is 2 blocks of 256, there are 3 rows, and a Q4_K block takes 144 bytes:
  // 864 bytes in all.
  EXPECT_EQ(q4k->bytes, 2u * 3 * 144);
  std::uint64_t total = 0;
  for (const auto& t : f->tensors()) total += t.bytes;
  // The total is the sum of tensor data sizes, without the alignment padding between tensors.
  EXPECT_EQ(f->total_tensor_bytes(), total);
}

TEST(Gguf, StoreScopesAndErrors) {
  auto store = MUST(zt::GgufStore::open(gguf_fixtures() / "blocks.gguf"));
  auto w = store.scoped("w");
  EXPECT_TRUE(w.contains("q4_0"));
  EXPECT_FALSE(w.contains("q4_9"));
  EXPECT_EQ(w.full_name("x"), "w.x");
  EXPECT_EQ(store.scoped("blocks").scoped(std::int64_t{3}).full_name("a.weight"), "blocks.3.a.weight");
  auto t = MUST(w.get("q6_k", {3, 512}));
  EXPECT_EQ(t.dtype(), DType::Q6K);
  EXPECT_EQ(w.get("missing", {1}).error(), "cannot find tensor w.missing");
  // Both shapes hold 1536 elements, so this passes only if the shapes themselves are compared, not
  // the element counts. "Got" is the shape in the file and "expected" is the caller's.
  EXPECT_EQ(w.get("q6_k", {512, 3}).error(), "shape mismatch for w.q6_k, got [3, 512], expected [512, 3]");
  // Known types without kernels open; only their request fails.
  EXPECT_TRUE(w.contains("iq4_xs"));
  EXPECT_EQ(w.get("iq4_xs", {1, 256}).error(), "unsupported tensor type IQ4_XS of tensor w.iq4_xs");
  auto names = store.names();
  EXPECT_EQ(names.size(), 16u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(Gguf, TypeTable) {
  // Every type of the format with its block geometry; each supported block
  // dtype maps back to its type.
  EXPECT_EQ(zt::ggml_types().size(), 32u);
  for (DType dt : {DType::Q4_0, DType::Q4_1, DType::Q5_0, DType::Q5_1, DType::Q8_0, DType::Q8_1, DType::Q2K, DType::Q3K,
                   DType::Q4K, DType::Q5K, DType::Q6K, DType::Q8K, DType::F32, DType::F16, DType::BF16}) {
    const auto* t = zt::find_ggml_type(dt);
    ASSERT_NE(t, nullptr);
    // Block geometry is kept both in the format's type table and in the dtype table. If the two
    // disagreed, sizes computed from one would not fit blocks decoded with the other.
    EXPECT_EQ(t->block_elems, zt::dtype_info(dt).block_elems);
    EXPECT_EQ(t->block_bytes, zt::dtype_info(dt).block_bytes);
  }
  EXPECT_EQ(zt::find_ggml_type(23u)->name, "IQ4_XS");
  EXPECT_EQ(zt::find_ggml_type(4u), nullptr);  // retired id
}

// Write then read returns every metadata type and every tensor, with any
// alignment; numpy's reader parses what ZELV wrote (tests/reference).
TEST(Gguf, WriteReadRoundTrip) {
  ScratchDir dir;
  // Many values sit at the edge of their type: the extremes of u16, i16, u64 and i64, a negative
  // zero, an empty string, and an empty array inside an array.
  std::vector<std::pair<std::string, GgufValue>> meta = {
      {"a.u8", GgufValue::make_u8(7)},
      {"a.i8", GgufValue::make_i8(-7)},
      {"a.u16", GgufValue::make_u16(65535)},
      {"a.i16", GgufValue::make_i16(-32768)},
      {"a.u32", GgufValue::make_u32(123456789)},
      {"a.i32", GgufValue::make_i32(-123456789)},
      {"a.f32", GgufValue::make_f32(-0.0f)},
      {"a.bool", GgufValue::make_bool(false)},
      {"a.string", GgufValue::make_string("")},
      {"a.u64", GgufValue::make_u64(UINT64_MAX)},
      {"a.i64", GgufValue::make_i64(INT64_MIN)},
      {"a.f64", GgufValue::make_f64(3.5)},
      {"a.arr", GgufValue::make_array(GgufType::Array, {GgufValue::make_array(GgufType::I16, {GgufValue::make_i16(-1)}),
                                                        GgufValue::make_array(GgufType::String, {})})},
  };
  // Rows of 512 divide evenly into both 32-element and 256-element blocks, so the same source
  // converts to all the dtypes below. The fixed seed keeps the data repeatable.
  std::vector<float> v(2 * 512);
  std::mt19937 rng(5);
  std::normal_distribution<float> nd;
  for (auto& x : v) x = nd(rng);
  auto src = host_f32(v, {2, 512});
  std::vector<zt::GgufWriteTensor> ts;
  const std::vector<DType> dts = {DType::F32, DType::F16,  DType::BF16, DType::Q4_0, DType::Q4_1, DType::Q5_0,
                                  DType::Q5_1, DType::Q8_0, DType::Q8_1, DType::Q2K,  DType::Q3K,  DType::Q4K,
                                  DType::Q5K,  DType::Q6K,  DType::Q8K};
  // Tensors are added in the order of dts, and the check after reading relies on that by using one
  // index for both lists.
  for (DType dt : dts) ts.push_back(MUST(zt::gguf_tensor(std::string("t.") + std::string(zt::dtype_name(dt)), MUST(zt::to_dtype(src, dt)))));
  for (std::uint32_t align : {1u, 32u, 64u, 4096u}) {
    SCOPED_TRACE(align);
    // A fresh copy per pass keeps a single general.alignment key in the file; adding to the shared
    // list would produce duplicate keys, which the reader rejects.
    auto m = meta;
    m.emplace_back("general.alignment", GgufValue::make_u32(align));
    const auto p = dir.path() / ("rt" + std::to_string(align) + ".gguf");
    ASSERT_TRUE(zt::write_gguf(p, m, ts).ok());
    // ZELV_GGUF_SAMPLE=path keeps a copy for tests/reference/gguf_ref.py read.
    if (const char* keep = std::getenv("ZELV_GGUF_SAMPLE"); keep && align == 64) fs::copy_file(p, keep, fs::copy_options::overwrite_existing);
    auto f = MUST(zt::GgufFile::open(p));
    EXPECT_EQ(f->alignment(), align);
    ASSERT_EQ(f->metadata().size(), m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
      EXPECT_EQ(f->metadata()[i].first, m[i].first);
      EXPECT_TRUE(f->metadata()[i].second == m[i].second) << m[i].first;
    }
    for (std::size_t i = 0; i < ts.size(); ++i) {
      auto t = MUST(f->load(ts[i].name));
      EXPECT_EQ(t.dtype(), dts[i]);
      EXPECT_EQ(t.shape(), (Shape{2, 512}));
      // Comparing raw bytes shows that the blocks were stored as they were, not decoded and
      // encoded again.
      EXPECT_EQ(MUST(zt::to_bytes(t)), ts[i].data) << ts[i].name;
    }
  }
  // No temporary file is left behind.
  int files = 0;
  // A hidden file counts as 100, so a leftover dotted temporary gives at least 104 instead of the
  // 4 files written, one per alignment.
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.path().filename().string()[0] == '.' ? 100 : 1;
  EXPECT_EQ(files, 4);
  // A bad tensor is refused and leaves no file.
  auto bad = ts[0];
  // One byte short: 2 * 512 floats need 4096 bytes and 4095 remain.
  bad.data.pop_back();
  EXPECT_FALSE(zt::write_gguf(dir.path() / "bad.gguf", meta, {bad}).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "bad.gguf"));
}

// The corrupt-file table: each case a clear error naming the file and the fault.
TEST(Gguf, CorruptFilesAreRejected) {
  // Value type 4 is u32.
  auto kv_u32 = [](Bytes& b, const std::string& k, std::uint32_t v) { b.str(k).u32(4).u32(v); };
  // Builds a file with a single tensor named t and no metadata, so the default alignment of 32
  // applies. data is the number of bytes after the padding, which starts the data section at byte
  // 64 for one or two dimensions.
  auto one_tensor = [](std::vector<std::uint64_t> dims, std::uint32_t type, std::uint64_t off, std::size_t data) {
    Bytes b;
    b.head(1, 0).info("t", std::move(dims), type, off).pad(32).zeros(data);
    return b.b;
  };
  // error is a fragment looked for within the message, not the full text.
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"bad magic", Bytes().raw({'G', 'G', 'U', 'X'}).u32(3).u64(0).u64(0).b, "bad magic"});
  cases.push_back({"version 1", Bytes().head(0, 0, 1).b, "unsupported version 1"});
  cases.push_back({"version 4", Bytes().head(0, 0, 4).b, "unsupported version 4"});
  // This is version 3 with its four bytes in the opposite order.
  cases.push_back({"byte-swapped", Bytes().head(0, 0, 0x03000000).b, "byte-swapped"});
  cases.push_back({"tensor count", Bytes().head(1u << 20, 0).b, "tensor count 1048576 runs past the end"});
  cases.push_back({"key count", Bytes().head(0, UINT64_MAX).b, "metadata count 18446744073709551615 runs past"});
  cases.push_back({"string past end", Bytes().head(0, 1).u64(100).raw({'a', 'b'}).zeros(11).b, "of length 100 runs past"});
  // The length is read up to byte 32, and 32 + (2^64 - 1) wraps to 31, which is inside this
  // 45-byte file. The bound must therefore be checked without a sum that can wrap.
  cases.push_back({"string 2^64-1", Bytes().head(0, 1).u64(UINT64_MAX).zeros(13).b, "of length 18446744073709551615 runs past"});
  cases.push_back({"empty key", Bytes().head(0, 1).str("").u32(0).raw({1}).b, "empty metadata key"});
  {
    Bytes b;
    b.head(0, 2);
    kv_u32(b, "k", 1);
    kv_u32(b, "k", 2);
    cases.push_back({"duplicate key", b.b, "duplicate metadata key \"k\""});
  }
  cases.push_back({"unknown value type", Bytes().head(0, 1).str("k").u32(13).u64(0).b, "unknown value type 13"});
  // The count is 2^62 - 1 elements of 8 bytes. That product wraps to 2^64 - 8, and adding the
  // position 49 wraps again to 41, inside the 65-byte file.
  cases.push_back({"array overflow", Bytes().head(0, 1).str("k").u32(9).u32(10).u64(UINT64_MAX / 4).zeros(16).b,
                   "runs past the end"});
  cases.push_back({"unknown array type", Bytes().head(0, 1).str("k").u32(9).u32(77).u64(0).b, "unknown array element type 77"});
  {
    Bytes b;
    b.head(0, 1).str("deep").u32(9);
    // Each pass opens an array holding one more array, and the empty u8 array after the loop
    // closes the chain, making 21 levels.
    for (int i = 0; i < 20; ++i) b.u32(9).u64(1);
    b.u32(0).u64(0);
    cases.push_back({"nesting too deep", b.b, "nested too deeply"});
  }
  {
    Bytes b;
    // The 4194305 one-byte elements are really present, so the limit on the number of values is
    // what fails, not the end of the file.
    b.head(0, 1).str("big").u32(9).u32(0).u64((1u << 22) + 1).zeros((1u << 22) + 1);
    cases.push_back({"too many values", b.b, "more than 4194304 metadata values"});
  }
  cases.push_back({"bool 2", Bytes().head(0, 1).str("b").u32(7).raw({2}).b, "not 0 or 1"});
  {
    Bytes b;
    b.head(0, 1);
    kv_u32(b, "general.alignment", 0);
    cases.push_back({"alignment 0", b.b, "general.alignment 0 is not a power of two"});
    Bytes c;
    c.head(0, 1);
    kv_u32(c, "general.alignment", 3);
    cases.push_back({"alignment 3", c.b, "general.alignment 3 is not a power of two"});
    cases.push_back({"alignment u64", Bytes().head(0, 1).str("general.alignment").u32(10).u64(32).b,
                     "general.alignment has type u64, expected u32"});
  }
  cases.push_back({"5 dims", one_tensor({1, 1, 1, 1, 1}, 0, 0, 32), "has 5 dimensions"});
  cases.push_back({"negative dim", one_tensor({4, static_cast<std::uint64_t>(-2)}, 0, 0, 32), "negative dimension"});
  cases.push_back({"dims overflow", one_tensor({1ull << 40, 1ull << 40}, 0, 0, 32), "product overflows"});
  // The product is 0 here, so a running product that starts with the zero would not notice that
  // the other two dimensions overflow.
  cases.push_back({"dims overflow past a zero", one_tensor({0, 1ull << 40, 1ull << 40}, 0, 0, 32), "product overflows"});
  cases.push_back({"unknown tensor type", one_tensor({4}, 4, 0, 32), "unknown type 4"});
  cases.push_back({"unknown tensor type 99", one_tensor({4}, 99, 0, 32), "unknown type 99"});
  // 48 * 2 = 96 elements would make 3 whole blocks, but a row of 48 is one and a half. Blocks may
  // not span rows, so the first dimension is tested alone.
  cases.push_back({"first dim not whole blocks", one_tensor({48, 2}, 2, 0, 128), "not a multiple of the 32-element blocks of Q4_0"});
  cases.push_back({"offset unaligned", one_tensor({4}, 0, 8, 64), "offset 8, not a multiple of the alignment 32"});
  cases.push_back({"offset past end", one_tensor({4}, 0, 64, 32), "runs past the end of the file"});
  cases.push_back({"data past end", one_tensor({64}, 0, 0, 100), "runs past the end of the file"});
  // The offset is a multiple of 32 and so passes the alignment check. Added to the data start at
  // 64 it wraps to 32, and the tensor's 16 bytes would then seem to lie inside the file.
  cases.push_back({"offset 2^64-32", one_tensor({4}, 0, UINT64_MAX - 31, 32), "runs past the end of the file"});
  {
    Bytes b;
    // Tensor a covers bytes 0 to 64 and b covers 32 to 64. Both fit in the data, so the overlap is
    // the one fault.
    b.head(2, 0).info("a", {16}, 0, 0).info("b", {8}, 0, 32).pad(32).zeros(64);
    cases.push_back({"overlapping", b.b, "data of tensors \"a\" and \"b\" overlap"});
    Bytes c;
    // The two ranges are apart, which leaves the repeated name as the one fault.
    c.head(2, 0).info("a", {4}, 0, 0).info("a", {4}, 0, 32).pad(32).zeros(64);
    cases.push_back({"duplicate tensor", c.b, "duplicate tensor name \"a\""});
  }
  cases.push_back({"too short", {'G', 'G'}, "shorter than its magic"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string e = open_error(c.bytes);
    EXPECT_NE(e.find("invalid GGUF file case.gguf: "), std::string::npos) << e;
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
  }
  // The valid base of the tensor cases opens.
  EXPECT_EQ(open_error(one_tensor({4, 2}, 0, 0, 32)), "");
  // 64 * 2 elements are 4 Q4_0 blocks of 18 bytes, so 72 bytes end the file exactly at the
  // tensor's end.
  EXPECT_EQ(open_error(one_tensor({64, 2}, 2, 0, 72)), "");
}

// Every truncation of a valid file is refused or opens with every tensor
// inside the bytes kept; thousands of mutated headers never crash.
TEST(Gguf, TruncatedAndMutatedFiles) {
  const auto good = read_file(gguf_fixtures() / "blocks.gguf");
  ASSERT_TRUE(zt::GgufFile::from_buffer(good.data(), good.size(), "good").ok());
  const auto full = MUST(zt::GgufFile::from_buffer(good.data(), good.size(), "good"));
  std::uint64_t data_end = 0;
  // The furthest end of tensor data, which may lie before the end of the file. Cuts at or beyond
  // it lose no tensor bytes and must still open.
  for (const auto& t : full->tensors()) data_end = std::max(data_end, full->data_offset() + t.offset + t.bytes);
  for (std::size_t n = 0; n < good.size(); ++n) {
    // The copy has exactly n bytes, so a read past the cut leaves the allocation instead of
    // quietly finding the original bytes.
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    auto f = zt::GgufFile::from_buffer(cut.data(), cut.size(), "cut");
    if (n < data_end) {
      ASSERT_FALSE(f.ok()) << "truncated to " << n << " bytes";
    } else {
      ASSERT_TRUE(f.ok()) << n << ": " << f.error();
    }
  }
  std::mt19937 rng(1234);
  // Edits stay before the data section, where counts, lengths, types and offsets live; changed
  // weights would still parse.
  const std::size_t header = static_cast<std::size_t>(full->data_offset());
  int opened = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    auto b = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t pos = rng() % header;
      switch (rng() % 3) {
        case 0: b[pos] = static_cast<std::uint8_t>(rng()); break;
        case 1: b[pos] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        default: b[pos] = static_cast<std::uint8_t>(rng() % 2 ? 0xff : 0); break;
      }
    }
    auto f = zt::GgufFile::from_buffer(b.data(), b.size(), "mutant");
    // Refusal is an acceptable outcome for a mutant. Those that open go on to have their tensors
    // loaded.
    if (!f.ok()) continue;
    ++opened;
    for (const auto& t : (*f)->tensors()) {
      auto x = (*f)->load(t.name);
      // Converting makes the code read the bytes that the altered info claims. Load may fail, and
      // the result is ignored because surviving is the test. The 1 MiB cap bounds the work per
      // tensor.
      if (x.ok() && t.bytes < (1u << 20)) (void)zt::to_dtype(*x, DType::F32);
    }
  }
  // Without this the loop could pass while rejecting all mutants and loading nothing.
  EXPECT_GT(opened, 0);
}

// A 4 GiB sparse file opens and one small tensor is read while the resident
// size grows only by the pages touched.
TEST(Gguf, HugeSparseFileStaysMapped) {
  ScratchDir dir;
  const auto p = dir.path() / "huge.gguf";
  const std::uint64_t rows = 65536, cols = 65536 - 512;  // about 4.25 GB of Q8_0
  // A row is 65024 / 32 = 2032 blocks of 34 bytes, or 69088 bytes, and 65536 rows make 4527751168
  // bytes. That exceeds 2^32, so sizes held in 32 bits would fail.
  const std::uint64_t big_bytes = rows * cols / 32 * 34;
  Bytes b;
  b.head(2, 0).info("small", {4}, 0, 0).info("big", {cols, rows}, 8, 32).pad(32);
  const float small[4] = {1, 2, 3, 4};
  b.b.insert(b.b.end(), reinterpret_cast<const std::uint8_t*>(small), reinterpret_cast<const std::uint8_t*>(small) + 16);
  // Fills the gap after the 16 bytes of small, so that big starts at its declared offset of 32.
  b.zeros(16);
  {
    // The inner scope closes the stream, which puts the header on disk before the file is
    // extended.
    std::ofstream o(p, std::ios::binary);
    o.write(reinterpret_cast<const char*>(b.b.data()), static_cast<std::streamsize>(b.b.size()));
  }
  // Extending a file this way adds a hole that reads as zeros, so the large tensor needs no
  // written data.
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(b.b.size() + big_bytes)), 0);
  const long before = zelv_test::sparse::resident_kib();
  auto store = MUST(zt::GgufStore::open(p));
  EXPECT_EQ(vec_f32(MUST(store.get("small", {4}))), (std::vector<float>{1, 2, 3, 4}));
  auto big = MUST(store.get("big", {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)}));
  EXPECT_EQ(big.dtype(), DType::Q8_0);
  // Row 40000 starts 2763520000 bytes into the tensor, beyond the reach of a signed 32-bit offset.
  auto ids = MUST(zt::from_host(std::span<const std::int64_t>(std::vector<std::int64_t>{40000}), {1}));
  auto row = MUST(zt::embedding(ids, big));
  // The hole decodes to zero scales and zero integers, so the row sums to exactly 0.
  EXPECT_EQ(MUST(zt::to_scalar(MUST(zt::sum_all(row)))), 0.0);
  const long grown = zelv_test::sparse::resident_kib() - before;
  // The limit is 64 MiB in KiB, far below the size of big, so reading the whole tensor into memory
  // would fail here.
  EXPECT_LT(grown, 64 * 1024) << "resident size grew by " << grown << " KiB";
  EXPECT_EQ(store.file().total_tensor_bytes(), 16 + big_bytes);
}

namespace {

// A metadata value in the text the npm cross-check prints (JavaScript's
// number and JSON forms).
std::string js_text(const GgufValue& v) {
  switch (v.type) {
    case GgufType::U8: case GgufType::U16: case GgufType::U32: case GgufType::U64: return std::to_string(v.u);
    case GgufType::I8: case GgufType::I16: case GgufType::I32: case GgufType::I64: return std::to_string(v.i);
    case GgufType::Bool: return v.u ? "true" : "false";
    case GgufType::F32: case GgufType::F64: {
      // Catches negative zero as well, which JavaScript prints as 0.
      if (v.f == 0) return "0";
      char buf[64];
      // Whole numbers print without a point or exponent; others get up to 17 significant digits,
      // so 3.5 prints as 3.5.
      std::snprintf(buf, sizeof buf, v.f == std::floor(v.f) ? "%.0f" : "%.17g", v.f);
      return buf;
    }
    case GgufType::String: {
      std::string o = "\"";
      for (char c : v.s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
      }
      return o + "\"";
    }
    case GgufType::Array: {
      std::string o = "[";
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        const auto& it = v.items[i];
        // Quoting applies to 64-bit items inside an array, so u64 values 1 and 2 give ["1","2"],
        // while a 64-bit value standing alone prints bare.
        const bool big = it.type == GgufType::U64 || it.type == GgufType::I64;  // bigints print as strings
        o += (i ? "," : "") + (big ? "\"" + js_text(it) + "\"" : js_text(it));
      }
      return o + "]";
    }
  }
  return "?";
}

}  // namespace

// The npm package @huggingface/gguf read the ZELV-written fixture into the
// same metadata and tensor infos (tests/reference/gguf_npm_check.mjs).
TEST(Gguf, IndependentParserAgreesOnWrittenFile) {
  auto f = MUST(zt::GgufFile::open(gguf_fixtures() / "zelv_written.gguf"));
  std::vector<std::string> ours = {"header version " + std::to_string(f->version()),
                                   "header tensor_count " + std::to_string(f->tensors().size()),
                                   "header kv_count " + std::to_string(f->metadata().size())};
  for (const auto& [k, v] : f->metadata()) ours.push_back("meta " + k + " " + js_text(v));
  for (const auto& t : f->tensors()) {
    // The line order is name, numeric type id, offset within the data section, then dims innermost
    // first. It must match the text file exactly.
    std::string line = "tensor " + t.name + " " + std::to_string(t.type->id) + " " + std::to_string(t.offset);
    for (auto d : t.dims) line += " " + std::to_string(d);
    ours.push_back(line);
  }
  std::ifstream in(gguf_fixtures() / "zelv_written.npm.txt");
  std::vector<std::string> theirs;
  for (std::string line; std::getline(in, line);) theirs.push_back(line);
  // Compares line by line in file order, so reordered keys or tensors fail too. A missing text
  // file also fails, because ours has at least the three header lines.
  EXPECT_EQ(ours, theirs);
}
