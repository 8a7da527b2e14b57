// The settings record's stored form and the system database.
#include "store/db_system.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "tests/support/sqlite_peek.hpp"
#include "tests/support/temp_home.hpp"

namespace zapi = zelv_records::entities::settings;
namespace dbs = zelv_store::db_system;
using zelv_test::hex;

namespace {

std::string db_path(const zelv_test::TempHome& home) { return home.config_dir() + "/system-v0.9.25.db"; }

// Loads the system database, returning what it printed too.
zelv::Result<dbs::SystemDb> load(std::string* printed = nullptr) {
  // Loading prints its progress. Capturing it keeps the test output quiet and lets a caller look
  // for single lines.
  testing::internal::CaptureStdout();
  auto r = dbs::load_system();
  std::string out = testing::internal::GetCapturedStdout();
  if (printed) *printed = out;
  return r;
}

// The value is read with plain SQL, without the store's type check or decoder, so it can be
// fetched even when the store refuses the table. Lower case matches what hex() gives.
std::string stored_hex(const std::string& path) {
  return zelv_test::sql_text(path, "SELECT lower(hex(value)) FROM zelv_settings WHERE key='zelv'");
}

}  // namespace

TEST(SettingsStored, DefaultRecordIs74Bytes) {
  auto bytes = zapi::encode_stored(zapi::default_settings());
  ASSERT_EQ(bytes.size(), 74u);
  // The sum is 4 for the location, 1 for a flag, 4 for the previews, 2 for a filled optional
  // boolean, 32 for the lengths of four empty texts, 1 for a flag, 1 for the URL's tag, 8 for its
  // length and 21 for its characters: 74.
  std::string expected = "00000000" "00" "02000000" "0101" + std::string(4 * 16, '0') + "00" "01" "1500000000000000";
  for (char c : std::string("http://127.0.0.1:8188")) expected += fmt::format("{:02x}", static_cast<unsigned char>(c));
  EXPECT_EQ(hex(bytes), expected);
  auto back = zapi::decode_stored(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, zapi::default_settings());
}

TEST(SettingsStored, NetworkExampleIs49BytesAndDropsThePassword) {
  zapi::ZelvSettings s;
  s.render_location = zapi::RenderLocation::Network;
  s.serve_render_worker = false;
  s.num_previews = 4;
  s.auto_download_images.reset();
  s.divadur_settings = {"bob", "hunter2", "k9"};
  s.serve_nr_comfy = false;
  s.comfy_url.reset();
  auto bytes = zapi::encode_stored(s);
  ASSERT_EQ(bytes.size(), 49u);
  // An absent option takes a single 00 byte and no value. The password keeps its place as a text
  // of length 0, so the layout does not change when it is dropped: 10 + 11 + 8 + 10 + 8 + 2 = 49.
  EXPECT_EQ(hex(bytes), "01000000" "00" "04000000" "00"
                        "0300000000000000" "626f62"
                        "0000000000000000"
                        "0200000000000000" "6b39"
                        "0000000000000000"
                        "00" "00");
  auto back = zapi::decode_stored(bytes);
  ASSERT_TRUE(back.ok());
  zapi::ZelvSettings expected = s;
  expected.divadur_settings.password.clear();
  EXPECT_EQ(*back, expected);
  EXPECT_EQ(s.divadur_settings.password, "hunter2");  // the record given is left as it was
}

