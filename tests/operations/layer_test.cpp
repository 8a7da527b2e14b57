// The command error, keyed access, boundary checks and upload parts of the
// operations layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>

#include "operations/access.hpp"
#include "operations/api_error.hpp"
#include "operations/checks.hpp"
#include "operations/upload.hpp"
#include "operations/user.hpp"
#include "tests/operations/scripted_server.hpp"
#include "tests/service_client/service_test_util.hpp"

namespace ops = zelv_operations;
namespace sc = zelv_service_client;

namespace {

std::string run_python(const std::string& input_file, const std::string& code) {
  std::string cmd = "/usr/bin/python3 -c '" + code + "' < " + input_file;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

TEST(ApiError, WireAndDisplayForms) {
  EXPECT_EQ(ops::to_wire(ops::ApiError::http(401, "Sign in to continue")),
            R"({"kind":"http","status":401,"message":"Sign in to continue"})");
  EXPECT_EQ(ops::to_wire(ops::ApiError::boundary("Reference slot must be 1 or 2")),
            R"({"kind":"boundary","status":null,"message":"Reference slot must be 1 or 2"})");
  struct Case {
    ops::ApiError e;
    std::string wire;
  } cases[] = {
      {ops::ApiError::configuration("c"), R"({"kind":"configuration","status":null,"message":"c"})"},
      {ops::ApiError::from_request("refused"), R"({"kind":"network","status":null,"message":"refused"})"},
      {ops::ApiError::from_io("disk"), R"({"kind":"io","status":null,"message":"disk"})"},
      {ops::ApiError::make(ops::ErrorKind::Json, "j"), R"({"kind":"json","status":null,"message":"j"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ops::to_wire(c.e), c.wire);
    EXPECT_EQ(c.e.to_string(), c.e.message);
  }

  // A refused request: the body is the message, the status line the display.
  sc::Error<sc::OperationError<sc::Op::FarmsIdGet>> refused{sc::ResponseContent<sc::OperationError<sc::Op::FarmsIdGet>>{404, "", std::nullopt}};
  auto e = ops::ApiError::from(refused);
  EXPECT_EQ(ops::to_wire(e), R"({"kind":"http","status":404,"message":""})");
  EXPECT_EQ(e.to_string(), "error in response: status code 404 Not Found");
  sc::Error<sc::OperationError<sc::Op::FarmsIdGet>> body{sc::ResponseContent<sc::OperationError<sc::Op::FarmsIdGet>>{409, R"({"message":"taken"})", std::nullopt}};
  EXPECT_EQ(ops::to_wire(ops::ApiError::from(body)), R"({"kind":"http","status":409,"message":"{\"message\":\"taken\"}"})");
  sc::Error<sc::OperationError<sc::Op::FarmsIdGet>> transport{sc::TransportError{"Connection refused"}};
  auto t = ops::ApiError::from(transport);
  EXPECT_EQ(t.message, "Connection refused");
  EXPECT_EQ(t.to_string(), "error in transport: Connection refused");
  EXPECT_EQ(t.kind, ops::ErrorKind::Network);
  EXPECT_FALSE(t.status);
  EXPECT_EQ(t.debug(), R"(ApiError { kind: Network, status: None, message: "Connection refused", display: "error in transport: Connection refused" })");
}

TEST(ApiError, WireEscapingReadsBackWithPython) {
  const std::string message = "quote \" backslash \\ line\nfeed \x01 tab\t caf\xC3\xA9 \xE2\x9C\x93";
  const std::string wire = ops::to_wire(ops::ApiError::http(500, message));
  EXPECT_NE(wire.find("caf\xC3\xA9"), std::string::npos);  // non-ASCII unescaped
  const std::string file = ::testing::TempDir() + "/wire.json";
  std::ofstream(file, std::ios::binary) << wire;
  auto hex = run_python(file, "import json,sys; v=json.load(sys.stdin); print(list(v.keys()), v[\"status\"], v[\"message\"].encode().hex())");
  std::string want_hex;
  for (unsigned char c : message) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    want_hex += b;
  }
  EXPECT_EQ(hex, "['kind', 'status', 'message'] 500 " + want_hex + "\n");
}

TEST(Access, KeyHeaderAndAuthenticatedClient) {
  struct Case {
    std::optional<sc::ApiKey> key;
    std::optional<std::string> header;  // none: 401
  } cases[] = {
      {std::nullopt, std::nullopt},
      {sc::ApiKey{std::nullopt, ""}, std::nullopt},
      {sc::ApiKey{std::string("Bearer"), ""}, std::nullopt},
      {sc::ApiKey{std::nullopt, "a\tb"}, std::string("a\tb")},
      {sc::ApiKey{std::nullopt, "a\nb"}, std::nullopt},
      {sc::ApiKey{std::nullopt, "a\rb"}, std::nullopt},
      {sc::ApiKey{std::nullopt, "a\x7f"}, std::nullopt},
      {sc::ApiKey{std::nullopt, "cl\xC3\xA9"}, std::string("cl\xC3\xA9")},
      {sc::ApiKey{std::string("Token"), " k "}, std::string("Token  k ")},
  };
  for (const auto& c : cases) {
    sc::Configuration config = ops::default_configuration(std::nullopt);
    config.api_key = c.key;
    auto h = ops::api_key_header(config);
    auto a = ops::authenticated(config);
    if (c.header) {
      ASSERT_TRUE(h);
      EXPECT_EQ(*h, *c.header);
      EXPECT_TRUE(a);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(ops::to_wire(h.error()), R"({"kind":"http","status":401,"message":"Sign in to continue"})");
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), h.error());
    }
  }
  EXPECT_FALSE(ops::default_configuration(std::nullopt).api_key);
  EXPECT_EQ(ops::default_configuration(std::string()).api_key, (sc::ApiKey{std::nullopt, ""}));
}

