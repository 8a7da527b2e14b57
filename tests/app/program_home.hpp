// A temporary HOME for runs of the real program: the config folder (0700) and
// the renders folder, the queue database written before a run and read back
// after it, and a run that waits for one line of the program's output.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "store/db_queue.hpp"
#include "store/db_system.hpp"
#include "tests/app/test_util.hpp"

namespace zelv_test {

struct ProgramHome {
  ProgramHome() {
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(home / "ZELV/renders");
    std::filesystem::permissions(config, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }
  // Stores the render (and changes the settings) before the program starts.
  void prepare(const zelv_records::entities::queue::RenderModelV3& render,
               const std::function<void(zelv_records::entities::settings::ZelvSettings&)>& settings = {}) {
    testing::internal::CaptureStdout();
    {
      auto q = zelv_store::db_queue::load_queue_at(queue_path());
      ASSERT_TRUE(q.ok()) << q.error();
      ASSERT_TRUE(zelv_store::db_queue::update_render(*q, render).ok());
      if (settings) {
        auto s = zelv_store::db_system::load_system_at(config + "/system-v0.9.25.db");
        ASSERT_TRUE(s.ok()) << s.error();
        ASSERT_TRUE(zelv_store::db_system::modify_settings(*s, settings).ok());
      }
    }
    testing::internal::GetCapturedStdout();
  }
  // Runs `zelv --headless` until it prints `line`, then stops it. Its output
  // is kept in `out`.
  bool run_until(const std::string& line, const std::vector<std::string>& argv = {ZELV_EXE, "--headless"},
                 std::map<std::string, std::string> env = {}) {
    auto full = base_env(home.path());
    for (auto& [k, v] : env) full[k] = v;
    Child zelv(argv, full);
    bool seen = zelv.wait_for_stdout(line, std::chrono::seconds(30));
    // The closing write follows the printed line; give it time before stopping.
    bool alive = zelv.alive_after(seen ? 1000 : 0);
    zelv.kill(SIGTERM);
    zelv.wait();
    out = zelv.out() + zelv.err();
    return seen && alive;
  }
  zelv::Result<zelv_records::entities::queue::RenderModelV3> stored(const std::string& id) {
    testing::internal::CaptureStdout();
    auto q = zelv_store::db_queue::load_queue_at(queue_path());
    testing::internal::GetCapturedStdout();
    if (!q.ok()) return zelv::err(q.error());
    return zelv_store::db_queue::get_render(id, *q);
  }
  std::string queue_path() const { return config + "/render-queue-v0.9.13.db"; }

  TempDir home;
  const std::string config = home / "ZELV/config";
  std::string out;
};

}  // namespace zelv_test
