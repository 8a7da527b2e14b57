// Fuzzes the decoder of stored render values: it must never crash or reserve
// memory beyond the bytes present, and what it accepts must encode to bytes
// that decode to the same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "store/db_queue_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = zelv_store::db_queue::decode_value(std::span<const std::uint8_t>(data, size));
  if (!first) return 0;
  const auto bytes = zelv_store::db_queue::encode_value(*first);
  auto second = zelv_store::db_queue::decode_value(bytes);
  if (!second) std::abort();
  if (zelv_store::db_queue::encode_value(*second) != bytes) std::abort();
  return 0;
}
