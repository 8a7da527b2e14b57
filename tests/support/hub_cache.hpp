// Entries of a Hugging Face Hub cache folder for tests that lay out models
// by hand.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace zelv_test {

// The snapshot entry of `file` of `repo` at `revision` in a Hub cache, its
// folders made and the revision pointing at a fixed commit.
inline std::filesystem::path put_in_cache(const std::filesystem::path& cache, const std::string& repo,
                                          const std::string& file, const std::string& revision = "main") {
  std::string folder = "models--" + repo;
  for (std::size_t p; (p = folder.find('/')) != std::string::npos;) folder.replace(p, 1, "--");
  const std::string commit(40, 'a');
  const std::filesystem::path ref = cache / folder / "refs" / revision;
  std::filesystem::create_directories(ref.parent_path());
  std::ofstream(ref) << commit;
  const std::filesystem::path entry = cache / folder / "snapshots" / commit / file;
  std::filesystem::create_directories(entry.parent_path());
  return entry;
}

}  // namespace zelv_test
