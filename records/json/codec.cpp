#include "records/json/codec.hpp"

namespace zelv_records::json {

zelv::Result<nlohmann::json> parse_text(std::string_view text, std::size_t max_depth) {
  TextReader r(text);
  nlohmann::json out;
  if (!r.parse_any(out, max_depth)) return zelv::err(r.error());
  r.skip_ws();
  if (!r.at_end()) {
    r.fail_peek("trailing characters");
    return zelv::err(r.error());
  }
  return out;
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

}  // namespace zelv_records::json
