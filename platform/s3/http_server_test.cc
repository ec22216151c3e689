#include "platform/s3/http_server.h"

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/s3/errors.h"
#include "platform/s3/http_test_client.h"

namespace kuvra::platform::s3 {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Client;
using testing::ReadAnswer;

// Header names a handler may hand over that are no field names, each with a
// value that shows up in the answer when the name gets through.
const HeaderList kBadHeaderNames = {
    {"X-Split\r\nX-Forged", "crlf"},  {"X-Colon:X-Forged", "colon"}, {"X Space", "space"},
    {"X-Tab\t", "tab"},               {"X-Ctl\x01", "control"},      {"X-\xc3\xa9", "utf8"},
    {"X-(paren)", "paren"},           {"X-Slash/", "slash"},         {"", "empty"},
    {"X-Nul" + std::string(1, '\0'), "nul"},
};

// Echoes the request body; "/short" announces more than it sends, "/refuse"
// answers 403 without reading the body, "/slow" waits for ReleaseSlow, "/headers"
// answers with kBadHeaderNames between two good headers.
class EchoHandler final : public HttpHandler {
 public:
  void Serve(Exchange& ex) override {
    // What the client receives is what the tests check: the handler's own
    // write errors are discarded.
    served_.fetch_add(1);
    const auto& req = ex.Request();
    if (req.raw_path == "/refuse") {
      WriteErrorAnswer(ex, 403, "AccessDenied", "no");
      return;
    }
    if (req.raw_path == "/headers") {
      HeaderList headers{{"X-Before", "1"}};
      headers.insert(headers.end(), kBadHeaderNames.begin(), kBadHeaderNames.end());
      headers.emplace_back("X-After!#$%&'*+-.^_`|~09", "2");
      (void)ex.WriteHeader(200, headers, 0);
      return;
    }
    if (req.raw_path == "/slow") {
      // A request still running when the server shuts down, until the test
      // lets it go on (at most 10 s).
      slow_started_.count_down();
      std::unique_lock lock(mu_);
      slow_released_cv_.wait_for(lock, 10s, [&] { return slow_released_; });
    }
    std::string body;
    uint8_t buf[7];  // small reads exercise the parser's buffering
    for (;;) {
      auto [n, err] = ex.Body().Read(buf);
      body.append(reinterpret_cast<char*>(buf), n);
      if (err.Is(io::ErrEOF)) break;
      if (err) {
        {
          std::lock_guard lock(mu_);
          last_error_ = err.Message();
        }
        error_seen_.notify_all();
        return;
      }
    }
    if (req.raw_path == "/short") {
      (void)ex.WriteHeader(200, {}, 10);
      ex.BodyWriter().Write(io::AsBytes("12345"));
      return;
    }
    if (req.raw_path == "/chunked-fails") {
      // A chunked answer whose handler fails after its first bytes.
      (void)ex.WriteHeader(200, {}, -1);
      ex.BodyWriter().Write(io::AsBytes(body));
      (void)ex.Flush();
      ex.Abort();
      return;
    }
    if (req.raw_path == "/chunked") {
      (void)ex.WriteHeader(200, {}, -1);
      ex.BodyWriter().Write(io::AsBytes(body));
      (void)ex.Flush();
      ex.BodyWriter().Write(io::AsBytes("!"));
      return;
    }
    (void)ex.WriteHeader(200, {{"X-Method", req.method}}, static_cast<int64_t>(body.size()),
                         req.method == "HEAD");
    if (req.method != "HEAD") ex.BodyWriter().Write(io::AsBytes(body));
  }
  // The last body read error a handler task saw ("" when none).
  std::string LastError() const {
    std::lock_guard lock(mu_);
    return last_error_;
  }
  // Waits up to limit for a handler task to see a body read error; answers it.
  std::string AwaitError(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    error_seen_.wait_for(lock, limit, [&] { return !last_error_.empty(); });
    return last_error_;
  }
  // Requests that reached Serve.
  int Served() const { return served_.load(); }
  // Waits until a "/slow" request has reached the handler.
  void AwaitSlowStarted() { slow_started_.wait(); }
  // Lets the "/slow" request go on.
  void ReleaseSlow() {
    {
      std::lock_guard lock(mu_);
      slow_released_ = true;
    }
    slow_released_cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable error_seen_;
  std::string last_error_;
  std::atomic<int> served_{0};
  // Counts a single arrival: a handler takes at most one "/slow" request, since counting a latch
  // below zero is undefined.
  std::latch slow_started_{1};
  std::condition_variable slow_released_cv_;
  bool slow_released_ = false;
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
  // Checks a header sent a byte at a time and four pipelined requests.
  void ExpectSplitAndPipelined();
  // Polls pred for up to 3 s; whether it held.
  static bool WaitFor(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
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
  // The first answer carries Content-Length: 5, so this text can only come from the answer to /b.
  std::string got = c.ReadUntil("Content-Length: 0");
  auto first = got.find("x-amz-request-id: ");
  auto second = got.find("x-amz-request-id: ", first + 1);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos) << got;
  // 34 characters are the 18 of "x-amz-request-id: " plus a 16-character id.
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
  // The request chunks of 4 and 3 bytes come back as one chunk of 7: the framing follows the
  // handler's writes, not the request's chunks, and the extension ";ext=1" is not part of the
  // data.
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
    // The three announced bytes are never sent. The server could not tell them from a next
    // request, hence the expected close.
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
  // Both requests go out in one send, so bytes read past the end of the first header must be kept
  // for the second.
  c.Send("HEAD /a HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.ReadUntil("X-Method: GET");
  // The HEAD answer is followed directly by the GET answer.
  EXPECT_NE(got.find("X-Method: HEAD\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200"), std::string::npos)
      << got;
}

TEST_F(HttpServerTest, RefusesOversizedOrMalformedHeaders) {
  HttpServerOptions opts;
  // Each limit is hit alone: X-Big has 2000 bytes but comes in a request of two headers, while the
  // six short headers exceed the count of 5 and stay far below 1024 bytes.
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
      {"space in a header name", "PUT / HTTP/1.1\r\nX-Amz-Meta-A B: 1\r\n\r\n", "BadRequest"},
      {"control in a header name", "PUT / HTTP/1.1\r\nX-Amz-Meta-A\x01: 1\r\n\r\n", "BadRequest"},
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
  opts.header_timeout = 200ms;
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
  EXPECT_NE(handler_.LastError().find("RequestTimeout"), std::string::npos) << handler_.LastError();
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
    // A chunked answer cut short ends without its last chunk.
    Client c(server_->Port());
    c.Send("POST /chunked-fails HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_TRUE(c.ClosedWithin(2000ms));
    EXPECT_NE(c.got().find("\r\n\r\n3\r\nabc\r\n"), std::string::npos) << c.got();
    EXPECT_EQ(c.got().find("0\r\n\r\n"), std::string::npos) << c.got();
  }
  {
    Client c(server_->Port());
    c.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  }
  // The client above went away mid-body; the handler saw an incomplete body.
  handler_.AwaitError(1000ms);
  EXPECT_NE(handler_.LastError().find("IncompleteBody"), std::string::npos) << handler_.LastError();
}

TEST_F(HttpServerTest, HeaderNamesThatAreNoTokensAreLeftOut) {
  Start();
  Client c(server_->Port());
  c.Send("GET /headers HTTP/1.1\r\nHost: x\r\n\r\n");
  Answer a = ReadAnswer(c);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_NE(a.Header("x-before"), nullptr) << a.raw;
  EXPECT_NE(a.Header("x-after!#$%&'*+-.^_`|~09"), nullptr) << a.raw;
  // Looks for the values, not the names, so a bad header that was rewritten or split rather than
  // left out is found too.
  for (const auto& [name, value] : kBadHeaderNames) {
    EXPECT_EQ(a.raw.find(value), std::string::npos) << value << ": " << a.raw;
  }
  EXPECT_EQ(a.raw.find("X-Forged"), std::string::npos) << a.raw;
  // Nothing but the known headers: every line is "name: value".
  for (const auto& [name, value] : a.headers) EXPECT_TRUE(IsHeaderName(name)) << name;
  EXPECT_FALSE(c.ClosedWithin(100ms));  // the answer was whole and well-formed
}

// The NUL case is built with a length, because a plain literal would end at the NUL and repeat the
// empty-name case.
TEST(IsHeaderName, TokensOnly) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"x-amz-meta-a", true}, {"Content-Type", true}, {"!#$%&'*+-.^_`|~09azAZ", true},
      {"", false},            {"a b", false},          {"a:b", false},
      {"a\r\nb", false},      {"a\t", false},          {"a\x7f", false},
      {"\xc3\xa9", false},     {"a(b)", false},         {"a\"b", false},
      {"a,b", false},         {"a;b", false},          {"a=b", false},
      {"a@b", false},         {"a[b]", false},         {"a{b}", false},
      {"a/b", false},         {"a\\b", false},         {"a?b", false},
      {"a<b>", false},        {std::string(1, '\0'), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsHeaderName(tc.name), tc.ok) << tc.name;
}

TEST_F(HttpServerTest, ConnectionCapAnswersSlowDownWithARequestId) {
  HttpServerOptions opts;
  opts.max_connections = 1;
  Start(opts);
  Client first(server_->Port());
  first.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  Answer served = ReadAnswer(first);
  // Not idle: the next request's header is under way.
  first.Send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);  // for the server to read it
  Client second(server_->Port());
  Answer a = ReadAnswer(second);
  EXPECT_EQ(a.status, 503) << a.raw;
  EXPECT_NE(a.body.find("<Code>SlowDown</Code>"), std::string::npos) << a.raw;
  const std::string* id = a.Header("x-amz-request-id");
  ASSERT_NE(id, nullptr) << a.raw;
  EXPECT_EQ(id->size(), 16u);
  EXPECT_NE(a.body.find("<RequestId>" + *id + "</RequestId>"), std::string::npos) << a.raw;
  ASSERT_NE(served.Header("x-amz-request-id"), nullptr);
  EXPECT_NE(*id, *served.Header("x-amz-request-id"));
  ASSERT_NE(a.Header("date"), nullptr) << a.raw;
  EXPECT_TRUE(a.Header("date")->ends_with(" GMT")) << *a.Header("date");
  EXPECT_NE(a.Header("connection"), nullptr);
  EXPECT_TRUE(second.ClosedWithin(2000ms));
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndLetsRunningRequestsFinish) {
  Start();
  Client idle(server_->Port());
  Client busy(server_->Port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.ReadUntil("\r\n\r\n");
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without this wait, Shutdown could run before the request reached the handler and would not
  // meet a running one.
  handler_.AwaitSlowStarted();
  auto started = std::chrono::steady_clock::now();
  // Shutdown has to return while "/slow" is still held, since the release comes only afterwards.
  server_->Shutdown();
  EXPECT_TRUE(idle.ClosedWithin(1000ms));
  handler_.ReleaseSlow();  // still running after the idle connection closed
  std::string got = busy.ReadUntil("\r\n\r\n");
  EXPECT_NE(got.find("200 OK"), std::string::npos);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  serving_ = std::jthread();  // Serve returned
  // 3 s is well below the handler's own 10 s limit, so a request that ended only by that limit
  // fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  Client late(server_->Port());
  EXPECT_FALSE(late.connected());
}

// Waiting costs no handler: with a pool of two, connections that are idle or
// still sending their header leave both free for a request that is ready.
TEST_F(HttpServerTest, WaitingConnectionsHoldNoHandler) {
  HttpServerOptions opts;
  opts.handler_threads = 2;
  opts.handler_wait = 500ms;
  Start(opts);
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.push_back(std::make_unique<Client>(server_->Port()));
    if (i % 2) waiting.back()->Send("PUT /x HTTP/1.1\r\nHost: x\r\nContent-");
  }
  for (int i = 0; i < 4; ++i) {
    Client c(server_->Port());
    c.Send("PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
    Answer a = ReadAnswer(c);
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body, "ok");
  }
  EXPECT_TRUE(WaitFor([&] { return server_->ActiveConnections() == 40; }));
  EXPECT_EQ(handler_.Served(), 4);
}

