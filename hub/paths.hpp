// Where the Hub's local state lives, shared with every other Hub user on the
// machine: the Hub folder ($HF_HOME, else ~/.cache/huggingface), its cache
// folder "hub" and its token file "token".
//
// Any thread (they read the environment; nothing here changes it).
#pragma once

#include <optional>
#include <string>

namespace zelv_hub {

// The Hub folder: $HF_HOME when set, else ~/.cache/huggingface.
std::optional<std::string> hf_home();

// The Hub cache folder: "hub" inside the Hub folder.
std::optional<std::string> hub_cache_dir();

// The token file: "token" inside the Hub folder.
std::optional<std::string> token_path();

// ZELV's own record of the file sizes the Hub gave (ClientOptions::sizes_dir):
// "ZELV/hub-file-sizes" in the home folder, beside the program's other
// folders, so that asking the Hub about a file creates nothing in the
// shared Hub folder.
std::optional<std::string> file_sizes_dir();

// The stored token with surrounding white space removed; none when the file
// is missing, unreadable or holds only white space.
std::optional<std::string> read_token();

}  // namespace zelv_hub
