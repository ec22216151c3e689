#include "platform/s3/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kuvra::platform::s3 {
namespace {

using namespace std::chrono_literals;

// Echoes the request body; "/short" announces more than it sends, "/refuse"
// answers 403 without reading the body, "/slow" takes 300 ms.
class EchoHandler final : public HttpHandler {
 public:
  void Serve(Exchange& ex) override {
    const auto& req = ex.Request();
    if (req.raw_path == "/refuse") {
      WriteErrorAnswer(ex, 403, "AccessDenied", "no");
      return;
    }
    if (req.raw_path == "/slow") std::this_thread::sleep_for(300ms);
    std::string body;
    uint8_t buf[7];  // small reads exercise the parser's buffering
    for (;;) {
      auto [n, err] = ex.Body().Read(buf);
      body.append(reinterpret_cast<char*>(buf), n);
      if (err.Is(io::ErrEOF)) break;
      if (err) {
        last_error = err.Message();
        return;
      }
    }
    if (req.raw_path == "/short") {
      ex.WriteHeader(200, {}, 10);
      ex.BodyWriter().Write(io::AsBytes("12345"));
      return;
    }
    if (req.raw_path == "/chunked") {
      ex.WriteHeader(200, {}, -1);
      ex.BodyWriter().Write(io::AsBytes(body));
      ex.Flush();
      ex.BodyWriter().Write(io::AsBytes("!"));
      return;
    }
    ex.WriteHeader(200, {{"X-Method", req.method}}, static_cast<int64_t>(body.size()),
                   req.method == "HEAD");
    if (req.method != "HEAD") ex.BodyWriter().Write(io::AsBytes(body));
  }
  std::string last_error;
};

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

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpServerOptions opts = {}) {
    opts.address = "127.0.0.1:0";
    auto s = HttpServer::Listen(opts, &handler_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    serving_ = std::jthread([this] { serve_err_ = server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    serving_ = std::jthread();
    EXPECT_FALSE(serve_err_) << serve_err_.Message();
  }
  EchoHandler handler_;
  std::unique_ptr<HttpServer> server_;
  std::jthread serving_;
  Error serve_err_;
};

TEST_F(HttpServerTest, KeepAliveServesRequestsInTurnWithDistinctIds) {
  Start();
  Client c(server_->Port());
  c.Send("PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  c.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.ReadUntil("Content-Length: 0");
  auto first = got.find("x-amz-request-id: ");
  auto second = got.find("x-amz-request-id: ", first + 1);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_NE(got.substr(first, 34), got.substr(second, 34)) << got;
  EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos);
  EXPECT_EQ(got.find("Connection: close"), std::string::npos);
}

TEST_F(HttpServerTest, ChunkedRequestAndResponseBodies) {
  Start();
  Client c(server_->Port());
  c.Send(
      "PUT /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nabcd\r\n3;ext=1\r\nefg\r\n0\r\n\r\n");
  std::string got = c.ReadUntil("0\r\n\r\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(got.find("\r\n\r\n7\r\nabcdefg\r\n1\r\n!\r\n0\r\n\r\n"), std::string::npos) << got;
}

TEST_F(HttpServerTest, ContinueIsSentOnlyWhenTheBodyIsRead) {
  Start();
  {
    Client c(server_->Port());
    c.Send("PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_NE(c.ReadUntil("100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
    c.Send("abc");
    EXPECT_NE(c.ReadUntil("\r\n\r\nabc").find("200 OK"), std::string::npos);
  }
  {
    Client c(server_->Port());
    c.Send("PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    std::string got = c.ReadUntil("</Error>");
    EXPECT_EQ(got.find("100 Continue"), std::string::npos);
    EXPECT_NE(got.find("403 Forbidden"), std::string::npos);
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.ClosedWithin(2000ms));
  }
}

TEST_F(HttpServerTest, HeadAnswersHeadersOnly) {
  Start();
  Client c(server_->Port());
  c.Send("HEAD /a HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.ReadUntil("X-Method: GET");
  // The HEAD answer is followed directly by the GET answer.
  EXPECT_NE(got.find("X-Method: HEAD\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200"), std::string::npos)
      << got;
}

TEST_F(HttpServerTest, RefusesOversizedOrMalformedHeaders) {
  HttpServerOptions opts;
  opts.max_header_bytes = 1024;
  opts.max_header_count = 5;
  Start(opts);
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"long header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "RequestHeaderSectionTooLarge"},
      {"many headers",
       "GET / HTTP/1.1\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\nF: 1\r\n\r\n",
       "RequestHeaderSectionTooLarge"},
      {"bad request line", "GARBAGE\r\n\r\n", "BadRequest"},
      {"bad content length", "PUT / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "BadRequest"},
  };
  for (const auto& tc : cases) {
    Client c(server_->Port());
    c.Send(tc.request);
    std::string got = c.ReadUntil("</Error>");
    EXPECT_NE(got.find("400 Bad Request"), std::string::npos) << tc.name << ": " << got;
    EXPECT_NE(got.find(tc.want), std::string::npos) << tc.name << ": " << got;
    EXPECT_TRUE(c.ClosedWithin(2000ms)) << tc.name;
  }
}

TEST_F(HttpServerTest, TimeOutsCloseSilentConnections) {
  HttpServerOptions opts;
  opts.idle_timeout = 200ms;
  opts.read_timeout = 200ms;
  Start(opts);
  {
    Client idle(server_->Port());
    EXPECT_TRUE(idle.ClosedWithin(2000ms));
  }
  {
    Client half(server_->Port());
    half.Send("GET / HTTP/1.1\r\nHo");
    EXPECT_TRUE(half.ClosedWithin(2000ms));
    EXPECT_NE(half.got().find("RequestTimeout"), std::string::npos) << half.got();
  }
  {
    Client body(server_->Port());
    body.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(body.ClosedWithin(2000ms));
  }
  EXPECT_NE(handler_.last_error.find("RequestTimeout"), std::string::npos) << handler_.last_error;
}

TEST_F(HttpServerTest, ShortAnswerAndShortBodyCloseTheConnection) {
  Start();
  {
    Client c(server_->Port());
    c.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.ClosedWithin(2000ms));
    EXPECT_NE(c.got().find("Content-Length: 10\r\n\r\n12345"), std::string::npos);
  }
  {
    Client c(server_->Port());
    c.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  }
  // The client above went away mid-body; the handler saw an incomplete body.
  for (int i = 0; i < 100 && handler_.last_error.empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(handler_.last_error.find("IncompleteBody"), std::string::npos) << handler_.last_error;
}

TEST_F(HttpServerTest, ConnectionCapAnswersSlowDown) {
  HttpServerOptions opts;
  opts.max_connections = 1;
  Start(opts);
  Client first(server_->Port());
  first.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  first.ReadUntil("\r\n\r\n");
  Client second(server_->Port());
  std::string got = second.ReadUntil("</Error>");
  EXPECT_NE(got.find("503"), std::string::npos) << got;
  EXPECT_NE(got.find("SlowDown"), std::string::npos);
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndLetsRunningRequestsFinish) {
  Start();
  Client idle(server_->Port());
  Client busy(server_->Port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.ReadUntil("\r\n\r\n");
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  auto started = std::chrono::steady_clock::now();
  server_->Shutdown();
  EXPECT_TRUE(idle.ClosedWithin(1000ms));
  std::string got = busy.ReadUntil("\r\n\r\n");
  EXPECT_NE(got.find("200 OK"), std::string::npos);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  serving_ = std::jthread();  // Serve returned
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  Client late(server_->Port());
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace kuvra::platform::s3
