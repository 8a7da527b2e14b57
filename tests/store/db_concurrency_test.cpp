// The store under concurrent use: many writers in one process, readers beside
// a writer, and a writing process killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "store/db.hpp"
#include "tests/support/temp_home.hpp"

namespace db = zelv_store::db;

namespace {

// Each generation rewrites this many keys with one number, so a view that mixes two commits shows
// up as more than one distinct value.
constexpr int kKeys = 16;

std::string key_name(int i) { return "k" + std::to_string(i); }

// A value of many bytes: the generation's decimal text repeated.
struct BulkValue {
  using type = std::string;
  static std::string value_type_name() { return "bulk"; }
  // The bytes are stored as they are, with no length or terminator added, so a value read back can
  // be compared directly with the output of bulk_of.
  static std::string encode_value(const std::string& v) { return v; }
  static zelv::Result<std::string> decode_value(std::span<const std::uint8_t> b) {
    return std::string(b.begin(), b.end());
  }
};

// The text stops at the first whole repeat that reaches 20000 bytes: 7 gives "7;" 10000 times,
// exactly 20000 bytes, while 12 gives "12;" 6667 times, 20001 bytes. Equal generations give equal
// text, so the crash test can rebuild what it expects.
std::string bulk_of(std::uint32_t g) {
  std::string s;
  while (s.size() < 20000) s += std::to_string(g) + ";";
  return s;
}

// Writes `gen` under every key in one write transaction.
void write_generation(const db::Handle& h, std::uint32_t gen) {
  auto w = h->begin_write();
  // A failed ASSERT here returns from this helper alone; the test is marked as failed, but its
  // caller carries on.
  ASSERT_TRUE(w.ok()) << w.error().message;
  auto t = w->open_table<db::U32Value>("gen");
  ASSERT_TRUE(t.ok()) << t.error().message;
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(t->insert(key_name(i), gen).ok());
  ASSERT_TRUE(w->commit().ok());
}

}  // namespace

TEST(StoreConcurrency, WritersNeverLoseAnIncrement) {
  // On Linux this directory is held in memory, so the thousands of small commits don't wait for a
  // disk.
  zelv_test::TempHome home("/dev/shm");
  auto h = db::Database::open(home.config_dir() + "/c.db");
  ASSERT_TRUE(h.ok()) << h.error().message;
  constexpr int kThreads = 8, kEach = 250;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto w = (*h)->begin_write();
        if (!w.ok()) { ++failures; continue; }
        auto tab = w->open_table<db::U32Value>("count");
        if (!tab.ok()) { ++failures; continue; }
        // The read happens inside the write transaction. Read before it, two threads could both
        // see 5 and both store 6, losing one increment.
        auto v = tab->get("n");
        if (!v.ok()) { ++failures; continue; }
        // The first increment finds no stored value and starts from 0.
        std::uint32_t n = v->value_or(0);
        if (!tab->insert("n", n + 1).ok() || !w->commit().ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto r = (*h)->begin_read();
  // With no failures, 8 threads of 250 increments must leave exactly 2000.
  EXPECT_EQ(r->open_table<db::U32Value>("count")->get("n")->value(), std::uint32_t{kThreads * kEach});
}

TEST(StoreConcurrency, ReadersSeeConsistentSnapshots) {
  zelv_test::TempHome home("/dev/shm");
  auto opened = db::Database::open(home.config_dir() + "/s.db");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  db::Handle h = *opened;
  // Generation 0 is committed before the readers start, so a missing table or key counts as an
  // error for them.
  write_generation(h, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, backwards{0}, errors{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      std::uint32_t last = 0;
      while (!stop.load()) {
        auto txn = h->begin_read();
        if (!txn.ok()) { ++errors; continue; }
        auto t = txn->open_table<db::U32Value>("gen");
        if (!t.ok()) { ++errors; continue; }
        std::set<std::uint32_t> seen;
        for (int i = 0; i < kKeys; ++i) {
          auto v = t->get(key_name(i));
          if (!v.ok() || !v->has_value()) { ++errors; break; }
          seen.insert(**v);
        }
        if (seen.size() != 1) { ++torn; continue; }
        // Seeing the same generation twice is fine, since a reader may run several times between
        // commits; only a smaller number counts as going back.
        if (*seen.begin() < last) ++backwards;
        last = *seen.begin();
        ++reads;
      }
    });
  }
  for (std::uint32_t g = 1; g <= 300; ++g) write_generation(h, g);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  // Without this, readers that never completed a pass would let the zero counts above succeed.
  EXPECT_GT(reads.load(), 0);
}

