// Fuzzes the JSON text readers: they must never crash, and what they accept
// must survive a write and a second read unchanged (text_round_trip.hpp).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/text_round_trip.hpp"
#include "records/entities/queue.hpp"

namespace {

using zelv_fuzz::check_text_round_trip;
using zelv_records::entities::queue::RenderModelV3;
namespace json = zelv_records::json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)check_text_round_trip<RenderModelV3>(text);
  (void)check_text_round_trip<std::vector<RenderModelV3>>(text);
  if (auto v = json::parse_text(text)) {
    std::string s;
    json::append_json_value(s, *v);
    if (!json::parse_text(s)) std::abort();
    (void)json::read_value<RenderModelV3>(*v);
  }
  (void)RenderModelV3::from_json(text);
  return 0;
}
