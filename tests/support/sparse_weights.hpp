// Sparse weight files for full-size network tests and benchmarks: a
// listing of names, dtypes and shapes (written by a reference script)
// becomes a safetensors or GGUF file whose data section is made by
// extending the file, so it takes no disk blocks and reads as zeros; the
// networks built from it hold views of pages nobody has touched.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zelv_test::sparse {

namespace fs = std::filesystem;

struct Entry {
  std::string name, dtype;
  std::vector<std::int64_t> shape;
};

inline std::map<std::string, std::vector<Entry>> read_listing(const fs::path& file) {
  std::ifstream f(file);
  std::map<std::string, std::vector<Entry>> out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string net;
    Entry e;
    in >> net >> e.name >> e.dtype;
    std::int64_t d;
    while (in >> d) e.shape.push_back(d);
    out[net].push_back(e);
  }
  return out;
}


// A safetensors file with these tensors and no data blocks: the header,
// then the data section made by extending the file.
inline fs::path write_sparse(const fs::path& dir, const std::string& name, const std::vector<Entry>& entries) {
  std::string h = "{";
  std::uint64_t off = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::uint64_t n = e.dtype == "I64" ? 8 : e.dtype == "F32" ? 4 : e.dtype.rfind("F8_", 0) == 0 ? 1 : 2;
    std::string dims;
    for (std::size_t k = 0; k < e.shape.size(); ++k) {
      n *= static_cast<std::uint64_t>(e.shape[k]);
      dims += (k ? "," : "") + std::to_string(e.shape[k]);
    }
    h += (i ? "," : "") + std::string("\"") + e.name + "\":{\"dtype\":\"" + e.dtype + "\",\"shape\":[" + dims +
         "],\"data_offsets\":[" + std::to_string(off) + "," + std::to_string(off + n) + "]}";
    off += n;
  }
  h += "}";
  while (h.size() % 8) h += ' ';
  const fs::path p = dir / name;
  {
    std::ofstream f(p, std::ios::binary);
    const std::uint64_t len = h.size();
    f.write(reinterpret_cast<const char*>(&len), 8);
    f.write(h.data(), static_cast<std::streamsize>(h.size()));
  }
  if (::truncate(p.c_str(), static_cast<off_t>(8 + h.size() + off)) != 0) std::abort();
  return p;
}

// A GGUF file of these tensors with no data written: the header (version 3,
// dimensions innermost first, matrices of GGML type `matrix_type` (Q8_0,
// or 12: Q4_K, whose rows must be whole 256-blocks, else Q8_0) and F32
// vectors), then the data section made by extending the file.
inline fs::path write_sparse_gguf(const fs::path& dir, const std::string& name, const std::vector<Entry>& entries,
                                  std::uint32_t matrix_type = 8) {
  std::string h = "GGUF";
  auto u32 = [&](std::uint32_t v) { h.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [&](std::uint64_t v) { h.append(reinterpret_cast<const char*>(&v), 8); };
  u32(3);
  u64(entries.size());
  u64(0);
  std::uint64_t off = 0;
  for (const auto& e : entries) {
    u64(e.name.size());
    h += e.name;
    u32(static_cast<std::uint32_t>(e.shape.size()));
    std::uint64_t n = 1;
    for (auto it = e.shape.rbegin(); it != e.shape.rend(); ++it) {
      u64(static_cast<std::uint64_t>(*it));
      n *= static_cast<std::uint64_t>(*it);
    }
    const bool matrix = e.shape.size() == 2;
    const bool q4_k = matrix && matrix_type == 12 && e.shape.back() % 256 == 0;
    u32(q4_k ? 12 : matrix ? 8 : 0);  // Q4_K, Q8_0 or F32
    u64(off);
    off += (q4_k ? n / 256 * 144 : matrix ? n / 32 * 34 : n * 4 + 31) / 32 * 32;
  }
  while (h.size() % 32) h += '\0';
  const fs::path p = dir / name;
  std::ofstream(p, std::ios::binary).write(h.data(), static_cast<std::streamsize>(h.size()));
  if (::truncate(p.c_str(), static_cast<off_t>(h.size() + off)) != 0) std::abort();
  return p;
}

inline long resident_kib() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace zelv_test::sparse
