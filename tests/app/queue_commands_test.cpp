// The generate command with its output naming, and the queue commands.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/generation.hpp"
#include "app/handlers/generation.hpp"
#include "app/handlers/queue.hpp"
#include "app/queue.hpp"
#include "store/db_queue.hpp"
#include "media/files.hpp"
#include "records/entities/queue.hpp"
#include "records/json/codec.hpp"
#include "tests/app/render_queue_util.hpp"

namespace dq = zelv_store::db_queue;
namespace gen = zelv_app::generation;
namespace hq = zelv_app::handlers::queue;
namespace hg = zelv_app::handlers::generation;
using zelv_records::Timestamp;
using zelv_records::entities::queue::RenderModelV3;

namespace {

RenderModelV3 submitted(std::optional<std::string> pos, std::optional<std::string> pipeline = std::nullopt) {
  RenderModelV3 r;
  r.status = "QUEUED";
  r.pos = std::move(pos);
  r.pipeline = std::move(pipeline);
  r.notes = "from the page";
  r.started = Timestamp::from_unix(5);
  r.finished = Timestamp::from_unix(6);
  r.step = 9;
  r.filename = "/etc/passwd";
  r.seed = 77;
  return r;
}

zelv::Result<std::string> quiet_generate(const zelv_test::QueueFixture& fx, RenderModelV3 r) {
  testing::internal::CaptureStdout();
  auto out = hg::generate(std::move(r), fx.queue, fx.system);
  testing::internal::GetCapturedStdout();
  return out;
}

std::uint32_t counter(const zelv_test::QueueFixture& fx) {
  auto txn = fx.queue.db->begin_read();
  auto t = txn->open_table<zelv_store::db::U32Value>(dq::kCountTable);
  return t->get(dq::kCountKey)->value();
}

std::string basename(const std::string& p) { return std::filesystem::path(p).filename().string(); }

// The file name part after the date ("YYYY-MM-DD_HH_MM_SS_").
std::string after_date(const std::string& path) {
  std::string name = basename(path);
  EXPECT_TRUE(std::regex_match(name.substr(0, 20), std::regex(R"(\d{4}-\d\d-\d\d_\d\d_\d\d_\d\d_)"))) << name;
  return name.substr(20);
}

// Calls a command of the dispatcher with a JSON argument text.
zelv::Result<std::string> call(const zelv_test::QueueFixture& fx, const std::string& command, const std::string& args) {
  static const auto handlers = zelv_app::dispatcher::all_handlers();
  auto payload = zelv_app::dispatcher::Payload::json(args);
  zelv_app::dispatcher::Arguments a(command, payload);
  auto h = handlers.find(command);
  if (h == handlers.end()) return zelv::err("no handler for " + command);
  auto out = h->second(a, zelv_app::dispatcher::Managed{fx.system, fx.queue});
  if (!out.ok()) return zelv::err(out.error());
  return *out;
}

std::string local_date(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H_%M_%S", &tm);
  return buf;
}

}  // namespace

TEST(GenerateCommand, StoresTheRecordWithIdCreatedAndOutputPath) {
  zelv_test::QueueFixture fx;
  auto before = Timestamp::now();
  auto p1 = quiet_generate(fx, submitted("  a red fox, in snow"));
  ASSERT_TRUE(p1.ok()) << p1.error();
  EXPECT_EQ(std::filesystem::path(*p1).parent_path().string(), fx.renders_dir());
  EXPECT_EQ(after_date(*p1), "a_red_fox__in_snow.png");
  EXPECT_EQ(counter(fx), 2u);

  auto r = dq::get_render("1", fx.queue);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->id, "1");
  EXPECT_EQ(r->status, "QUEUED");
  EXPECT_EQ(r->pos, "a red fox, in snow");
  EXPECT_EQ(r->filename, *p1);
  EXPECT_FALSE(r->notes || r->started || r->finished || r->step);
  ASSERT_TRUE(r->created.has_value());
  EXPECT_GE(*r->created, Timestamp::from_unix(before.seconds));
  EXPECT_EQ(r->seed, 77u);

  auto p2 = quiet_generate(fx, submitted("second"));
  ASSERT_TRUE(p2.ok());
  EXPECT_TRUE(dq::get_render("2", fx.queue).ok());
  EXPECT_EQ(counter(fx), 3u);

  // A record with its own id is stored under it, replacing; the counter moves on.
  auto own = submitted("mine");
  own.id = "x";
  ASSERT_TRUE(quiet_generate(fx, own).ok());
  own.pos = "mine again";
  ASSERT_TRUE(quiet_generate(fx, own).ok());
  EXPECT_EQ(dq::get_render("x", fx.queue)->pos, "mine again");
  EXPECT_EQ(counter(fx), 5u);
  auto next = quiet_generate(fx, submitted("after"));
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(dq::get_render("5", fx.queue).ok());
}