TEST(Access, AuthenticatedClientSendsKeyAndNoStoreAndFollowsNoRedirect) {
  zelv_test::ScriptedServer server([](const auto&, std::size_t, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://127.0.0.2:9/elsewhere");
    res.set_content("moved", "text/plain");
  });
  auto config = ops::default_configuration(std::string("key-1"));
  config.base_path = server.url();
  auto keyed = ops::authenticated(config);
  ASSERT_TRUE(keyed);
  sc::HttpRequest req;
  req.url = server.url() + "/x";
  auto r = zelv_test::run_call(keyed->client->send(req));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].key, "key-1");
  // A generated request through a stored-key configuration does not follow either.
  auto farm = zelv_test::run_call(ops::lift(sc::farms_id_delete(config, "f")));
  EXPECT_TRUE(farm);
  EXPECT_EQ(server.seen().size(), 2u);
}

TEST(Checks, SafeNumbers) {
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {"9007199254740991", true},       {"-9007199254740991", true},  {"9007199254740992", false},
      {"-9007199254740992", false},     {"9223372036854775808", false}, {"18446744073709551615", false},
      {"9007199254740992.0", false},    {"1.5", true},                {"9007199254740991.0", true},
      {"1e300", false},                 {"[]", true},                 {"{}", true},
      {R"({"a":"9007199254740993","b":true,"c":null})", true},
      {R"({"gpus":[{"memory":24},{"price":{"x":[1,9007199254740992]}}]})", false},
  };
  for (const auto& c : cases) {
    auto r = ops::check_numbers(nlohmann::json::parse(c.json));
    EXPECT_EQ(r.ok(), c.ok) << c.json;
    if (!r) {
      EXPECT_EQ(ops::to_wire(r.error()),
                R"({"kind":"boundary","status":null,"message":"API integer exceeds JavaScript's safe number range"})");
    }
  }
}

