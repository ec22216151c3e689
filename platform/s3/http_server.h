// HTTP/1.1 serving for the S3 framework: a listener, keep-alive,
// Content-Length and chunked request bodies streamed through a reader,
// "Expect: 100-continue" answered when the handler first reads the body,
// responses streamed with back-pressure, limits on header size and count,
// time-outs, a connection bound and graceful shutdown.
//
// Waiting costs no thread: one event thread (epoll) accepts connections,
// reads request headers and waits on kept-alive connections. A connection
// whose header is complete goes, with its buffer and parser, to a handler
// thread of a bounded pool, which reads the body, runs the handler and
// streams the answer with blocking calls (a handler may block as long as it
// needs: a multipart part request waits for earlier parts), then gives the
// connection back to the event thread for its next request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "platform/s3/apierror/apierror.h"

namespace kuvra::platform::s3 {

struct HttpServerOptions {
  // "host:port"; empty host listens on all interfaces, port 0 picks one.
  std::string address = "127.0.0.1:0";
  // Connections open at once, whatever they are doing. At the bound a new
  // connection closes the one idle longest; with none idle it is answered
  // 503 SlowDown and closed.
  int max_connections = 1024;
  // Threads that serve requests whose header is complete; 0:
  // DefaultHandlerThreads(env::DefaultMaxThreads()).
  int handler_threads = 0;
  // How long a complete request waits for a free handler thread before it
  // is answered 503 SlowDown.
  std::chrono::milliseconds handler_wait{std::chrono::seconds(5)};
  // After an answer on a kept-alive connection, how long its handler waits
  // for the next request itself, while no other request waits for a
  // handler, before it gives the connection back to the event thread: a
  // client that sends its requests back to back keeps its thread, without
  // a hand-off per request. 0: every connection goes back at once.
  std::chrono::microseconds next_request_wait{10000};
  // The whole request header, from its first byte, however slowly it comes.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // Wait for the next request on a kept-alive (or a new) connection.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Longest silence while a request's body is being read.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // After an answer that leaves the request's body (or header) unread, how
  // long the connection stays half-closed, reading away what the client
  // still sends, so that the answer reaches it rather than a reset.
  std::chrono::milliseconds close_linger{std::chrono::seconds(5)};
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
  // The answer failed after bytes of it went out: the connection is cut
  // without ending the body (no last chunk of a chunked answer), so the
  // client sees a short body, never a clean end.
  virtual void Abort() = 0;
};

// Serves exchanges. Called from many threads at once.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Answers ex. Returning without WriteHeader answers 500. An answer whose
  // body falls short of its length, or a body not read to its end, closes
  // the connection.
  virtual void Serve(Exchange& ex) = 0;
  // Answers a request the server refused before the handler saw it
  // (malformed, too large, too slow, no handler free in time). code is an
  // S3 error code; the default writes a minimal S3 error body. Called on the
  // event thread, with writes that never wait: it must not block.
  virtual void Refuse(Exchange& ex, int status, std::string_view code, std::string_view message);
};

// Whether name may stand as a header field name: a non-empty token of ASCII
// letters, digits and !#$%&'*+-.^_`|~ (no white space, ':', controls or other
// bytes that could split a header or forge another).
bool IsHeaderName(std::string_view name);

// Handler threads for a process whose executor runs executor_threads
// transfers at once: 16 per core the process may use (env::Cores()), at
// least 64 and at most executor_threads. A request blocks its handler on
// the network (satellite calls, piece transfers admitted by the executor),
// so a core serves many; beyond the executor's bound the transfers of more
// requests would only wait for its admission.
int DefaultHandlerThreads(int executor_threads);

// Writes a complete S3 error answer (Code, Message, Resource, RequestId) and
// marks the connection to close.
void WriteErrorAnswer(Exchange& ex, int status, std::string_view code, std::string_view message);

// The listener, its event thread and the handler pool.
//
// Serve runs the event thread on the calling thread until Shutdown;
// Shutdown may be called from any thread (a signal-waiting thread, a test)
// and more than once.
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
  // running request. Returns an error only when accepting failed for good.
  Error Serve();

  // Stops accepting, closes idle connections and those still sending their
  // header, lets running requests finish within the grace period and then
  // cuts them. Returns at once.
  void Shutdown();
  bool ShuttingDown() const { return stopping_.load(); }

  // Connections open now.
  int ActiveConnections() const { return active_.load(); }
  // The handler pool's bound.
  int HandlerThreads() const { return options_.handler_threads; }

 private:
  struct Conn;
  using Clock = std::chrono::steady_clock;
  HttpServer(HttpServerOptions options, HttpHandler* handler, int listen_fd, int wake_fd,
             int epoll_fd);
  // A fresh request ID (16 hex digits), for every answer.
  std::string NextRequestID();

  // The event thread's steps.
  Error Accept(Clock::time_point now);
  void Dispatch(Conn* c, Clock::time_point now);
  void Watch(Conn* c, bool on);
  void OnReadable(Conn* c, Clock::time_point now);
  // Reads the next request's header from what c holds, waiting for more
  // when that is not all of it.
  void Continue(Conn* c, Clock::time_point now);
  // Parses what c holds: true when the header needs more bytes, else c was
  // handed to the pool or refused.
  bool NeedsMore(Conn* c, Clock::time_point now);
  // Answers an error without waiting for the client and closes c.
  void Refuse(Conn* c, int status, const apierror::ApiError& api, HttpRequest req);
  void Close(Conn* c);
  // Half-closes c after its answer and reads away what still comes.
  void Linger(Conn* c, Clock::time_point now);
  // Answers 503 SlowDown on a connection over the bound, without waiting.
  void SendOverloaded(int fd);
  void Expire(Clock::time_point now);
  int NextWaitMs(Clock::time_point now);
  void Unlist(Conn* c);
  void BeginShutdown(Clock::time_point now);

  // A handler thread: serves the connections handed to it.
  void HandlerLoop();
  void ServeRequest(Conn* c);
  // Waits up to next_request_wait on the handler thread for c's next
  // header; true when it is complete and c->request holds it.
  bool NextRequestHere(Conn* c);

  HttpServerOptions options_;
  HttpHandler* handler_;
  int listen_fd_;
  int wake_fd_;   // eventfd: Shutdown and handed-back connections wake the event thread
  int epoll_fd_;
  int spare_fd_;  // given up to accept and refuse a connection when descriptors run out
  std::string address_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::atomic<uint64_t> next_id_{1};
  uint64_t id_seed_;
  Context ctx_;
  context::CancelFunc cancel_;

  // The event thread's own: every connection, those waiting for a request,
  // those sending a header and those closing (each list in the order they entered it, so
  // the front is the first to time out).
  std::list<std::unique_ptr<Conn>> conns_;
  std::list<Conn*> idle_;
  std::list<Conn*> reading_;
  std::list<Conn*> lingering_;
  std::vector<std::unique_ptr<Conn>> dead_;  // closed; freed after the events at hand
  bool accept_paused_ = false;               // no descriptor left to accept with
  Clock::time_point accept_resume_;
  bool shutdown_begun_ = false;
  Clock::time_point grace_end_;
  bool grace_over_ = false;

  std::mutex mu_;  // guards what follows
  std::condition_variable work_cv_;
  std::list<Conn*> ready_;        // complete headers waiting for a handler, oldest first
  std::vector<Conn*> returned_;   // handed back by the handlers
  std::vector<std::jthread> handlers_;
  int idle_handlers_ = 0;
  bool pool_stop_ = false;
};

}  // namespace kuvra::platform::s3
