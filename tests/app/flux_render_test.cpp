// FLUX renders through the queue runner, on tiny models in a Hub cache:
// FLUX_DEV from safetensors and FLUX_DEV_Q from a GGUF file end FINISHED with
// their PNG and record; a missing weight file ends as ERROR with the Hub's
// text in the notes.
#include <gtest/gtest.h>

#include <set>

#include "app/queue.hpp"
#include "media/files.hpp"
#include "tests/app/render_queue_util.hpp"
#include "tests/app/render_recorder.hpp"
#include "tests/diffusion/flux_tiny.hpp"
#include "tests/support/fake_comfy.hpp"

namespace dq = zelv_store::db_queue;
namespace q = zelv_app::queue;
namespace g = zelv_diffusion::flux::generate;
using zelv_records::Timestamp;
using zelv_records::entities::queue::RenderModelV3;

TEST(FluxRender, QueuedRendersEndFinishedOrError) {
  zelv_test::QueueFixture fx;
  fx.set_comfy_url(zelv_test::closed_local_url());
  flux_tiny::TinyFlux tiny;
  q::RunnerEnv env;
  env.dispatch.pause_scale = 0;
  env.timings = {std::chrono::milliseconds(5), std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
  const g::RunEnv run_env = tiny.env;
  // On the CPU whatever the machine has (the GPU's cases: gpu_render_test.cpp).
  env.dispatch.engines.flux = [run_env](g::ArgsFluxCli args, auto queue, auto, auto id, auto nr) {
    args.cpu = true;
    return g::run(std::move(args), std::move(queue), std::move(id), std::move(nr), run_env);
  };
  const std::string dir = tiny.home.path();
  auto render = [&](const std::string& id, const std::string& pipeline, std::int64_t created) {
    RenderModelV3 r;
    r.id = id;
    r.status = "QUEUED";
    r.pipeline = pipeline;
    r.pos = "a red fox";
    r.filename = dir + "/" + id + ".png";
    r.width = 32;
    r.height = 32;
    r.steps = 2;
    r.seed = 5;
    r.created = Timestamp::from_unix(created);
    if (pipeline == "FLUX_DEV_Q") {
      r.reponame = "zelv-art/tiny-flux-gguf";
      r.repofiles = std::vector<std::string>{"tiny.gguf"};
    }
    EXPECT_TRUE(dq::update_render(fx.queue, r).ok());
  };
  render("1", "FLUX_DEV", 1000);
  render("2", "FLUX_DEV_Q", 1001);
  render("3", "FLUX_DEV", 1002);
  // render 3 asks for a file the cache does not have (and the Hub is closed)
  auto r3 = MUST(dq::get_render("3", fx.queue));
  r3.repofiles = std::vector<std::string>{"missing.safetensors"};
  ASSERT_TRUE(dq::update_render(fx.queue, r3).ok());

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(zelv_test::quiet_pass(fx, env), q::PassResult::Rendered);
  }
  for (const char* id : {"1", "2"}) {
    auto rec = MUST(dq::get_render(id, fx.queue));
    EXPECT_EQ(rec.status, "FINISHED") << id << ": " << rec.notes.value_or("");
    EXPECT_EQ(rec.step, std::optional<std::uint64_t>(1)) << id;
    auto meta = MUST(zelv_media::files::load_metadata_text(dir + "/" + id + ".png"));
    ASSERT_TRUE(meta.has_value()) << id;
    auto stored = MUST(RenderModelV3::from_json(*meta));
    EXPECT_EQ(stored.status, "RENDERED");
    EXPECT_EQ(stored.pos, std::optional<std::string>("a red fox"));
    EXPECT_EQ(stored.pipeline, std::optional<std::string>(id == std::string("1") ? "FLUX_DEV" : "FLUX_DEV_Q"));
  }
  auto failed = MUST(dq::get_render("3", fx.queue));
  EXPECT_EQ(failed.status, "ERROR");
  EXPECT_NE(failed.notes.value_or("").find("request to 127.0.0.1 failed"), std::string::npos)
      << failed.notes.value_or("");
}