// A header that trickles in a byte at a time never reaches a read time-out,
// but its deadline runs from its first byte.
TEST_F(HttpServerTest, HeaderDeadlineHoldsHoweverSlowlyItComes) {
  HttpServerOptions opts;
  opts.header_timeout = 300ms;
  Start(opts);
  Client slow(server_->Port());
  std::this_thread::sleep_for(200ms);  // idle time does not count
  auto first_byte = std::chrono::steady_clock::now();
  const std::string header = "GET / HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(100, 'p');
  bool closed = false;
  for (char ch : header) {
    slow.Send(std::string(1, ch));
    if ((closed = slow.ClosedWithin(20ms))) break;
  }
  auto took = std::chrono::steady_clock::now() - first_byte;
  ASSERT_TRUE(closed);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_NE(slow.got().find("400 Bad Request"), std::string::npos) << slow.got();
  EXPECT_NE(slow.got().find("RequestTimeout"), std::string::npos) << slow.got();
  EXPECT_EQ(handler_.Served(), 0);
}

// A request whose header is split over many packets, and several requests
// in one packet, are read and answered in order: by the handler that
// answered the one before, or (without next_request_wait) by the event
// thread from the bytes that came with it.
TEST_F(HttpServerTest, SplitAndPipelinedRequests) {
  Start();
  ExpectSplitAndPipelined();
}

