// The six files of one SDXL render and where they come from: the UNet from
// the render's checkpoint repository (or the default one), the tokenizers
// from the two CLIP publishers, the text encoders and the VAE from fixed
// repositories. All repository ids and file names are in one table
// (model_files.cpp).
//
// `get` resolves a file through the Hub client: the cached copy without a
// request, else a download into the cache. Blocking; any thread. Errors are
// the Hub client's texts (refused id or name, Hub refusal, failed
// transfer); nothing is retried.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "hub/client.hpp"

namespace zelv_diffusion::sdxl {

enum class ModelFile { Tokenizer, Tokenizer2, Clip, Clip2, Unet, Vae };

struct FileLocation {
  std::string repo;
  std::string file;
};

// Where `role` comes from. `reponame` is the render's checkpoint (absent:
// the default checkpoint); `half` selects the 16-bit files; the first entry
// of a non-empty `repofiles` names the UNet file.
FileLocation locate(ModelFile role, const std::optional<std::string>& reponame, bool half,
                    const std::optional<std::vector<std::string>>& repofiles);

// The local path of the file, fetched into the cache when missing.
zelv::Result<std::string> get(ModelFile role, const std::optional<std::string>& reponame, bool half,
                              const std::optional<std::vector<std::string>>& repofiles,
                              const zelv_hub::Client& hub);

// Whether `repo` (whole id, case-sensitive) publishes its UNet in 16 bits.
bool has_fp16_unet(const std::string& repo);

}  // namespace zelv_diffusion::sdxl
