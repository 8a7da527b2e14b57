// The Hub model listing against the fake Hub's /api/models.
#include <gtest/gtest.h>

#include "library/search.hpp"
#include "tests/support/fake_hub.hpp"

namespace {

using zelv_library::ModelsListParams;

// An unset parameter is left out, but false and zero count as set: a limit of 0 and a full of
// false give "limit=0&full=false". Spaces become "+" and "&" becomes "%26", so a search text
// cannot start a new parameter.
TEST(HubSearch, QueryHoldsThePresentParametersFormEncoded) {
  zelv_test::FakeHub hub;
  struct Case {
    ModelsListParams params;
    std::string target;
  } cases[] = {
      {{"stable diffusion & co", {}, {}, "downloads", "-1", {}, {}, {}},
       "/api/models?search=stable+diffusion+%26+co&sort=downloads&direction=-1"},
      {{{}, {}, {}, {}, {}, 0u, false, {}}, "/api/models?limit=0&full=false"},
      {{{}, "acme", "text-to-image", {}, {}, {}, {}, true}, "/api/models?author=acme&filter=text-to-image&config=true"},
      {{}, "/api/models"},
  };
  for (const auto& c : cases) {
    auto r = zelv_library::list_models(c.params, hub.url());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, nlohmann::ordered_json::array());
    // The fake Hub collects every request of the loop, so the last one belongs to this case.
    auto sent = hub.requests().back();
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.authorization, "");
  }
}

TEST(HubSearch, EntriesAndErrors) {
  zelv_test::FakeHub hub;
  hub.set_list(200, R"([{"id":"acme/one","downloads":5,"extra":1,"config":{"a":[1]},
      "siblings":[{"rfilename":"a.bin","lfs":{"size":3,"sha256":"ab","pointer_size":130}}]},{"id":"acme/two"}])");
  auto r = zelv_library::list_models({}, hub.url());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  std::vector<std::string> keys;
  // The first entry names only four known fields, yet all thirteen keys come out, in a fixed
  // order; the unknown "extra" is dropped.
  for (auto it = (*r)[0].begin(); it != (*r)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "author", "sha", "createdAt", "lastModified", "private", "downloads",
                                            "likes", "tags", "pipeline_tag", "library_name", "config", "siblings"}));
  // Fields missing from a sibling are filled in as null, here size and blob_id.
  EXPECT_EQ((*r)[0]["siblings"].dump(),
            R"([{"rfilename":"a.bin","size":null,"blob_id":null,"lfs":{"size":3,"sha256":"ab","pointer_size":130}}])");
  EXPECT_EQ((*r)[0]["config"].dump(), R"({"a":[1]})");
  EXPECT_TRUE((*r)[1]["siblings"].is_null());

  // A status other than 200 gives "API error" without the body's text. A 200 whose body is not a
  // list of valid models gives "HTTP error", as with a missing id or a negative download count.
  struct Case {
    int status;
    std::string body;
    std::string starts;
  } cases[] = {
      {429, "slow down", "API error: API request failed with status: 429 Too Many Requests"},
      {404, "", "API error: API request failed with status: 404 Not Found"},
      {200, R"({"id":"acme/one"})", "HTTP error: "},
      {200, R"([{"author":"x"}])", "HTTP error: "},
      {200, R"([{"id":"a","downloads":-1}])", "HTTP error: "},
      {200, "<html>", "HTTP error: "},
  };
  for (const auto& c : cases) {
    hub.set_list(c.status, c.body);
    auto e = zelv_library::list_models({}, hub.url());
    ASSERT_FALSE(e.ok()) << c.body;
    // Searching backwards from position 0 can only match at the start, so this tests a prefix.
    EXPECT_EQ(e.error().rfind(c.starts, 0), 0u) << e.error();
    if (c.status != 200) {
      EXPECT_EQ(e.error(), c.starts);
    }
  }
  // Nothing listens: a transport failure.
  auto down = zelv_library::list_models({}, "http://127.0.0.1:1");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().rfind("HTTP error: ", 0), 0u);
}

}  // namespace
