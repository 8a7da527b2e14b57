// The store layer over SQLite: opening and creating files, refusing foreign
// and held files, typed tables, transactions and their isolation.
#include "store/db.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/sqlite_peek.hpp"
#include "tests/support/temp_home.hpp"

namespace db = zelv_store::db;

namespace {

// A small record for the tests: a number and a text. Values that start with
// the byte 0xFF, or are shorter than 4 bytes, do not decode.
struct Note {
  std::uint32_t n = 0;
  std::string text;
  bool operator==(const Note&) const = default;
};

// Codec passed to open_table as its type argument. The name it returns is recorded in
// zelv_table_types, and the encode and decode pair turns a Note into the value blob and back.
struct NoteValue {
  using type = Note;
  static std::string value_type_name() { return "StoredValue<test::Note>"; }
  // Writes n low byte first, then the text with no length or terminator, so the text is whatever
  // follows the fourth byte. Note{7, "v"} becomes 07 00 00 00 76.
  static std::vector<std::uint8_t> encode_value(const Note& v) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v.n >> (8 * i)));
    out.insert(out.end(), v.text.begin(), v.text.end());
    return out;
  }
  static zelv::Result<Note> decode_value(std::span<const std::uint8_t> b) {
    // The length check has to come first: the next line reads b[0] and the loop reads four bytes,
    // which a shorter span does not have.
    if (b.size() < 4) return zelv::err("too short");
    // The first byte is the low byte of n, so a Note whose n ends in 0xFF, such as 255, can be
    // encoded but not decoded. Keep n clear of such values in tests that read a Note back.
    if (b[0] == 0xFF) return zelv::err("marked unreadable");
    Note v;
    // The byte is widened to 32 unsigned bits before the shift, so a fourth byte of 0x80 or more
    // does not run into the sign bit of an int.
    for (int i = 0; i < 4; ++i) v.n |= std::uint32_t{b[i]} << (8 * i);
    v.text.assign(b.begin() + 4, b.end());
    return v;
  }
};

// The same stored form under another type name.
struct OtherValue : NoteValue {
  // Hides the inherited name while the encoding stays that of NoteValue, so a refusal under this
  // type can come only from the recorded name and not from the bytes.
  static std::string value_type_name() { return "StoredValue<test::Other>"; }
};

// The same stored form under a new name, still reading tables recorded
// under the Note name.
struct RenamedValue : NoteValue {
  static std::string value_type_name() { return "StoredValue<test::Renamed>"; }
  static std::span<const std::string_view> earlier_value_type_names() {
    // The array is static because the returned span only points at it and is used after the call
    // has ended.
    static constexpr std::string_view kEarlier[] = {"StoredValue<test::Note>"};
    return kEarlier;
  }
};

using zelv_test::sql_text;

// The error of opening the table `name` as V in a read or a write
// transaction (dropped right after), or nothing when it opens.
template <class V>
std::optional<db::Error> open_error(const db::Handle& h, const std::string& name, bool write) {
  // Neither branch commits. The error is returned by value, so it outlives the transaction, and a
  // table that open_table had to create in the write branch is gone again afterwards.
  if (write) {
    auto w = h->begin_write();
    if (!w.ok()) return w.error();
    auto t = w->open_table<V>(name);
    if (!t.ok()) return t.error();
  } else {
    auto r = h->begin_read();
    if (!r.ok()) return r.error();
    auto t = r->open_table<V>(name);
    if (!t.ok()) return t.error();
  }
  return std::nullopt;
}

std::string read_file(const std::string& p) { return zelv_test::file_bytes(p); }
void write_file(const std::string& p, const std::string& b) { zelv_test::write_bytes(p, b); }

// lstat does not follow links, so a dangling symbolic link also counts as an entry. A failure of
// lstat for whatever reason reads as absent.
bool entry_exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Members are initialised in the order declared, so home must stay above path, whose initialiser
// calls it. GoogleTest builds a new fixture object for each test.
class StoreTest : public ::testing::Test {
 protected:
  zelv_test::TempHome home;
  std::string path = home.config_dir() + "/test.db";

  // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
  // with EXPECT and a null handle comes back. Callers assert on the handle before they use it.
  db::Handle open() {
    auto r = db::Database::open(path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r.value() : nullptr;
  }
};

}  // namespace

