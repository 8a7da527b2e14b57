#include "store/db_queue_value.hpp"

#include "records/entities/queue.hpp"

namespace zelv_store::db_queue {

using zelv_records::entities::queue::RenderModelV3;
using zelv_records::entities::queue::RenderModelVersioned;

std::string_view value_type_name() { return kValueTypeName; }

std::span<const std::string_view> earlier_value_type_names() {
  static constexpr std::string_view kEarlier[] = {kInterimValueTypeName};
  return kEarlier;
}

std::vector<std::uint8_t> encode_value(const RenderModelV3& render) {
  std::vector<std::uint8_t> out;
  zelv_records::json::ByteWriter w(out);
  w.u32(2);  // the envelope's index of the current version
  zelv_records::json::Codec<RenderModelV3>::encode(w, render);
  return out;
}

zelv::Result<RenderModelV3> decode_value(std::span<const std::uint8_t> bytes) {
  auto v = zelv_records::json::decode<RenderModelVersioned>(bytes);
  if (!v) return zelv::err(std::move(v).error());
  return zelv_records::entities::queue::upgrade(std::move(v).value());
}

}  // namespace zelv_store::db_queue
