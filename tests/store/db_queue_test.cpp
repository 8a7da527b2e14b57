// The render-queue database: the record operations, the enqueue with its id
// counter, read-change-write, and the recovery of an unreadable file.
#include "store/db_queue.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "tests/support/sqlite_peek.hpp"
#include "tests/support/temp_home.hpp"

namespace dq = zelv_store::db_queue;
using zelv_records::entities::queue::RenderModelV3;

namespace {

// Pass nullopt to let enqueue_render assign the number, or a string to choose the key. Most tests
// vary only pos, so they can tell which of two writes to one id is stored.
RenderModelV3 make_render(std::optional<std::string> id, std::string pos = "a red fox") {
  RenderModelV3 r;
  r.id = std::move(id);
  r.status = "QUEUED";
  r.pos = std::move(pos);
  r.width = 1024;
  r.height = 1024;
  r.steps = 30;
  r.guidance = 7.5;
  r.img2imgstrength = 0.5;
  r.pipeline = "FLUX_DEV";
  return r;
}

std::string queue_path(const zelv_test::TempHome& home) { return home.config_dir() + "/render-queue-v0.9.13.db"; }

// symlink_status does not follow a final link, so a link whose target is gone still counts as
// existing. A check that a name is free would otherwise miss it.
bool exists(const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

// Runs f with standard output captured and returns what it printed.
template <class F>
std::string printed_by(F&& f) {
  // GoogleTest allows one stdout capture at a time in a process, so f must not start its own, for
  // example by calling load_quietly.
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

zelv::Result<dq::QueueDb> load_quietly() {
  // A result needs a value before the lambda can assign it. Starting from an error means a load
  // that did not run cannot pass for success.
  zelv::Result<dq::QueueDb> r = zelv::err("not run");
  (void)printed_by([&] { r = dq::load_queue(); });
  return r;
}

std::vector<std::string> ids_of(const std::vector<RenderModelV3>& v) {
  std::vector<std::string> out;
  // A record without an id shows up as "?", so a comparison with the expected ids fails instead of
  // reading an empty optional.
  for (const auto& r : v) out.push_back(r.id.value_or("?"));
  return out;
}

// Plants a value that no version of the record decodes (envelope index 3).
void plant_unreadable(const std::string& path, const std::string& key) {
  // sql_text gives an empty string when a statement succeeds without rows. The blob is the number
  // 3 as a little-endian u32. A failed ASSERT here returns only from this helper, and the calling
  // test goes on.
  ASSERT_EQ(zelv_test::sql_text(path, "INSERT OR REPLACE INTO queue VALUES ('" + key + "', x'03000000')"), "");
}

// Overwrites the pages after the first (where the tables' rows lie) so that
// SQLite can no longer read the file, though its header is still ours.
// Returns the damaged bytes.
std::string damage_pages(const std::string& path) {
  std::string bytes = zelv_test::file_bytes(path);
  // The file must exceed 12288 bytes for both overwritten ranges to exist. EXPECT does not stop
  // the function, so the loop below checks the size again.
  EXPECT_GT(bytes.size(), 3 * 4096u);
  // Bytes 4096 to 12287 are overwritten, which is pages two and three at a page size of 4096.
  // Leaving the first 4096 bytes alone keeps the header, so the file is taken for a damaged
  // database and not for a foreign file.
  for (std::size_t i = 4096; i < 3 * 4096 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
  zelv_test::write_bytes(path, bytes);
  return bytes;
}

// Enough records that the table spans pages beyond the first.
void fill(const dq::QueueDb& q, const std::string& pos, int n = 200) {
  // The ids run from "0" to n-1 and each call is its own update. Filling the same queue again
  // would replace the records, not add to them.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(dq::update_render(q, make_render(std::to_string(i), pos)).ok());
}

// The order of the members matters: home is built before SetUp calls load_queue, which takes no
// path, and q is destroyed before home because members go in reverse order.
class QueueTest : public ::testing::Test {
 protected:
  zelv_test::TempHome home;
  dq::QueueDb q;
  void SetUp() override {
    auto r = load_quietly();
    ASSERT_TRUE(r.ok()) << r.error();
    q = *r;
  }
};

}  // namespace

TEST_F(QueueTest, NewDatabase) {
  std::string out;
  zelv::Result<std::vector<RenderModelV3>> list = zelv::err("");
  // No table exists yet, as ModifyRender shows for a fresh database. The listing treats that as an
  // empty queue and prints nothing.
  out = printed_by([&] { list = dq::get_queue(q); });
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(out, "");
  EXPECT_FALSE(dq::get_render("1", q).ok());
  // Deleting an absent id succeeds, and as a write it leaves an empty queue table behind. That is
  // why the next listing, though just as empty, prints "bad queue".
  EXPECT_TRUE(dq::delete_render(q, "7").ok());
  out = printed_by([&] { list = dq::get_queue(q); });
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(out, "bad queue\n");
  // The store records a type name for each table. The tests that plant "StoredValue<Other>" change
  // this row to provoke a mismatch.
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT value_type FROM zelv_table_types WHERE name='queue'"),
            "StoredValue<zelv_core::entities::queue::RenderModelV3>");
}

TEST_F(QueueTest, RecordOperations) {
  for (const char* id : {"9", "10", "2"}) ASSERT_TRUE(dq::update_render(q, make_render(id)).ok());
  std::string out;
  zelv::Result<std::vector<RenderModelV3>> list = zelv::err("");
  out = printed_by([&] { list = dq::get_queue(q); });
  ASSERT_TRUE(list.ok());
  // Ids are text keys and sort by bytes, not by number: "10" comes before "2" because '1' is less
  // than '2'. The order of insertion, 9, 10, 2, plays no part.
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"10", "2", "9"}));
  EXPECT_EQ(out, "queue loaded\n");

  auto missing = dq::get_render("42", q);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Get Render Not Found 42");

  auto second = make_render("9", "second");
  // Updating an existing id replaces the whole record under the same key, so the count below stays
  // at 3.
  ASSERT_TRUE(dq::update_render(q, second).ok());
  EXPECT_EQ(*dq::get_render("9", q), second);
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT count(*) FROM queue"), "3");

  // The id is the key, so a render without one cannot be stored here. Only enqueue_render assigns
  // numbers.
  auto no_id = dq::update_render(q, make_render(std::nullopt));
  EXPECT_FALSE(no_id.ok());
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT count(*) FROM queue"), "3");

  ASSERT_TRUE(dq::delete_render(q, "9").ok());
  EXPECT_EQ(dq::get_render("9", q).error(), "Get Render Not Found 9");
  // A second delete of the same id is still a success, so callers need not check first whether the
  // render exists.
  EXPECT_TRUE(dq::delete_render(q, "9").ok());
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT count(*) FROM queue"), "2");
}

