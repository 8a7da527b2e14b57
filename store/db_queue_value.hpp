// How a render job is stored as the value of the render-queue table: the
// version envelope around the record, in the stored binary layout.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "records/entities/queue_record.hpp"
#include "core/result.hpp"

namespace zelv_store::db_queue {

// The value type name recorded with the table "queue". It is part of the
// file format, shared with every database written before and every program
// that reads the same layout: it is written exactly so, whatever our own C++
// names are, and never derived from them.
inline constexpr std::string_view kValueTypeName = "StoredValue<zelv_core::entities::queue::RenderModelV3>";
// The name that builds between the namespace rename and its correction
// recorded by mistake. Still read; the table then gets kValueTypeName.
inline constexpr std::string_view kInterimValueTypeName = "StoredValue<zelv_records::entities::queue::RenderModelV3>";

// The name the store records with the table and compares on opening it
// (kValueTypeName).
std::string_view value_type_name();
// The earlier names the table is still opened under (kInterimValueTypeName).
std::span<const std::string_view> earlier_value_type_names();

// The record wrapped as the newest version (index 2); never fails, and the
// same record always gives the same bytes.
std::vector<std::uint8_t> encode_value(const zelv_records::entities::queue::RenderModelV3& render);

// Reads any stored version and upgrades it to the current record. Bytes after
// the record are ignored. An unreadable value gives a description of the
// first problem met, never part of a record.
zelv::Result<zelv_records::entities::queue::RenderModelV3> decode_value(std::span<const std::uint8_t> bytes);

}  // namespace zelv_store::db_queue