TEST(AppDir, FollowsHomeOrTheAccountEntry) {
  // The pointer from getenv may become invalid with the setenv calls below, so the text is copied
  // into saved at once. After that, old only tells whether HOME was set.
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/user", 1);
  auto a = db::app_dir();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "/home/user/ZELV/");

  // getpwuid returns static storage that a later lookup may overwrite, so expected takes its own
  // copy of the folder before app_dir runs again.
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // A slash is added only where the account's folder lacks one: /root gives /root/ZELV/, while a
  // bare / gives /ZELV/ and not //ZELV/.
  std::string expected = std::string(pw->pw_dir) + (std::string(pw->pw_dir).ends_with("/") ? "" : "/") + "ZELV/";
  ::setenv("HOME", "", 1);  // set but empty: the account entry
  auto b = db::app_dir();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, expected);
  ::unsetenv("HOME");
  auto c = db::app_dir();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, expected);

  ::setenv("HOME", "/home/\xff", 1);  // not UTF-8
  // The byte 0xFF never occurs in UTF-8. Such a HOME is an error, unlike an empty or missing one,
  // which falls back to the account entry.
  EXPECT_FALSE(db::app_dir().ok());
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(StoreTest, NewDatabaseIsOursAndPrivate) {
  {
    // The handle lives only in this block, so the SQL checks further down see the file as it is
    // left after closing.
    auto h = open();
    ASSERT_TRUE(h);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((path + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto w = h->begin_write();
    ASSERT_TRUE(w.ok());
    auto t = w->open_table<NoteValue>("notes");
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t->insert("a", Note{1, "x"}).ok());
    ASSERT_TRUE(w->commit().ok());
    // The log has to be checked while the handle is still open and after a commit has written to
    // it, because SQLite normally deletes it when the last connection closes.
    ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(sql_text(path, "PRAGMA application_id"), std::to_string(db::kApplicationId));
  // WAL mode is stored in the file itself, so a separate connection that never asked for it
  // reports it as well.
  EXPECT_EQ(sql_text(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sql_text(path, "SELECT name, key_type, value_type FROM zelv_table_types"),
            "notes");  // first column only
  EXPECT_EQ(sql_text(path, "SELECT value_type FROM zelv_table_types WHERE name='notes'"), "StoredValue<test::Note>");
  // SQLite keeps the text of the CREATE statement, so this pins its quoting and spacing too.
  // WITHOUT ROWID stores the rows in the primary key's own tree, in key order.
  EXPECT_EQ(sql_text(path, "SELECT sql FROM sqlite_schema WHERE name='notes'"),
            "CREATE TABLE \"notes\" (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID");
  // The bytes are 01 00 00 00 for n = 1, then 78 for the letter x.
  EXPECT_EQ(sql_text(path, "SELECT hex(value) FROM notes"), "0100000078");
  EXPECT_FALSE(entry_exists(path + ".new"));
}

TEST_F(StoreTest, EmptyFileBecomesANewDatabase) {
  // A file of length zero is taken as not yet a database and is set up as one. The 15 bytes of the
  // short file in ForeignFilesAreRefusedUntouched are already enough for a refusal.
  write_file(path, "");
  auto h = open();
  ASSERT_TRUE(h);
  auto w = h->begin_write();
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->open_table<NoteValue>("notes").ok());
  EXPECT_TRUE(w->commit().ok());
}

TEST_F(StoreTest, MissingFolderFailsAndCreatesNothing) {
  std::string p = home.path() + "/nowhere/test.db";
  auto r = db::Database::open(p);
  ASSERT_FALSE(r.ok());
  // open creates the database file but not the folder around it. The kind is Io, which keeps this
  // case apart from Foreign and Locked.
  EXPECT_EQ(r.error().kind, db::ErrorKind::Io);
  EXPECT_FALSE(entry_exists(home.path() + "/nowhere"));
}

TEST_F(StoreTest, ForeignFilesAreRefusedUntouched) {
  // A case is a function and not a block of bytes because some of the files have to be made by
  // SQLite itself, at a path the loop chooses.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  std::vector<Case> cases = {
      {"text file", [](const std::string& p) { write_file(p, "hello, this is not a database\n"); }},
      {"short file", [](const std::string& p) { write_file(p, "SQLite format 3"); }},
      {"other application",
       [](const std::string& p) {
         sql_text(p, "CREATE TABLE t (a); INSERT INTO t VALUES (1);");
         sql_text(p, "PRAGMA application_id=1234");
       }},
      {"sqlite without an application id", [](const std::string& p) { sql_text(p, "CREATE TABLE t (a)"); }},
      {"our id without table types",
       [](const std::string& p) {
         // The right application id is not enough: without the table of recorded types the file is
         // still refused as foreign.
         sql_text(p, "PRAGMA application_id=" + std::to_string(db::kApplicationId));
         sql_text(p, "CREATE TABLE t (a)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = home.config_dir() + "/foreign.db";
    // The cases share one path, so the side files go as well as the main file. A log left over
    // from one case could otherwise cause the refusal in the next. On the first round there is
    // nothing to delete, and the result of unlink is ignored.
    for (const auto& f : db::database_files(p)) ::unlink(f.c_str());
    c.make(p);
    std::string before = read_file(p);
    struct stat st0;
    ASSERT_EQ(::stat(p.c_str(), &st0), 0);
    auto r = db::Database::open(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, db::ErrorKind::Foreign) << r.error().message;
    EXPECT_NE(r.error().message.find("not a ZELV database"), std::string::npos) << r.error().message;
    EXPECT_EQ(read_file(p), before);
    struct stat st1;
    ASSERT_EQ(::stat(p.c_str(), &st1), 0);
    // A rewrite with identical bytes would pass the content comparison above, but it would give
    // the file a new modification time.
    EXPECT_EQ(st0.st_mtim.tv_nsec, st1.st_mtim.tv_nsec);
    EXPECT_FALSE(entry_exists(p + "-wal"));
    EXPECT_FALSE(entry_exists(p + "-journal"));
    // A second try gives the same answer: nothing was changed.
    EXPECT_FALSE(db::Database::open(p).ok());
  }
}

TEST_F(StoreTest, OrphanLogIsRefused) {
  // A log without its main file is not taken as a fresh start: open refuses, does not create the
  // missing file beside it, and leaves the log's bytes as they were.
  write_file(path + "-wal", std::string(64, 'x'));
  auto r = db::Database::open(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, db::ErrorKind::Foreign);
  EXPECT_FALSE(entry_exists(path));
  EXPECT_EQ(read_file(path + "-wal"), std::string(64, 'x'));
}

TEST_F(StoreTest, SecondHolderIsRefusedAtOnce) {
  // In this process.
  {
    auto h = open();
    ASSERT_TRUE(h);
    // An ordinary POSIX record lock belongs to the whole process and would let this second open
    // through, so the case inside one process needs its own check.
    auto again = db::Database::open(path);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, db::ErrorKind::Locked);
  }
  // In a child process that holds the database.
  int ready[2], done[2];
  // The ready pipe carries the child's answer and the done pipe tells it to finish. Together they
  // make sure the child still holds the database while the parent tries to open it.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // The handle from the block above is already closed here, so the child inherits no open database
  // and has to take the file itself.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto h = db::Database::open(path);
    char c = h.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    // _exit runs no destructors and keeps the child out of the rest of the test run. The handle is
    // therefore never closed in an orderly way, and the later open shows that the end of the
    // process alone frees the database.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto r = db::Database::open(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, db::ErrorKind::Locked);
  EXPECT_NE(r.error().message.find("in use by another process"), std::string::npos);
  (void)!::write(done[1], "x", 1);
  // The parent has to wait for the child to end before it opens the database again, since the byte
  // sent on done only lets the child start to finish.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Once the child is gone the database opens again.
  EXPECT_TRUE(db::Database::open(path).ok());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(StoreTest, TablesKeepTheirTypes) {
  auto h = open();
  ASSERT_TRUE(h);
  {
    auto r = h->begin_read();
    ASSERT_TRUE(r.ok());
    auto t = r->open_table<NoteValue>("notes");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind, db::ErrorKind::NoTable);
  }
  {
    auto w = h->begin_write();
    ASSERT_TRUE(w.ok());
    // In a write transaction open_existing_table reports a missing table where open_table creates
    // it. The failure does not spoil the transaction, as the create and commit that follow use the
    // same one.
    auto missing = w->open_existing_table<NoteValue>("notes");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, db::ErrorKind::NoTable);
    ASSERT_TRUE(w->open_table<NoteValue>("notes").ok());
    ASSERT_TRUE(w->commit().ok());
  }
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    auto e = open_error<OtherValue>(h, "notes", write);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, db::ErrorKind::TypeMismatch);
    EXPECT_NE(e->message.find("StoredValue<test::Note>"), std::string::npos) << e->message;
  }
  {
    auto w = h->begin_write();
    ASSERT_TRUE(w.ok());
    // Refused are the empty name, the store's own table of types, and a name with the sqlite_
    // prefix that SQLite reserves. The transaction stays usable after all three.
    for (const char* bad : {"", "zelv_table_types", "sqlite_master"}) {
      auto t = w->open_table<NoteValue>(bad);
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().kind, db::ErrorKind::Invalid);
    }
    // A name with quotes and spaces is only a name.
    auto odd = w->open_table<NoteValue>("a \"b\"; DROP TABLE zelv_table_types; --");
    ASSERT_TRUE(odd.ok()) << odd.error().message;
    ASSERT_TRUE(odd->insert("k", Note{7, "v"}).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  auto r = h->begin_read();
  // The same text finds the table and its row after the commit, so the quotes, the semicolons and
  // the DROP were treated as characters of a name and not run as SQL.
  auto odd = r->open_table<NoteValue>("a \"b\"; DROP TABLE zelv_table_types; --");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->get("k")->value(), (Note{7, "v"}));
}

