// How a render job is stored as the value of the render-queue table: the
// version envelope around the record, in the stored binary layout.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "records/entities/queue.hpp"
#include "core/result.hpp"

namespace zelv_store::db_queue {

// The name the store records with the table and compares on opening it.
std::string_view value_type_name();

// The record wrapped as the newest version (index 2); never fails, and the
// same record always gives the same bytes.
std::vector<std::uint8_t> encode_value(const zelv_records::entities::queue::RenderModelV3& render);

// Reads any stored version and upgrades it to the current record. Bytes after
// the record are ignored. An unreadable value gives a description of the
// first problem met, never part of a record.
zelv::Result<zelv_records::entities::queue::RenderModelV3> decode_value(std::span<const std::uint8_t> bytes);

}  // namespace zelv_store::db_queue
