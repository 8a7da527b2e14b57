// Signed updates: signatures in the signing tool's formats (keys made here
// with libsodium; Debian's minisign checks one of ours and signs one we
// accept), the manifest, the package's members, and the whole check,
// download and install against a local HTTPS server; the restart in a child.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/updater.hpp"
#include "tests/app/test_util.hpp"
#include "tests/shell/command_output.hpp"
#include "tests/shell/update_signing.hpp"

namespace fs = std::filesystem;
using namespace zelv_shell::updater;
using zelv_test::read_file;
using zelv_test::TempDir;
using zelv_test::write_file;
using zelv_test::b64;
using zelv_test::make_package;
using zelv_test::Member;
using zelv_test::TestKey;

namespace {

// What `cmake --install` lays out, in small: bin/zelv, a stand-in that notes
// its arguments and open descriptors, and a data file.
std::vector<Member> install_tree(const std::string& tag) {
  // A folder entry comes before the files in it, and `tag` becomes the body of version.txt, so a
  // test can tell which package is installed by reading that file. The script writes its arguments
  // with `>` and then adds the listing of /proc/$$/fd with `>>`, so the noted file holds the
  // arguments first and the descriptor numbers after them, one per line.
  return {{"bin", "", AE_IFDIR, "", 0755},
          {"bin/zelv",
           "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ZELV_RESTARTED\"\nls /proc/$$/fd >> \"$ZELV_RESTARTED\"\n",
           AE_IFREG, "", 0755},
          {"share/zelv/version.txt", tag},
          {"share/zelv/current", "", AE_IFLNK, "version.txt"}};
}

std::string run(const std::string& command) { return zelv_test::command_output(command); }

}  // namespace

