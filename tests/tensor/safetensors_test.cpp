// safetensors files and the weight store: round trips, scoping, renaming,
// lazy conversion, the corrupt-file table and the memory of a huge file.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "tensor/safetensors.hpp"
#include "test_util.hpp"
#include "tests/support/eight_bit.hpp"
#include "tests/support/sparse_weights.hpp"

using zt::DType;
using zt::Shape;
using zt::Tensor;
namespace fs = std::filesystem;

namespace {


std::vector<std::uint8_t> make_file(const std::string& header, std::size_t data_len, std::uint8_t fill = 0) {
  std::vector<std::uint8_t> f(8 + header.size() + data_len, fill);
  const std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(f.data() + 8, header.data(), header.size());
  return f;
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream o(p, std::ios::binary);
  o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Tensor iota(Shape s, DType dt = DType::F32) {
  auto t = MUST(zt::arange(0, static_cast<double>(s.numel()), 1, dt));
  return MUST(zt::reshape(t, s.to_vector()));
}

}  // namespace

TEST(Safetensors, RoundTripScopesAndConversion) {
  ScratchDir dir;
  const auto p = dir.path() / "model.safetensors";
  std::map<std::string, Tensor> ts = {
      {"text_model.embeddings.weight", iota({4, 3})},
      {"text_model.final_layer_norm.weight", MUST(zt::to_dtype(iota({3}), DType::F16))},
      {"text_model.final_layer_norm.bias", MUST(zt::to_dtype(iota({3}), DType::BF16))},
      {"position_ids", iota({1, 5}, DType::I64)},
      {"scale", MUST(zt::full({}, 0.5, DType::F64))},
  };
  ASSERT_TRUE(zt::write_safetensors(p, ts, {{"format", "pt"}}).ok());
  auto file = MUST(zt::SafetensorsFile::open(p));
  EXPECT_EQ(file->metadata().at("format"), "pt");
  EXPECT_EQ(file->entries().size(), 5u);

  auto store = MUST(zt::WeightStore::open({p}, DType::F16));
  auto tm = store.scoped("text_model");
  EXPECT_TRUE(tm.contains("embeddings.weight"));
  EXPECT_FALSE(tm.contains("position_ids"));
  auto emb = MUST(tm.get("embeddings.weight", {4, 3}));
  EXPECT_EQ(emb.dtype(), DType::F16);  // converted on load
  EXPECT_EQ(vec_f32(emb), vec_f32(iota({4, 3})));
  auto ln = tm.scoped("final_layer_norm");
  EXPECT_EQ(ln.prefix(), "text_model.final_layer_norm");
  EXPECT_EQ(vec_f32(MUST(ln.get("bias", {3}))), (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(MUST(ln.get_as("weight", {3}, DType::F32)).dtype(), DType::F32);
  // integer tensors keep their dtype
  auto ids = MUST(store.get("position_ids", {1, 5}));
  EXPECT_EQ(ids.dtype(), DType::I64);
  EXPECT_EQ(MUST(zt::to_scalar(MUST(store.get_unchecked("scale")))), 0.5);

  auto miss = tm.get("embeddings.bias", {3});
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error(), "cannot find tensor text_model.embeddings.bias");
  auto shape = tm.get("embeddings.weight", {3, 4});
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error(), "shape mismatch for text_model.embeddings.weight, got [4, 3], expected [3, 4]");

  // rename hook: read the file under another naming scheme
  auto renamed = store.with_rename([](std::string_view n) {
    std::string s(n);
    if (s.rfind("clip.", 0) == 0) s = "text_model." + s.substr(5);
    return s;
  });
  EXPECT_TRUE(renamed.scoped("clip").contains("embeddings.weight"));
  EXPECT_EQ(renamed.full_name("clip.x"), "text_model.x");
}

TEST(Safetensors, ShardsAndDuplicates) {
  ScratchDir dir;
  const auto a = dir.path() / "a.safetensors", b = dir.path() / "b.safetensors";
  ASSERT_TRUE(zt::write_safetensors(a, {{"x", iota({2})}}).ok());
  ASSERT_TRUE(zt::write_safetensors(b, {{"y", iota({3})}}).ok());
  auto s = MUST(zt::WeightStore::open({a, b}, DType::F32));
  EXPECT_TRUE(s.contains("x"));
  EXPECT_TRUE(s.contains("y"));
  EXPECT_EQ(s.names(), (std::vector<std::string>{"x", "y"}));
  auto dup = zt::WeightStore::open({a, a}, DType::F32);
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().find("tensor x appears in both"), std::string::npos);
  EXPECT_FALSE(zt::WeightStore::open({dir.path() / "missing.safetensors"}, DType::F32).ok());
}