// A table recorded under an earlier name of its value type: a reader opens
// it and changes nothing; a writer opens it and records the current name in
// its own transaction, which a dropped transaction undoes. A name that is
// neither is refused by both.
TEST_F(StoreTest, EarlierValueTypeNamesOpenAndMoveOn) {
  auto h = open();
  ASSERT_TRUE(h);
  {
    auto w = h->begin_write();
    ASSERT_TRUE(w.ok());
    auto t = w->open_table<NoteValue>("notes");
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t->insert("a", Note{1, "x"}).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  // sql_text works on the file by its path and not through h, so it sees only what has been
  // committed.
  const std::string recorded = "SELECT value_type FROM zelv_table_types WHERE name='notes'";
  {
    auto r = h->begin_read();
    ASSERT_TRUE(r.ok());
    auto t = r->open_table<RenamedValue>("notes");
    ASSERT_TRUE(t.ok()) << t.error().message;
    auto v = t->get("a");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, (std::optional<Note>(Note{1, "x"})));
  }
  EXPECT_EQ(sql_text(path, recorded), "StoredValue<test::Note>");
  {
    auto w = h->begin_write();
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->open_existing_table<RenamedValue>("notes").ok());
    // dropped without commit
  }
  EXPECT_EQ(sql_text(path, recorded), "StoredValue<test::Note>");
  // The first pass moves the recorded name from Note to Renamed through open_existing_table. The
  // second pass opens a table that already carries the current name, and the recorded name has to
  // stay the same.
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing);
    auto w = h->begin_write();
    ASSERT_TRUE(w.ok());
    auto t = existing ? w->open_existing_table<RenamedValue>("notes") : w->open_table<RenamedValue>("notes");
    ASSERT_TRUE(t.ok()) << t.error().message;
    ASSERT_TRUE(w->commit().ok());
    EXPECT_EQ(sql_text(path, recorded), "StoredValue<test::Renamed>");
  }
  // Only the recorded name moved; the stored value still has the bytes written under the Note
  // name.
  EXPECT_EQ(sql_text(path, "SELECT hex(value) FROM notes"), "0100000078");
  // Now the earlier name is the one the table does not carry.
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    // NoteValue lists no earlier names, so the move works in one direction only: once a writer has
    // committed the new name, code that knows only the old one is refused.
    auto e = open_error<NoteValue>(h, "notes", write);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, db::ErrorKind::TypeMismatch);
  }
  EXPECT_EQ(sql_text(path, recorded), "StoredValue<test::Renamed>");
}

