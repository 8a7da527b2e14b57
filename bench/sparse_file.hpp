// A network's weights as a sparse file of the published shapes (listings in
// tests/fixtures/nets; see tests/support/sparse_weights.hpp), for the
// benchmarks that time full-size networks without a weight file: the zeros
// cost the same work as any values. Made once in a folder of the temporary
// directory and reused.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/sparse_weights.hpp"

namespace zelv_bench {

// The file named in environment variable `env_name`, or the sparse file of
// network `net` of `listing` (a path under tests/fixtures/nets).
inline std::string weights_or_sparse(const char* env_name, const std::string& listing, const std::string& net) {
  namespace fs = std::filesystem;
  if (const char* f = std::getenv(env_name)) return f;
  const fs::path dir = fs::temp_directory_path() / "zelv-bench-sparse";
  const std::string name = fs::path(listing).stem().string() + "-" + net + ".safetensors";
  if (fs::exists(dir / name)) return (dir / name).string();
  fs::create_directories(dir);
  const auto all = zelv_test::sparse::read_listing(fs::path(ZELV_SOURCE_DIR) / "tests/fixtures/nets" / listing);
  return zelv_test::sparse::write_sparse(dir, name, all.at(net)).string();
}

}  // namespace zelv_bench