TEST_F(QueueTest, UnreadableRecordIsSkippedInTheListing) {
  ASSERT_TRUE(dq::update_render(q, make_render("1")).ok());
  ASSERT_TRUE(dq::update_render(q, make_render("3")).ok());
  // Key "2" sorts between the two good records, so finding "3" in the listing proves that the walk
  // goes on past the bad value and does not end there.
  plant_unreadable(queue_path(home), "2");
  zelv::Result<std::vector<RenderModelV3>> list = zelv::err("");
  std::string out = printed_by([&] { list = dq::get_queue(q); });
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"1", "3"}));
  EXPECT_NE(out.find("`2`"), std::string::npos) << out;
  // Asking for the record by id reports the decoding error, where the listing only skips it. Valid
  // indexes are 0, 1 and 2, so 3 is the first one refused.
  auto one = dq::get_render("2", q);
  ASSERT_FALSE(one.ok());
  EXPECT_NE(one.error().find("variant index 0 <= i < 3"), std::string::npos) << one.error();
  // A change of it is an error and leaves the bytes as they are.
  EXPECT_FALSE(dq::modify_render(q, "2", [](RenderModelV3& r) { r.status = "CANCEL"; }).ok());
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT hex(value) FROM queue WHERE key='2'"), "03000000");
  // update replaces it, delete removes it without reading it.
  ASSERT_TRUE(dq::update_render(q, make_render("2")).ok());
  EXPECT_TRUE(dq::get_render("2", q).ok());
  plant_unreadable(queue_path(home), "2");
  ASSERT_TRUE(dq::delete_render(q, "2").ok());
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT count(*) FROM queue WHERE key='2'"), "0");
}

