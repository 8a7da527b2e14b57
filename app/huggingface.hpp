// The Hugging Face Hub's local folders and the Hub token file.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"

namespace zelv_app::huggingface {

// The user's home directory: $HOME, else the password database; none when
// neither gives one.
std::optional<std::string> home_dir();

// The Hub folder: $HF_HOME when set, else ~/.cache/huggingface.
std::optional<std::string> hf_home();

// The Hub cache folder: "hub" inside the Hub folder.
std::optional<std::string> hub_cache_dir();

// The token file: "token" inside the Hub folder.
std::optional<std::string> token_path();

// Stores the Hub token. An empty token writes nothing and succeeds. Otherwise
// prints "token path {}", makes sure the token's folder exists (missing
// folders are created private), prints "read dir {}", and writes the token
// unchanged, without a line end, to a private (0600) temporary file that is
// then renamed over the token file. Fails with "Error creating token file"
// when the file cannot be created, or with the write error's text.
zelv::Status set_huggingface_token(const std::string& token);

}  // namespace zelv_app::huggingface
