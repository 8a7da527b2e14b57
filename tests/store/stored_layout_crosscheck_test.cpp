// Cross-check of the stored layout and the float texts against an independent
// Python reader/writer (tests/reference/stored_layout.py, standard library only).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "store/db_queue_value.hpp"
#include "records/entities/queue.hpp"

namespace {

using zelv_records::Timestamp;
using zelv_records::entities::queue::Img2ImgModeV1;
using zelv_records::entities::queue::LoraRepo;
using zelv_records::entities::queue::NoiseTypeV1;
using zelv_records::entities::queue::RenderModelV3;
namespace fs = std::filesystem;

// ---- canonical field forms, built by hand from the record
nlohmann::json canon(const std::string& s) { return s; }
nlohmann::json canon(const Timestamp& t) { return zelv_records::format_rfc3339(t); }
nlohmann::json canon(std::uint64_t v) { return v; }
nlohmann::json canon(std::int64_t v) { return v; }
nlohmann::json canon(std::uint8_t v) { return static_cast<std::uint64_t>(v); }
nlohmann::json canon(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
  return {{"bits", buf}};
}
nlohmann::json canon(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(std::bit_cast<std::uint32_t>(v)));
  return {{"bits", buf}};
}
nlohmann::json canon(Img2ImgModeV1 m) { return static_cast<std::uint64_t>(m); }
nlohmann::json canon(NoiseTypeV1 m) { return static_cast<std::uint64_t>(m); }
nlohmann::json canon(const LoraRepo& l) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : l.files) files.push_back(f);
  return {{"repo", l.repo}, {"files", files}, {"strength", canon(l.strength)}};
}
template <class X>
nlohmann::json canon(const std::vector<X>& v) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& x : v) a.push_back(canon(x));
  return a;
}
template <class X>
nlohmann::json canon(const std::optional<X>& v) {
  return v ? canon(*v) : nlohmann::json(nullptr);
}

nlohmann::json fields_of(const RenderModelV3& r) {
  nlohmann::json o = nlohmann::json::object();
#define FIELD(name) o[#name] = canon(r.name)
  FIELD(id); FIELD(status); FIELD(notes); FIELD(created); FIELD(started); FIELD(finished); FIELD(pos);
  FIELD(neg); FIELD(seed); FIELD(width); FIELD(height); FIELD(steps); FIELD(guidance); FIELD(img2img);
  FIELD(img2imgstrength); FIELD(img2img_mode); FIELD(img2img2); FIELD(img2img2strength); FIELD(img2img2_mode);
  FIELD(filename); FIELD(step); FIELD(reponame); FIELD(repofiles); FIELD(pipeline_repo); FIELD(pipeline_name);
  FIELD(loras); FIELD(bitdepth); FIELD(eta); FIELD(pipeline); FIELD(mean); FIELD(stdev); FIELD(step_blend_factor);
  FIELD(step_blend_count); FIELD(time_shift); FIELD(implicit_steps); FIELD(scheduler); FIELD(step_noise);
  FIELD(start_noise); FIELD(noise_divergence); FIELD(json_data); FIELD(frames);
#undef FIELD
  return o;
}

// ---- random records
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  bool coin(double p = 0.5) { return std::uniform_real_distribution<>(0, 1)(rng_) < p; }
  std::uint64_t u64() { return rng_(); }
  std::string text() {
    static const char* pieces[] = {"a", "Z", "0", " ", "\"", "\\", "\n", "é", "€", "🎨", "中", "\t"};
    std::string s;
    const int n = static_cast<int>(u64() % 10);
    for (int i = 0; i < n; ++i) s += pieces[u64() % std::size(pieces)];
    if (coin(0.05)) s.push_back('\0');
    return s;
  }
  double f64() {
    switch (u64() % 6) {
      case 0: return -0.0;
      case 1: return std::bit_cast<double>(0x7ff0000000000000ull | (u64() & 0xfffffffffffffull) | 1);  // NaN payloads
      case 2: return std::numeric_limits<double>::infinity();
      default: return std::bit_cast<double>(u64());
    }
  }
  float f32() { return coin(0.2) ? std::bit_cast<float>(0x7fc00000u | static_cast<std::uint32_t>(u64() & 0x3fffff)) : std::bit_cast<float>(static_cast<std::uint32_t>(u64())); }
  Timestamp ts() {
    // Any instant the type holds, any nanosecond.
    return Timestamp{static_cast<std::int64_t>(u64()) >> (u64() % 40), static_cast<std::uint32_t>(u64() % 1000000000)};
  }
  template <class F>
  auto opt(F f) -> std::optional<decltype(f())> {
    if (coin(0.3)) return std::nullopt;
    return f();
  }
  RenderModelV3 record() {
    RenderModelV3 r;
    auto t = [&] { return text(); };
    r.id = opt(t);
    r.status = text();
    r.notes = opt(t);
    r.created = opt([&] { return ts(); });
    r.started = opt([&] { return ts(); });
    r.finished = opt([&] { return ts(); });
    r.pos = opt(t);
    r.neg = opt(t);
    r.seed = opt([&] { return u64(); });
    r.width = opt([&] { return u64() % 4096; });
    r.height = opt([&] { return u64(); });
    r.steps = opt([&] { return u64() % 100; });
    r.guidance = opt([&] { return f64(); });
    r.img2img = opt(t);
    r.img2imgstrength = f64();
    r.img2img_mode = opt([&] { return static_cast<Img2ImgModeV1>(u64() % 3); });
    r.img2img2 = opt(t);
    r.img2img2strength = opt([&] { return f64(); });
    r.img2img2_mode = opt([&] { return static_cast<Img2ImgModeV1>(u64() % 3); });
    r.filename = opt(t);
    r.step = opt([&] { return u64(); });
    r.reponame = opt(t);
    r.repofiles = opt([&] {
      std::vector<std::string> v(u64() % 4);
      for (auto& s : v) s = text();
      return v;
    });
    r.pipeline_repo = opt(t);
    r.pipeline_name = opt(t);
    r.loras = opt([&] {
      std::vector<LoraRepo> v(u64() % 3);
      for (auto& l : v) {
        l.repo = text();
        l.files.resize(u64() % 3);
        for (auto& f : l.files) f = text();
        l.strength = f32();
      }
      return v;
    });
    r.bitdepth = opt([&] { return static_cast<std::uint8_t>(u64()); });
    r.eta = opt([&] { return f64(); });
    r.pipeline = opt(t);
    r.mean = opt([&] { return f64(); });
    r.stdev = opt([&] { return f64(); });
    r.step_blend_factor = opt([&] { return f64(); });
    r.step_blend_count = opt([&] { return static_cast<std::int64_t>(u64()); });
    r.time_shift = opt([&] { return f64(); });
    r.implicit_steps = opt([&] { return u64(); });
    r.scheduler = opt(t);
    r.step_noise = opt([&] { return static_cast<NoiseTypeV1>(u64() % 3); });
    r.start_noise = opt([&] { return static_cast<NoiseTypeV1>(u64() % 3); });
    r.noise_divergence = opt([&] { return static_cast<std::int64_t>(u64()); });
    r.json_data = opt(t);
    r.frames = opt([&] { return u64(); });
    return r;
  }

 private:
  std::mt19937_64 rng_;
};

