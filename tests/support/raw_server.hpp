// A one-shot HTTP server on 127.0.0.1 that answers with bytes the test writes
// out whole (a status 600, a header byte outside visible ASCII, two
// Content-Type headers) and keeps the request head exactly as it arrived.
// Misbehaving peers: `Hold::UntilClientLeaves` writes the bytes (perhaps
// none, perhaps half a body) and then keeps the connection open without a
// further byte until the client closes it; `Hold::NeverAccept` listens but
// never takes the connection (the kernel completes it; nothing is read).
#pragma once

#include "tests/support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace zelv_test {

class RawServer {
 public:
  enum class Hold { No, UntilClientLeaves, NeverAccept };
  explicit RawServer(std::string response, Hold hold = Hold::No) : response_(std::move(response)), hold_(hold) {
    const auto listener = listen_on_loopback(4);
    fd_ = listener.fd;
    port_ = listener.port;
    if (hold_ == Hold::NeverAccept) return;
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      client_ = c;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(c, response_.data(), response_.size());
      if (hold_ == Hold::UntilClientLeaves) {
        // Drain whatever still comes until the client closes (or the server stops).
        while (::read(c, buf, sizeof buf) > 0) {
        }
      }
      client_ = -1;
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    });
  }
  ~RawServer() {
    if (const int c = client_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request head; read it after the call completed.
  const std::string& head() const { return head_; }

 private:
  std::string response_;
  Hold hold_ = Hold::No;
  std::atomic<int> client_{-1};
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

}  // namespace zelv_test
