// The image commands through the command dispatcher: argument reading,
// replies as JSON texts, outputs under the application directory.
#include "app/handlers/image.hpp"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "media/files_io.hpp"
#include "media/image_codecs.hpp"
#include "tests/diffusion/sd3_tiny_models.hpp"
#include "tests/support/blank_png.hpp"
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

  // The reply of one call, waited for up to `wait`. The reply's state is
  // shared with the handler, so that a reply coming after the wait finds it
  // alive.
  std::pair<bool, std::string> call(const std::string& name, const std::string& json,
                                    std::chrono::seconds wait = std::chrono::seconds(10)) {
    struct Got {
      std::mutex m;
      std::condition_variable cv;
      std::optional<std::pair<bool, std::string>> reply;
    };
    auto got = std::make_shared<Got>();
    d::Reply reply([got](bool ok, std::string text) {
      std::lock_guard<std::mutex> lock(got->m);
      got->reply.emplace(ok, std::move(text));
      got->cv.notify_all();
    });
    EXPECT_TRUE(dispatcher.dispatch(d::Call{name, d::Payload::json(json), reply})) << name;
    std::unique_lock<std::mutex> lock(got->m);
    if (got->cv.wait_for(lock, wait, [&] { return got->reply.has_value(); })) return *got->reply;
    ADD_FAILURE() << "no reply to " << name << " within " << wait.count() << " s";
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

// Sources far larger than a command takes: the 23,170 x 23,170 PNG of half
// a megabyte is refused at its header by the round trip and the tools, a
// sparse file of 3 GiB unread, each naming the file, its size and the bound.
TEST_F(ImageHandlers, OutsizedSourcesAreRefused) {
  const fs::path huge = fs::path(home.path()) / "huge.png";
  zelv_test::write_blank_grey_png(huge, 23170, 23170);
  const fs::path big = fs::path(home.path()) / "zeros.png";
  std::ofstream(big).close();
  fs::resize_file(big, 3ull << 30);
  const std::string q_huge = zelv_media::files::quoted(huge), q_big = zelv_media::files::quoted(big);
  const std::string unread = q_big + " is 3221225472 bytes, more than the 268435456 bytes read from such a file";
  const std::string tool = "image " + q_huge + " is 23170 x 23170 pixels; an image tool takes at most 178956970 pixels";
  struct Case {
    const char* name;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"vae_encode_decode", "{\"file\":" + quoted(huge) + "}",
       "image " + q_huge + " is 23170 x 23170 pixels; the round trip takes at most 16777216 pixels"},
      {"vae_encode_decode", "{\"file\":" + quoted(big) + "}", unread},
      {"invert_image", "{\"path\":" + quoted(huge) + "}", tool},
      {"invert_image", "{\"path\":" + quoted(big) + "}", unread},
      {"gaussian_blur", "{\"path\":" + quoted(huge) + ",\"sigma\":1.5}", tool},
      {"image_resize", "{\"path\":" + quoted(huge) + ",\"nwidth\":3,\"nheight\":2,\"filter\":\"lanczos3\"}", tool},
      {"get_image_metadata", "{\"input\":" + quoted(big) + "}", unread},
  };
  for (const auto& c : cases) {
    auto [ok, text] = call(c.name, c.args);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(nlohmann::json::parse(text, nullptr, false), nlohmann::json(c.want)) << c.name << ": " << text;
  }
  EXPECT_FALSE(fs::exists(huge.string() + "-vae-enc-dec.png"));
  EXPECT_TRUE(fs::is_empty(fs::path(home.path()) / "ZELV/temp"));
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
  // CUDA device 0 where there is one: the emulated device takes tens of
  // seconds for the full-size autoencoder on two cores.
  auto [ok, text] = call("vae_encode_decode", "{\"file\":" + quoted(a) + "}", std::chrono::seconds(300));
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
