// Machine id and system information, the latter with a stand-in NVML
// library. Expected HMAC values come from Python's hmac module.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "library/system.hpp"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope, or unsets it when the value is null, and puts the
// earlier state back at the end. The name is kept as a pointer, so it has to outlive the object;
// the tests pass literals.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A temporary folder for the id files, deleted with everything in it when the test ends.
struct Files {
  Files() {
    char t[] = "/tmp/zelv-mid-XXXXXX";
    dir = ::mkdtemp(t);
  }
  ~Files() { fs::remove_all(dir); }
  std::string put(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }
  fs::path dir;
};

TEST(MachineId, PodIdThenSystemIdFiles) {
  Files f;
  std::string with_nl = f.put("dbus", "0123456789abcdef0123456789abcdef\n");
  std::string without = f.put("etc", "0123456789abcdef0123456789abcdef");
  {
    Env pod("RUNPOD_POD_ID", nullptr);
    // The two files differ only in the final newline, yet their ids differ: the text is not
    // trimmed before hashing.
    EXPECT_EQ(zelv_library::machine_id_from(with_nl, without),
              "93fc0264206bf3bc18ba2e1be008184d91df5d3141d5be6e12f31afcca95dd5e");
    EXPECT_EQ(zelv_library::machine_id_from(with_nl, without), zelv_library::machine_id_from(with_nl, without));
    // With the first file missing, the second one supplies the id.
    EXPECT_EQ(zelv_library::machine_id_from(f.dir / "none", without),
              "1725969ad11e32cc38cb648e542b3c9ebc1700c1716cb83bebc55b642d8c4486");
    // Neither file: no identity, the empty id.
    EXPECT_EQ(zelv_library::machine_id_from(f.dir / "none", f.dir / "none2"), "");
  }
  {
    Env pod("RUNPOD_POD_ID", "pod-42");
    EXPECT_EQ(zelv_library::machine_id_from(with_nl, without), "pod-42");
  }
  {
    Env pod("RUNPOD_POD_ID", "");
    // A variable that is set but empty still wins over the files and gives the empty id.
    EXPECT_EQ(zelv_library::machine_id_from(with_nl, without), "");
  }
  {
    Env pod("RUNPOD_POD_ID", "bad\xff");
    // These four bytes are not UTF-8, so they are not returned as they stand; the result has the
    // length of a hash.
    EXPECT_EQ(zelv_library::machine_id_from(with_nl, without).size(), 64u);
  }
}

// One environment for the fake library and the expected "gpu" object. A null fail leaves
// FAKE_NVML_FAIL unset, and prints tells whether a line on stdout is expected.
struct GpuCase {
  const char* devices;
  const char* fail;
  bool missing_library;
  nlohmann::ordered_json gpu;
  bool prints;
};

TEST(SystemInfo, FakeNvmlCases) {
  const std::uint64_t gib = 1ull << 30;
  auto memory = [](std::uint64_t free, std::uint64_t total, std::uint64_t used) {
    nlohmann::ordered_json m;
    m["free"] = free;
    m["total"] = total;
    m["used"] = used;
    return m;
  };
  auto gpu = [](nlohmann::ordered_json name, nlohmann::ordered_json mem) {
    nlohmann::ordered_json g;
    g["name"] = std::move(name);
    g["memory_info"] = std::move(mem);
    return g;
  };
  std::uint64_t reserved = 300ull << 20;
  // With two devices the result describes the last, index 1: 16 GiB in total, 2 GiB used, and the
  // rest less 300 MiB free. A failed name or memory query blanks only its own part. A missing
  // library or failed init prints a line, while zero devices stay silent.
  GpuCase cases[] = {
      {"1", nullptr, true, gpu(nullptr, memory(0, 0, 0)), true},
      {"1", "init", false, gpu(nullptr, memory(0, 0, 0)), true},
      {"0", nullptr, false, gpu(nullptr, memory(0, 0, 0)), false},
      {"1", nullptr, false, gpu("Fake GPU Zero", memory(8 * gib - gib - reserved, 8 * gib, gib)), false},
      {"2", nullptr, false, gpu("Fake GPU One", memory(16 * gib - 2 * gib - reserved, 16 * gib, 2 * gib)), false},
      {"2", "name", false, gpu(nullptr, memory(16 * gib - 2 * gib - reserved, 16 * gib, 2 * gib)), false},
      {"2", "memory", false, gpu("Fake GPU One", memory(0, 0, 0)), false},
  };
  for (const auto& c : cases) {
    Env devices("FAKE_NVML_DEVICES", c.devices);
    Env fail("FAKE_NVML_FAIL", c.fail);
    testing::internal::CaptureStdout();
    auto info = zelv_library::system_info(c.missing_library ? "/nonexistent/libnvidia-ml.so.1" : ZELV_FAKE_NVML);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(info["gpu"], c.gpu) << c.devices << " " << (c.fail ? c.fail : "");
    EXPECT_EQ(!out.empty(), c.prints) << out;
    if (c.prints) {
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    }
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"machine_id", "zelv_version", "gpu"}));
    EXPECT_EQ(info["zelv_version"], "0.12.1");
    EXPECT_EQ(info["gpu"].dump().find("\"name\""), 1u);  // name before memory_info
  }
}

// Counts the lines of this process's memory map that name the fake library; zero means it is no
// longer loaded.
std::size_t fake_mappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::size_t n = 0;
  while (std::getline(maps, line)) n += line.find("libfake_nvml") != std::string::npos;
  return n;
}

TEST(SystemInfo, LibraryIsUnloadedAfterEveryCall) {
  Env devices("FAKE_NVML_DEVICES", "2");
  for (int i = 0; i < 1000; ++i) {
    auto info = zelv_library::system_info(ZELV_FAKE_NVML);
    ASSERT_EQ(info["gpu"]["name"], "Fake GPU One");
    ASSERT_EQ(fake_mappings(), 0u) << "call " << i;
  }
}

}  // namespace
