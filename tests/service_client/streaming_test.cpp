// Request bodies read from disk as they are sent, responses read chunk by
// chunk as they arrive, and the limit on a late response head, against real
// servers on the loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service_client/http_client.hpp"
#include "tests/service_client/service_test_util.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace sc = zelv_service_client;
namespace asio = boost::asio;
using zelv_test::FakeService;
using zelv_test::RawServer;
using zelv_test::run_call;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

std::shared_ptr<const sc::HttpClient> client_with(sc::HttpLimits limits = {}) {
  sc::ClientOptions o;
  o.follow_redirects = false;
  o.limits = limits;
  return *sc::HttpClient::create(o);
}

sc::SharedFile open_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return sc::SharedFile::adopt(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(HttpStreaming, RequestBodyStreamsFileRegionsBetweenBytes) {
  zelv_test::TempHome home;
  FakeService fake;
  fake.answer({200, "{}"});
  const std::string contents = pattern(3 << 20);
  const std::string path = home.path() + "/big.bin";

  struct Case {
    const char* name;
    std::uint64_t length;  // of the file region
    bool ok;
  };
  // The whole file; a region cut short of a file that grew; a region longer
  // than the file (it shrank after it was measured).
  const Case cases[] = {{"whole", contents.size(), true},
                        {"cut", 1000, true},
                        {"shrank", contents.size() + 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = std::make_shared<sc::PiecesBody>();
    body->add_bytes("head|");
    body->add_file(open_file(path, contents), c.length);
    body->add_bytes("|tail");
    EXPECT_EQ(body->size(), 10 + c.length);
    sc::HttpRequest request;
    request.method = "POST";
    request.url = fake.url() + "/upload";
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.stream_body = body;
    auto r = run_call(client_with()->send(std::move(request)));
    if (!c.ok) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find("request body unreadable: file shorter than its declared length"), std::string::npos)
          << r.error();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    auto seen = fake.requests().back();
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(10 + c.length));
    EXPECT_TRUE(seen.body == "head|" + contents.substr(0, c.length) + "|tail");
  }
}

TEST(HttpStreaming, OpenedBodyArrivesWholeInBoundedChunks) {
  FakeService fake;
  const std::string contents = pattern(6 << 20);
  fake.answer({200, contents, "application/octet-stream"});
  auto client = client_with();
  auto read = [&]() -> asio::awaitable<std::pair<std::string, std::size_t>> {
    sc::HttpRequest request;
    request.url = fake.url() + "/file";
    auto opened = co_await client->open(std::move(request));
    EXPECT_TRUE(opened.ok()) << opened.error();
    if (!opened) co_return std::pair<std::string, std::size_t>{};
    EXPECT_EQ(opened->status, 200);
    EXPECT_EQ(opened->content_length(), contents.size());
    std::string all;
    std::size_t largest = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // A slow reader: the transfer has to wait for it.
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
      auto chunk = co_await opened->body->next();
      EXPECT_TRUE(chunk.ok());
      if (!chunk || !*chunk) break;
      largest = std::max(largest, (*chunk)->size());
      all += **chunk;
    }
    co_return std::pair{all, largest};
  };
  auto [all, largest] = run_call(read());
  EXPECT_TRUE(all == contents);
  // Never more than the window plus one buffer of the transport unread.
  EXPECT_LE(largest, (std::size_t{1} << 20) + (std::size_t{512} << 10));
}

TEST(HttpStreaming, LateHeadAndSilentPeerEndAtTheirLimits) {
  struct Case {
    const char* name;
    RawServer::Hold hold;
    sc::HttpLimits limits;
    const char* error;
  };
  sc::HttpLimits head_limit;
  head_limit.head = std::chrono::milliseconds(300);
  sc::HttpLimits stall_limit;
  stall_limit.stall = std::chrono::seconds(1);
  const Case cases[] = {
      // The request is read, the head never comes.
      {"late head", RawServer::Hold::UntilClientLeaves, head_limit, "no response head within 300 ms"},
      // Nobody takes the connection at all.
      {"silent peer", RawServer::Hold::NeverAccept, stall_limit, "no data moved for 1 s"},
  };
  for (const auto& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? " opened" : " sent"));
      RawServer server("", c.hold);
      sc::HttpRequest request;
      request.url = server.url() + "/x";
      auto client = client_with(c.limits);
      std::string error;
      if (streamed) {
        auto r = run_call(client->open(request));
        ASSERT_FALSE(r.ok());
        error = r.error();
      } else {
        auto r = run_call(client->send(request));
        ASSERT_FALSE(r.ok());
        error = r.error();
      }
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace

// A server that answers the first request on its first connection and then
// closes that connection after reading the second one, without a reply — as a
// peer does when its keep-alive ends while the next request is on its way. Its
// second connection answers one request. Keeps each request's body.
class ClosesAfterOne {
 public:
  ClosesAfterOne() {
    const auto listener = zelv_test::listen_on_loopback(4);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] {
      for (int conn = 0; conn < 2; ++conn) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // The first connection answers one request and reads the next; the
        // second answers one. Each then closes.
        for (int i = 0; i < 2 - conn; ++i) {
          auto body = read_request(c);
          if (!body) break;
          bodies.push_back(*body);
          if (i == 1) break;
          const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)!::write(c, ok.data(), ok.size());
        }
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
      }
    });
  }
  ~ClosesAfterOne() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> bodies;  // read after the calls completed

 private:
  std::string pending_;
  static std::optional<std::size_t> content_length(const std::string& head) {
    auto at = head.find("Content-Length: ");
    if (at == std::string::npos) return 0;
    return std::stoul(head.substr(at + 16));
  }
  std::optional<std::string> read_request(int c) {
    char buf[65536];
    auto fill = [&]() {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
      return true;
    };
    while (pending_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return std::nullopt;
    const auto end = pending_.find("\r\n\r\n") + 4;
    const std::size_t want = end + *content_length(pending_.substr(0, end));
    while (pending_.size() < want)
      if (!fill()) return std::nullopt;
    std::string body = pending_.substr(end, want - end);
    pending_.erase(0, want);
    return body;
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpStreaming, AStreamedBodyIsSentAgainWhenAReusedConnectionDies) {
  zelv_test::TempHome home;
  ClosesAfterOne server;
  const std::string contents = pattern(200000);
  auto client = client_with();
  for (int i = 0; i < 2; ++i) {
    auto body = std::make_shared<sc::PiecesBody>();
    body->add_bytes("head|");
    body->add_file(open_file(home.path() + "/part.bin", contents), contents.size());
    sc::HttpRequest request;
    request.method = "POST";
    request.url = server.url() + "/upload";
    request.stream_body = body;
    auto r = run_call(client->send(std::move(request)));
    ASSERT_TRUE(r.ok()) << "call " << i << ": " << r.error();
    EXPECT_EQ(r->status, 200);
  }
  // The second call went out twice: on the reused connection, then whole
  // again on a fresh one.
  ASSERT_EQ(server.bodies.size(), 3u);
  for (const auto& b : server.bodies) EXPECT_TRUE(b == "head|" + contents);
}