// A child process commits generation after generation until it is killed.
// After every kill the database opens, passes SQLite's integrity check, and
// holds one whole generation: the last committed or the one before.
TEST(StoreCrash, KilledWriterLeavesAWholeGeneration) {
#ifdef ZELV_TSAN
  GTEST_SKIP() << "forking a writer is not run under the thread sanitizer";
#endif
  zelv_test::TempHome home;
  const std::string path = home.config_dir() + "/crash.db";
  {
    // The inner scope drops this handle before the first fork, because an SQLite connection must
    // not be carried into a child process.
    auto h = db::Database::open(path);
    ASSERT_TRUE(h.ok());
    write_generation(*h, 0);
  }
  // The fixed seed repeats the same series of delays on every run, though scheduling still shifts
  // where each kill lands.
  std::mt19937 rng(12345);
  std::uint32_t floor = 0;  // the generation known to be committed before the child started
  for (int round = 0; round < 20; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto h = db::Database::open(path);
      // _exit ends the child without running the exit handlers and buffered output it inherited
      // from the test process.
      if (!h.ok()) _exit(2);
      std::uint32_t g;
      {
        // The block ends the read transaction before the writing loop starts; numbering continues
        // from whatever survived the previous kill.
        auto r = (*h)->begin_read();
        g = r->open_table<db::U32Value>("gen")->get(key_name(0))->value();
      }
      bool told = false;
      for (;;) {
        ++g;
        auto w = (*h)->begin_write();
        if (!w.ok()) _exit(3);
        auto t = w->open_table<db::U32Value>("gen");
        for (int i = 0; i < kKeys; ++i) (void)t->insert(key_name(i), g);
        // Some bulk over several pages, so that a kill can land in the middle of a write.
        (void)w->open_table<BulkValue>("bulk")->insert("b", bulk_of(g));
        if (!w->commit().ok()) _exit(4);
        // The parent is told only after the first commit has succeeded, which is what lets it
        // demand a generation above floor.
        if (!told) {
          (void)!::write(ready[1], "r", 1);
          told = true;
        }
      }
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its own write end, so a child that dies early yields end of file and a
    // result of 0 instead of a read that blocks forever.
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the writer did not start";
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This tells a killed child from one that left through _exit after a database error.
    ASSERT_TRUE(WIFSIGNALED(status));

    {
      // SQLite's own check, on a plain connection.
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
      // integrity_check returns a single row reading "ok" when it finds no problem, so the first
      // row is enough.
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
      sqlite3_finalize(st);
      sqlite3_close(raw);
    }
    auto h = db::Database::open(path);
    ASSERT_TRUE(h.ok()) << h.error().message;
    auto r = (*h)->begin_read();
    ASSERT_TRUE(r.ok());
    auto t = r->open_table<db::U32Value>("gen");
    ASSERT_TRUE(t.ok());
    std::set<std::uint32_t> seen;
    for (int i = 0; i < kKeys; ++i) seen.insert(t->get(key_name(i))->value());
    ASSERT_EQ(seen.size(), 1u) << "a torn generation after round " << round;
    EXPECT_GT(*seen.begin(), floor);  // the child committed at least once before it was told to die
    // Both tables are written in one transaction, so the bulk text must belong to the same
    // generation as the keys.
    EXPECT_EQ(r->open_table<BulkValue>("bulk")->get("b")->value(), bulk_of(*seen.begin()));
    floor = *seen.begin();
  }
}
