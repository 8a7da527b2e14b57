// Fuzzes the JSON text readers: they must never crash, and what they accept
// must survive a write and a second read unchanged. The one loss the records
// allow: a float that is not finite (an f32 past its range reads as infinity)
// is written as null, which a required float field then refuses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/entities/queue.hpp"

namespace {

using zelv_records::entities::queue::RenderModelV3;
namespace json = zelv_records::json;

template <class T>
void check_text_round_trip(std::string_view text) {
  auto first = json::read_text<T>(text);
  if (!first) return;
  const std::string written = json::write_text(*first);
  auto second = json::read_text<T>(written);
  if (!second) {
    const std::string& e = second.error();
    if (e.find("invalid type: null, expected f32") != std::string::npos ||
        e.find("invalid type: null, expected f64") != std::string::npos)
      return;
    std::abort();
  }
  if (json::write_text(*second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_text_round_trip<RenderModelV3>(text);
  check_text_round_trip<std::vector<RenderModelV3>>(text);
  if (auto v = json::parse_text(text)) {
    std::string s;
    json::append_json_value(s, *v);
    if (!json::parse_text(s)) std::abort();
    (void)json::read_value<RenderModelV3>(*v);
  }
  (void)RenderModelV3::from_json(text);
  return 0;
}
