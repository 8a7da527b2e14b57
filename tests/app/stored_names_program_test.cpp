// Databases written by other programs in the stored layout, planted with the
// sqlite3 tool (nothing of ZELV's store writes them), then opened by the real
// program: the value type names of the file format open and their records
// run and read back; the names that builds since the namespace rename wrote
// open too and are replaced by the file format's names; any other name stops
// the start with status 101 and leaves the file byte for byte as it was.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "store/db_queue.hpp"
#include "store/db_system.hpp"
#include "tests/app/program_home.hpp"
#include "tests/app/test_util.hpp"
#include "tests/support/sqlite_peek.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kQueueName = "StoredValue<zelv_core::entities::queue::RenderModelV3>";
const std::string kSettingsName = "StoredValue<zelv_core::entities::zelv_api::ZelvSettings>";
const std::string kInterimQueueName = "StoredValue<zelv_records::entities::queue::RenderModelV3>";
const std::string kInterimSettingsName = "StoredValue<zelv_records::entities::settings::ZelvSettings>";

std::string sqlite3_tool() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "sqlite3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

// Bytes in the stored layout, written out by hand.
struct Bytes {
  std::string hex;
  Bytes& u8(std::uint8_t v) {
    hex += fmt::format("{:02x}", v);
    return *this;
  }
  Bytes& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& text(const std::string& s) {
    u64(s.size());
    for (unsigned char c : s) u8(c);
    return *this;
  }
  Bytes& some_text(const std::string& s) { return u8(1).text(s); }
  Bytes& none(int n = 1) {
    for (int i = 0; i < n; ++i) u8(0);
    return *this;
  }
};

// Render 1, queued, "a lighthouse", img2img strength 2 (the SDXL run refuses
// it before it loads anything), written to `output`; the current version.
std::string render_hex(const std::string& output) {
  Bytes b;
  b.u32(2);                          // the envelope's current version
  b.some_text("1");                  // id
  b.text("QUEUED");                  // status
  b.none(4);                         // notes, created, started, finished
  b.some_text("a lighthouse");       // pos
  b.none(7);                         // neg, seed, width, height, steps, guidance, img2img
  b.u64(0x4000000000000000);         // img2imgstrength 2.0
  b.none(4);                         // img2img_mode, img2img2, img2img2strength, img2img2_mode
  b.some_text(output);               // filename
  b.none(21);                        // step ... frames
  return b.hex;
}

// Settings: Local, not serving, 4 previews, downloads on, user "ann", no
// ComfyUI address.
std::string settings_hex() {
  Bytes b;
  b.u32(0).u8(0).u32(4).u8(1).u8(1);
  b.text("ann").text("").text("");  // user name, password, API key
  b.text("").u8(0).none();          // status, serve_nr_comfy, comfy_url
  return b.hex;
}

// One database of ours in the stored layout with one table holding one entry.
std::string layout_sql(const std::string& table, const std::string& value_type, const std::string& key,
                       const std::string& hex) {
  return fmt::format(
      "PRAGMA application_id=1514490966;\n"
      "PRAGMA journal_mode=WAL;\n"
      "CREATE TABLE zelv_table_types (name TEXT PRIMARY KEY, key_type TEXT NOT NULL, value_type TEXT NOT NULL);\n"
      "CREATE TABLE \"{0}\" (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID;\n"
      "INSERT INTO zelv_table_types VALUES ('{0}', 'text', '{1}');\n"
      "INSERT INTO \"{0}\" VALUES ('{2}', X'{3}');\n",
      table, value_type, key, hex);
}

struct Planted {
  zelv_test::ProgramHome home;
  std::string queue_path = home.queue_path();
  std::string system_path = home.config + "/system-v0.9.25.db";
  std::string output = (home.home / "ZELV/renders/out.png");