TEST(SettingsStored, UnreadableValues) {
  auto good = zapi::encode_stored(zapi::default_settings());
  // Cut short anywhere.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(zapi::decode_stored(std::span(good.data(), n)).ok()) << n;
  }
  // Each case puts one byte at offset at into a valid default record and expects message somewhere
  // in the error.
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t byte;
    const char* message;
  };
  // The offsets follow the 74-byte default record. The user name's length fills bytes 11 to 18,
  // low byte first, so 0xff at 17 makes it far longer than the data. Byte 44 is the tag of
  // comfy_url.
  const Case cases[] = {
      {"location 2", 0, 2, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"serve flag 2", 4, 2, "boolean"},
      {"option tag 2", 9, 2, "option tag"},
      {"boolean inside the option 7", 10, 7, "boolean"},
      {"user name longer than the rest", 17, 0xff, "beyond"},
      {"comfy tag 3", 44, 3, "option tag"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh copy, so only one byte is wrong at a time.
    auto bad = good;
    bad[c.at] = c.byte;
    auto r = zapi::decode_stored(bad);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << c.name << ": " << r.error();
  }
  // A text that is not UTF-8.
  zapi::ZelvSettings s = zapi::default_settings();
  // The length of status fills bytes 35 to 42 because the three texts before it are empty, so its
  // first character lies at 43.
  s.status = "ok";
  auto b = zapi::encode_stored(s);
  b[43] = 0xff;  // first byte of "ok"
  EXPECT_FALSE(zapi::decode_stored(b).ok());
  // A length of 2^64 - 1 fails without reserving memory for it.
  auto huge = good;
  // Bytes 11 to 18 are the length of the user name. The decoder has to compare it with the bytes
  // that are left before it reserves anything.
  for (int i = 11; i < 19; ++i) huge[i] = 0xff;
  EXPECT_FALSE(zapi::decode_stored(huge).ok());
  // Extra bytes are ignored.
  auto longer = good;
  longer.insert(longer.end(), {1, 2, 3});
  ASSERT_TRUE(zapi::decode_stored(longer).ok());
  EXPECT_EQ(*zapi::decode_stored(longer), zapi::default_settings());
}

TEST(SettingsStored, OldPasswordIsStillReadable) {
  // A value written by an older program that kept the password.
  auto bytes = zapi::encode_stored(zapi::default_settings());
  // 4 + 1 + 4 + 2 bytes before the user name (8 bytes), then a 2-byte password.
  std::vector<std::uint8_t> v(bytes.begin(), bytes.begin() + 19);
  // This is an 8-byte length of 2 followed by the two characters. It takes the place of the empty
  // password, which is only a length of 0.
  std::vector<std::uint8_t> pw = {2, 0, 0, 0, 0, 0, 0, 0, 'p', 'w'};
  v.insert(v.end(), pw.begin(), pw.end());
  // Bytes 19 to 26 held the empty password's length and are left out; the copy resumes at 27 with
  // the next field.
  v.insert(v.end(), bytes.begin() + 27, bytes.end());
  auto r = zapi::decode_stored(v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->divadur_settings.password, "pw");
  EXPECT_EQ(zapi::encode_stored(*r), bytes);  // and loses it at the next write
}

TEST(SettingsDebugText, MasksSecrets) {
  zapi::ZelvSettings s = zapi::default_settings();
  s.divadur_settings = {"alice", "correct horse", "sk-secret-key"};
  std::string t = zapi::debug_text(s);
  EXPECT_EQ(t.find("correct horse"), std::string::npos);
  EXPECT_EQ(t.find("sk-secret-key"), std::string::npos);
  // The user name is no secret and stays readable. Only the password and the API key are masked.
  EXPECT_NE(t.find("\"alice\""), std::string::npos);
  EXPECT_NE(t.find(zelv_records::json::kSecretMask), std::string::npos);
  EXPECT_NE(t.find("render_location: Local"), std::string::npos);
  EXPECT_NE(t.find("comfy_url: Some(\"http://127.0.0.1:8188\")"), std::string::npos) << t;
  s.comfy_url.reset();
  EXPECT_NE(zapi::debug_text(s).find("comfy_url: None"), std::string::npos);
}

TEST(SystemDb, NewDatabaseGetsTheDefaultRecord) {
  zelv_test::TempHome home;
  std::string printed;
  auto sys = load(&printed);
  ASSERT_TRUE(sys.ok()) << sys.error();
  EXPECT_NE(printed.find("loading system got db "), std::string::npos);
  // The start prints the settings through debug_text, so the masking tested above also covers this
  // output.
  EXPECT_NE(printed.find("zelv settings " + zapi::debug_text(zapi::default_settings()) + "\n"), std::string::npos)
      << printed;
  auto s = dbs::get_zelv_settings(*sys);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, zapi::default_settings());
  EXPECT_EQ(stored_hex(db_path(home)), hex(zapi::encode_stored(zapi::default_settings())));
  EXPECT_EQ(zelv_test::sql_text(db_path(home), "SELECT value_type FROM zelv_table_types WHERE name='zelv_settings'"),
            "StoredValue<zelv_core::entities::zelv_api::ZelvSettings>");
}