TEST(GenerateCommand, PromptAndPipelineGiveTheName) {
  zelv_test::QueueFixture fx;
  std::string seventy(70, 'p');
  std::string three_byte;
  for (int i = 0; i < 70; ++i) three_byte += "\xe2\x82\xac";  // the euro sign
  std::string three_byte_64;
  for (int i = 0; i < 64; ++i) three_byte_64 += "\xe2\x82\xac";
  struct Case {
    std::optional<std::string> pos;
    std::optional<std::string> pipeline;
    std::string name_rest;
    std::string stored_pos;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ".png", ""},
      {"", std::nullopt, ".png", ""},
      {"    ", std::nullopt, ".png", ""},
      {"a cat", "COMFYUI", "comfyui.png", "comfyui"},
      {"a cat", "comfyui", "a_cat.png", "a cat"},
      {seventy, std::nullopt, std::string(64, 'p') + ".png", seventy},
      {three_byte, std::nullopt, three_byte_64 + ".png", three_byte},
      {"up/down", std::nullopt, "updown.png", "up/down"},
      {"tail   ", std::nullopt, "tail.png", "tail   "},
      {"\tTab", std::nullopt, "Tab.png", "\tTab"},
      {"clip", "WAN_2_2", "clip.mp4", "clip"},
      {"clip", "my-LtX-video", "clip.mp4", "clip"},
      {"clip", "swan", "clip.mp4", "clip"},
      {"clip", "FLUX_DEV", "clip.png", "clip"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = submitted(c.pos, c.pipeline);
    r.id = "case" + std::to_string(n++);
    auto path = quiet_generate(fx, r);
    ASSERT_TRUE(path.ok()) << path.error();
    std::string rest = after_date(*path);
    // Two cases may share a name within one second: the later gets "-2".
    std::string dedup = std::regex_replace(rest, std::regex(R"(-\d+(\.\w+)$)"), "$1");
    EXPECT_EQ(dedup, c.name_rest) << c.pos.value_or("<none>");
    EXPECT_EQ(dq::get_render(*r.id, fx.queue)->pos, c.stored_pos);
  }
}

TEST(GenerateCommand, ANameAlreadyUsedGetsANumber) {
  zelv_test::QueueFixture fx;
  // Files already on disk under the names the next seconds would give.
  std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 1; t <= now + 5; ++t) {
    std::ofstream(fx.renders_dir() + "/" + local_date(t) + "_same.png") << "x";
  }
  auto a = quiet_generate(fx, submitted("same"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(after_date(*a), "same-2.png");
  // Stored renders count too: the next call in the same second gets -3.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto b = quiet_generate(fx, submitted("same"));
    ASSERT_TRUE(b.ok());
    if (basename(*b).substr(0, 19) == basename(*a).substr(0, 19)) {
      EXPECT_EQ(after_date(*b), "same-3.png");
      break;
    }
    a = b;
  }
}

TEST(GenerateCommand, NumberedNamesStayWithin255Bytes) {
  EXPECT_EQ(gen::numbered_name("a.png", 1), "a.png");
  EXPECT_EQ(gen::numbered_name("a.png", 2), "a-2.png");
  EXPECT_EQ(gen::numbered_name("a.png", 13), "a-13.png");
  std::string stem(251, 's');
  std::string n2 = gen::numbered_name(stem + ".png", 2);
  EXPECT_EQ(n2.size(), 255u);
  EXPECT_EQ(n2, std::string(249, 's') + "-2.png");
  std::string multi;
  for (int i = 0; i < 83; ++i) multi += "\xe2\x82\xac";  // 249 bytes
  std::string m = gen::numbered_name(multi + ".png", 10);
  EXPECT_LE(m.size(), 255u);
  // Cut on a character boundary: the stem is whole euro signs.
  std::string stem_part = m.substr(0, m.size() - std::string("-10.png").size());
  EXPECT_EQ(stem_part.size() % 3, 0u);
  EXPECT_EQ(m.substr(m.size() - 7), "-10.png");
}