TEST_F(QueueTest, ListingFailsOnAStoreFailure) {
  ASSERT_TRUE(dq::update_render(q, make_render("1")).ok());
  // This breaks the table as a whole, not one record. The listing must then return an error, since
  // skipping would show the user an empty queue.
  zelv_test::sql_text(queue_path(home), "UPDATE zelv_table_types SET value_type='StoredValue<Other>' WHERE name='queue'");
  auto list = dq::get_queue(q);
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().find("StoredValue<Other>"), std::string::npos);
}

TEST_F(QueueTest, EnqueueNumbersRendersInOneTransaction) {
  auto a = dq::enqueue_render(q, make_render(std::nullopt));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->id, "1");
  // The counter holds the next number to try, as a little-endian u32. After id 1 was given out it
  // is 2, stored as 02000000.
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT hex(value) FROM queue_count WHERE key='RENDER'"),
            "02000000");
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT value_type FROM zelv_table_types WHERE name='queue_count'"),
            "u32");
  EXPECT_EQ(dq::enqueue_render(q, make_render(std::nullopt))->id, "2");
  // A render with its own id keeps it, replaces what is stored there, and
  // the counter still moves on.
  ASSERT_TRUE(dq::update_render(q, make_render("x", "old")).ok());
  auto own = dq::enqueue_render(q, make_render("x", "new"));
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->id, "x");
  EXPECT_EQ(dq::get_render("x", q)->pos, "new");
  // An automatic id already taken is skipped, never replaced.
  ASSERT_TRUE(dq::update_render(q, make_render("4", "keep me")).ok());
  ASSERT_TRUE(dq::update_render(q, make_render("5", "keep me too")).ok());
  // Ids 1 and 2 took the counter to 3, and the enqueue of "x" took it to 4. Numbers 4 and 5 are
  // occupied, so the render gets 6 and the counter is stored as 7.
  auto skipped = dq::enqueue_render(q, make_render(std::nullopt));
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->id, "6");
  EXPECT_EQ(dq::get_render("4", q)->pos, "keep me");
  EXPECT_EQ(dq::get_render("5", q)->pos, "keep me too");
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT hex(value) FROM queue_count"), "07000000");

  // The hook names the output inside the transaction, with the id known.
  auto named = dq::enqueue_render(q, make_render(std::nullopt), [](RenderModelV3& r) -> zelv::Status {
    r.filename = "/renders/out_" + *r.id + ".png";
    return {};
  });
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(dq::get_render("7", q)->filename, "/renders/out_7.png");
  // A failing hook stores nothing and leaves the counter.
  auto refused = dq::enqueue_render(q, make_render(std::nullopt), [](RenderModelV3&) -> zelv::Status {
    return zelv::err("no output name");
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "no output name");
  EXPECT_FALSE(dq::get_render("8", q).ok());
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT hex(value) FROM queue_count"), "08000000");
}

TEST_F(QueueTest, EnqueueStopsAtTheLargestNumber) {
  // The first enqueue creates the counter's row. Without it the UPDATE below would have nothing to
  // change.
  ASSERT_TRUE(dq::enqueue_render(q, make_render(std::nullopt)).ok());
  zelv_test::sql_text(queue_path(home), "UPDATE queue_count SET value = x'FDFFFFFF'");  // 4294967293
  auto a = dq::enqueue_render(q, make_render(std::nullopt));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->id, "4294967293");
  auto b = dq::enqueue_render(q, make_render(std::nullopt));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->id, "4294967294");
  // The counter is now 4294967295, the largest u32, and cannot move on. A render with its own id
  // is refused too, because it also advances the counter.
  for (auto id : {std::optional<std::string>{}, std::optional<std::string>{"own"}}) {
    auto c = dq::enqueue_render(q, make_render(id));
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().find("largest"), std::string::npos);
  }
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT hex(value) FROM queue_count"), "FFFFFFFF");
  // The three records are "1" and the two large numbers. Neither refused render was stored.
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT count(*) FROM queue"), "3");
  // The counter's last free number, taken by a stored render, is skipped
  // into the end as well.
  zelv_test::sql_text(queue_path(home), "UPDATE queue_count SET value = x'FEFFFFFF'");
  // The counter is set back to 4294967294, which b already holds. Skipping it leads to 4294967295,
  // where numbering ends, so the call fails and does not replace b.
  auto d = dq::enqueue_render(q, make_render(std::nullopt));
  ASSERT_FALSE(d.ok());
}