// Each case compares the exact error text, so a signature has to fail at the intended step and not
// merely fail somewhere.
TEST(UpdateSignatures, OnlyTheKeysOwnUntamperedSignaturesVerify) {
  TestKey key, other;
  auto pub = read_public_key(key.setting());
  ASSERT_TRUE(pub) << pub.error();
  // The key file is 39 characters of comment, 16 of hex id and a newline (56), then 42 key bytes
  // as 56 base64 characters and a newline (57). That is 113 bytes, and base64 turns them into 38
  // groups of 4, or 152.
  EXPECT_EQ(key.setting().size(), 152u);
  const std::string data = "the package bytes";
  std::string flipped = data;
  // One changed bit keeps the length the same, so a mismatch can come from the content alone.
  flipped[3] ^= 1;
  // Another key id over a good signature.
  std::string foreign_id = key.signature_file(data);
  {
    auto lines = foreign_id;
    // The second line of the signature file holds the base64 of 2 algorithm bytes, 8 id bytes and
    // a 64-byte signature, hence the 74 bytes below. `end` is the newline itself, so the decoder
    // is given the base64 text without it.
    auto start = lines.find('\n') + 1, end = lines.find('\n', start);
    std::string raw(74, '\0');
    std::size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), lines.data() + start, end - start,
                      nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    // Byte 2 is the first byte of the key id, right after the algorithm. The signature bytes and
    // the trusted comment stay valid, so the id comparison is what has to refuse this file.
    raw[2] ^= 1;
    foreign_id = lines.substr(0, start) + b64(raw) + lines.substr(end);
  }
  std::string altered_comment = key.signature_file(data);
  // The replacement has the same 11 characters in length. The package signature does not cover the
  // comment and still fits; the second signature, made over the first signature plus the comment,
  // no longer does.
  altered_comment.replace(altered_comment.find("timestamp:1"), 11, "timestamp:2");

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::string error;  // empty: verifies
  } cases[] = {
      {"Ed", key.signature(data, "Ed"), data, ""},
      {"ED", key.signature(data, "ED"), data, ""},
      {"other key", other.signature(data), data, "the package was signed with another key"},
      {"flipped byte", key.signature(data), flipped, "the package's signature does not verify"},
      {"flipped byte, Ed", key.signature(data, "Ed"), flipped, "the package's signature does not verify"},
      {"other key id", b64(foreign_id), data, "the package was signed with another key"},
      {"altered trusted comment", b64(altered_comment), data, "the signature's trusted comment does not verify"},
      {"not base64", "!!!", data, "the signature is not base64"},
      {"two lines", b64("untrusted comment: x\nabc\n"), data, "the signature is not a signature file"},
  };
  for (const auto& c : cases) {
    auto got = verify(*pub, c.signature, c.data);
    // The text streamed after EXPECT_TRUE is evaluated only when the check fails, so `got.error()`
    // is read only when there is an error to read.
    if (c.error.empty())
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    else
      EXPECT_EQ(got ? std::string("verified") : got.error(), c.error) << c.name;
  }
  for (const char* bad : {"", "abc", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKYWJjCg=="})
    EXPECT_FALSE(read_public_key(bad)) << bad;
}

TEST(UpdateSignatures, TheSigningToolAgrees) {
  // `command -v` prints the tool's path, or nothing when it is not found, so empty output means
  // there is no tool to compare with.
  if (run("command -v minisign").empty()) GTEST_SKIP() << "minisign is not installed";
  TempDir dir;
  TestKey key;
  const std::string data = make_package(install_tree("v2"));
  write_file(dir / "package", data);
  write_file(dir / "ours.pub", key.key_file());
  // minisign looks for the signature of `package` in `package.minisig` unless told otherwise, so
  // this name matters. The tool gets the plain files, while `read_public_key` and `verify` take
  // the base64 of a whole file. The signing step further down replaces this signature with the
  // tool's own.
  write_file(dir / "package.minisig", key.signature_file(data));
  // Our signature, the tool's check.
  std::string out = run("minisign -V -q -p " + (dir / "ours.pub") + " -m " + (dir / "package") + " 2>&1; echo rc=$?");
  // `run` hands back output and not an exit status, so the command echoes the status itself and
  // the test searches for it.
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  // The tool's key and signature, our check.
  out = run("cd " + dir.path() + " && minisign -G -W -p tool.pub -s tool.key >/dev/null 2>&1 && " +
            "minisign -S -s tool.key -m package -t 'signed by the tool' >/dev/null 2>&1; echo rc=$?");
  // The key was made with -W, without a password, so neither command stops to ask for one.
  ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
  // Encoding the whole file gives the same form as `TestKey::setting()`.
  auto pub = read_public_key(b64(read_file(dir / "tool.pub")));
  ASSERT_TRUE(pub) << pub.error();
  auto good = verify(*pub, b64(read_file(dir / "package.minisig")), data);
  EXPECT_TRUE(good) << good.error();
  // One added byte is enough to break the tool's signature as well.
  EXPECT_FALSE(verify(*pub, b64(read_file(dir / "package.minisig")), data + "x"));
  // The package the tool signed installs.
  const std::string install = dir / "opt/zelv";
  fs::create_directories(dir / "opt");
  // Version v1 is put in place first, so that the later read of "v2" shows the old tree was
  // replaced.
  ASSERT_TRUE(unpack(make_package(install_tree("v1")), install));
  Config config;
  config.public_key = b64(read_file(dir / "tool.pub"));
  config.install_dir = install;
  // The address stays empty because the package bytes are passed to `install` directly and nothing
  // is downloaded.
  const Offer offer{"0.13.0", "", "", "", b64(read_file(dir / "package.minisig"))};
  // The full name is needed here: the local string `install` hides the function of the same name.
  auto installed = zelv_shell::updater::install(config, offer, data);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(install + "/share/zelv/version.txt"), "v2");
}

