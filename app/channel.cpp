#include "app/channel.hpp"

#include <charconv>

namespace zelv_app::channel {

zelv::Result<std::uint64_t> parse_reference(const nlohmann::json& value) {
  auto refuse = [&] {
    return zelv::err("invalid channel value `" + value.dump() + "`, expected a string in the `" +
                     std::string(kReferencePrefix) + "ID` format");
  };
  const auto* text = value.get_ptr<const std::string*>();
  if (text == nullptr || !text->starts_with(kReferencePrefix)) return refuse();
  const std::string_view digits = std::string_view(*text).substr(kReferencePrefix.size());
  if (digits.empty() || digits.size() > 19) return refuse();
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return refuse();
  return id;
}

}  // namespace zelv_app::channel