TEST_F(QueueTest, EnqueueRefusesACounterWithoutItsEntry) {
  ASSERT_TRUE(dq::enqueue_render(q, make_render(std::nullopt)).ok());
  // The table stays but its row is gone, which differs from a new database without the table.
  // Numbering does not silently start again at 1; the enqueue fails and stores nothing.
  zelv_test::sql_text(queue_path(home), "DELETE FROM queue_count");
  auto r = dq::enqueue_render(q, make_render(std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT count(*) FROM queue"), "1");
}

TEST_F(QueueTest, ModifyRender) {
  auto missing = dq::modify_render(q, "3", [](RenderModelV3& r) { r.status = "CANCEL"; });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Get Render Not Found 3");
  // sql_text returns a failed statement as text beginning with "ERROR", so a missing table can be
  // compared like any other answer.
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT count(*) FROM queue"),
            "ERROR no such table: queue");  // nothing written, not even the table

  ASSERT_TRUE(dq::update_render(q, make_render("3")).ok());
  // The change may return nothing, as here, or a Status, as in the refused case below. Fields it
  // does not touch keep their stored values.
  auto changed = dq::modify_render(q, "3", [](RenderModelV3& r) { r.step = 12; });
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->step, 12u);
  EXPECT_EQ(dq::get_render("3", q)->step, 12u);
  EXPECT_EQ(dq::get_render("3", q)->status, "QUEUED");

  // The callback alters the record before it fails. The altered record is dropped, so step is
  // still 12 afterwards.
  auto refused = dq::modify_render(q, "3", [](RenderModelV3& r) -> zelv::Status {
    r.step = 13;
    return zelv::err("stop");
  });
  EXPECT_FALSE(refused.ok());
  // The id is also the key, so a change must leave it alone. Storing the result would leave a
  // record whose key and id disagree.
  auto moved = dq::modify_render(q, "3", [](RenderModelV3& r) { r.id = "4"; });
  EXPECT_FALSE(moved.ok());
  EXPECT_EQ(dq::get_render("3", q)->step, 12u);
  EXPECT_FALSE(dq::get_render("4", q).ok());
}

// --- recovery -----------------------------------------------------------------

TEST(QueueRecovery, DamagedFileIsKeptAsideTwice) {
  zelv_test::TempHome home;
  const std::string path = queue_path(home);
  std::string first_copy;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      // The handle lives only in this block, so the database is closed before damage_pages
      // rewrites the file underneath it. The text differs per round, which makes the two damaged
      // copies distinguishable.
      auto q = load_quietly();
      ASSERT_TRUE(q.ok()) << q.error();
      fill(*q, "round " + std::to_string(round));
    }
    std::string damaged = damage_pages(path);
    auto q = load_quietly();
    ASSERT_TRUE(q.ok()) << q.error();
    auto list = dq::get_queue(*q);
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->empty());  // a fresh database
    // The first copy takes the plain suffix. In the second round that name is occupied, so a
    // number is added and the earlier copy survives.
    std::string copy = path + (round == 0 ? ".invalid" : ".invalid.1");
    ASSERT_TRUE(exists(copy));
    // The copy holds what the file held.
    EXPECT_EQ(zelv_test::file_bytes(copy), damaged);
    if (round == 0) first_copy = damaged;
    struct stat st;
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // Only the owner may read and write the copy, since it holds the same renders as the database.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The first copy is still the first round's.
  EXPECT_EQ(zelv_test::file_bytes(path + ".invalid"), first_copy);
  EXPECT_FALSE(exists(path + ".invalid.2"));
  // The next start finds the fresh database and does not recover again.
  {
    auto q = load_quietly();
    ASSERT_TRUE(q.ok());
  }
  EXPECT_FALSE(exists(path + ".invalid.2"));
}

