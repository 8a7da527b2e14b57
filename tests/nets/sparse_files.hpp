// Sparse safetensors files for the full-size network tests, from the
// listings among the network fixtures (tests/support/sparse_weights.hpp).
#pragma once

#include <string>

#include "tests/nets/nets_util.hpp"
#include "tests/support/sparse_weights.hpp"

namespace sparse_files {

using zelv_test::sparse::Entry;
using zelv_test::sparse::resident_kib;
using zelv_test::sparse::write_sparse;

inline std::map<std::string, std::vector<Entry>> read_listing(const std::string& file) {
  return zelv_test::sparse::read_listing(nets_fixture(file));
}

// Keep-stored BF16 stores over sparse files of `entries` as listed and with
// every float stored as F8_E4M3.
struct EightBitStores {
  zt::WeightStore listed, eight_bit;
};
inline EightBitStores eight_bit_stores(const std::filesystem::path& dir, std::vector<Entry> entries) {
  auto open = [&](const std::string& name) {
    return MUST(zt::WeightStore::open({write_sparse(dir, name, entries)}, zt::DType::BF16)).keep_stored();
  };
  zt::WeightStore listed = open("listed.safetensors");
  for (Entry& e : entries)
    if (e.dtype == "BF16" || e.dtype == "F16" || e.dtype == "F32") e.dtype = "F8_E4M3";
  return {std::move(listed), open("eight-bit.safetensors")};
}

}  // namespace sparse_files