// What a scope's tensors take once loaded: floats in the store's dtype,
// integers as stored, only the names below the scope.
TEST(Safetensors, LoadBytesOfAScope) {
  ScratchDir dir;
  const auto a = dir.path() / "a.safetensors", b = dir.path() / "b.safetensors";
  ASSERT_TRUE(zt::write_safetensors(a, {{"enc.x", iota({2, 3})}, {"dec.y", iota({5})}}).ok());
  const std::vector<std::int64_t> ids = {1, 2, 3};
  ASSERT_TRUE(zt::write_safetensors(b, {{"enc.ids", MUST(zt::from_host(std::span<const std::int64_t>(ids), {3}))},
                                        {"encoder.z", iota({7})}})
                  .ok());
  auto s = MUST(zt::WeightStore::open({a, b}, DType::F32));
  EXPECT_EQ(s.load_bytes(), (6 + 5 + 7) * 4u + 3 * 8u);
  EXPECT_EQ(s.scoped("enc").load_bytes(), 6 * 4u + 3 * 8u);  // not "encoder.z"
  EXPECT_EQ(s.scoped("enc").with_dtype(DType::F16).load_bytes(), 6 * 2u + 3 * 8u);
  EXPECT_EQ(s.scoped("dec").with_dtype(DType::BF16).load_bytes(), 5 * 2u);
  EXPECT_EQ(s.scoped("none").load_bytes(), 0u);
}

TEST(Safetensors, UnusedDtypesFailOnlyTheirRequest) {
  const std::string h =
      R"({"__metadata__":{"k":"v"},"ints":{"dtype":"I32","shape":[2],"data_offsets":[0,8]},)"
      R"("odd":{"dtype":"X9","shape":[1],"data_offsets":[8,9]},)"
      R"("f":{"dtype":"F32","shape":[1],"data_offsets":[12,16]}})";
  auto bytes = make_file(h, 16);
  auto file = MUST(zt::SafetensorsFile::from_buffer(bytes.data(), bytes.size(), "mem"));
  auto store = MUST(zt::WeightStore::from_files({file}, DType::F32));
  auto r = store.get("ints", {2});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unsupported dtype I32 of tensor ints");
  auto r2 = store.get_unchecked("odd");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "unknown dtype X9 of tensor odd");
  EXPECT_TRUE(store.get("f", {1}).ok());
}

TEST(Safetensors, UnalignedOffsetsAreCopied) {
  const std::string h = R"({"a":{"dtype":"U8","shape":[3],"data_offsets":[0,3]},)"
                        R"("b":{"dtype":"F32","shape":[2],"data_offsets":[3,11]}})";
  // pad the header so that the data section starts on an 8-byte boundary
  std::string hp = h;
  while ((8 + hp.size()) % 8) hp += ' ';
  auto bytes = make_file(hp, 11);
  const std::size_t d0 = 8 + hp.size();
  const float vals[2] = {1.5f, -2.25f};
  std::memcpy(bytes.data() + d0 + 3, vals, 8);
  auto file = MUST(zt::SafetensorsFile::from_buffer(bytes.data(), bytes.size(), "mem"));
  auto t = MUST(file->load("b"));
  EXPECT_EQ(vec_f32(t), (std::vector<float>{1.5f, -2.25f}));
}

