// Helpers of the image file and image tool tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelv_test_images {

// A fresh folder under the system's temporary folder, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelv-img-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

inline std::vector<uint8_t> slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void spit(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Runs a reference script with Debian's Python and returns its standard
// output; fails the test when the script fails.
inline std::string run_reference(const std::string& script, const std::string& args) {
  const std::string cmd = "/usr/bin/python3 " + std::string(ZELV_SOURCE_DIR) + "/tests/reference/" + script + " " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return {};
  }
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Test pattern: deterministic 8-bit samples with smooth and sharp parts.
inline std::vector<uint8_t> pattern(uint32_t w, uint32_t h, uint32_t c) {
  std::vector<uint8_t> v(size_t(w) * h * c);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t k = 0; k < c; ++k) v[(size_t(y) * w + x) * c + k] = uint8_t((x * 37 + y * 91 + k * 53 + x * y * 7) % 256);
  return v;
}

// Big-endian helpers for hand-made containers.
inline void be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}
inline void be64(std::vector<uint8_t>& v, uint64_t x) {
  for (int i = 7; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}
inline void be16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
inline void tag(std::vector<uint8_t>& v, const char* t) { v.insert(v.end(), t, t + 4); }

// A box: 32-bit size, type, payload.
inline std::vector<uint8_t> box(const char* type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> v;
  be32(v, uint32_t(8 + payload.size()));
  tag(v, type);
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}
// A box with the 64-bit size form.
inline std::vector<uint8_t> box64(const char* type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> v;
  be32(v, 1);
  tag(v, type);
  be64(v, 16 + payload.size());
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}
inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

}  // namespace zelv_test_images
