// The command that stores the Hub token (the folders and the token file's
// place are the Hub layer's, hub/paths.hpp).
#pragma once

#include <string>

#include "core/result.hpp"

namespace zelv_app::huggingface {

// Stores the Hub token. An empty token writes nothing and succeeds. Otherwise
// prints "token path {}", makes sure the token's folder exists (missing
// folders are created private), prints "read dir {}", and writes the token
// unchanged, without a line end, to a private (0600) temporary file that is
// then renamed over the token file. Fails with "Error creating token file"
// when the file cannot be created, or with the write error's text.
zelv::Status set_huggingface_token(const std::string& token);

}  // namespace zelv_app::huggingface
