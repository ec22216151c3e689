// A raw HTTP/1.1 client for the S3 framework's tests: one loopback
// connection that sends bytes as they stand and reads what comes back, and
// the parser of one answer off the wire. Test-only; a Client is used by one
// thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/strings/strings.h"

namespace kuvra::platform::s3::testing {

using namespace std::chrono_literals;

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads until the text contains want (or the peer closes, or 3 s pass).
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds limit = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got_.find(want) == std::string::npos) {
      if (!Poll(deadline)) break;
    }
    return got_;
  }
  // Reads until n bytes are held (or the peer closes, or limit passes).
  void ReadAtLeast(size_t n, std::chrono::milliseconds limit = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got_.size() < n) {
      if (!Poll(deadline)) break;
    }
  }
  // Whether the peer closed the connection within limit.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      if (!Poll(deadline)) return closed_;
    }
    return true;
  }
  std::string& got() { return got_; }

 private:
  bool Poll(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// One answer as read off the wire.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string raw;  // status line and headers
  const std::string* Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// Reads the next answer on c (its Content-Length body unless head) and
// takes it off what c holds.
inline Answer ReadAnswer(Client& c, bool head = false) {
  Answer a;
  c.ReadUntil("\r\n\r\n");
  std::string& got = c.got();
  size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) {
    a.raw = got;
    return a;
  }
  a.raw = got.substr(0, end + 4);
  size_t line_end = a.raw.find("\r\n");
  std::string status_line = a.raw.substr(0, line_end);
  if (status_line.starts_with("HTTP/1.1 ")) a.status = std::atoi(status_line.c_str() + 9);
  for (size_t pos = line_end + 2; pos < end;) {
    size_t next = a.raw.find("\r\n", pos);
    std::string line = a.raw.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = line.find(": ");
    std::string name = line.substr(0, colon);
    strings::AsciiLowerInPlace(name);
    a.headers.emplace_back(name, colon == std::string::npos ? "" : line.substr(colon + 2));
  }
  size_t length = 0;
  if (const auto* cl = a.Header("content-length"); cl && !head && a.status != 304) {
    length = std::stoul(*cl);
  }
  c.ReadAtLeast(end + 4 + length);
  a.body = got.substr(end + 4, length);
  got.erase(0, std::min(got.size(), end + 4 + length));
  return a;
}

}  // namespace kuvra::platform::s3::testing
