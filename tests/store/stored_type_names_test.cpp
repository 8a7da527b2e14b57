// The value type names recorded with the tables of both databases: the
// fixed names open, the names that builds since the namespace rename wrote
// open and are replaced by the fixed ones when the database is loaded, and
// any other name is refused with the file left as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/db_queue.hpp"
#include "store/db_system.hpp"
#include "tests/support/sqlite_peek.hpp"
#include "tests/support/temp_home.hpp"

namespace dq = zelv_store::db_queue;
namespace dbs = zelv_store::db_system;
using zelv_records::entities::queue::RenderModelV3;

namespace {

struct Database {
  const char* label;
  const char* file;
  const char* table;
  std::string fixed;
  std::string interim;
  // Opens the database at the path and reads its one entry back as text.
  std::function<zelv::Result<std::string>(const std::string&)> load_and_read;
  // Stores the one entry.
  std::function<void(const std::string&)> plant;
};

std::vector<Database> databases() {
  return {
      {"queue", "render-queue-v0.9.13.db", "queue", "StoredValue<zelv_core::entities::queue::RenderModelV3>",
       "StoredValue<zelv_records::entities::queue::RenderModelV3>",
       [](const std::string& path) -> zelv::Result<std::string> {
         ZELV_TRY(auto q, dq::load_queue_at(path));
         ZELV_TRY(auto r, dq::get_render("7", q));
         return r.pos.value_or("");
       },
       [](const std::string& path) {
         auto q = dq::load_queue_at(path);
         ASSERT_TRUE(q.ok()) << q.error();
         RenderModelV3 r;
         r.id = "7";
         r.status = "QUEUED";
         r.pos = "a lighthouse";
         ASSERT_TRUE(dq::update_render(*q, r).ok());
       }},
      {"settings", "system-v0.9.25.db", "zelv_settings", "StoredValue<zelv_core::entities::zelv_api::ZelvSettings>",
       "StoredValue<zelv_records::entities::settings::ZelvSettings>",
       [](const std::string& path) -> zelv::Result<std::string> {
         ZELV_TRY(auto s, dbs::load_system_at(path));
         ZELV_TRY(auto settings, dbs::get_zelv_settings(s));
         return settings.divadur_settings.username;
       },
       [](const std::string& path) {
         auto s = dbs::load_system_at(path);
         ASSERT_TRUE(s.ok()) << s.error();
         ASSERT_TRUE(dbs::modify_settings(*s, [](auto& z) { z.divadur_settings.username = "a lighthouse"; }).ok());
       }},
  };
}

}  // namespace

TEST(StoredTypeNames, FixedAndInterimNamesOpenOthersAreRefused) {
  struct Case {
    const char* label;
    std::function<std::string(const Database&)> name;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"fixed", [](const Database& d) { return d.fixed; }, true},
      {"interim", [](const Database& d) { return d.interim; }, true},
      {"other", [](const Database&) { return std::string("StoredValue<Other>"); }, false},
  };
  for (const auto& d : databases()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(d.label) + " " + c.label);
      zelv_test::TempHome home;
      const std::string path = home.config_dir() + "/" + d.file;
      testing::internal::CaptureStdout();
      d.plant(path);
      testing::internal::GetCapturedStdout();
      const std::string recorded = "SELECT value_type FROM zelv_table_types WHERE name='" + std::string(d.table) + "'";
      ASSERT_EQ(zelv_test::sql_text(path, recorded), d.fixed);
      zelv_test::sql_text(path, "UPDATE zelv_table_types SET value_type='" + c.name(d) + "' WHERE name='" +
                                    d.table + "'");
      zelv_test::sql_text(path, "PRAGMA wal_checkpoint(TRUNCATE)");
      const std::string before = zelv_test::file_bytes(path);
      // Everything in the file but the recorded value type names.
      auto contents = [&] {
        const std::string entries = "SELECT key || ' ' || hex(value) FROM \"" + std::string(d.table) + "\"";
        return zelv_test::sql_text(path, "SELECT name || ' ' || key_type FROM zelv_table_types ORDER BY name") + "; " +
               zelv_test::sql_text(path, "SELECT type || ' ' || name || ' ' || sql FROM sqlite_schema ORDER BY name") +
               "; " + zelv_test::sql_text(path, entries);
      };
      const std::string contents_before = contents();

      testing::internal::CaptureStdout();
      auto read = d.load_and_read(path);
      testing::internal::GetCapturedStdout();
      if (c.opens) {
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(*read, "a lighthouse");
        // Loading records the fixed name; nothing else changes.
        EXPECT_EQ(zelv_test::sql_text(path, recorded), d.fixed);
        EXPECT_EQ(contents(), contents_before);
      } else {
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), "table `" + std::string(d.table) +
                                    "` holds keys of type `text` and values of type `StoredValue<Other>`, not `text` "
                                    "and `" + d.fixed + "`");
        EXPECT_EQ(zelv_test::file_bytes(path), before);
        EXPECT_EQ(zelv_test::sql_text(path, recorded), "StoredValue<Other>");
      }
    }
  }
}
