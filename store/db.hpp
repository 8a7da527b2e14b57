// The application directory and ZELV's local store.
//
// A store is one SQLite database file. Each table is an SQLite table
//   CREATE TABLE "<name>" (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID
// whose values are exactly the stored bytes of a record, and whose key and
// value type names are recorded in `zelv_table_types`. Opening a table under
// other type names fails.
//
// One process holds a database at a time: a non-blocking exclusive flock on
// "<file>.lock" refuses a second one at once. Inside the process, read
// transactions run on pooled connections beside the one writer; write
// transactions wait on an in-process lock and then BEGIN IMMEDIATE, so they
// never fail with a busy error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zelv_store::db {

// The user's home directory: HOME when set and not empty, else the account
// database entry of the process's user; none when neither gives one.
std::optional<std::string> home_dir();

// The per-user application directory: "$HOME/ZELV/" (HOME when set and not
// empty, else the account database entry of the process's user), ending with
// "/". Nothing is created. Prints "Could not retrieve user directories." and
// fails when there is no home directory.
zelv::Result<std::string> app_dir();

// The real path of the configuration folder "<app_dir>/config", with every
// symbolic link on the way resolved (a home folder or ZELV folder may be a
// link to another disk). The databases are opened under it, so that only a
// database file that is itself a link is refused. Fails with the system
// error text when the folder cannot be resolved (it does not exist yet).
zelv::Result<std::string> config_dir();

// What went wrong in the store. The kind lets callers tell a value that
// cannot be decoded or a damaged file (which a recovery may answer) from a
// passing failure.
enum class ErrorKind {
  Io,            // a file operation failed
  Locked,        // another process holds the database
  Foreign,       // the file is not one of ours; it is left untouched
  Corrupt,       // the file is ours but SQLite cannot read it
  NoTable,       // a read transaction opened a table that does not exist
  TypeMismatch,  // the table was created under other type names
  Undecodable,   // a stored value cannot be decoded
  NotFound,      // no entry under the key asked for
  Sqlite,        // any other SQLite failure
  Invalid,       // a bad argument (such as a reserved table name)
};

struct Error {
  ErrorKind kind = ErrorKind::Sqlite;
  std::string message;
};

template <class T>
using Result = zelv::Result<T, Error>;
using Status = zelv::Result<void, Error>;

// Text of a store error, as the callers that only pass text on need it.
inline std::string to_text(const Error& e) { return e.message; }

// A value type of a table: how a record becomes the bytes of a BLOB and back.
//   using type = T;
//   static std::string value_type_name();
//   static <bytes> encode_value(const T&);          // std::string or std::vector<uint8_t>
//   static zelv::Result<T> decode_value(std::span<const std::uint8_t>);
// Optionally, names that earlier builds recorded for the same values:
//   static std::span<const std::string_view> earlier_value_type_names();
// A table recorded under one of them opens as if it carried the current
// name; a write transaction that opens it records the current name in its
// place (dropped without commit, it leaves the earlier name).
template <class V>
concept ValueType = requires(const typename V::type& v, std::span<const std::uint8_t> bytes) {
  { V::value_type_name() } -> std::convertible_to<std::string>;
  V::encode_value(v);
  { V::decode_value(bytes) } -> std::same_as<zelv::Result<typename V::type>>;
};

template <ValueType V>
std::span<const std::string_view> earlier_value_type_names() {
  if constexpr (requires { V::earlier_value_type_names(); }) {
    return V::earlier_value_type_names();
  } else {
    return {};
  }
}

// A plain unsigned 32-bit integer, stored as its 4 little-endian bytes.
struct U32Value {
  using type = std::uint32_t;
  static std::string value_type_name() { return "u32"; }
  static std::string encode_value(const std::uint32_t& v);
  static zelv::Result<std::uint32_t> decode_value(std::span<const std::uint8_t> bytes);
};

// Type name recorded for the text keys of every table.
inline constexpr std::string_view kTextKeyType = "text";

// The application id written into every database of ours.
inline constexpr std::int32_t kApplicationId = 0x5A454C56;  // "ZELV"

namespace detail {
struct Conn;
}  // namespace detail