// Every corrupt header gives a clear error that names the fault; none may
// crash or read out of bounds (run under AddressSanitizer in the sanitizer
// build).
TEST(Safetensors, CorruptFilesAreRejected) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* expect;
  };
  auto hdr = [](std::string h, std::size_t data = 64) { return make_file(h, data); };
  std::vector<std::uint8_t> header_past_end = make_file("{}", 0);
  header_past_end[0] = 200;
  std::vector<std::uint8_t> header_huge(16, 0);
  header_huge[7] = 0x80;
  const std::vector<Case> cases = {
      {"too short", {1, 2, 3}, "shorter than its 8-byte header length"},
      {"header length past the end", header_past_end, "runs past the end of the file"},
      {"header length 2^63", header_huge, "runs past the end of the file"},
      {"not JSON", hdr("{\"a\":"), "JSON header ends early"},
      {"not an object", hdr("[1,2]"), "header is not a JSON object"},
      {"trailing garbage", hdr("{} x"), "unexpected data after the JSON header"},
      {"offsets past the data", hdr(R"({"a":{"dtype":"F32","shape":[32],"data_offsets":[0,128]}})"),
       "past the data section of 64 bytes"},
      {"begin after end", hdr(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[8,4]}})"), "begin after end"},
      {"overlapping ranges",
       hdr(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},"b":{"dtype":"F32","shape":[4],"data_offsets":[8,24]}})"),
       "overlap"},
      {"range inside an earlier one",
       hdr(R"({"a":{"dtype":"U8","shape":[40],"data_offsets":[0,40]},"b":{"dtype":"U8","shape":[4],"data_offsets":[4,8]},"c":{"dtype":"U8","shape":[4],"data_offsets":[20,24]}})"),
       "overlap"},
      {"shape does not match its bytes", hdr(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,16]}})"),
       "(12 bytes) but a data range of 16 bytes"},
      {"dimension product overflows",
       hdr(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,16]}})"),
       "element count overflows"},
      {"dimension product overflows past a zero",
       hdr(R"({"a":{"dtype":"F32","shape":[0,4294967296,4294967296],"data_offsets":[0,0]}})"),
       "element count overflows"},
      {"byte size overflows", hdr(R"({"a":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,8]}})"),
       "byte size overflows"},
      {"number too large", hdr(R"({"a":{"dtype":"F32","shape":[99999999999999999999],"data_offsets":[0,4]}})"),
       "number too large"},
      {"negative extent", hdr(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})"), "unexpected character"},
      {"float offset", hdr(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4.0]}})"), "non-integer number"},
      {"missing offsets", hdr(R"({"a":{"dtype":"F32","shape":[1]}})"), "data_offsets"},
      {"three offsets", hdr(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})"), "data_offsets"},
      {"duplicate key",
       hdr(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})"),
       "duplicate key"},
      {"metadata value not a string", hdr(R"({"__metadata__":{"k":1}})"), "is not a string"},
      {"unterminated string", hdr(R"({"a)"), "unterminated string"},
      {"bad escape", hdr(R"({"a\q":1})"), "bad escape"},
      {"deep nesting", hdr(std::string(200, '[')), "nested too deeply"},
      {"unknown field", hdr(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4],"x":[]}})"), "unknown field"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = zt::SafetensorsFile::from_buffer(c.bytes.data(), c.bytes.size(), "mem");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.expect), std::string::npos) << r.error();
    EXPECT_EQ(r.error().rfind("invalid safetensors file mem: ", 0), 0u) << r.error();
    // the same through a real file and the store
    const auto p = dir.path() / "bad.safetensors";
    write_bytes(p, c.bytes);
    auto s = zt::WeightStore::open({p}, DType::F32);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find(c.expect), std::string::npos) << s.error();
  }
}

namespace {
}  // namespace