TEST(Upload, NamesSlotsAndContentTypes) {
  for (std::string bad : {".", "..", "a/b", "a\\b", "   ", "", "a\tb", "a\x7f", "a\xC2\x85"})
    EXPECT_FALSE(ops::validate_name(bad)) << bad;
  for (std::string good : {"..a", " .", "na\xC3\xAFve.png", "a b.png"}) EXPECT_TRUE(ops::validate_name(good)) << good;
  EXPECT_TRUE(ops::reference_slot(1));
  EXPECT_EQ(ops::form_path(*ops::reference_slot(2)), "network_renders_img2img2");
  EXPECT_EQ(ops::reference_slot(3).error().message, "Reference slot must be 1 or 2");
  auto empty_type = ops::named_part({"a.png", std::string("x"), std::string()});
  ASSERT_TRUE(empty_type);
  EXPECT_FALSE(empty_type->second.content_type);
  auto png = ops::named_part({"a.png", std::string("x"), std::string("image/png")});
  ASSERT_TRUE(png);
  EXPECT_EQ(png->second.content_type, "image/png");
  EXPECT_EQ(ops::named_part({"a.png", std::string("x"), std::string("not a type")}).error().message,
            "Invalid upload content type");
}

TEST(Upload, RenderPartSendsTheFormAndMapsStatuses) {
  int status = 201;
  zelv_test::ScriptedServer server([&](const auto&, std::size_t, httplib::Response& res) {
    res.status = status;
    res.set_content(status == 409 ? "already there" : "", "text/plain");
  });
  auto config = ops::default_configuration(std::string("key-1"));
  config.base_path = server.url() + "//";
  auto part = ops::named_part({"out.png", std::string("\x89PNG\r\n\0bytes", 12), std::nullopt});
  ASSERT_TRUE(part);
  auto r = zelv_test::run_call(ops::render_part(config, "network_renders_file", " nr1 ", "out.png", part->second));
  ASSERT_TRUE(r) << r.error().debug();
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/network_renders_file");
  EXPECT_EQ(seen[0].key, "key-1");
  // The raw multipart bytes: name, network_render_id (untrimmed), file.
  auto [want, type] = ops::multipart_body("out.png", " nr1 ", part->second, "B");
  EXPECT_EQ(want,
            "--B\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nout.png\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"network_render_id\"\r\n\r\n nr1 \r\n"
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"out.png\"\r\n\r\n" +
                std::string("\x89PNG\r\n\0bytes", 12) + "\r\n--B--\r\n");
  std::vector<std::string> parts = seen[0].parts;
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<std::string>{"file|out.png|" + std::string("\x89PNG\r\n\0bytes", 12), "name||out.png",
                                             "network_render_id|| nr1 "}));

  status = 409;
  r = zelv_test::run_call(ops::render_part(config, "network_renders_file", "nr1", "out.png", part->second));
  ASSERT_FALSE(r);
  EXPECT_EQ(ops::to_wire(r.error()), R"({"kind":"http","status":409,"message":"already there"})");
  status = 302;
  r = zelv_test::run_call(ops::render_part(config, "network_renders_file", "nr1", "out.png", part->second));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 302);

  // Checks come first, in order: the name, the render id, the sign-in.
  auto signed_out = ops::default_configuration(std::nullopt);
  signed_out.base_path = server.url();
  const auto before = server.seen().size();
  EXPECT_EQ(zelv_test::run_call(ops::render_part(signed_out, "p", "nr1", "a/b", part->second)).error().message,
            "Upload requires a filename without a path");
  EXPECT_EQ(zelv_test::run_call(ops::render_part(signed_out, "p", "  ", "a", part->second)).error().message,
            "Upload requires a render ID");
  EXPECT_EQ(zelv_test::run_call(ops::render_part(signed_out, "p", "nr1", "a", part->second)).error().status, 401);
  EXPECT_EQ(server.seen().size(), before);
}

}  // namespace