TEST_F(StoreTest, GetInsertRemoveAndByteOrder) {
  auto h = open();
  ASSERT_TRUE(h);
  {
    auto w = h->begin_write();
    ASSERT_TRUE(w.ok());
    auto t = w->open_table<NoteValue>("notes");
    ASSERT_TRUE(t.ok());
    // The keys tell byte order apart from other orders. By number 9 would come before 10, and
    // without regard to case B and b would be equal. The two bytes c3 a9 sort after all ASCII
    // keys.
    for (const char* k : {"9", "10", "2", "b", "B", "\xc3\xa9", "a"}) ASSERT_TRUE(t->insert(k, Note{1, k}).ok());
    ASSERT_TRUE(t->insert("2", Note{2, "second"}).ok());  // replaces
    auto removed = t->remove("a");
    ASSERT_TRUE(removed.ok());
    ASSERT_TRUE(removed->has_value());
    // remove hands back the stored bytes and not a decoded Note. The length 5 is given because the
    // text holds zero bytes, at which a plain C string would end.
    EXPECT_EQ(**removed, std::string("\x01\0\0\0a", 5));
    // Removing a key that is not there succeeds with an empty optional, so callers must look at
    // the optional as well as at ok().
    auto none = t->remove("a");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    ASSERT_TRUE(w->commit().ok());
  }
  auto r = h->begin_read();
  ASSERT_TRUE(r.ok());
  auto t = r->open_table<NoteValue>("notes");
  ASSERT_TRUE(t.ok());
  std::vector<std::string> keys;
  ASSERT_TRUE(t->for_each_raw([&](std::string_view k, std::string_view) {
                 // The key arrives as a view, so it is copied into a string that outlives the
                 // callback.
                 keys.emplace_back(k);
                 return true;
               }).ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"10", "2", "9", "B", "b", "\xc3\xa9"}));
  EXPECT_EQ(t->get("2")->value(), (Note{2, "second"}));
  EXPECT_FALSE(t->get("a")->has_value());
  // Seven distinct keys went in, the second insert of "2" replaced a row, and "a" was removed,
  // which leaves six.
  EXPECT_EQ(*t->count(), 6u);
  // A read transaction cannot write.
  EXPECT_FALSE(t->insert("x", Note{}).ok());
}

