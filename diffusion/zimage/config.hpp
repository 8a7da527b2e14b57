// Configurations of the Z-Image networks: the transformer's and the text
// encoder's config.json read with the record codec (unknown keys skipped,
// the keys used are required) and checked before anything is allocated,
// and the built-in configurations used when a fetched path does not exist.
//
// Pure functions; any thread. Errors name the file kind and the key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "nets/zimage/dit.hpp"
#include "nets/zimage/text_encoder.hpp"

namespace zelv_diffusion::zimage {

using DiTConfig = zelv_nets::zimage::DiTConfig;
using TextEncoderConfig = zelv_nets::zimage::TextEncoderConfig;

// The Turbo transformer and its Qwen 3 encoder.
DiTConfig builtin_dit_config();
TextEncoderConfig builtin_text_encoder_config();

// config.json texts; the result has passed its `check`.
zelv::Result<DiTConfig> read_dit_config(std::string_view json_text);
zelv::Result<TextEncoderConfig> read_text_encoder_config(std::string_view json_text);

// The text of a configuration file (at most 1 MiB).
zelv::Result<std::string> read_config_file(const std::filesystem::path& path);

// The file at `path` when it exists (read and checked; a file above 1 MiB is
// refused), else the built-in configuration.
zelv::Result<DiTConfig> dit_config_at(const std::filesystem::path& path);
zelv::Result<TextEncoderConfig> text_encoder_config_at(const std::filesystem::path& path);

}  // namespace zelv_diffusion::zimage
