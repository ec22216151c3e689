// HTTP/1.1 serving for the S3 framework: a listener, one task per
// connection, keep-alive, Content-Length and chunked request bodies streamed
// through a reader, "Expect: 100-continue" answered when the handler first
// reads the body, responses streamed with back-pressure, limits on header
// size and count, time-outs, a connection cap and graceful shutdown.
//
// One task (thread) per connection: a handler may block for as long as it
// needs (a multipart part request waits for earlier parts) without holding
// up other connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::platform::s3 {

struct HttpServerOptions {
  // "host:port"; empty host listens on all interfaces, port 0 picks one.
  std::string address = "127.0.0.1:0";
  int max_connections = 1024;
  // Wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Longest silence while a request's header or body is being read.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // Longest stall while the client does not take response bytes.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // Request line plus headers, in bytes; and the number of header fields.
  uint32_t max_header_bytes = 16 * 1024;
  int max_header_count = 100;
  // After Shutdown, how long running requests may go on before their
  // connections are cut and their context cancelled.
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(5)};
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as read off the wire.
struct HttpRequest {
  std::string method;
  std::string target;     // as sent
  std::string raw_path;   // target up to '?', still percent-encoded
  std::string raw_query;  // after '?', still percent-encoded ("" when none)
  HeaderList headers;     // names lower-cased, in arrival order
  unsigned version = 11;  // 10 or 11
  bool keep_alive = true;
  bool expect_continue = false;
  bool chunked = false;
  std::optional<uint64_t> content_length;
  std::string remote;  // peer address

  // The first value of the named (lower-case) header, or nullptr.
  const std::string* Header(std::string_view name) const;
};

// One request and its answer on a connection. Used by the handler's task
// only.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const HttpRequest& Request() const = 0;
  virtual const std::string& RequestID() const = 0;
  // The request's context: cancelled when the server's grace period ends.
  virtual const Context& Ctx() const = 0;

  // The request body, de-chunked. Its first read answers a pending
  // "Expect: 100-continue". Ends with ErrEOF; a broken or silent client
  // gives an error carrying IncompleteBody or RequestTimeout.
  virtual io::Reader& Body() = 0;
  // Whether the body has been read to its end (true when there is none).
  virtual bool BodyDone() const = 0;

  // Starts the answer. content_length -1 sends the body chunked. The server
  // adds x-amz-request-id, Date, Content-Length or Transfer-Encoding and,
  // when the connection will close, "Connection: close". head_only sends
  // the headers alone (HEAD). A header whose name is not a valid field name
  // (a token) is left out; CR and LF in values become spaces. Fails when the
  // client is gone.
  virtual Error WriteHeader(int status, const HeaderList& headers, int64_t content_length,
                            bool head_only = false) = 0;
  virtual bool HeaderSent() const = 0;
  // Takes back a header (and body bytes) not yet on the wire, so that an
  // error answer can follow; false once bytes were sent.
  virtual bool Retract() = 0;
  // The answer's body (after WriteHeader). Writes past the announced length
  // fail.
  virtual io::Writer& BodyWriter() = 0;
  // Sends buffered bytes now (the whitespace keep-alive of long operations).
  virtual Error Flush() = 0;
  // Closes the connection after this answer.
  virtual void CloseAfter() = 0;
};

// Serves exchanges. Called from many tasks at once.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Answers ex. Returning without WriteHeader answers 500. An answer whose
  // body falls short of its length, or a body not read to its end, closes
  // the connection.
  virtual void Serve(Exchange& ex) = 0;
  // Answers a request the server refused before the handler saw it
  // (malformed, too large, over the connection cap). code is an S3 error
  // code; the default writes a minimal S3 error body.
  virtual void Refuse(Exchange& ex, int status, std::string_view code, std::string_view message);
};

// Whether name may stand as a header field name: a non-empty token of ASCII
// letters, digits and !#$%&'*+-.^_`|~ (no white space, ':', controls or other
// bytes that could split a header or forge another).
bool IsHeaderName(std::string_view name);

// Writes a complete S3 error answer (Code, Message, Resource, RequestId) and
// marks the connection to close.
void WriteErrorAnswer(Exchange& ex, int status, std::string_view code, std::string_view message);

// The listener and its connection tasks.
//
// Serve blocks until Shutdown; Shutdown may be called from any thread (a
// signal-waiting thread, a test) and more than once.
class HttpServer {
 public:
  // Binds and listens; the error names the address on failure.
  static Result<std::unique_ptr<HttpServer>> Listen(HttpServerOptions options,
                                                    HttpHandler* handler);
  ~HttpServer();

  // The bound address ("127.0.0.1:34567").
  std::string Address() const;
  int Port() const;

  // Accepts and serves connections until Shutdown, then waits for every
  // connection task. Returns an error only when accepting failed for good.
  Error Serve();

  // Stops accepting, closes idle connections, lets running requests finish
  // within the grace period and then cuts them. Returns at once.
  void Shutdown();
  bool ShuttingDown() const { return stopping_.load(); }

  // Connections open now.
  int ActiveConnections() const { return active_.load(); }

 private:
  struct Conn;
  HttpServer(HttpServerOptions options, HttpHandler* handler, int listen_fd, int wake_fd);
  void ServeConn(const std::shared_ptr<Conn>& conn);
  // A fresh request ID (16 hex digits), for every answer.
  std::string NextRequestID();
  void Reap(bool all);

  HttpServerOptions options_;
  HttpHandler* handler_;
  int listen_fd_;
  int wake_fd_;
  std::string address_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::atomic<uint64_t> next_id_{1};
  uint64_t id_seed_;
  Context ctx_;
  context::CancelFunc cancel_;
  std::mutex mu_;  // guards conns_ and grace_timer_
  std::list<std::shared_ptr<Conn>> conns_;
  std::jthread grace_timer_;
};

}  // namespace kuvra::platform::s3
