// Whether a loader reads exactly the tensor names made for it: the names
// become a sparse f16 safetensors file on the processor (no data blocks;
// the tensors are views of pages nobody touched, so a full-size network
// costs nothing to build), the loader builds from it, and every name it
// asks for is noted. A missing or misshapen tensor is the loader's own
// error; a made name it never asks for is named. For the benchmarks'
// random full-size weights and the tests of their names.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.hpp"
#include "tensor/safetensors.hpp"
#include "tests/nets/flux_names.hpp"
#include "tests/support/sparse_weights.hpp"

namespace loader_names {

using flux_weights::Named;

// A store over `ws` that notes in `asked` every full name its users ask for
// (after `rename`, where given: a store takes one rename, so a loader's own
// is passed here in its place).
inline zelv_tensor::WeightStore noting(const zelv_tensor::WeightStore& ws, std::shared_ptr<std::set<std::string>> asked,
                                       zelv_tensor::WeightStore::RenameFn rename = {}) {
  return ws.with_rename([asked, rename](std::string_view n) {
    std::string full = rename ? rename(n) : std::string(n);
    asked->insert(full);
    return full;
  });
}

// The first of `list`'s names not in `asked`, as an error naming `what`.
inline zelv::Status all_read(const std::vector<Named>& list, const std::set<std::string>& asked,
                             const std::string& what) {
  for (const auto& t : list)
    if (!asked.count(t.name)) return zelv::err(what + ": the loader does not read " + t.name);
  return {};
}

template <class R>
zelv::Status status_of(const R& r) {
  if (r.ok()) return {};
  return zelv::err(r.error());
}

// `list` (names below `scope`, none when empty) built by
// `load(store, asked)`, which returns a Status and passes `asked` to
// `noting` for the store its loader reads: the loader's error, else the
// first name of `list` it never asked for.
template <class Load>
zelv::Status loader_reads_exactly(const std::vector<Named>& list, const std::string& scope, const std::string& what,
                                  Load&& load) {
  std::string dir = (std::filesystem::temp_directory_path() / "zelv-loader-names-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return zelv::err(what + ": cannot make a folder for the names' file");
  std::vector<zelv_test::sparse::Entry> entries;
  for (const auto& t : list) entries.push_back({scope.empty() ? t.name : scope + "." + t.name, "F16", t.shape});
  zelv::Status out;
  {
    const auto path = zelv_test::sparse::write_sparse(dir, "names.safetensors", entries);
    auto store = zelv_tensor::WeightStore::open({path}, zelv_tensor::DType::F16, zelv_tensor::Device::cpu());
    if (!store.ok()) {
      out = zelv::err(what + ": " + store.error());
    } else {
      auto asked = std::make_shared<std::set<std::string>>();
      const zelv::Status built = load(*store, asked);
      std::set<std::string> below;
      for (const auto& n : *asked)
        if (scope.empty()) below.insert(n);
        else if (n.rfind(scope + ".", 0) == 0) below.insert(n.substr(scope.size() + 1));
      out = built.ok() ? all_read(list, below, what) : zelv::err(what + ": the loader refuses the names: " + built.error());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return out;
}

}  // namespace loader_names