TEST_F(StoreTest, UndecodableValueIsAnErrorAndStays) {
  auto h = open();
  ASSERT_TRUE(h);
  {
    auto w = h->begin_write();
    ASSERT_TRUE(w.ok());
    // Creating the table through the store records its type, so the later open_table succeeds and
    // only the values are at fault.
    ASSERT_TRUE(w->open_table<NoteValue>("notes").ok());
    ASSERT_TRUE(w->commit().ok());
  }
  // The handle is given up first so that the database is closed while sql_text writes to the file
  // from outside.
  h.reset();
  // One row for each failure of decode_value: the first has full length but starts with 0xFF, the
  // second has a single byte. insert could not produce the second, since encode_value writes at
  // least four bytes.
  sql_text(path, "INSERT INTO notes VALUES ('bad', x'FF000000'), ('short', x'01')");
  h = open();
  ASSERT_TRUE(h);
  auto r = h->begin_read();
  auto t = r->open_table<NoteValue>("notes");
  ASSERT_TRUE(t.ok());
  for (const char* k : {"bad", "short"}) {
    auto v = t->get(k);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind, db::ErrorKind::Undecodable);
    EXPECT_NE(v.error().message.find(k), std::string::npos);
  }
  // get_raw does not go through the decoder, so the bytes of an unreadable value can still be
  // fetched, and the failed get calls have not altered them.
  auto raw = t->get_raw("bad");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(**raw, std::string("\xff\0\0\0", 4));
}

TEST_F(StoreTest, DroppedWriteChangesNothing) {
  auto h = open();
  ASSERT_TRUE(h);
  {
    auto w = h->begin_write();
    auto t = w->open_table<NoteValue>("notes");
    ASSERT_TRUE(t->insert("k", Note{1, "one"}).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  {
    auto w = h->begin_write();
    auto t = w->open_table<NoteValue>("notes");
    ASSERT_TRUE(t->insert("k", Note{2, "two"}).ok());
    // A created table is undone together with the changed row, so the reader below finds the old
    // value and no table called other.
    ASSERT_TRUE(w->open_table<NoteValue>("other").ok());
    // dropped here
  }
  auto r = h->begin_read();
  EXPECT_EQ(r->open_table<NoteValue>("notes")->get("k")->value(), (Note{1, "one"}));
  EXPECT_EQ(r->open_table<NoteValue>("other").error().kind, db::ErrorKind::NoTable);
}

TEST_F(StoreTest, ReaderKeepsItsSnapshot) {
  auto h = open();
  ASSERT_TRUE(h);
  {
    auto w = h->begin_write();
    ASSERT_TRUE(w->open_table<NoteValue>("notes")->insert("k", Note{1, ""}).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  // The snapshot has to be fixed here and not at the first read. The reader opens its table only
  // after the writer has committed, yet it must still see 1. A plain deferred BEGIN in SQLite
  // would take its snapshot at that later read and see 2.
  auto r = h->begin_read();
  ASSERT_TRUE(r.ok());
  {
    // The writer does not wait for the reader.
    auto w = h->begin_write();
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->open_table<NoteValue>("notes")->insert("k", Note{2, ""}).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  EXPECT_EQ(r->open_table<NoteValue>("notes")->get("k")->value().n, 1u);
  // A transaction begun after the commit sees the new value although the older reader is still
  // open.
  auto r2 = h->begin_read();
  EXPECT_EQ(r2->open_table<NoteValue>("notes")->get("k")->value().n, 2u);
}

TEST(U32Value, LittleEndianBytes) {
  EXPECT_EQ(db::U32Value::encode_value(0x01020304u), std::string("\x04\x03\x02\x01", 4));
  std::uint8_t b[4] = {0xff, 0xff, 0xff, 0xff};
  // All bits set is an ordinary number here; the 0xFF mark belongs to NoteValue alone.
  EXPECT_EQ(*db::U32Value::decode_value(b), 0xffffffffu);
  EXPECT_FALSE(db::U32Value::decode_value(std::span<const std::uint8_t>(b, 3)).ok());
}