// A value that SQLite reads but that does not decode (a newer ZELV's record,
// a damaged byte) keeps the database: the others stay listed, its bytes stay,
// and start-up names it.
TEST(QueueRecovery, UndecodableValuesKeepTheDatabase) {
  zelv_test::TempHome home;
  const std::string path = queue_path(home);
  {
    auto q = load_quietly();
    ASSERT_TRUE(q.ok());
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(dq::update_render(*q, make_render(std::to_string(i))).ok());
  }
  // "bad" is planted before "0", the reverse of their key order, so the order of the printed lines
  // cannot come from the order of insertion.
  plant_unreadable(path, "bad");
  plant_unreadable(path, "0");
  zelv::Result<dq::QueueDb> q = zelv::err("not run");
  std::string out = printed_by([&] { q = dq::load_queue(); });
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_FALSE(exists(path + ".invalid"));
  // One line per skipped id, in byte order of ids.
  auto line0 = out.find("skipping the unreadable render 0; it stays stored as it is (");
  auto line_bad = out.find("skipping the unreadable render bad; it stays stored as it is (");
  // Both positions must be checked before they are compared: npos is the largest size_t, so a
  // missing line for "bad" would satisfy the EXPECT_LT below.
  ASSERT_NE(line0, std::string::npos) << out;
  ASSERT_NE(line_bad, std::string::npos) << out;
  EXPECT_LT(line0, line_bad);
  auto list = dq::get_queue(*q);
  ASSERT_TRUE(list.ok()) << list.error();
  // Twelve rows are stored, ten of them readable. The two planted values are left out of the list
  // but not deleted.
  EXPECT_EQ(list->size(), 10u);
  EXPECT_EQ(zelv_test::sql_text(path, "SELECT hex(value) FROM queue WHERE key='bad'"), "03000000");
  EXPECT_EQ(zelv_test::sql_text(path, "SELECT hex(value) FROM queue WHERE key='0'"), "03000000");
}

TEST(QueueRecovery, DamagedFileIsKeptAside) {
  zelv_test::TempHome home;
  const std::string path = queue_path(home);
  {
    auto q = load_quietly();
    ASSERT_TRUE(q.ok());
    fill(*q, "a red fox");
  }
  std::string bytes = damage_pages(path);
  auto q = load_quietly();
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_TRUE(dq::get_queue(*q)->empty());
  EXPECT_EQ(zelv_test::file_bytes(path + ".invalid"), bytes);
}

TEST(QueueRecovery, PassingFailuresDoNotRecover) {
  zelv_test::TempHome home;
  const std::string path = queue_path(home);
  {
    auto q = load_quietly();
    ASSERT_TRUE(q.ok());
    ASSERT_TRUE(dq::update_render(*q, make_render("1")).ok());
  }
  // The file itself is intact and only the recorded type is wrong. Setting it aside would take a
  // readable queue away from the user, so loading must fail without changing anything.
  zelv_test::sql_text(path, "UPDATE zelv_table_types SET value_type='StoredValue<Other>' WHERE name='queue'");
  std::string before = zelv_test::file_bytes(path);
  auto q = load_quietly();
  ASSERT_FALSE(q.ok());
  EXPECT_NE(q.error().find("StoredValue<Other>"), std::string::npos);
  EXPECT_FALSE(exists(path + ".invalid"));
  EXPECT_EQ(zelv_test::file_bytes(path), before);
}

TEST(QueueRecovery, ForeignFileIsRefusedUntouched) {
  zelv_test::TempHome home;
  const std::string path = queue_path(home);
  // The text lacks the header an SQLite file begins with. Recovery is meant for the program's own
  // files, so this one is neither moved nor replaced.
  zelv_test::write_bytes(path, "my notes, not a database\n");
  auto q = load_quietly();
  ASSERT_FALSE(q.ok());
  EXPECT_NE(q.error().find("not a ZELV database"), std::string::npos) << q.error();
  EXPECT_EQ(zelv_test::file_bytes(path), "my notes, not a database\n");
  EXPECT_FALSE(exists(path + ".invalid"));
}