TEST(SystemDb, NoConfigFolderFails) {
  zelv_test::TempHome home;
  std::filesystem::remove_all(home.config_dir());
  auto sys = load();
  ASSERT_FALSE(sys.ok());
  // A missing folder is an error, and the failed load must not create it on the way.
  EXPECT_FALSE(std::filesystem::exists(home.config_dir()));
}

TEST(SystemDb, PasswordIsNeverStored) {
  zelv_test::TempHome home;
  auto sys = load();
  ASSERT_TRUE(sys.ok());
  zapi::ZelvSettings s = zapi::default_settings();
  s.render_location = zapi::RenderLocation::Network;
  s.divadur_settings = {"alice", "P4ssw0rd-never-on-disk", "key-1"};
  s.status = "RENDERING";
  ASSERT_TRUE(dbs::update_zelv_settings(*sys, s).ok());
  auto back = dbs::get_zelv_settings(*sys);
  ASSERT_TRUE(back.ok());
  zapi::ZelvSettings expected = s;
  expected.divadur_settings.password.clear();
  EXPECT_EQ(*back, expected);
  // The callback sets the password again, but the record returned is the stored form, without it.
  // Callers cannot get the password back from this result.
  auto changed = dbs::modify_settings(*sys, [](zapi::ZelvSettings& v) { v.divadur_settings.password = "P4ssw0rd-never-on-disk"; });
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(changed->divadur_settings.password.empty());
  // The log and the other companions are searched as well, since a value can be in them without
  // being in the main file.
  for (const auto& f : zelv_store::db::database_files(db_path(home))) {
    EXPECT_EQ(zelv_test::file_bytes(f).find("P4ssw0rd"), std::string::npos) << f;
  }
}

TEST(SystemDb, UnreadableOrMissingEntryIsReplacedAtStart) {
  struct Case {
    const char* name;
    const char* plant;
    const char* printed;
  };
  // The first plant replaces the four bytes of the location and keeps the rest, as substr counts
  // from 1 and resumes at byte 5. The second removes the row but leaves the table.
  const Case cases[] = {
      {"location index 2", "UPDATE zelv_settings SET value = x'02000000' || substr(value, 5)",
       "variant index 0 <= i < 2"},
      {"no entry", "DELETE FROM zelv_settings", "no settings are stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelv_test::TempHome home;
    {
      auto sys = load();
      ASSERT_TRUE(sys.ok());
      auto s = zapi::default_settings();
      // The default is 2 previews, so a 9 that is gone after the second load shows that the record
      // really was replaced.
      s.num_previews = 9;
      ASSERT_TRUE(dbs::update_zelv_settings(*sys, s).ok());
    }
    zelv_test::sql_text(db_path(home), c.plant);
    {
      // Read directly, the entry is an error and stays as it is.
      auto opened = zelv_store::db::Database::open(db_path(home));
      ASSERT_TRUE(opened.ok());
      // Opening the database directly avoids load_system, which would replace the entry before it
      // could be read.
      auto r = dbs::get_zelv_settings(dbs::SystemDb{*opened});
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.printed), std::string::npos) << r.error();
      // Even a change that does nothing fails, because the old record must be read first. The bad
      // entry is not overwritten by default settings.
      auto m = dbs::modify_settings(dbs::SystemDb{*opened}, [](zapi::ZelvSettings&) {});
      EXPECT_FALSE(m.ok());
    }
    std::string printed;
    auto sys = load(&printed);
    ASSERT_TRUE(sys.ok()) << sys.error();
    EXPECT_NE(printed.find(std::string("zelv settings ")), std::string::npos);
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    EXPECT_EQ(*dbs::get_zelv_settings(*sys), zapi::default_settings());
  }
}

