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

// The same tensors with every float stored as F8_E4M3.
inline std::vector<Entry> in_eight_bits(std::vector<Entry> entries) {
  for (Entry& e : entries)
    if (e.dtype == "BF16" || e.dtype == "F16" || e.dtype == "F32") e.dtype = "F8_E4M3";
  return entries;
}

}  // namespace sparse_files
