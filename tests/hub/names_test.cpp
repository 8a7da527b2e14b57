/*
 * Checks the string rules behind the cache layout and the Hub's URLs: which ids, file names,
 * revisions and hashes are accepted, how they turn into folder names and encoded paths, and which
 * redirects are followed. Each test hands literal strings straight to the functions, with no
 * network, files or shared state, so the order of the tests does not matter. The failing string is
 * printed by the loops, since the line number alone would not tell which case broke.
 */
#include <gtest/gtest.h>

#include <vector>

#include "hub/http.hpp"
#include "hub/names.hpp"

namespace {

using namespace zelv_hub;

TEST(HubNames, RepositoryIds) {
  for (const char* ok : {"openai/clip-vit-large-patch14", "laion/CLIP-ViT-bigG-14-laion2B-39B-b160k", "gpt2",
                         "a/b", "user_1/model.v2"}) {
    EXPECT_TRUE(check_repo_id(ok).ok()) << ok;
  }
  // A part may have 96 characters: 97 fail on either side of the slash, while 96 pass below.
  std::string long_part(97, 'a');
  // The explicit length 5 keeps the zero byte and what follows it; without it the string would end
  // at "a/b", a valid id.
  for (std::string bad : std::vector<std::string>{"", "/", "a/", "/b", "a/b/c", "a//b", "../b", "a/..", "a/.b", "a/b-", "-a/b", "a--b/c",
                          "a/b..c", "a b/c", "a\\b/c", "a/b\n", "a/b%2e", std::string("a/b\0c", 5), long_part + "/x",
                          "x/" + long_part, "ä/b"}) {
    EXPECT_FALSE(check_repo_id(bad).ok()) << bad;
  }
  EXPECT_TRUE(check_repo_id(std::string(96, 'a') + "/b").ok());
}

TEST(HubNames, FileNames) {
  // Dots are refused only as a whole path segment, so "x..y" passes here and "a/./b" fails below.
  for (const char* ok : {"tokenizer.json", "unet/diffusion_pytorch_model.fp16.safetensors", "a b/c d.txt",
                         ".gitattributes", "x..y"}) {
    EXPECT_TRUE(check_file_name(ok).ok()) << ok;
  }
  for (std::string bad : std::vector<std::string>{"", "/etc/passwd", "../x", "a/../../x", "a/./b", ".", "a//b", "a/", "a\\b", "..\\x",
                          std::string("a\0b", 3), "a\nb", std::string(1025, 'a')}) {
    EXPECT_FALSE(check_file_name(bad).ok()) << bad;
  }
}

TEST(HubNames, RevisionsCommitsAndEtags) {
  for (const char* ok : {"main", "refs/pr/2", "v1.0", "0123456789abcdef0123456789abcdef01234567"}) {
    EXPECT_TRUE(check_revision(ok).ok()) << ok;
  }
  for (const char* bad : {"", "..", "refs/../x", "/main", "main/", "a b", "a%2Fb", "a?b", "a#b"}) {
    EXPECT_FALSE(check_revision(bad).ok()) << bad;
  }
  EXPECT_TRUE(is_commit("0123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(is_commit("0123456789ABCDEF0123456789abcdef01234567"));
  EXPECT_FALSE(is_commit("0123456789abcdef0123456789abcdef0123456"));
  EXPECT_EQ(strip_etag("W/\"abc\""), "abc");
  EXPECT_EQ(strip_etag("\"abc\""), "abc");
  EXPECT_TRUE(is_blob_name(std::string(40, 'a')));
  EXPECT_TRUE(is_sha256(std::string(64, 'f')));
  // "../" plus 37 letters has the right length of 40, so only a check of the characters can refuse
  // it.
  for (std::string bad : {std::string(41, 'a'), std::string(39, 'a'), std::string(40, 'g'), std::string("../") + std::string(37, 'a'), std::string()}) {
    EXPECT_FALSE(is_blob_name(bad)) << bad;
  }
}

TEST(HubNames, FolderAndUrlEncoding) {
  EXPECT_EQ(repo_folder("openai/clip-vit-large-patch14"), "models--openai--clip-vit-large-patch14");
  EXPECT_EQ(repo_folder("gpt2"), "models--gpt2");
  // The flag decides whether a slash survives: false encodes it as %2F, true keeps it.
  EXPECT_EQ(percent_encode("refs/pr/2", false), "refs%2Fpr%2F2");
  EXPECT_EQ(percent_encode("a b/c+d?.json", true), "a%20b/c%2Bd%3F.json");
  EXPECT_EQ(percent_encode("\xc3\xa4#%", true), "%C3%A4%23%25");
}

TEST(HubHttp, RedirectTargets) {
  auto rel = http::follow("https://huggingface.co/a/b/resolve/main/x", "/c/d/resolve/main/x");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(*rel, "https://huggingface.co/c/d/resolve/main/x");
  EXPECT_TRUE(http::follow("https://huggingface.co/x", "https://cdn.example/y").ok());
  EXPECT_TRUE(http::follow("http://127.0.0.1:1/x", "http://127.0.0.1:2/y").ok());
  // An https source may not lead to http, though http to http passed above.
  for (const char* bad : {"http://cdn.example/y", "file:///etc/passwd", "ftp://cdn.example/y", "gopher://x/"}) {
    EXPECT_FALSE(http::follow("https://huggingface.co/x", bad).ok()) << bad;
  }
  // Host case and the default port 443 do not count, but port 8443 makes another origin.
  auto a = http::origin_of("https://HuggingFace.co/x");
  auto b = http::origin_of("https://huggingface.co:443/y");
  auto c = http::origin_of("https://huggingface.co:8443/y");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
}

}  // namespace