TEST(GenerateCommand, LongPromptsGiveNamesWithin255Bytes) {
  zelv_test::QueueFixture fx;
  std::string prompt;
  for (int i = 0; i < 64; ++i) prompt += "\xf0\x9f\x98\x80";  // 4-byte characters
  auto a = quiet_generate(fx, submitted(prompt));
  auto b = quiet_generate(fx, submitted(prompt));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_LE(basename(*a).size(), 255u);
  EXPECT_LE(basename(*b).size(), 255u);
}

TEST(GenerateCommand, ConcurrentCallsGetDistinctIdsAndFiles) {
  zelv_test::QueueFixture fx("/dev/shm");
  constexpr int kThreads = 8, kCalls = 200;
  std::vector<std::vector<std::string>> paths(kThreads);
  std::atomic<int> failures = 0;
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto p = hg::generate(submitted("the same prompt"), fx.queue, fx.system);
        if (p.ok()) paths[t].push_back(*p);
        else ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> files;
  for (const auto& v : paths) files.insert(v.begin(), v.end());
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kThreads * kCalls));
  testing::internal::CaptureStdout();
  auto all = dq::get_queue(fx.queue);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), static_cast<std::size_t>(kThreads * kCalls));
  std::set<std::string> ids, stored_files;
  for (const auto& r : *all) {
    ids.insert(*r.id);
    stored_files.insert(*r.filename);
  }
  EXPECT_EQ(ids.size(), all->size());
  EXPECT_EQ(stored_files, files);
  EXPECT_EQ(counter(fx), static_cast<std::uint32_t>(kThreads * kCalls + 1));
}