TEST_F(HttpServerTest, SplitAndPipelinedRequestsThroughTheEventThread) {
  HttpServerOptions opts;
  opts.next_request_wait = std::chrono::microseconds(0);
  Start(opts);
  ExpectSplitAndPipelined();
}

void HttpServerTest::ExpectSplitAndPipelined() {
  {
    Client c(server_->Port());
    const std::string req = "PUT /split HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
    for (char ch : req) {
      c.Send(std::string(1, ch));
      std::this_thread::sleep_for(1ms);
    }
    Answer a = ReadAnswer(c);
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body, "abc");
  }
  Client c(server_->Port());
  c.Send(
      "PUT /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
      "PUT /2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"
      "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n"
      "PUT /4 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfour");
  for (std::string want : {"one", "two", "", "four"}) {
    Answer a = ReadAnswer(c);
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body, want) << a.raw;
  }
  EXPECT_TRUE(c.ClosedWithin(2000ms));
}

// A client that goes away mid-header reaches no handler and leaves no
// connection behind; the server goes on serving.
TEST_F(HttpServerTest, ConnectionClosedMidHeader) {
  Start();
  for (std::string part : {"G", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n"}) {
    Client c(server_->Port());
    c.Send(part);
  }
  EXPECT_TRUE(WaitFor([&] { return server_->ActiveConnections() == 0; }));
  EXPECT_EQ(handler_.Served(), 0);
  Client c(server_->Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadAnswer(c).status, 200);
}

// With every handler busy, a ready request waits up to handler_wait and is
// then answered 503 SlowDown (its resource named); the pool serves again
// once a handler is free.
TEST_F(HttpServerTest, BusyPoolAnswersSlowDownAfterItsWait) {
  HttpServerOptions opts;
  opts.handler_threads = 1;
  opts.handler_wait = 200ms;
  Start(opts);
  Client busy(server_->Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  handler_.AwaitSlowStarted();
  Client waiting(server_->Port());
  auto sent = std::chrono::steady_clock::now();
  waiting.Send("GET /bucket/key HTTP/1.1\r\nHost: x\r\n\r\n");
  Answer a = ReadAnswer(waiting);
  auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(a.status, 503) << a.raw;
  EXPECT_NE(a.body.find("<Code>SlowDown</Code>"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("<Resource>/bucket/key</Resource>"), std::string::npos) << a.body;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2000ms);
  EXPECT_TRUE(waiting.ClosedWithin(2000ms));
  handler_.ReleaseSlow();
  EXPECT_EQ(ReadAnswer(busy).status, 200);
  Client after(server_->Port());
  after.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadAnswer(after).status, 200);
}

// At the connection bound the connection idle longest is closed for a new
// one; connections with a request under way are kept.
TEST_F(HttpServerTest, AtTheBoundIdleConnectionsCloseFirst) {
  HttpServerOptions opts;
  opts.max_connections = 3;
  Start(opts);
  Client oldest(server_->Port());
  Client busy(server_->Port());
  busy.Send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  Client younger(server_->Port());
  std::this_thread::sleep_for(50ms);
  Client fresh(server_->Port());
  fresh.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadAnswer(fresh).status, 200);
  EXPECT_TRUE(oldest.ClosedWithin(1000ms));
  EXPECT_EQ(oldest.got(), "") << "an idle connection closes without an answer";
  EXPECT_FALSE(younger.ClosedWithin(100ms));
  busy.Send("Host: x\r\n\r\n");
  EXPECT_EQ(ReadAnswer(busy).status, 200);
}

// An answer given before the body was read (here 403 after the header
// alone) reaches a client that goes on sending the body: the server reads
// it away instead of resetting the connection.
TEST_F(HttpServerTest, EarlyAnswerSurvivesTheRestOfTheBody) {
  Start();
  Client c(server_->Port());
  const size_t size = 8 << 20;
  c.Send("PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  std::this_thread::sleep_for(50ms);  // the answer is out and the server done with the request
  c.Send(std::string(size, 'b'));
  std::string got = c.ReadUntil("</Error>");
  EXPECT_NE(got.find("403 Forbidden"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_TRUE(c.ClosedWithin(2000ms));
}

}  // namespace
}  // namespace kuvra::platform::s3
