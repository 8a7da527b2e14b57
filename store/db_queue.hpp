// The render-queue database: the table "queue" holds the render records under
// their ids, the table "queue_count" the number for the next automatic id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "store/db.hpp"
#include "store/db_queue_value.hpp"
#include "records/entities/queue_record.hpp"
#include "core/result.hpp"

namespace zelv_store::db_queue {

using zelv_records::entities::queue::RenderModelV3;

inline constexpr const char* kQueueDbFile = "render-queue-v0.9.13.db";
inline constexpr const char* kQueueTable = "queue";
inline constexpr const char* kCountTable = "queue_count";
inline constexpr const char* kCountKey = "RENDER";

// The value type of the table "queue": the stored render record in its
// version envelope.
struct QueueValue {
  using type = RenderModelV3;
  static std::string value_type_name() { return std::string(db_queue::value_type_name()); }
  static std::span<const std::string_view> earlier_value_type_names() {
    return db_queue::earlier_value_type_names();
  }
  static auto encode_value(const RenderModelV3& r) { return db_queue::encode_value(r); }
  static zelv::Result<RenderModelV3> decode_value(std::span<const std::uint8_t> bytes) {
    return db_queue::decode_value(bytes);
  }
};

// The shared handle of the render-queue database ("queueDb"); copies share it.
struct QueueDb {
  db::Handle db;
};

// Opens (or creates) render-queue-v0.9.13.db in the configuration folder
// (db::config_dir). Every entry of the table "queue" is read once: when
// SQLite cannot read the file, it is kept as "<file>.invalid" (or
// ".invalid.1", ".invalid.2", ... when earlier copies exist), with its
// "-wal"/"-shm" companions, and a fresh database takes its place. A value
// that SQLite reads but that does not decode keeps its bytes in place; one
// line per such id is printed ("skipping the unreadable render <id>; ..."),
// and listings and the runner skip it. A file that is not one of ours, or
// one held by another process, fails.
zelv::Result<QueueDb> load_queue();
// The same on a given database file.
zelv::Result<QueueDb> load_queue_at(const std::string& path);

// Every render in ascending byte order of ids. An empty list when the table
// does not exist yet; a record that cannot be decoded is skipped with a
// printed line; a store failure is an error.
zelv::Result<std::vector<RenderModelV3>> get_queue(const QueueDb& q);

// The render stored under `id`, or "Get Render Not Found {id}".
zelv::Result<RenderModelV3> get_render(const std::string& id, const QueueDb& q);

// Stores the render under its own id, replacing what is there. A render
// without id is refused.
zelv::Status update_render(const QueueDb& q, RenderModelV3 render);

// Removes the render under `id`; an id that is not stored is no error.
zelv::Status delete_render(const QueueDb& q, const std::string& id);

// Called inside the enqueue transaction once the render has its id, so that
// the caller can name the output file; an error stops the enqueue and nothing
// is stored.
using EnqueueHook = std::function<zelv::Status(RenderModelV3&)>;

// Queues a render in one write transaction: reads the counter (creating it
// at 1), gives a render without id the first number that no stored render
// uses, calls the hook, stores the render and the next number. A render that
// brings its own id is stored under it and the counter still moves on. At
// the largest u32 the enqueue fails. Returns the render as stored.
zelv::Result<RenderModelV3> enqueue_render(const QueueDb& q, RenderModelV3 render, const EnqueueHook& hook = {});

// Reads, changes and writes one render in one write transaction and returns
// it as stored. A missing id answers "Get Render Not Found {id}" and writes
// nothing; an undecodable record is an error and stays as it is; the change
// may not change the id. The change function must not use the store.
using RenderChange = std::function<zelv::Status(RenderModelV3&)>;
zelv::Result<RenderModelV3> modify_render_with(const QueueDb& q, const std::string& id, const RenderChange& change);

template <class F>
zelv::Result<RenderModelV3> modify_render(const QueueDb& q, const std::string& id, F&& change) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, RenderModelV3&>>) {
    return modify_render_with(q, id, [&](RenderModelV3& r) -> zelv::Status {
      change(r);
      return {};
    });
  } else {
    return modify_render_with(q, id, RenderChange(std::forward<F>(change)));
  }
}

}  // namespace zelv_store::db_queue