// A 4 GiB f16 file (sparse: no disk blocks) opens and one small tensor is
// read while the resident size grows only by the pages touched.
TEST(Safetensors, HugeFileStaysMapped) {
  ScratchDir dir;
  const auto p = dir.path() / "huge.safetensors";
  const std::uint64_t big_elems = std::uint64_t{1} << 31;  // 4 GiB of f16
  std::string h = R"({"small":{"dtype":"F16","shape":[4],"data_offsets":[0,8]},"big":{"dtype":"F16","shape":[32768,65536],"data_offsets":[8,)" +
                  std::to_string(8 + 2 * big_elems) + "]}}";
  while ((8 + h.size()) % 8) h += ' ';
  {
    auto head = make_file(h, 0);
    const std::uint16_t small[4] = {0x3c00, 0x4000, 0x4200, 0x4400};  // 1, 2, 3, 4
    head.insert(head.end(), reinterpret_cast<const std::uint8_t*>(small), reinterpret_cast<const std::uint8_t*>(small) + 8);
    write_bytes(p, head);
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(head.size() + 2 * big_elems)), 0);
  }
  const long before = zelv_test::sparse::resident_kib();
  auto store = MUST(zt::WeightStore::open({p}, DType::F16));
  auto small = MUST(store.get("small", {4}));
  EXPECT_EQ(vec_f32(small), (std::vector<float>{1, 2, 3, 4}));
  // The big tensor is a view of the mapping: no copy, nothing touched.
  auto big = MUST(store.get("big", {32768, 65536}));
  auto one = MUST(zt::narrow(MUST(zt::narrow(big, 0, 20000, 1)), 1, 100, 4));
  EXPECT_EQ(vec_f32(one), (std::vector<float>{0, 0, 0, 0}));
  const long grown = zelv_test::sparse::resident_kib() - before;
  EXPECT_LT(grown, 64 * 1024) << "resident size grew by " << grown << " KiB";
}

// A store that keeps the stored form: F32, F16 and BF16 tensors load as
// they are stored (views of the mapping, so a 16-bit file is never widened
// into anonymous memory); other float dtypes are converted to the store's
// dtype with one line per file; get_as and integers behave as before.
TEST(Safetensors, KeepStoredLoadsHalfTensorsAsMappedViews) {
  ScratchDir dir;
  const auto p = dir.path() / "mixed.safetensors";
  ASSERT_TRUE(zt::write_safetensors(p, {{"w16", MUST(zt::to_dtype(iota({4, 3}), DType::F16))},
                                        {"wbf", MUST(zt::to_dtype(iota({3, 4}), DType::BF16))},
                                        {"w32", iota({2, 2})},
                                        {"a64", MUST(zt::to_dtype(iota({5}), DType::F64))},
                                        {"b64", MUST(zt::to_dtype(iota({2}), DType::F64))},
                                        {"ids", iota({3}, DType::I64)}})
                  .ok());
  auto plain = MUST(zt::WeightStore::open({p}, DType::F32));
  EXPECT_FALSE(plain.keeps_stored());
  auto kept = plain.keep_stored().scoped("");
  EXPECT_TRUE(kept.keeps_stored());
  EXPECT_EQ(MUST(plain.get("w16", {4, 3})).dtype(), DType::F32);  // the plain store still widens
  struct Case {
    const char* name;
    Shape shape;
    DType dtype;
  };
  testing::internal::CaptureStdout();
  for (const Case& c : {Case{"w16", {4, 3}, DType::F16}, Case{"wbf", {3, 4}, DType::BF16}, Case{"w32", {2, 2}, DType::F32},
                        Case{"a64", {5}, DType::F32}, Case{"b64", {2}, DType::F32}, Case{"ids", {3}, DType::I64}}) {
    auto t = MUST(kept.get(c.name, c.shape));
    EXPECT_EQ(t.dtype(), c.dtype) << c.name;
    EXPECT_EQ(vec_f32(t), vec_f32(iota(c.shape))) << c.name;
  }
  MUST(kept.get("a64", {5}));
  const std::string said = testing::internal::GetCapturedStdout();
  // one line for the file, however many of its tensors were converted
  EXPECT_EQ(said, "converting the F64 tensors of " + p.string() +
                      " to F32 at load: products take F32, F16 or BF16 weights\n");
  EXPECT_EQ(MUST(kept.get_as("w16", {4, 3}, DType::F32)).dtype(), DType::F32);
  EXPECT_EQ(MUST(kept.with_dtype(DType::F16).get("a64", {5})).dtype(), DType::F16);


  // A 4 GiB BF16 tensor under a keep-stored f32 store stays a view of the
  // sparse file: the resident size does not grow by the file.
  const auto big = dir.path() / "big.safetensors";
  const std::uint64_t elems = std::uint64_t{1} << 31;
  std::string h = R"({"big":{"dtype":"BF16","shape":[32768,65536],"data_offsets":[0,)" + std::to_string(2 * elems) + "]}}";
  while ((8 + h.size()) % 8) h += ' ';
  const auto head = make_file(h, 0);
  write_bytes(big, head);
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(head.size() + 2 * elems)), 0);
  const long before = zelv_test::sparse::resident_kib();
  auto t = MUST(MUST(zt::WeightStore::open({big}, DType::F32)).keep_stored().get("big", {32768, 65536}));
  EXPECT_EQ(t.dtype(), DType::BF16);
  EXPECT_LT(zelv_test::sparse::resident_kib() - before, 64 * 1024);
}

