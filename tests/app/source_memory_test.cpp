// What an outsized source costs: the 23,170 x 23,170 PNG of half a megabyte
// through the autoencoder round trip and the image tools (the dispatcher's
// commands, as the window calls them) and through image-to-image of the
// SDXL, SD3, FLUX and Z-Image routes on tiny models, and a sparse 3 GiB file
// named .png through the commands: each is refused, naming the file, and the
// child process that made the call never held more than 1 GiB resident. The
// ceiling is a bound on a correct refusal (before the header check, the
// PNG cost 9.5 GB), not a measurement; the figures are bench/app's.
//
// Each call runs in a child forked from this test's own process, which
// starts no thread pool before (tests/support/child_peak.hpp).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "media/files_io.hpp"
#include "tests/app/outsized_sources.hpp"
#include "tests/support/child_peak.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace os = zelv_test::outsized_sources;

constexpr std::uint64_t kCeiling = 1ull << 30;

}  // namespace

TEST(SourceMemory, OutsizedSourcesAreRefusedWithinOneGiB) {
  zelv_test::TempHome home;
  const std::filesystem::path dir = std::filesystem::path(home.path()) / "sources";
  os::make(dir);
  const std::filesystem::path huge = dir / "huge.png", zeros = dir / "zeros.png";
  const std::string q_huge = zelv_media::files::quoted(huge), q_zeros = zelv_media::files::quoted(zeros);
  const std::string pixels = "image " + q_huge + " is 23170 x 23170 pixels; ";
  const std::string unread = q_zeros + " is 3221225472 bytes, more than the 268435456 bytes read from such a file";
  const std::filesystem::path homes = dir / "homes";
  const auto command = [&](const char* name, const char* key, const std::filesystem::path& source) {
    return [=] {
      os::child_home(homes);
      const std::string reply =
          os::dispatch(name, std::string("{\"") + key + "\":\"" + source.string() + "\"}");
      const auto text = nlohmann::json::parse(reply, nullptr, false);  // the error is a JSON text
      return text.is_string() ? text.get<std::string>() : reply;
    };
  };
  const auto route = [&](std::string (*run)(const std::filesystem::path&, const std::filesystem::path&)) {
    return [=] { return run(os::child_home(homes), huge); };
  };
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string refusal;
  };
  const Case cases[] = {
      {"round trip, PNG", command("vae_encode_decode", "file", huge), pixels + "the round trip takes at most 16777216 pixels"},
      {"round trip, 3 GiB", command("vae_encode_decode", "file", zeros), unread},
      {"image tool, PNG", command("invert_image", "path", huge), pixels + "an image tool takes at most 178956970 pixels"},
      {"image tool, 3 GiB", command("invert_image", "path", zeros), unread},
      {"SDXL", route(os::sdxl_img2img), pixels + "image-to-image takes at most 17032129 pixels"},
      {"SD3", route(os::sd3_img2img), pixels + "image-to-image of a 48 x 64 render takes at most 4032 pixels"},
      {"FLUX", route(os::flux_img2img), pixels + "image-to-image of a 32 x 40 render takes at most 2240 pixels"},
      {"Z-Image", route(os::zimage_img2img), pixels + "image-to-image of a 48 x 32 render takes at most 1536 pixels"},
  };
  for (const auto& c : cases) {
    const auto run = zelv_test::run_in_child(c.call);
    EXPECT_TRUE(run.exited) << c.what << (run.timed_out ? ": no reply within the limit" : "");
    EXPECT_NE(run.reply.find(c.refusal), std::string::npos) << c.what << ": " << run.reply;
    EXPECT_LE(run.peak_bytes, kCeiling) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(huge.string() + "-vae-enc-dec.png"));
}
