// The command line: the options record, its parser, and the masked renderings
// that start-up prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace zelv_app::cli {

inline constexpr const char* kProgramName = "zelv";
inline constexpr const char* kVersion = "0.12.1";
inline constexpr const char* kDescription = "ZELV Desktop App";
inline constexpr const char* kDeepLinkPrefix = "zelv://";
inline constexpr const char* kMask = "********";

struct Args {
  bool headless = false;
  std::optional<bool> serve;
  std::optional<bool> serve_plexa;
  std::optional<bool> download_images;
  std::optional<std::string> login;
  bool list_farms = false;
  std::optional<std::string> create_worker;
  std::optional<std::string> install_hf_token;
};

// The argument list without the deep links (arguments whose first 7 bytes
// are "zelv://"); the program path is tested like every other argument.
std::vector<std::string> filter_args(const std::vector<std::string>& args);

// The argument list with the values of --login (its password part) and
// --install-hf-token masked.
std::vector<std::string> mask_args(const std::vector<std::string>& args);

// Parses the filtered list (program path first). The error is the parser's
// message; a help or version request comes back as an error holding the help
// or version text.
zelv::Result<Args> parse_args(const std::vector<std::string>& args);

// Args { headless: false, serve: None, ... } with the password of login and
// the token masked.
std::string debug(const Args& args);

// The help text.
std::string help_text();

}  // namespace zelv_app::cli