// 8-bit float tensors: a keep-stored store holds a matrix in its byte per
// element (a view of the mapping), widens vectors to BF16 at load and prints
// nothing; to_dtype widens every code exactly into each float dtype; the
// products take the 8-bit weight with the bits of its bf16 widening; nothing
// else computes on it or narrows into it; a plain store refuses it.
TEST(Safetensors, EightBitFloatsStayInTheirByteUntilWidened) {
  ScratchDir dir;
  const auto f8 = dir.path() / "f8.safetensors";
  {
    std::string h8 = R"({"e4":{"dtype":"F8_E4M3","shape":[2,4],"data_offsets":[0,8]},)"
                     R"("e5":{"dtype":"F8_E5M2","shape":[8],"data_offsets":[8,16]},)"
                     R"("all4":{"dtype":"F8_E4M3","shape":[16,16],"data_offsets":[16,272]},)"
                     R"("all5":{"dtype":"F8_E5M2","shape":[16,16],"data_offsets":[272,528]}})";
    auto b = make_file(h8, 0);
    for (std::uint8_t v : {0x38, 0x7E, 0x01, 0x80, 0xB8, 0x7F, 0x08, 0x3C, 0x3C, 0x7B, 0x01, 0x7C, 0x7D, 0xFC, 0x04, 0x3E})
      b.push_back(v);
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    write_bytes(f8, b);
  }
  auto f8_store = MUST(zt::WeightStore::open({f8}, DType::F32));
  EXPECT_EQ(f8_store.get("e4", {2, 4}).error(), "unsupported dtype F8_E4M3 of tensor e4");
  EXPECT_EQ(f8_store.load_bytes(), 0u);  // what it refuses, it does not count
  const auto kept = f8_store.keep_stored();
  testing::internal::CaptureStdout();
  auto e4 = MUST(kept.get("e4", {2, 4}));
  auto e5 = MUST(kept.get_unchecked("e5"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(e4.dtype(), DType::F8E4M3);
  EXPECT_EQ(e4.storage()->bytes(), 8u);
  EXPECT_EQ(e5.dtype(), DType::BF16);  // a vector: widened at load
  EXPECT_EQ(e5.shape(), (Shape{8}));
  EXPECT_EQ(MUST(kept.get_as("e4", {2, 4}, DType::F32)).dtype(), DType::F32);
  EXPECT_FALSE(kept.get("e4", {8}).ok());  // still shape-checked
  // matrices at a byte each, the vector at two
  EXPECT_EQ(kept.load_bytes(), 8u + 16u + 256u + 256u);
  const float inf = std::numeric_limits<float>::infinity();
  const auto v4 = vec_f32(MUST(zt::to_dtype(e4, DType::F32))), v5 = vec_f32(e5);
  const std::vector<float> want4 = {1.0f, 448.0f, std::ldexp(1.0f, -9), -0.0f, -1.0f, 0.0f, std::ldexp(1.0f, -6), 1.5f};
  const std::vector<float> want5 = {1.0f, 57344.0f, std::ldexp(1.0f, -16), inf, 0.0f, -inf, std::ldexp(1.0f, -14), 1.5f};
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 5) {
      EXPECT_TRUE(std::isnan(v4[i]));
    } else {
      EXPECT_EQ(v4[i], want4[i]) << i;
      EXPECT_EQ(std::signbit(v4[i]), std::signbit(want4[i])) << i;
    }
    if (i == 4)
      EXPECT_TRUE(std::isnan(v5[i]));
    else
      EXPECT_EQ(v5[i], want5[i]) << i;
  }

  // every code of both formats into every float dtype, and through a
  // strided view
  for (const char* name : {"all4", "all5"}) {
    SCOPED_TRACE(name);
    const bool e4m3 = name == std::string("all4");
    const Tensor codes = MUST(kept.get(name, {16, 16}));
    ASSERT_EQ(codes.dtype(), e4m3 ? DType::F8E4M3 : DType::F8E5M2);
    const Tensor transposed = MUST(zt::transpose(codes, 0, 1));
    for (DType to : {DType::BF16, DType::F32, DType::F16, DType::F64}) {
      SCOPED_TRACE(zt::dtype_name(to));
      const auto got = vec_f32(MUST(zt::to_dtype(codes, to)));
      const auto got_t = vec_f32(MUST(zt::to_dtype(transposed, to)));
      for (int i = 0; i < 256; ++i) {
        const float want = zelv_test::eight_bit::value_of(static_cast<std::uint8_t>(i), e4m3);
        const float t = got_t[static_cast<std::size_t>((i % 16) * 16 + i / 16)];
        for (float g : {got[static_cast<std::size_t>(i)], t}) {
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(g)) << i;
          } else {
            EXPECT_EQ(g, want) << i;
            EXPECT_EQ(std::signbit(g), std::signbit(want)) << i;
          }
        }
      }
    }
    // NaNs widen to bf16's quiet NaN, as every NaN narrowed from f32 does
    const auto bits = MUST(zt::to_bytes(MUST(zt::to_dtype(codes, DType::BF16))));
    for (int i = 0; i < 256; ++i) {
      if (std::isnan(zelv_test::eight_bit::value_of(static_cast<std::uint8_t>(i), e4m3))) {
        EXPECT_EQ(bits[2 * i] | bits[2 * i + 1] << 8, 0x7fc0) << i;
      }
    }
  }

  // products: the bits of the bf16 widening, for f32 and bf16 inputs
  const Tensor w = MUST(zt::narrow(MUST(kept.get("all4", {16, 16})), 0, 0, 7));  // no NaN codes
  const Tensor wide = MUST(zt::to_dtype(w, DType::BF16));
  const Tensor x = MUST(zt::randn({3, 16}, DType::F32, zt::Device::cpu(), 0.0, 0.01));
  const Tensor xb = MUST(zt::to_dtype(x, DType::BF16));
  const Tensor bias = MUST(zt::randn({7}, DType::F32));
  auto same = [](const Tensor& a, const Tensor& b) { return MUST(zt::to_bytes(a)) == MUST(zt::to_bytes(b)); };
  EXPECT_TRUE(same(MUST(zt::linear(x, w, &bias)), MUST(zt::linear(x, wide, &bias))));
  EXPECT_TRUE(same(MUST(zt::linear(xb, w)), MUST(zt::linear(xb, wide))));
  const Tensor wt = MUST(zt::transpose(w, 0, 1));
  EXPECT_TRUE(same(MUST(zt::matmul(xb, wt)), MUST(zt::matmul(xb, MUST(zt::to_dtype(wt, DType::BF16))))));
  const Tensor ids = MUST(zt::to_dtype(MUST(zt::arange(0, 7, 3, DType::F32)), DType::I64));
  EXPECT_TRUE(same(MUST(zt::embedding(ids, w)), MUST(zt::embedding(ids, wide))));
  EXPECT_EQ(MUST(zt::embedding(ids, w)).dtype(), DType::BF16);

  // nothing else computes on them or narrows into them
  EXPECT_EQ(zt::add(w, w).error(), "add: unsupported dtype f8_e4m3 (8-bit float: widen it first)");
  EXPECT_EQ(zt::to_dtype(x, DType::F8E4M3).error(), "to_dtype: no conversion from f32 to f8_e4m3");
  EXPECT_EQ(zt::to_dtype(w, DType::U8).error(), "to_dtype: no conversion from f8_e4m3 to u8");
  EXPECT_FALSE(zt::full({2}, 1.0, DType::F8E5M2).ok());
  EXPECT_FALSE(zt::linear(MUST(zt::to_dtype(x, DType::F16)), w).ok());

  // written back, the file holds the same bytes
  const auto again = dir.path() / "again.safetensors";
  ASSERT_TRUE(zt::write_safetensors(again, {{"w", w}}).ok());
  const Tensor back = MUST(MUST(zt::WeightStore::open({again}, DType::BF16)).keep_stored().get("w", {7, 16}));
  EXPECT_EQ(back.dtype(), DType::F8E4M3);
  EXPECT_EQ(MUST(zt::to_bytes(back)), MUST(zt::to_bytes(w)));

  // a 2 GiB 8-bit matrix of a sparse file stays a view: the resident size
  // does not grow by it
  const auto big = dir.path() / "big8.safetensors";
  const std::uint64_t elems = std::uint64_t{1} << 31;
  std::string h = R"({"big":{"dtype":"F8_E4M3","shape":[32768,65536],"data_offsets":[0,)" + std::to_string(elems) + "]}}";
  while ((8 + h.size()) % 8) h += ' ';
  const auto head = make_file(h, 0);
  write_bytes(big, head);
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(head.size() + elems)), 0);
  const long before = zelv_test::sparse::resident_kib();
  auto t = MUST(MUST(zt::WeightStore::open({big}, DType::F32)).keep_stored().get("big", {32768, 65536}));
  EXPECT_EQ(t.dtype(), DType::F8E4M3);
  EXPECT_LT(zelv_test::sparse::resident_kib() - before, 64 * 1024);
}

