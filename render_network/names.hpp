// The naming helpers the application lends the render network (they live with
// the application's file commands): file-name cleaning, the Content-
// Disposition file name, and the prompt part and name of a new output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelv_render_network {

struct NameTools {
  // One safe file name (no separators), extension kept.
  std::function<std::string(std::string_view)> sanitize_filename;
  // The cleaned filename= parameter of a Content-Disposition value, if any.
  std::function<std::optional<std::string>(std::string_view)> extract_filename;
  // "comfyui" for a COMFY pipeline, else the prompt without leading blanks.
  std::function<std::string(const std::optional<std::string>& pos, const std::optional<std::string>& pipeline)>
      clean_prompt;
  // "{date}_{prompt}.{png|mp4}".
  std::function<std::string(const std::string& cleaned, const std::optional<std::string>& pipeline)> output_name;
};

// The file name a response announces: the filename* parameter, else the
// filename parameter; none when the header holds neither.
std::optional<std::string> disposition_name(const NameTools& names, std::string_view content_disposition);

// Visible ASCII and tabs only; anything else counts as no header.
bool visible_ascii(std::string_view value);

}  // namespace zelv_render_network
