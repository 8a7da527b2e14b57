#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace cli = zelv_app::cli;

namespace {

std::vector<std::string> argv(std::initializer_list<std::string> rest) {
  std::vector<std::string> v = {"/opt/zelv/zelv"};
  v.insert(v.end(), rest);
  return v;
}

TEST(CommandLine, DeepLinksAreDroppedOnlyByTheirExactPrefix) {
  auto out = cli::filter_args({"/opt/zelv/zelv", "zelv://model/org/repo", "ZELV://model/org/repo",
                               "--x=zelv://a", "zelv:/", "zelv://"});
  EXPECT_EQ(out, (std::vector<std::string>{"/opt/zelv/zelv", "ZELV://model/org/repo", "--x=zelv://a", "zelv:/"}));
  // The program path is tested like any other argument.
  EXPECT_TRUE(cli::filter_args({"zelv://x"}).empty());
}

TEST(CommandLine, ParsesEveryOptionForm) {
  auto a = cli::parse_args(argv({"--headless", "--serve", "true", "--serve-plexa=false", "--download-images",
                                 "false", "--login", "me@x.org,pw,extra", "--list-farms", "--create-worker=w,f",
                                 "--install-hf-token", "hf_abc"}));
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->headless);
  EXPECT_EQ(a->serve, true);
  EXPECT_EQ(a->serve_plexa, false);
  EXPECT_EQ(a->download_images, false);
  EXPECT_EQ(a->login, "me@x.org,pw,extra");
  EXPECT_TRUE(a->list_farms);
  EXPECT_EQ(a->create_worker, "w,f");
  EXPECT_EQ(a->install_hf_token, "hf_abc");

  auto none = cli::parse_args(argv({}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->headless);
  EXPECT_FALSE(none->serve.has_value());
  EXPECT_FALSE(none->create_worker.has_value());
}

TEST(CommandLine, CreateWorkerMayStandAloneAndTokenMayBeEmptyOrStdin) {
  auto a = cli::parse_args(argv({"--create-worker", "--headless"}));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->create_worker, "");
  EXPECT_TRUE(a->headless);
  auto b = cli::parse_args(argv({"--create-worker="}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->create_worker, "");
  auto c = cli::parse_args(argv({"--install-hf-token="}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->install_hf_token, "");
  auto d = cli::parse_args(argv({"--install-hf-token", "-"}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->install_hf_token, "-");
  // Values reach the actions unchanged.
  auto e = cli::parse_args(argv({"--login", " a@b , c "}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->login, " a@b , c ");
}

TEST(CommandLine, RejectsWhatTheDefinitionDoesNotHave) {
  const std::vector<std::vector<std::string>> bad = {
      argv({"--nope"}),
      argv({"positional"}),
      argv({"--headless=true"}),
      argv({"--list-farms=1"}),
      argv({"--serve"}),
      argv({"--serve", "yes"}),
      argv({"--serve=TRUE"}),
      argv({"--download-images", "1"}),
      argv({"--login"}),
      argv({"--install-hf-token"}),
      argv({"--headless", "--headless"}),
      argv({"--serve", "true", "--serve=false"}),
      argv({"ZELV://model/org/repo"}),
      argv({"--x=zelv://a"}),
      argv({"-x"}),
      argv({"--", "extra"}),
  };
  for (const auto& args : bad) {
    auto r = cli::parse_args(args);
    EXPECT_FALSE(r) << args.back();
  }
}

TEST(CommandLine, HelpAndVersionComeBackAsParserErrors) {
  auto h = cli::parse_args(argv({"--help"}));
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().find("ZELV Desktop App"), std::string::npos);
  EXPECT_NE(h.error().find("--create-worker [<CREATE_WORKER>]"), std::string::npos);
  EXPECT_NE(h.error().find("worker_name,farm_id Creates a new worker as part of a farm"), std::string::npos);
  EXPECT_NE(h.error().find("--install-hf-token <INSTALL_HF_TOKEN>"), std::string::npos);
  EXPECT_EQ(h.error().find("HEADLESS"), std::string::npos);
  auto v = cli::parse_args(argv({"-V"}));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "zelv 0.12.1\n");
  EXPECT_FALSE(cli::parse_args(argv({"-h"})));
}

TEST(CommandLine, SecretsAreMaskedInEveryRendering) {
  auto a = cli::parse_args(argv({"--login", "me@x.org,hunter2,x", "--install-hf-token=hf_secret"}));
  ASSERT_TRUE(a);
  std::string text = cli::debug(*a);
  EXPECT_NE(text.find("me@x.org,"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("hf_secret"), std::string::npos);
  EXPECT_EQ(text,
            "Args { headless: false, serve: None, serve_plexa: None, download_images: None, "
            "login: Some(\"me@x.org,********\"), list_farms: false, create_worker: None, "
            "install_hf_token: Some(\"********\") }");

  auto masked = cli::mask_args(argv({"--login", "me@x.org,hunter2", "--install-hf-token", "hf_secret",
                                     "--login=a@b,pw", "--install-hf-token=hf_2"}));
  for (const auto& m : masked) {
    EXPECT_EQ(m.find("hunter2"), std::string::npos);
    EXPECT_EQ(m.find("hf_secret"), std::string::npos);
    EXPECT_EQ(m.find("pw"), std::string::npos);
    EXPECT_EQ(m.find("hf_2"), std::string::npos);
  }
  EXPECT_EQ(masked[2], "me@x.org,********");
  EXPECT_EQ(masked[5], "--login=a@b,********");
}

TEST(CommandLine, ParseErrorsNeverEchoASecretValue) {
  auto r = cli::parse_args(argv({"--install-hf-token=hf_secret", "--install-hf-token=hf_other"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("hf_"), std::string::npos);
  auto l = cli::parse_args(argv({"--login=a@b,pw1", "--login", "c@d,pw2"}));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().find("pw"), std::string::npos);
}

}  // namespace