std::string hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}
std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

class ReferenceScript : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zelv-layout-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the script and returns one parsed JSON object per output line.
  std::vector<nlohmann::json> run(const std::string& args) {
    const fs::path out = dir_ / "out.jsonl";
    const std::string cmd = "/usr/bin/python3 " + std::string(ZELV_SOURCE_DIR) + "/tests/reference/stored_layout.py " +
                            args + " > " + out.string();
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    std::vector<nlohmann::json> lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  fs::path write_lines(const std::vector<std::string>& lines) {
    const fs::path p = dir_ / "in.txt";
    std::ofstream o(p);
    for (const auto& l : lines) o << l << "\n";
    return p;
  }
  fs::path dir_;
};

TEST_F(ReferenceScript, DecodesAndReencodesWhatWeEncode) {
  Gen g(20240506);
  std::vector<RenderModelV3> records;
  records.push_back(RenderModelV3{});
  for (int i = 0; i < 400; ++i) records.push_back(g.record());
  std::vector<std::string> lines;
  for (const auto& r : records) lines.push_back(hex(zelv_store::db_queue::encode_value(r)));
  const auto out = run("roundtrip " + write_lines(lines).string());
  ASSERT_EQ(out.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i]["hex"], lines[i]);
    EXPECT_EQ(out[i]["version"], 2);
    EXPECT_EQ(out[i]["fields"], fields_of(records[i]));
  }
}

TEST_F(ReferenceScript, WeDecodeWhatItEncodesInEveryVersion) {
  const auto out = run("generate 300 7");
  ASSERT_EQ(out.size(), 300u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    const auto bytes = unhex(out[i]["hex"].get<std::string>());
    auto r = zelv_store::db_queue::decode_value(bytes);
    ASSERT_TRUE(r.ok()) << r.error();
    nlohmann::json expected = fields_of(*r);
    nlohmann::json got = out[i]["fields"];
    // Fields the older versions lack come back empty.
    for (auto& [k, v] : expected.items())
      if (!got.contains(k)) got[k] = nullptr;
    EXPECT_EQ(got, expected);
    if (out[i]["version"] == 2) {
      EXPECT_EQ(zelv_store::db_queue::encode_value(*r), bytes);
    }
  }
}

TEST_F(ReferenceScript, FloatTextsMatchPythonRepr) {
  std::mt19937_64 rng(99);
  std::vector<std::string> lines;
  std::vector<std::string> ours;
  auto add_double = [&](double d) {
    if (!std::isfinite(d)) return;
    char buf[40];
    std::snprintf(buf, sizeof buf, "d %016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
    lines.push_back(buf);
    std::string s;
    zelv_records::json::append_float(s, d);
    ours.push_back(s);
  };
  auto add_float = [&](float f) {
    if (!std::isfinite(f)) return;
    char buf[40];
    std::snprintf(buf, sizeof buf, "f %08x", static_cast<unsigned>(std::bit_cast<std::uint32_t>(f)));
    lines.push_back(buf);
    std::string s;
    zelv_records::json::append_float(s, f);
    ours.push_back(s);
  };
  for (double d : {0.0, -0.0, 1.0, 32.0, 0.5, 0.1, 7.5, 1e16, 1e15, 123456789012345680.0, 1e-4, 1e-5, 5e-324,
                   1.7976931348623157e308, 0.35, 2.5e-7, 100.0, 1e22, 9007199254740993.0})
    add_double(d);
  for (float f : {0.8f, 1.0f, 0.1f, -1.5f, 3.4028235e38f, 1e-45f, 16777216.0f, 1e-5f, 0.3f})
    add_float(f);
  for (int i = 0; i < 3000; ++i) add_double(std::bit_cast<double>(rng()));
  for (int i = 0; i < 1000; ++i) add_double(static_cast<double>(rng() % 100000) / 1000.0);
  for (int i = 0; i < 3000; ++i) add_float(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
  const auto out = run("repr " + write_lines(lines).string());
  ASSERT_EQ(out.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(ours[i], out[i]["text"].get<std::string>()) << lines[i];
}

}  // namespace
