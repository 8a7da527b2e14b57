// TLS of the service client against `openssl s_server` with a test CA made
// at test time: the extra CA file is trusted, an unknown CA and a wrong host
// name are refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service_client/operations.hpp"
#include "tests/service_client/service_test_util.hpp"

// POSIX leaves this declaration to the program; SetUp passes it on so the spawned server gets the
// test's own environment.
extern char** environ;

namespace {

namespace sc = zelv_service_client;
namespace fs = std::filesystem;

// Binding with the port left at zero makes the kernel pick an unused one, which getsockname then
// reads back. The socket is closed before returning so that the server can bind the same number.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A plain TCP connect, closed at once without a TLS handshake; it succeeds only when something
// listens on the port.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("zelv-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string cmd =
        "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 1 -subj /CN=ZelvTestCA 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
        "-subj /CN=127.0.0.1 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 "
        "-extfile ext.cnf 2>/dev/null && printf '{}' > api-me";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    port_ = free_port();
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-quiet", "-accept", accept, "-cert",
                                     d + "/srv.pem", "-key", d + "/srv.key", "-WWW"};
    // The pointers refer to the strings in args, so args must stay unchanged until the spawn;
    // posix_spawn needs the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With -WWW the server looks files up relative to its working directory, so it has to start in
    // the one holding api-me.
    posix_spawn_file_actions_addchdir_np(&fa, d.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Waits up to 500 times 10 ms, about five seconds, because the spawn returns before the server
    // listens.
    for (int i = 0; i < 500 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when pid_ may still be -1, and kill with -1 would
    // signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  sc::Configuration config(const std::string& host, bool trust) {
    sc::ClientOptions o;
    if (trust) o.extra_ca_file = (dir_ / "ca.pem").string();
    sc::Configuration c = sc::Configuration::with_client(o);
    c.base_path = "https://" + host + ":" + std::to_string(port_);
    return c;
  }
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(TlsServer, ExtraCaIsTrustedUnknownCaAndWrongNameAreRefused) {
  // Trusted: the request goes through (s_server answers text/plain, which the
  // result-reading step then refuses as JSON).
  auto ok = zelv_test::run_call(sc::api_me_get(config("127.0.0.1", true)));
  ASSERT_FALSE(ok.ok());
  // rfind with position 0 is a prefix test. An error about the content type can only come after
  // the handshake succeeded and a response was read.
  EXPECT_EQ(ok.error().to_string().rfind("error in json: Received `text/plain`", 0), 0u) << ok.error().to_string();

  auto unknown = zelv_test::run_call(sc::api_me_get(config("127.0.0.1", false)));
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().to_string().find("SSL"), std::string::npos) << unknown.error().to_string();

  auto wrong_name = zelv_test::run_call(sc::api_me_get(config("localhost", true)));
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_NE(wrong_name.error().to_string().find("SSL"), std::string::npos) << wrong_name.error().to_string();
}

}  // namespace