TEST(QueueRecovery, FailedCopyLeavesTheFileInPlace) {
  zelv_test::TempHome home;
  const std::string path = queue_path(home);
  {
    auto q = load_quietly();
    ASSERT_TRUE(q.ok());
    // A hundred records with 1000 characters each give at least 100000 bytes, well over the 65536
    // that the child may write to one file.
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(dq::update_render(*q, make_render(std::to_string(i), std::string(1000, 'p'))).ok());
    }
  }
  std::string before = damage_pages(path);
  ASSERT_GT(before.size(), 65536u);
  // In a child whose files may not grow beyond 64 KiB, the copy fails.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The limit is set in the child because it holds for the whole process and would hamper the
  // later tests. With SIGXFSZ ignored, a write past the limit returns an error instead of killing
  // the child.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {65536, 65536};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto q = dq::load_queue_at(path);
    // _exit skips destructors and exit handlers, so the child neither destroys its copy of home
    // nor runs the rest of the test program. Code 0 means that loading failed, as wanted.
    _exit(q.ok() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code has a meaning only after a normal exit, so a child killed by a signal must be
  // ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the recovery should have failed";
  EXPECT_EQ(zelv_test::file_bytes(path), before);
  // A copy that stops halfway must not remain under the .invalid name, where it would look like a
  // complete one.
  EXPECT_FALSE(exists(path + ".invalid"));
}

TEST(QueueRecovery, SecondProcessIsRefusedAlsoAfterARecovery) {
  zelv_test::TempHome home;
  const std::string path = queue_path(home);
  {
    auto q = load_quietly();
    ASSERT_TRUE(q.ok());
    fill(*q, "a red fox");
  }
  damage_pages(path);
  auto q = load_quietly();  // recovers and holds the new file
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(exists(path + ".invalid"));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The parent still holds q while the child tries. The child inherited q through the fork, yet
    // its own attempt to open the file must be refused.
    auto other = dq::load_queue_at(path);
    _exit(!other.ok() && other.error().find("in use by another process") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // And the other way round: a child holds the recovered database.
  q = zelv::err("released");
  // Two pipes keep the processes in step: the child reports on ready that it has the database
  // open, and waits on done until the parent has made its attempt.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto held = dq::load_queue_at(path);
    char c = held.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    // The database is still open here; the end of the process releases it.
    _exit(0);
  }
  char c = 0;
  // This read blocks until the child has tried to open the file. Without it the parent could get
  // there first, and the refusal would not be tested.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto refused = load_quietly();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("in use by another process"), std::string::npos) << refused.error();
  (void)!::write(done[1], "x", 1);
  ::waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(KeepAside, CompanionsMoveWithTheCopy) {
  zelv_test::TempHome home;
  const std::string path = home.config_dir() + "/x.db";
  zelv_test::write_bytes(path, "main");
  zelv_test::write_bytes(path + "-wal", "log");
  zelv_test::write_bytes(path + "-shm", "index");
  // The plain suffix is already taken, so keep_aside must choose .invalid.1 and use that same name
  // for the companions.
  zelv_test::write_bytes(path + ".invalid", "earlier copy");
  auto kept = zelv_store::db::keep_aside(path, ".invalid");
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  EXPECT_EQ(*kept, path + ".invalid.1");
  EXPECT_EQ(zelv_test::file_bytes(path + ".invalid"), "earlier copy");
  EXPECT_EQ(zelv_test::file_bytes(path + ".invalid.1"), "main");
  // SQLite finds a log by adding "-wal" to the database's name. The suffix therefore goes before
  // "-wal", so the copy still finds its log.
  EXPECT_EQ(zelv_test::file_bytes(path + ".invalid.1-wal"), "log");
  EXPECT_EQ(zelv_test::file_bytes(path + ".invalid.1-shm"), "index");
  // No companion may stay at the old name, or a new database created there would meet the log of
  // the old one.
  for (const auto& f : zelv_store::db::database_files(path)) EXPECT_FALSE(exists(f)) << f;
  // A name whose companion alone is left over is not free either.
  zelv_test::write_bytes(path, "again");
  // The file .invalid.2 does not exist, but a copy of that name would pick up this stray log as
  // its own. The name is passed over and 3 is used.
  zelv_test::write_bytes(path + ".invalid.2-wal", "stray");
  kept = zelv_store::db::keep_aside(path, ".invalid");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, path + ".invalid.3");
}

// --- concurrency ----------------------------------------------------------------

