// Helpers of the network tests: fixture paths and the tiny settings the
// reference script (tests/reference/sdxl_nets.py) used.
#pragma once

#include <filesystem>
#include <string>

#include "tests/tensor/test_util.hpp"

inline std::filesystem::path nets_fixture(const std::string& name) {
  return std::filesystem::path(ZELV_SOURCE_DIR) / "tests/fixtures/nets" / name;
}
inline zt::Tensor nets_npy(const std::string& name) { return npy_tensor(nets_fixture(name + ".npy")); }