// The exclusive lock on "<database>.lock". Held for as long as any holder
// keeps it; a recovery keeps it while it replaces the database file.
class FileLock {
 public:
  static Result<std::shared_ptr<FileLock>> acquire(const std::string& lock_path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const std::string& path() const { return path_; }

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

class Database;
class ReadTxn;
class WriteTxn;

namespace detail {

// Untyped table operations over one connection; the typed Table below wraps them.
class RawTable {
 public:
  RawTable(Conn* conn, std::string name) : conn_(conn), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  Result<std::optional<std::string>> get(std::string_view key) const;
  Status insert(std::string_view key, std::span<const std::uint8_t> bytes) const;
  Result<std::optional<std::string>> remove(std::string_view key) const;
  // Calls `f(key, value)` for every entry in byte order of keys; stops early
  // when f returns false.
  Status for_each(const std::function<bool(std::string_view, std::string_view)>& f) const;
  Result<std::uint64_t> count() const;

 private:
  Conn* conn_;
  std::string name_;
};

// Opens the table `name` recorded under `key_type` and `value_type` (or one
// of the `earlier` value type names). `create`: a missing table is made.
// `writable`: a table carrying an earlier name gets `value_type` recorded.
struct TableTypes {
  std::string_view key_type;
  std::string value_type;
  std::span<const std::string_view> earlier;
};
Result<RawTable> open_table(Conn* conn, const std::string& name, const TableTypes& types, bool create,
                            bool writable);

template <ValueType V>
TableTypes types_of() {
  return TableTypes{kTextKeyType, std::string(V::value_type_name()), earlier_value_type_names<V>()};
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
template <class B>
std::span<const std::uint8_t> blob_of(const B& b) {
  if constexpr (std::is_same_v<B, std::string>) {
    return as_bytes(b);
  } else {
    return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
  }
}

}  // namespace detail

// A table with text keys and values of type V, valid inside the transaction
// that opened it.
template <ValueType V>
class Table {
 public:
  using value_type = typename V::type;

  // The raw stored bytes under `key`, or nothing.
  Result<std::optional<std::string>> get_raw(std::string_view key) const { return raw_.get(key); }

  // The decoded value under `key`, or nothing; an undecodable value is an
  // Undecodable error and stays stored as it is.
  Result<std::optional<value_type>> get(std::string_view key) const {
    auto raw = raw_.get(key);
    if (!raw.ok()) return zelv::err(std::move(raw).error());
    if (!raw->has_value()) return std::optional<value_type>{};
    auto v = decode(key, **raw);
    if (!v.ok()) return zelv::err(std::move(v).error());
    return std::optional<value_type>{std::move(v).value()};
  }

  // Decodes bytes read from this table (for iteration).
  Result<value_type> decode(std::string_view key, std::string_view bytes) const {
    auto v = V::decode_value(detail::as_bytes(bytes));
    if (!v.ok()) {
      return zelv::err(Error{ErrorKind::Undecodable, "the value stored under `" + std::string(key) +
                                                         "` in table `" + raw_.name() +
                                                         "` cannot be read: " + v.error()});
    }
    return std::move(v).value();
  }

  // Iterates over raw entries in ascending byte order of keys.
  Status for_each_raw(const std::function<bool(std::string_view, std::string_view)>& f) const {
    return raw_.for_each(f);
  }

  Result<std::uint64_t> count() const { return raw_.count(); }

  // Write operations; they fail on a table of a read transaction.
  Status insert(std::string_view key, const value_type& v) const {
    if (!writable_) return read_only_error();
    auto bytes = V::encode_value(v);
    return raw_.insert(key, detail::blob_of(bytes));
  }
  // Removes the entry under `key`, yielding its raw bytes (not decoded) or nothing.
  Result<std::optional<std::string>> remove(std::string_view key) const {
    if (!writable_) return zelv::err(read_only_error().error());
    return raw_.remove(key);
  }

  const std::string& name() const { return raw_.name(); }

 private:
  friend class ReadTxn;
  friend class WriteTxn;
  Table(detail::RawTable raw, bool writable) : raw_(std::move(raw)), writable_(writable) {}
  Status read_only_error() const {
    return zelv::err(Error{ErrorKind::Invalid, "table `" + raw_.name() + "` is open for reading only"});
  }
  detail::RawTable raw_;
  bool writable_;
};

// A read transaction: a consistent snapshot of the last committed state.
// It ends when the object is destroyed; its connection goes back to the pool.
class ReadTxn {
 public:
  ReadTxn(ReadTxn&& o) noexcept : db_(o.db_), conn_(std::exchange(o.conn_, nullptr)) {}
  ReadTxn& operator=(ReadTxn&&) = delete;
  ~ReadTxn();

  // Fails with NoTable when the table does not exist.
  template <ValueType V>
  Result<Table<V>> open_table(const std::string& name) const {
    auto raw = detail::open_table(conn_, name, detail::types_of<V>(), false, false);
    if (!raw.ok()) return zelv::err(std::move(raw).error());
    return Table<V>(std::move(raw).value(), false);
  }

 private:
  friend class Database;
  ReadTxn(Database* db, detail::Conn* conn) : db_(db), conn_(conn) {}
  Database* db_;
  detail::Conn* conn_;
};

// The one write transaction of the database. Dropped without commit, it
// changes nothing.
class WriteTxn {
 public:
  WriteTxn(WriteTxn&& o) noexcept
      : lock_(std::move(o.lock_)), conn_(std::exchange(o.conn_, nullptr)), owner_(std::exchange(o.owner_, nullptr)) {}
  WriteTxn& operator=(WriteTxn&&) = delete;
  ~WriteTxn();

  // Creates the table when it does not exist.
  template <ValueType V>
  Result<Table<V>> open_table(const std::string& name) const {
    auto raw = detail::open_table(conn_, name, detail::types_of<V>(), true, true);
    if (!raw.ok()) return zelv::err(std::move(raw).error());
    return Table<V>(std::move(raw).value(), true);
  }

  // Opens the table only when it exists (NoTable otherwise).
  template <ValueType V>
  Result<Table<V>> open_existing_table(const std::string& name) const {
    auto raw = detail::open_table(conn_, name, detail::types_of<V>(), false, true);
    if (!raw.ok()) return zelv::err(std::move(raw).error());
    return Table<V>(std::move(raw).value(), true);
  }

  // Makes the changes visible and durable together. The transaction is over
  // afterwards, whether or not the commit succeeded.
  Status commit();

 private:
  friend class Database;
  WriteTxn(std::unique_lock<std::mutex> lock, detail::Conn* conn, std::atomic<std::thread::id>* owner)
      : lock_(std::move(lock)), conn_(conn), owner_(owner) {}
  void release();
  std::unique_lock<std::mutex> lock_;
  detail::Conn* conn_;
  std::atomic<std::thread::id>* owner_;
};

// One open database. Shared by every holder through std::shared_ptr; it is
// closed when the last holder lets go.
class Database {
 public:
  // Opens the database at `path`, or creates it when the file is missing or
  // empty. `lock` is the held lock of "<path>.lock"; when null it is taken
  // here. A file that is not one of ours is refused and left untouched.
  static Result<std::shared_ptr<Database>> open(const std::string& path,
                                                std::shared_ptr<FileLock> lock = nullptr);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Result<ReadTxn> begin_read();
  // Waits for the running write transaction of this process, then begins.
  // A thread that already holds the write transaction gets an error instead
  // of waiting on itself.
  Result<WriteTxn> begin_write();

  // Writes the log back into the database file and truncates it to zero.
  Status checkpoint_truncate();

  const std::string& path() const { return path_; }
  const std::shared_ptr<FileLock>& lock() const { return lock_; }
  // A short diagnostic name for log lines.
  std::string debug_name() const;

 private:
  friend class ReadTxn;
  Database(std::string path, std::shared_ptr<FileLock> lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  Result<detail::Conn*> take_reader();
  void give_back_reader(detail::Conn* conn);

  std::string path_;
  std::shared_ptr<FileLock> lock_;
  std::mutex writer_mutex_;
  std::atomic<std::thread::id> writer_owner_{};
  detail::Conn* writer_ = nullptr;
  std::mutex pool_mutex_;
  std::vector<detail::Conn*> idle_readers_;
};

using Handle = std::shared_ptr<Database>;

// Opens the table in a write transaction of its own when it exists, so that
// a table that carries an earlier name of its value type records the
// current one (nothing else changes); a missing table stays missing.
template <ValueType V>
Status settle_value_type_name(Database& db, const std::string& table) {
  ZELV_TRY(auto txn, db.begin_write());
  auto opened = txn.open_existing_table<V>(table);
  if (!opened.ok()) {
    if (opened.error().kind == ErrorKind::NoTable) return {};
    return zelv::err(std::move(opened).error());
  }
  return txn.commit();
}

// The file names that belong to a database file: itself and its "-wal" and
// "-shm" companions.
std::vector<std::string> database_files(const std::string& path);

// Keeps a closed database aside: copies the file to the first free name of
// "<path><suffix>", "<path><suffix>.1", "<path><suffix>.2", ... (an existing
// copy is never replaced), moves its "-wal"/"-shm" companions beside the copy
// and then removes the file (a failed removal is ignored). Every connection
// to the file must be closed. When the copy fails, the file stays where it
// is. Returns the name of the copy.
Result<std::string> keep_aside(const std::string& path, const std::string& suffix);

}  // namespace zelv_store::db
