// The image commands through the command dispatcher: argument reading,
// replies as JSON texts, outputs under the application directory.
#include "app/handlers/image.hpp"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "media/image_codecs.hpp"
#include "tests/diffusion/sd3_tiny_models.hpp"
#include "tests/nets/sparse_files.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_threads.hpp"

namespace {

namespace d = zelv_app::dispatcher;
namespace fs = std::filesystem;

struct ImageHandlers : testing::Test {
  void SetUp() override {
    fs::create_directories(fs::path(home.path()) / "ZELV/temp");
    fs::create_directories(fs::path(home.path()) / "ZELV/resized");
    zelv_media::image_codecs::Image img;
    img.width = 6;
    img.height = 4;
    img.channels = 3;
    img.data.resize(6 * 4 * 3);
    for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = uint8_t(i * 7);
    source = (fs::path(home.path()) / "photo.final.png").string();
    ASSERT_TRUE(zelv_media::image_codecs::save_image_file(img, source).ok());
  }

  std::pair<bool, std::string> call(const std::string& name, const std::string& json) {
    // Shared with the reply, which may still come after the wait gave up.
    struct Slot {
      std::mutex m;
      std::optional<std::pair<bool, std::string>> got;
    };
    auto slot = std::make_shared<Slot>();
    d::Reply reply([slot](bool ok, std::string text) {
      std::lock_guard<std::mutex> lock(slot->m);
      slot->got.emplace(ok, std::move(text));
    });
    EXPECT_TRUE(dispatcher.dispatch(d::Call{name, d::Payload::json(json), reply})) << name;
    // A guard against a handler that never replies, not a time limit: on
    // the emulated CUDA device the VAE's round trip takes tens of seconds.
    for (int i = 0; i < 24000; ++i) {
      {
        std::lock_guard<std::mutex> lock(slot->m);
        if (slot->got) return *slot->got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no reply to " << name;
    return {false, ""};
  }

  std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

  zelv_test::TempHome home;
  std::string source;
  boost::asio::thread_pool pool{2};
  d::Dispatcher dispatcher{d::Managed{}, pool.get_executor(), d::all_handlers()};
};

TEST_F(ImageHandlers, AllEightAreOffered) {
  const auto offered = dispatcher.offered();
  for (const char* name : {"luma_map", "find_edges", "gaussian_blur", "add_noise_to_image", "invert_image",
                           "rotate_image", "image_resize", "get_image_metadata"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
}

TEST_F(ImageHandlers, ToolsReplyWithTheOutputPath) {
  const fs::path app = fs::path(home.path()) / "ZELV";
  const std::string src = "\"" + source + "\"";
  struct Case {
    const char* name;
    std::string args;
    fs::path want;
  };
  const Case cases[] = {
      {"luma_map", "{\"path\":" + src + "}", app / "temp/photo.final-luma.png"},
      {"find_edges", "{\"path\":" + src + "}", app / "temp/photo.final-edge.png"},
      {"gaussian_blur", "{\"path\":" + src + ",\"sigma\":1.5}", app / "temp/photo.final-blur.png"},
      {"add_noise_to_image", "{\"path\":" + src + "}", app / "temp/photo.final-noise.png"},
      {"invert_image", "{\"path\":" + src + "}", app / "temp/photo.final-invert.png"},
      {"rotate_image", "{\"path\":" + src + "}", app / "temp/photo.final-rotate.png"},
      {"image_resize", "{\"path\":" + src + ",\"nwidth\":3,\"nheight\":2,\"filter\":\"lanczos3\"}",
       app / "resized/photo.final-_3x2.png"},
  };
  for (const auto& c : cases) {
    auto [ok, text] = call(c.name, c.args);
    EXPECT_TRUE(ok) << c.name << ": " << text;
    EXPECT_EQ(text, quoted(c.want)) << c.name;
    EXPECT_TRUE(fs::exists(c.want)) << c.name;
  }
  auto [ok, text] = call("get_image_metadata", "{\"input\":" + src + "}");
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "{\"height\":4,\"width\":6}");
}

TEST_F(ImageHandlers, ErrorsAreTexts) {
  const std::string src = "\"" + source + "\"";
  auto [ok1, t1] = call("gaussian_blur", "{\"path\":" + src + ",\"sigma\":0}");
  EXPECT_FALSE(ok1);
  EXPECT_EQ(t1, "\"sigma must be > 0.0\"");
  auto [ok2, t2] = call("image_resize", "{\"path\":" + src + ",\"nwidth\":-1,\"nheight\":2,\"filter\":\"Nearest\"}");
  EXPECT_FALSE(ok2);
  EXPECT_EQ(t2.rfind("\"invalid args `nwidth` for command `image_resize`: ", 0), 0u) << t2;
  auto [ok3, t3] = call("get_image_metadata", "{\"input\":\"README\"}");
  EXPECT_FALSE(ok3);
  EXPECT_EQ(t3, "\"no metadata\"");
  auto [ok4, t4] = call("image_resize", "{\"path\":" + src + ",\"nwidth\":0,\"nheight\":2,\"filter\":\"Nearest\"}");
  EXPECT_FALSE(ok4);
  EXPECT_TRUE(fs::is_empty(fs::path(home.path()) / "ZELV/resized"));
}

}  // namespace

// The autoencoder round trip with the SD3.5 Large checkpoint from the Hub
// cache (a full-size autoencoder made sparse: zero weights, a grey image).
TEST_F(ImageHandlers, VaeEncodeDecodeWritesBesideTheSource) {
  zelv_tensor::set_num_threads(zelv_test::test_threads());
  const fs::path hf = fs::path(home.path()) / "hf";
  const char* old = std::getenv("HF_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HF_HOME", hf.c_str(), 1);
  const fs::path entry =
      sd3_tiny::put_in_cache(hf / "hub", "stabilityai/stable-diffusion-3.5-large", "sd3.5_large.safetensors");
  auto listing = sparse_files::read_listing("sd3/sd3_full_names.txt");
  fs::rename(sparse_files::write_sparse(entry.parent_path(), "tmp.safetensors", listing.at("vae")), entry);

  const std::string a = (fs::path(home.path()) / "a.png").string();
  zelv_media::image_codecs::Image img;
  img.width = 16;
  img.height = 24;
  img.channels = 3;
  img.data.assign(16 * 24 * 3, 90);
  ASSERT_TRUE(zelv_media::image_codecs::save_image_file(img, a).ok());
  auto [ok, text] = call("vae_encode_decode", "{\"file\":" + quoted(a) + "}");
  EXPECT_TRUE(ok) << text;
  EXPECT_EQ(text, quoted(a + "-vae-enc-dec.png"));
  EXPECT_TRUE(fs::exists(a + "-vae-enc-dec.png"));
  const std::string missing = (fs::path(home.path()) / "none.png").string();
  auto [ok2, text2] = call("vae_encode_decode", "{\"file\":" + quoted(missing) + "}");
  EXPECT_FALSE(ok2);
  EXPECT_NE(text2.find("No such file or directory"), std::string::npos) << text2;
  EXPECT_FALSE(fs::exists(missing + "-vae-enc-dec.png"));
  if (saved) ::setenv("HF_HOME", saved->c_str(), 1);
  else ::unsetenv("HF_HOME");
}
