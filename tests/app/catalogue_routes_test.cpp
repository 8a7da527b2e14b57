// Every (pipeline, repository) pair the page's built-in catalogue can queue
// (frontend/test/contract/catalogue-routes.json; the page's unit test keeps
// that table equal to the catalogue) has a pipeline script or a generator
// that renders that very repository, and the generate command refuses a
// repository that none renders, naming it, before anything is queued.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/generation.hpp"
#include "app/handlers/generation.hpp"
#include "engines/diffusers/bridge.hpp"
#include "store/db_queue.hpp"
#include "tests/app/render_queue_util.hpp"

namespace {

namespace gen = zelv_app::generation;
using zelv_records::entities::queue::RenderModelV3;

nlohmann::json routes_table() {
  std::ifstream in(ZELV_CATALOGUE_ROUTES);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str()).at("routes");
}

RenderModelV3 render_of(const std::string& pipeline, const std::optional<std::string>& repo) {
  RenderModelV3 r;
  r.pipeline = pipeline;
  r.reponame = repo;
  r.pos = "a lighthouse at dusk";
  return r;
}

TEST(CatalogueRoutes, EveryCatalogueRepositoryHasItsOwnScriptOrGenerator) {
  const auto table = routes_table();
  ASSERT_GT(table.size(), 50u);
  const auto& scripts = zelv_engines::diffusers::script_table();
  for (const auto& row : table) {
    const std::string pipeline = row.at(0), repo = row.at(1);
    SCOPED_TRACE(pipeline + " " + repo);
    auto route = gen::check_route(render_of(pipeline, repo));
    EXPECT_TRUE(route.ok()) << route.error();
    if (gen::route_for(pipeline) == gen::Route::Diffusers) {
      // No silent fallback: the row's own script, not the default one.
      bool listed = false;
      for (const auto& [r, s] : scripts) listed = listed || r == repo;
      EXPECT_TRUE(listed);
    }
  }
}

TEST(CatalogueRoutes, UnknownRepositoriesAreRefusedByName) {
  ::unsetenv("ZELV_Z_IMAGE_BF16_REPO");
  ::unsetenv("ZELV_Z_IMAGE_8BIT_REPO");
  struct Case {
    const char* pipeline;
    std::optional<std::string> repo;
    bool ok;
  } cases[] = {
      {"DIFFUSERS_Z-IMAGE", "zelv-labs/Z-Image-Turbo-BF16", true},
      {"DIFFUSERS_Z-IMAGE", "zelv-art/Z-Image-Turbo-BF16", false},   // another account's id
      {"DIFFUSERS_QWEN_IMAGE", "qwen/qwen-image", false},            // letter case counts
      {"DIFFUSERS", "zelv-labs/flux2-dev-fp8-aotorch", true},        // in the script table, not the catalogue
      {"DIFFUSERS", std::nullopt, true},                             // the bridge's default script
      {"Z-IMAGE", "zelv-labs/Z-Image-Turbo-8bit", true},
      {"Z-IMAGE", "zelv-art/Z-Image-Turbo-8bit", false},
      {"Z-IMAGE", std::nullopt, true},
      {"SDXL", "someone/any-sdxl-checkpoint", true},                 // files come with the render
      {"FLUX_DEV_Q", "someone/any-flux-gguf", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pipeline) + " " + c.repo.value_or("<none>"));
    auto s = gen::check_route(render_of(c.pipeline, c.repo));
    EXPECT_EQ(s.ok(), c.ok);
    if (!s.ok()) {
      EXPECT_NE(s.error().find("\"" + *c.repo + "\""), std::string::npos) << s.error();
    }
  }
  // A configured conversion id is the one the route knows.
  ::setenv("ZELV_Z_IMAGE_8BIT_REPO", "someone/z-image-8bit", 1);
  EXPECT_TRUE(gen::check_route(render_of("Z-IMAGE", "someone/z-image-8bit")).ok());
  EXPECT_FALSE(gen::check_route(render_of("Z-IMAGE", "zelv-labs/Z-Image-Turbo-8bit")).ok());
  ::unsetenv("ZELV_Z_IMAGE_8BIT_REPO");
}

TEST(CatalogueRoutes, GenerateRefusesBeforeQueueing) {
  zelv_test::QueueFixture fx;
  testing::internal::CaptureStdout();
  auto refused = zelv_app::handlers::generation::generate(render_of("DIFFUSERS_FLUX.2", "acme/FLUX.2-unknown"), fx.queue, fx.system);
  auto queued = zelv_app::handlers::generation::generate(render_of("DIFFUSERS_FLUX.2", "black-forest-labs/FLUX.2-dev"), fx.queue, fx.system);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "No diffusers pipeline script renders the repository \"acme/FLUX.2-unknown\" (pipeline DIFFUSERS_FLUX.2): "
            "choose one of the listed models.");
  ASSERT_TRUE(queued.ok()) << queued.error();
  auto all = zelv_store::db_queue::get_queue(fx.queue);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().reponame, "black-forest-labs/FLUX.2-dev");
}

}  // namespace