  Planted(const std::string& queue_name, const std::string& settings_name) {
    const std::string tool = sqlite3_tool();
    if (tool.empty()) throw std::runtime_error("the sqlite3 tool is not installed (Debian package sqlite3)");
    for (const auto& [path, sql] :
         {std::pair{queue_path, layout_sql("queue", queue_name, "1", render_hex(output))},
          std::pair{system_path, layout_sql("zelv_settings", settings_name, "zelv", settings_hex())}}) {
      auto ran = zelv_test::run_to_end({tool, "-bail", path}, zelv_test::base_env(home.home.path()), sql);
      EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
      EXPECT_EQ(ran.out, "wal\n") << ran.err;  // the answer of the journal mode switch
    }
  }
  std::string recorded(const std::string& path, const std::string& table) const {
    return zelv_test::sql_text(path, "SELECT value_type FROM zelv_table_types WHERE name='" + table + "'");
  }
};

}  // namespace

TEST(StoredNamesProgram, FixedAndInterimNamesOpenAndTheirRecordsRun) {
  struct Case {
    const char* label;
    std::string queue_name;
    std::string settings_name;
  };
  const Case cases[] = {
      {"the file format's names", kQueueName, kSettingsName},
      {"the names builds since the rename wrote", kInterimQueueName, kInterimSettingsName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Planted p(c.queue_name, c.settings_name);
    ASSERT_EQ(p.recorded(p.queue_path, "queue"), c.queue_name);
    ASSERT_TRUE(p.home.run_until("in Queue bounced from generate call error on res should be a file Render Error: "
                                 "img2img-strength should be between 0 and 1, got 2\n"))
        << p.home.out;

    auto r = p.home.stored("1");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, "ERROR");
    EXPECT_EQ(r->notes, "img2img-strength should be between 0 and 1, got 2");
    EXPECT_EQ(r->pos, "a lighthouse");
    EXPECT_EQ(r->filename, p.output);
    testing::internal::CaptureStdout();
    auto sys = zelv_store::db_system::load_system_at(p.system_path);
    auto settings = sys.ok() ? zelv_store::db_system::get_zelv_settings(*sys)
                             : zelv::Result<zelv_records::entities::settings::ZelvSettings>(zelv::err(sys.error()));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(settings.ok()) << settings.error();
    EXPECT_EQ(settings->divadur_settings.username, "ann");
    EXPECT_EQ(settings->num_previews, 4u);
    EXPECT_EQ(settings->status, "READY");  // written around the render

    EXPECT_EQ(p.recorded(p.queue_path, "queue"), kQueueName);
    EXPECT_EQ(p.recorded(p.system_path, "zelv_settings"), kSettingsName);
  }
}

TEST(StoredNamesProgram, AnyOtherNameStopsTheStartAndLeavesTheFile) {
  struct Case {
    const char* label;
    bool queue;  // which database carries the other name
    std::string message;
  };
  const Case cases[] = {
      {"queue", true,
       "Could not open the render queue database: table `queue` holds keys of type `text` and values of type "
       "`StoredValue<Other>`, not `text` and `" + kQueueName + "`"},
      {"settings", false,
       "Could not open the system database: table `zelv_settings` holds keys of type `text` and values of type "
       "`StoredValue<Other>`, not `text` and `" + kSettingsName + "`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Planted p(c.queue ? "StoredValue<Other>" : kQueueName, c.queue ? kSettingsName : "StoredValue<Other>");
    const std::string path = c.queue ? p.queue_path : p.system_path;
    const std::string before = zelv_test::file_bytes(path);
    auto ran = zelv_test::run_to_end({ZELV_EXE, "--headless"}, zelv_test::base_env(p.home.home.path()));
    EXPECT_EQ(ran.status, 101) << ran.out << ran.err;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    EXPECT_EQ(zelv_test::file_bytes(path), before);
    EXPECT_EQ(p.recorded(path, c.queue ? "queue" : "zelv_settings"), "StoredValue<Other>");
  }
}