TEST(SystemDb, StoreFailureFailsTheStart) {
  zelv_test::TempHome home;
  {
    auto sys = load();
    ASSERT_TRUE(sys.ok());
    auto s = zapi::default_settings();
    // A key that differs from the default lets the comparison at the end notice if the start had
    // written default settings.
    s.divadur_settings.api_key = "keep-me";
    ASSERT_TRUE(dbs::update_zelv_settings(*sys, s).ok());
  }
  // The table now claims another value type: the store refuses to open it.
  zelv_test::sql_text(db_path(home), "UPDATE zelv_table_types SET value_type='StoredValue<Other>'");
  auto before = stored_hex(db_path(home));
  auto sys = load();
  ASSERT_FALSE(sys.ok());
  EXPECT_NE(sys.error().find("StoredValue<Other>"), std::string::npos) << sys.error();
  EXPECT_EQ(stored_hex(db_path(home)), before);  // the user's record was not replaced
}

TEST(SystemDb, LogoutRestoresEverythingAndLeavesNoKeyBehind) {
  zelv_test::TempHome home;
  auto sys = load();
  ASSERT_TRUE(sys.ok());
  const std::string key = "SECRET-API-KEY-0123456789abcdef";
  // The fields set here differ from their defaults, so the equality after logout shows that the
  // whole record is reset and not just the login.
  auto s = zapi::default_settings();
  s.render_location = zapi::RenderLocation::Network;
  s.serve_render_worker = true;
  s.serve_nr_comfy = true;
  s.num_previews = 8;
  s.comfy_url = "http://10.0.0.2:9000";
  s.divadur_settings = {"alice", "", key};
  // Several writes, so that old copies end up in the log and in freed space.
  for (int i = 0; i < 5; ++i) {
    s.status = "S" + std::to_string(i);
    ASSERT_TRUE(dbs::update_zelv_settings(*sys, s).ok());
  }
  EXPECT_EQ(dbs::get_zelv_settings(*sys)->divadur_settings.api_key, key);

  // This is a control: if the key could not be found before logout, finding none afterwards would
  // prove nothing.
  bool found_before = false;
  for (const auto& f : zelv_store::db::database_files(db_path(home))) {
    found_before = found_before || zelv_test::file_bytes(f).find(key) != std::string::npos;
  }
  ASSERT_TRUE(found_before);  // the check below can see a key

  // Writing the defaults alone is not enough, since earlier versions of the record can remain in
  // the log and in free pages. After logout no database file may contain the key.
  ASSERT_TRUE(dbs::logout_zelv_art_settings(*sys).ok());
  EXPECT_EQ(*dbs::get_zelv_settings(*sys), zapi::default_settings());
  for (const auto& f : zelv_store::db::database_files(db_path(home))) {
    EXPECT_EQ(zelv_test::file_bytes(f).find(key), std::string::npos) << f;
  }
  EXPECT_EQ(dbs::get_zelv_settings(*sys)->divadur_settings.api_key, "");
}

TEST(SystemDb, ModifySettingsInOneTransaction) {
  zelv_test::TempHome home("/dev/shm");
  auto sys = load();
  ASSERT_TRUE(sys.ok());
  // Counting starts at 0, so the total of 8 times 100 can be checked exactly. A failed call would
  // show as a smaller number.
  ASSERT_TRUE(dbs::modify_settings(*sys, [](zapi::ZelvSettings& v) { v.num_previews = 0; }).ok());
  // Eight threads, each adding one 100 times: no change is lost.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) (void)dbs::modify_settings(*sys, [](zapi::ZelvSettings& v) { ++v.num_previews; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(dbs::get_zelv_settings(*sys)->num_previews, 800u);

  // A change that fails writes nothing.
  auto r = dbs::modify_settings(*sys, [](zapi::ZelvSettings& v) -> zelv::Status {
    v.num_previews = 1;
    return zelv::err("refused");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(dbs::get_zelv_settings(*sys)->num_previews, 800u);

  // A change that calls the store gets an error instead of waiting on itself.
  zelv::Status inner;
  // The callback runs inside the open transaction, so a write from the same thread would wait for
  // a lock that thread already holds. The inner call fails at once, while the outer change still
  // succeeds.
  auto nested = dbs::modify_settings(*sys, [&](zapi::ZelvSettings& v) {
    inner = dbs::update_zelv_settings(*sys, v);
  });
  EXPECT_TRUE(nested.ok());
  EXPECT_FALSE(inner.ok());
}