// Tensors taken from a store stay valid after the store and its files are
// dropped: they pin the mapping.
TEST(Safetensors, TensorsOutliveTheirStore) {
  ScratchDir dir;
  const auto p = dir.path() / "w.safetensors";
  ASSERT_TRUE(zt::write_safetensors(p, {{"w", iota({64, 64})}}).ok());
  Tensor w;
  {
    auto store = MUST(zt::WeightStore::open({p}, DType::F32));
    w = MUST(store.get("w", {64, 64}));
  }
  fs::remove(p);
  EXPECT_EQ(MUST(zt::to_scalar(MUST(zt::sum_all(w)))), 4096.0 * 4095.0 / 2.0);
}

// Random corruption of a valid header never crashes the reader: every
// mutant either opens (and its tensors load or fail cleanly) or is refused.
TEST(Safetensors, MutatedHeadersNeverCrash) {
  ScratchDir dir;
  const auto p = dir.path() / "ok.safetensors";
  ASSERT_TRUE(zt::write_safetensors(p, {{"a", iota({3, 4})}, {"b", iota({5}, DType::I64)}, {"c", iota({2, 2})}},
                                    {{"k", "v"}}).ok());
  std::ifstream in(p, std::ios::binary);
  std::vector<std::uint8_t> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::mt19937 rng(99);
  const std::string alphabet = "0123456789[]{},:\"ABFIU-. e";
  int opened = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    auto b = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t hl = std::min<std::size_t>(b.size(), 8 + (b[0] | (b[1] << 8)));
      const std::size_t pos = rng() % hl;
      b[pos] = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() : alphabet[rng() % alphabet.size()]);
    }
    if (rng() % 10 == 0) b.resize(rng() % b.size());
    auto f = zt::SafetensorsFile::from_buffer(b.data(), b.size(), "mutant");
    if (!f.ok()) continue;
    ++opened;
    for (const auto& [name, entry] : (*f)->entries()) {
      auto t = (*f)->load(name);
      if (t.ok()) (void)zt::to_bytes(*t);
    }
  }
  EXPECT_GT(opened, 0);
}