TEST(UpdateManifest, VersionsDatesAndMissingFields) {
  // `sign` is the expected order of `a` against `b`. Numeric parts compare as numbers, so 0.12.10
  // is above 0.12.9 and 1.0.0-2 is below 1.0.0-10. A pre-release sorts below its release, and
  // build metadata after `+` does not count.
  struct Order {
    const char* a;
    const char* b;
    int sign;
  } orders[] = {{"0.13.0", "0.12.1", 1},         {"0.12.1", "0.12.1", 0},       {"0.13.0-beta", "0.13.0", -1},
                {"0.13.0-beta", "0.12.1", 1},    {"1.0.0-alpha", "1.0.0-alpha.1", -1},
                {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-2", "1.0.0-10", -1}, {"0.12.10", "0.12.9", 1},
                {"0.13.0+build.5", "0.13.0", 0}};
  for (const auto& o : orders) {
    auto c = compare_versions(o.a, o.b);
    ASSERT_TRUE(c) << o.a;
    // The expression reduces the result to -1, 0 or 1, so `compare_versions` may return any
    // magnitude: a result of 5 gives 1 - 0 = 1.
    EXPECT_EQ((*c > 0) - (*c < 0), o.sign) << o.a << " vs " << o.b;
  }
  // These lack a part, carry a leading `v`, have an empty pre-release, a leading zero or a space.
  // Each must be an error and not be read as some nearby version.
  for (const char* bad : {"0.13", "v0.13.0", "0.13.0-", "01.2.3", "0.13.0-be ta"})
    EXPECT_FALSE(compare_versions(bad, "0.12.1")) << bad;

  const std::string platform = "linux-x86_64";
  // The installed version is 0.12.1 in all rows, so an equal or lower version gives "none", which
  // is a success without an offer. The rows also show that `name` can stand in for `version`, and
  // that the address and signature can come from the entry for this platform.
  struct Case {
    const char* body;
    std::string outcome;  // "none", "offer <version> <url>", or the error
  } cases[] = {
      {R"({"version":"0.13.0","url":"https://u/p","signature":"s","pub_date":"2026-01-31T12:00:00Z"})",
       "offer 0.13.0 https://u/p"},
      {R"({"name":"0.13.0","platforms":{"linux-x86_64":{"url":"https://u/l","signature":"s"}}})",
       "offer 0.13.0 https://u/l"},
      {R"({"version":"0.12.1","url":"https://u/p","signature":"s"})", "none"},
      {R"({"version":"0.12.0","url":"https://u/p","signature":"s"})", "none"},
      {R"({"version":"0.13.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.13.0","url":"https://u/p"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"0.13.0","url":"https://u/p","signature":"s","pub_date":"yesterday"})",
       "invalid value for `pub_date`: yesterday"},
      {R"({"version":"0.13.0","url":"https://u/p","signature":"s","pub_date":"2026-13-01T00:00:00Z"})",
       "invalid value for `pub_date`: 2026-13-01T00:00:00Z"},
      {R"({"version":"0.13.0","url":"https://u/p","signature":"s","pub_date":"2026-01-31T12:00:00.5+01:00"})",
       "offer 0.13.0 https://u/p"},
      {R"({"version":"0.13.0","platforms":{"windows-x86_64":{"url":"https://u/w","signature":"s"}}})",
       "the platform `linux-x86_64` was not found on the response `platforms` object"},
      {R"({"version":"soon","url":"https://u/p","signature":"s"})", "invalid value for `version`: soon"},
      {R"([1])", "the update answer is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto got = read_manifest(c.body, "0.12.1", platform);
    // `got` has two layers: the outer one holds an error or an answer, and the answer may be
    // empty. The error has to be ruled out before `*got` is looked at.
    std::string outcome = !got ? got.error() : !*got ? "none" : "offer " + (*got)->version + " " + (*got)->url;
    EXPECT_EQ(outcome, c.outcome) << c.body;
  }

  EXPECT_EQ(announced_length("10"), 10u);
  EXPECT_EQ(announced_length(" 10\r\n"), 10u);
  // Signs, exponents and words are refused, and so is a number too large for 64 bits: the last one
  // is above 18446744073709551615.
  for (const char* none : {"+10", "-1", "1e3", "", "ten", "99999999999999999999"})
    EXPECT_FALSE(announced_length(none)) << none;
}

// A refused package must leave no target folder at all, not one holding the members that came
// before the bad one.
TEST(UpdatePackage, MembersThatLeaveThePackageInstallNothing) {
  TempDir dir;
  auto good = unpack(make_package(install_tree("v2")), dir / "good");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(read_file(dir / "good/share/zelv/version.txt"), "v2");
  EXPECT_EQ(fs::read_symlink(dir / "good/share/zelv/current"), "version.txt");
  EXPECT_TRUE((fs::status(dir / "good/bin/zelv").permissions() & fs::perms::owner_exec) != fs::perms::none);

  // This is the file the "dot-dot" case aims at: from the folder `dot-dot`, bin/../../outside.txt
  // leads to outside.txt beside it. Its content is read again after the loop.
  write_file(dir / "outside.txt", "mine");
  struct Case {
    const char* name;
    std::vector<Member> members;
  } cases[] = {
      {"absolute", {{"/tmp/zelv-evil", "x"}}},
      {"dot-dot", {{"bin/../../outside.txt", "x"}}},
      {"link out", {{"share/up", "", AE_IFLNK, "../../.."}}},
      {"absolute link", {{"share/etc", "", AE_IFLNK, "/etc"}}},
      {"device", {{"dev/null", "", AE_IFCHR}}},
      {"pipe", {{"fifo", "", AE_IFIFO}}},
      {"empty name", {{".", "", AE_IFDIR, "", 0755}, {"./", "x"}}},
  };
  for (const auto& c : cases) {
    auto members = install_tree("v3");
    // The bad members go after a complete good tree, so the refusal comes when valid members have
    // already been seen.
    members.insert(members.end(), c.members.begin(), c.members.end());
    auto got = unpack(make_package(members), dir / c.name);
    EXPECT_FALSE(got) << c.name;
    EXPECT_FALSE(fs::exists(dir / c.name)) << c.name;
  }
  EXPECT_EQ(read_file(dir / "outside.txt"), "mine");
  EXPECT_FALSE(fs::exists("/tmp/zelv-evil"));
  // Bytes that are no archive fail in the same way and leave no folder behind.
  EXPECT_FALSE(unpack("not a package", dir / "junk"));
  EXPECT_FALSE(fs::exists(dir / "junk"));
  // A set-id bit does not survive.
  ASSERT_TRUE(unpack(make_package({{"bin", "", AE_IFDIR, "", 0755}, {"bin/x", "x", AE_IFREG, "", 04755}}), dir / "suid"));
  // The package really carries mode 04755, as `make_package` passes the mode on unchanged, so the
  // bit must be dropped while unpacking.
  EXPECT_EQ(fs::status(dir / "suid/bin/x").permissions() & fs::perms::set_uid, fs::perms::none);
}

namespace {

// A local HTTPS update service with a certificate made for the test.
struct UpdateServer {
  // Members are destroyed in reverse order, so the folder with the certificate and key outlives
  // the server and the thread.
  TempDir dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  // While this is false, `server` is null and `start()` must not be called, so a test has to look
  // at it first.
  bool made = false;

  UpdateServer() {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "key.pem") + " -out " +
                      (dir / "cert.pem") +
                      " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    made = std::system(cmd.c_str()) == 0;
    if (!made) return;
    server = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    // Binding happens here and not in `start()`, so the port is known and addresses can be built
    // before the thread runs.
    port = server->bind_to_any_port("127.0.0.1");
  }
  void start() {
    thread = std::thread([this] { server->listen_after_bind(); });
  }
  ~UpdateServer() {
    // Stopping makes `listen_after_bind` return, which lets the join finish. Destroying a thread
    // that is still joinable would end the program. Both checks are needed, as there may be no
    // server or no started thread.
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::string ca() const { return dir / "cert.pem"; }
};

}  // namespace

// The steps build on each other: the installed tree goes from v1 to v2, v3 and v4, and the checks
// in between expect the version left by the step before.
TEST(Update, CheckDownloadVerifyAndSwapAgainstAnHttpsService) {
  UpdateServer service;
  if (!service.made) GTEST_SKIP() << "openssl cannot make a test certificate";
  TestKey key, other;
  const std::string package = make_package(install_tree("v2"));
  // The handler holds references to these two and reads them for each request, so setting them
  // before a call chooses the next answer.
  std::string manifest;
  int manifest_status = 200;
  // The pattern matches only when the placeholders of the endpoint were filled in, with `linux` as
  // the target and 0.12.1 as the current version. Otherwise the request finds no handler and the
  // check fails.
  service.server->Get(R"(/update/linux/([^/]+)/0\.12\.1)", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = manifest_status;
    EXPECT_EQ(req.get_header_value("Accept"), "application/json");
    if (manifest_status == 200) res.set_content(manifest, "application/json");
  });
  // The package in pieces of 4, 4 and 2 bytes … of a 10-byte body, and the
  // real package with or without a length.
  service.server->Get("/ten", [](const httplib::Request&, httplib::Response& res) {
    // Offsets 0, 4 and 8 send 4, 4 and 2 bytes. The declared size of 10 is announced to the
    // client. The body is static because the provider is called after the handler has returned.
    res.set_content_provider(10, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      static const std::string body = "0123456789";
      std::size_t n = offset < 8 ? 4 : 2;
      sink.write(body.data() + offset, n);
      return true;
    });
  });
  service.server->Get("/package", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/octet-stream");
  });
  service.server->Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    // A chunked answer announces no length, so progress has no total to report. Pieces are at most
    // 1000 bytes: a package of 2500 would go out as 1000, 1000 and 500, and the next call ends the
    // stream.
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= package.size()) {
        sink.done();
        return true;
      }
      sink.write(package.data() + offset, std::min<std::size_t>(1000, package.size() - offset));
      return true;
    });
  });
  service.server->Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  service.start();

  TempDir home;
  const std::string install = home / "opt/zelv";
  fs::create_directories(home / "opt");
  ASSERT_TRUE(unpack(make_package(install_tree("v1")), install));
  Config config;
  config.endpoint = service.base() + "/update/{{target}}/{{arch}}/{{current_version}}";
  config.public_key = key.setting();
  config.current_version = "0.12.1";
  config.install_dir = install;
  config.extra_ca_file = service.ca();

  // The check: 204, 500, not newer, an offer.
  manifest_status = 204;
  auto none = check(config);
  ASSERT_TRUE(none) << none.error();
  // Status 204 is a successful check whose answer is empty, not an error.
  EXPECT_FALSE(*none);
  manifest_status = 500;
  auto failed = check(config);
  // An unexpected success yields "offered" here, so the comparison fails with a readable text
  // instead of reading an error that is not there.
  EXPECT_EQ(failed ? "offered" : failed.error(), "the update check failed with status 500");
  manifest_status = 200;
  manifest = R"({"version":"0.12.1","url":"https://x/p","signature":"s"})";
  EXPECT_FALSE(*check(config));
  // Without the test's certificate authority the service is not trusted.
  Config untrusted = config;
  untrusted.extra_ca_file.clear();
  EXPECT_FALSE(check(untrusted));
  Config plain = config;
  plain.endpoint = "http://127.0.0.1:" + std::to_string(service.port) + "/update/{{target}}/{{arch}}/{{current_version}}";
  // `rfind(text, 0)` looks at position 0 only, so a result of 0 means the message starts with the
  // text.
  EXPECT_EQ(check(plain).error().rfind("the update address must use https", 0), 0u);

  // Offers are obtained through a real check, which needs `manifest_status` to be 200.
  // `config.current_version` stays at 0.12.1, so 0.13.0 counts as newer even after earlier
  // installs. On failure an empty offer is returned, so the caller has something to go on with.
  auto offer_of = [&](const std::string& url, const std::string& signature) {
    manifest = nlohmann::json({{"version", "0.13.0"}, {"url", url}, {"signature", signature}}).dump();
    auto got = check(config);
    EXPECT_TRUE(got && *got) << (got ? "none" : got.error());
    return got && *got ? **got : Offer{};
  };
  std::vector<std::string> lines;
  // `n` is the size of one piece, and the sum is kept in a static that restarts when `lines` is
  // empty. Clear `lines` before a run whose counts matter. Pieces of 4, 4 and 2 give "4 Some(10)",
  // "8 Some(10)" and "10 Some(10)".
  auto progress = [&](std::uint64_t n, std::optional<std::uint64_t> total) {
    static std::uint64_t downloaded = 0;
    if (lines.empty()) downloaded = 0;
    downloaded += n;
    lines.push_back(std::to_string(downloaded) + " " + (total ? "Some(" + std::to_string(*total) + ")" : "None"));
  };
  auto finished = [&] { lines.push_back("finished"); };
  // This holds only until the first successful install, since it expects v1.
  auto untouched = [&] {
    EXPECT_EQ(read_file(install + "/share/zelv/version.txt"), "v1");
    EXPECT_FALSE(fs::exists(install + ".update"));
  };

  // Ten bytes in pieces: the counts grow to 10 of Some(10); the signature
  // of other bytes installs nothing.
  lines.clear();
  // The right key signed other bytes, so the key id matches and the signature itself has to fail.
  // `finished` is still called, because it reports the end of the download and not of the install.
  auto ten = download_and_install(config, offer_of(service.base() + "/ten", key.signature("other")), progress, finished);
  EXPECT_EQ(ten ? "installed" : ten.error(), "the package's signature does not verify");
  ASSERT_GE(lines.size(), 2u);
  // The last line is "finished", so the one before it is the final count.
  EXPECT_EQ(lines[lines.size() - 2], "10 Some(10)");
  EXPECT_EQ(lines.back(), "finished");
  // `stoi` reads the number in front of the space. Pieces may arrive joined, so the first count is
  // at least 4 but need not be exactly 4.
  EXPECT_GE(std::stoi(lines.front()), 4);
  untouched();

  // Bad signatures install nothing.
  std::string flipped = package;
  flipped[flipped.size() / 2] ^= 1;
  // In turn: the right bytes with the wrong key, the right key over other bytes, and text that is
  // no signature.
  for (const auto& signature : {other.signature(package), key.signature(flipped), std::string("junk")}) {
    lines.clear();
    EXPECT_FALSE(download_and_install(config, offer_of(service.base() + "/package", signature), progress, finished));
    untouched();
  }
  // A package address over http, or one that fails.
  auto http = download_and_install(
      config, Offer{"0.13.0", "", "", "http://127.0.0.1:" + std::to_string(service.port) + "/package", key.signature(package)},
      progress, finished);
  // The signature fits the package, so the address alone is the reason for the refusal.
  EXPECT_EQ(http.error().rfind("the update address must use https", 0), 0u);
  auto gone = download_and_install(config, offer_of(service.base() + "/gone", key.signature(package)), progress, finished);
  EXPECT_EQ(gone ? "installed" : gone.error(), "Download request failed with status: 404");
  untouched();

  // Good: "Ed" over a download without a length, then "ED".
  lines.clear();
  auto good = download_and_install(config, offer_of(service.base() + "/chunked", key.signature(package, "Ed")), progress,
                                   finished);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(lines[lines.size() - 2], std::to_string(package.size()) + " None");
  EXPECT_EQ(read_file(install + "/share/zelv/version.txt"), "v2");
  EXPECT_FALSE(fs::exists(install + ".update"));
  const std::string v3 = make_package(install_tree("v3"));
  service.server->Get("/v3", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(v3, "application/octet-stream");
  });
  // `lines` was not cleared, so the counts run on from the previous download; they are not checked
  // here.
  auto again = download_and_install(config, offer_of(service.base() + "/v3", key.signature(v3, "ED")), progress, finished);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_file(install + "/share/zelv/version.txt"), "v3");

  // Download and install as two steps: the kept bytes are verified again, so
  // bytes changed in between install nothing; the downloaded ones do.
  const std::string v4 = make_package(install_tree("v4"));
  service.server->Get("/v4", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(v4, "application/octet-stream");
  });
  // The same offer serves the download and both installs below. Later calls of `offer_of` change
  // the manifest but not this copy.
  const Offer offer4 = offer_of(service.base() + "/v4", key.signature(v4));
  lines.clear();
  auto kept = download(config, offer4, progress, finished);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, v4);
  EXPECT_EQ(lines.back(), "finished");
  // `download` returns the bytes and leaves the installed tree alone.
  EXPECT_EQ(read_file(install + "/share/zelv/version.txt"), "v3");
  // The change is made in a copy, since `*kept` is still needed for the install that must succeed.
  std::string changed = *kept;
  changed[changed.size() / 2] ^= 1;
  auto refused = zelv_shell::updater::install(config, offer4, changed);
  EXPECT_EQ(refused ? "installed" : refused.error(), "the package's signature does not verify");
  EXPECT_EQ(read_file(install + "/share/zelv/version.txt"), "v3");
  // `download` verifies too, so a package signed with another key is not handed back.
  auto bad_download = download(config, offer_of(service.base() + "/package", other.signature(package)), progress, finished);
  EXPECT_FALSE(bad_download);
  auto installed = zelv_shell::updater::install(config, offer4, *kept);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(install + "/share/zelv/version.txt"), "v4");

  // The installed program starts again with the same arguments, without the
  // descriptors this process held open.
  const std::string noted = home / "restarted.txt";
  int opened = ::open((home / "lock").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(opened, 0);
  const int held = 57;  // no close-on-exec
  // `dup2` gives the copy a fixed number that can be searched for later, and it does not carry
  // over a close-on-exec flag. The descriptor would therefore pass into the restarted program if
  // `restart` did nothing about it.
  ASSERT_EQ(::dup2(opened, held), held);
  ::close(opened);
  // A successful `restart` replaces the running program, so it is called in a child and the test
  // itself goes on.
  pid_t child = ::fork();
  if (child == 0) {
    ::setenv("ZELV_RESTARTED", noted.c_str(), 1);
    // The first argument is the program's own name and does not show up in the script's "$@". "a
    // b" must arrive as one argument despite its space. The code below runs only if `restart`
    // comes back, and `_Exit` then keeps the child from running the test program's exit handlers.
    auto r = restart(install + "/bin/zelv", {"zelv", "--flag", "a b"});
    std::_Exit(r ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(held);
  // WIFEXITED rules out death by a signal. Status 3 would mean that `restart` returned an error.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string out = read_file(noted);
  // The listing starts with descriptor 0, so the text before the first "0\n" is the arguments:
  // that match is at position 11, after "--flag\n" (7) and "a b\n" (4).
  EXPECT_EQ(out.substr(0, out.find("0\n")), "--flag\na b\n") << out;
  // Only the standard descriptors (and the shell's own listing) remain.
  EXPECT_NE(out.find("\n2\n"), std::string::npos) << out;
  // The newlines on both sides make 57 match a whole line, not part of a longer number.
  EXPECT_EQ(out.find("\n" + std::to_string(held) + "\n"), std::string::npos) << out;
}