TEST(QueueConcurrency, EightThreadsGetDistinctIds) {
  // /dev/shm is kept in memory on Linux, so thousands of transactions do not wait for a disk.
  zelv_test::TempHome home("/dev/shm");
  auto q = load_quietly();
  ASSERT_TRUE(q.ok()) << q.error();
  constexpr int kThreads = 8, kEach = 1000;
  // Each thread appends to its own vector, so the ids need no lock. The failure count is shared
  // and therefore atomic.
  std::vector<std::vector<std::string>> got(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = dq::enqueue_render(*q, make_render(std::nullopt, "thread " + std::to_string(t)));
        if (r.ok()) got[t].push_back(*r->id);
        else ++failures;
      }
    });
  }
  // A reader lists the queue meanwhile; it only ever sees it grow.
  std::atomic<bool> stop{false};
  std::atomic<int> shrank{0};
  std::thread reader([&] {
    std::size_t last = 0;
    while (!stop) {
      testing::internal::CaptureStdout();
      auto list = dq::get_queue(*q);
      (void)testing::internal::GetCapturedStdout();
      // A failed listing is passed over without touching last, so it does not count as a shrinking
      // queue.
      if (list.ok()) {
        if (list->size() < last) ++shrank;
        last = list->size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The writers are joined before stop is set, so the reader keeps listing for as long as renders
  // are being added.
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(shrank.load(), 0);
  std::set<std::string> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // The set merges equal ids, so it reaches 8000 only if no number was given out twice.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT count(*) FROM queue"), std::to_string(kThreads * kEach));
  EXPECT_EQ(zelv_test::sql_text(queue_path(home), "SELECT hex(value) FROM queue_count"), "411F0000");  // 8001
}

TEST(QueueConcurrency, ModifyKeepsEveryChange) {
  zelv_test::TempHome home("/dev/shm");
  auto q = load_quietly();
  ASSERT_TRUE(q.ok());
  auto r = make_render("1");
  // make_render leaves step unset, and the callback below dereferences it, so it needs a value
  // first.
  r.step = 0;
  ASSERT_TRUE(dq::update_render(*q, r).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) (void)dq::modify_render(*q, "1", [](RenderModelV3& v) { *v.step += 1; });
    });
  }
  for (auto& t : threads) t.join();
  // Four threads add one 250 times each. A lost update or a failed call, whose result is ignored
  // above, would leave the total below 1000.
  EXPECT_EQ(dq::get_render("1", *q)->step, 1000u);
}

// A home and a ZELV folder reached through symbolic links open the databases
// at their real place; a database file that is itself a link is refused and
// left alone.
TEST(QueueRecovery, LinksOnTheWayAreFollowedButNotAsTheFile) {
  zelv_test::TempHome real;
  const std::string link_home = real.path() + "-link";
  ASSERT_EQ(::symlink(real.path().c_str(), link_home.c_str()), 0);
  // The value is copied into a string because the pointer from getenv may no longer hold it after
  // setenv.
  const std::string old_home = std::getenv("HOME");
  ::setenv("HOME", link_home.c_str(), 1);
  auto config = zelv_store::db::config_dir();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(*config, real.config_dir());
  {
    auto q = load_quietly();
    ASSERT_TRUE(q.ok()) << q.error();
    ASSERT_TRUE(dq::update_render(*q, make_render("1")).ok());
  }
  EXPECT_EQ(zelv_test::sql_text(queue_path(real), "SELECT count(*) FROM queue"), "1");

  // The database file as a link to a database elsewhere.
  const std::string path = queue_path(real);
  const std::string elsewhere = real.path() + "/elsewhere.db";
  // The database was closed by the block above, so it can be moved. A link with its old name then
  // points to an intact database, which leaves the link as the only reason to refuse it.
  ASSERT_EQ(::rename(path.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  std::string before = zelv_test::file_bytes(elsewhere);
  auto q = load_quietly();
  EXPECT_FALSE(q.ok());
  EXPECT_EQ(zelv_test::file_bytes(elsewhere), before);
  EXPECT_FALSE(exists(path + ".invalid"));
  ::setenv("HOME", old_home.c_str(), 1);
  ::unlink(link_home.c_str());
}