TEST(GenerateCommand, CommandFormReadsTheRenderArgument) {
  zelv_test::QueueFixture fx;
  std::string args = R"({"render": )" + zelv_records::json::write_text(submitted("json fox")) + "}";
  testing::internal::CaptureStdout();
  auto out = call(fx, "generate", args);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(printed.rfind("render RenderModelV3 {", 0), 0u) << printed;
  EXPECT_NE(printed.find("\nadd render\n"), std::string::npos);
  auto path = nlohmann::json::parse(*out).get<std::string>();
  EXPECT_EQ(dq::get_render("1", fx.queue)->filename, path);

  auto missing = call(fx, "generate", "{}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "invalid args `render` for command `generate`: command generate missing required key render");
  EXPECT_EQ(counter(fx), 2u);
}

TEST(QueueCommands, GetQueueBeforeAndAfterTheTableExists) {
  zelv_test::QueueFixture fx;
  auto none = hq::get_queue(fx.queue);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no queue");
  auto missing = hq::get_render("1", fx.queue, fx.system);
  EXPECT_FALSE(missing.ok());
  ASSERT_TRUE(hq::delete_render("1", fx.queue).ok());  // opens (creates) the table
  auto empty = hq::get_queue(fx.queue);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST(QueueCommands, ListingFiltersFinishedAndSortsByCreated) {
  zelv_test::QueueFixture fx;
  auto rec = [](std::string id, std::string status, std::optional<std::int64_t> created) {
    RenderModelV3 r;
    r.id = std::move(id);
    r.status = std::move(status);
    if (created) r.created = Timestamp::from_unix(*created);
    return r;
  };
  const std::int64_t nine = 1714554000, ten = nine + 3600;
  for (const auto& r : {rec("a", "QUEUED", ten), rec("b", "ERROR", nine), rec("c", "PAUSED", std::nullopt),
                        rec("d", "FINISHED", nine), rec("e", "finished", ten + 1), rec("9", "CANCEL", ten + 5),
                        rec("10", "", ten + 5)}) {
    ASSERT_TRUE(hq::update_render(fx.queue, fx.system, r).ok());
  }
  zelv_test::put_raw(fx.queue, "zz", "not a record");
  testing::internal::CaptureStderr();
  auto list = hq::get_queue(fx.queue);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(*r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a", "e", "10", "9"}));
  EXPECT_NE(err.find("zz"), std::string::npos) << err;

  // Only FINISHED records: an empty list.
  zelv_test::QueueFixture only;
  ASSERT_TRUE(hq::update_render(only.queue, only.system, rec("1", "FINISHED", 1)).ok());
  EXPECT_TRUE(hq::get_queue(only.queue)->empty());

  // The command form answers the records in their JSON form with all keys.
  auto text = call(fx, "get_queue", "{}");
  ASSERT_TRUE(text.ok());
  auto parsed = nlohmann::json::parse(*text);
  ASSERT_EQ(parsed.size(), 6u);
  EXPECT_EQ(parsed[0].size(), 41u);
  EXPECT_TRUE(parsed[0]["created"].is_null());
}

TEST(QueueCommands, GetUpdateDeleteRender) {
  zelv_test::QueueFixture fx;
  RenderModelV3 r;
  r.id = "7";
  r.status = "QUEUED";
  r.pos = "first";
  r.seed = 3;
  ASSERT_TRUE(hq::update_render(fx.queue, fx.system, r).ok());
  auto got = hq::get_render("7", fx.queue, fx.system);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, r);

  auto nf = hq::get_render("42", fx.queue, fx.system);
  ASSERT_FALSE(nf.ok());
  EXPECT_EQ(nf.error(), "Get Render Not Found 42");

  // Replaced whole: the seed does not survive.
  RenderModelV3 changed;
  changed.id = "7";
  changed.status = "CANCEL";
  ASSERT_TRUE(hq::update_render(fx.queue, fx.system, changed).ok());
  EXPECT_EQ(*hq::get_render("7", fx.queue, fx.system), changed);

  RenderModelV3 no_id;
  no_id.status = "QUEUED";
  EXPECT_FALSE(hq::update_render(fx.queue, fx.system, no_id).ok());

  // Deleting leaves the output file; an unknown id is no error.
  std::string file = fx.renders_dir() + "/out.png";
  std::ofstream(file) << "png";
  changed.filename = file;
  ASSERT_TRUE(hq::update_render(fx.queue, fx.system, changed).ok());
  ASSERT_TRUE(hq::delete_render("7", fx.queue).ok());
  EXPECT_FALSE(hq::get_render("7", fx.queue, fx.system).ok());
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(hq::delete_render("nope", fx.queue).ok());

  // Command forms.
  auto upd = call(fx, "update_render", R"({"render": )" + zelv_records::json::write_text(r) + "}");
  ASSERT_TRUE(upd.ok()) << upd.error();
  EXPECT_EQ(*upd, "null");
  auto get = call(fx, "get_render", R"({"id": "7"})");
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(zelv_records::json::read_text<RenderModelV3>(*get).value(), r);
  auto bad = call(fx, "update_render", R"({"render": {"status": 5}})");
  EXPECT_FALSE(bad.ok());
  auto del = call(fx, "delete_render", R"({"id": "7"})");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(*del, "null");
}

TEST(QueueCommands, PngLoadMetadata) {
  zelv_test::QueueFixture fx;
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00,
      0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01,
      0x01, 0x00, 0xc9, 0xfe, 0x92, 0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60,
      0x82};
  std::string dir = fx.renders_dir();
  auto write = [](const std::string& path) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  };
  write(dir + "/plain.png");
  write(dir + "/with.png");
  write(dir + "/photo.jpg");
  RenderModelV3 r;
  r.id = "3";
  r.status = "FINISHED";
  r.pos = "embedded";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(zelv_media::files::png_save_metadata(dir + "/with.png", r).ok());
  auto load = [&](const std::string& path) -> zelv::Result<RenderModelV3> {
    auto out = call(fx, "png_load_metadata", nlohmann::json{{"path", path}}.dump());
    if (!out.ok()) return zelv::err(out.error());
    return zelv_records::json::read_text<RenderModelV3>(*out);
  };
  auto with = load(dir + "/with.png");
  auto plain = load(dir + "/plain.png");
  auto jpg = load(dir + "/photo.jpg");
  auto missing = load(dir + "/missing.png");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(with.ok()) << with.error();
  EXPECT_EQ(with->pos, "embedded");
  EXPECT_EQ(with->id, "3");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "no metadata");
  ASSERT_FALSE(jpg.ok());
  EXPECT_EQ(jpg.error(), "no metadata");
  ASSERT_FALSE(missing.ok());
  const std::string tail = " error getting png no metadata";
  ASSERT_GT(missing.error().size(), tail.size());
  EXPECT_EQ(missing.error().substr(missing.error().size() - tail.size()), tail);
}
