/*
 * Serves HTTP/1.x with one event thread and a pool of handler threads. The event thread runs
 * Serve: it accepts connections, reads headers through epoll and enforces the deadlines. A
 * complete header puts its connection into ready_, from which a handler thread takes it, answers
 * through an ExchangeImpl and puts it into returned_, waking the event thread through an eventfd.
 * A connection thus belongs to one thread at a time, and mu_ guards the two queues and the pool's
 * counters. Shutdown only raises a flag; Serve then drains the connections and joins the handlers.
 */
#include "platform/s3/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string_view>
#include <system_error>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "platform/env/executor.h"
#include "platform/env/limits.h"
#include "platform/s3/apierror/apierror.h"
#include "platform/s3/fd_stream.h"
#include "platform/s3/header_reader.h"
#include "platform/s3/xml.h"

namespace kuvra::platform::s3 {

namespace http = boost::beast::http;
namespace beast = boost::beast;

// The comparison is exact, so name must be in lower case, as the header reader stores names. Of
// repeated fields the first is found. The pointer is good only while the header list stays
// unchanged.
const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Accepts the characters of an HTTP token; an empty name, spaces, colons, control characters and
// bytes from 0x80 up are refused.
bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

void WriteErrorAnswer(Exchange& ex, int status, std::string_view code,
                      std::string_view message) {
  std::string body = ErrorXml(code, message, ex.Request().raw_path, ex.RequestID());
  // Must come before WriteHeader, which decides there whether to write "Connection: close".
  ex.CloseAfter();
  if (ex.WriteHeader(status, {{"Content-Type", "application/xml"}},
                     static_cast<int64_t>(body.size()),
                     ex.Request().method == "HEAD")) {
    return;
  }
  // A HEAD answer announces the body's length but sends no body.
  if (ex.Request().method != "HEAD") ex.BodyWriter().Write(io::AsBytes(body));
}

void HttpHandler::Refuse(Exchange& ex, int status, std::string_view code,
                         std::string_view message) {
  WriteErrorAnswer(ex, status, code, message);
}

namespace {

// "Tue, 15 Nov 1994 08:12:31 GMT", cached per second and thread.
const std::string& HttpDate() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  // The first call on a thread formats the text, since last starts at 0. The reference handed out
  // is to this thread's string and changes with a later call.
  if (now != last) {
    last = now;
    tm t;
    gmtime_r(&now, &t);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
    text = buf;
  }
  return text;
}

// Each step can be undone (an odd multiplier, an xor with the value's own right shift), so
// different counter values give different request IDs.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// "[::1]:7777" gives "::1" and "7777"; ":7777" gives an empty host. Without brackets the last
// colon separates host and port.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return errs::Errorf("address {}: missing port in address", addr);
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return errs::Errorf("address {}: missing port in address", addr);
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  return std::make_pair(host, port);
}

}  // namespace

namespace {

using Parser = RequestParser;

// One request and its answer on a connection. header_sent_ means that the header is built in out_,
// header_flushed_ that it has reached the socket; what lies between can still be retracted. The
// stream, buffer and parser are borrowed and must outlive it.
class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(FdStream& s, beast::flat_buffer& buf, Parser* parser, HttpRequest req,
               std::string id, const Context& ctx, const std::atomic<bool>* stopping)
      : s_(s), buf_(buf), parser_(parser), req_(std::move(req)), id_(std::move(id)), ctx_(ctx),
        stopping_(stopping), body_(*this), writer_(*this) {
    // Without a stopping flag, as for a refusal from the event thread, the connection closes after
    // the answer.
    close_ = !req_.keep_alive || stopping_ == nullptr || stopping_->load();
    body_done_ = parser_ == nullptr || parser_->is_done();
    // A Content-Length body is read straight into the reader's buffer (no
    // copy through the parser); chunked bodies go through the parser.
    if (!body_done_ && !parser_->chunked() && parser_->content_length()) {
      // From here on body_left_ tracks the body, not the parser, which does not see these bytes.
      direct_ = true;
      body_left_ = *parser_->content_length();
    }
  }

  const HttpRequest& Request() const override { return req_; }
  const std::string& RequestID() const override { return id_; }
  const Context& Ctx() const override { return ctx_; }
  io::Reader& Body() override { return body_; }
  bool BodyDone() const override { return body_done_; }
  bool HeaderSent() const override { return header_sent_; }
  bool Retract() override {
    // Once bytes of the header are on the wire they cannot be taken back. Before that, the header
    // and the body bytes buffered behind it are dropped and another header may be written; close_
    // keeps its value.
    if (!header_sent_ || header_flushed_ || broken_) return false;
    out_.clear();
    header_sent_ = false;
    chunked_ = false;
    head_only_ = false;
    remaining_ = 0;
    return true;
  }
  io::Writer& BodyWriter() override { return writer_; }
  void CloseAfter() override { close_ = true; }
  void Abort() override {
    // Nothing is cut here: Finish sees the flag and returns false without flushing or ending the
    // body, and the connection is closed after that.
    aborted_ = true;
    close_ = true;
  }
  // Whether writing or reading failed: the client is gone or stalled.
  bool Broken() const { return broken_; }

  Error WriteHeader(int status, const HeaderList& headers, int64_t content_length,
                    bool head_only) override {
    if (header_sent_) return Error::New("http: header already sent");
    header_sent_ = true;
    // Body bytes left unread would be taken for the next request, so the connection cannot be
    // kept. As this is settled here, a handler that wants keep-alive must read the body to its end
    // before it writes the header.
    if (!body_done_ || (stopping_ && stopping_->load())) close_ = true;
    // These statuses have no body by the HTTP standard, so neither a length nor chunked encoding
    // is announced.
    bool no_body = status == 204 || status == 304 || (status >= 100 && status < 200);
    std::string h;
    h.reserve(512);
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    fmt::format_to(std::back_inserter(h), "HTTP/1.1 {} {}\r\n", status,
                   std::string_view(reason.data(), reason.size()));
    h += "Date: ";
    h += HttpDate();
    h += "\r\nServer: kuvra\r\nx-amz-request-id: ";
    h += id_;
    h += "\r\n";
    for (const auto& [k, v] : headers) {
      if (!IsHeaderName(k)) continue;  // never written raw: it could forge headers
      h += k;
      h += ": ";
      for (char c : v) h += (c == '\r' || c == '\n') ? ' ' : c;  // never split a header
      h += "\r\n";
    }
    if (no_body) {
      remaining_ = 0;
      head_only = true;
    } else if (content_length >= 0) {
      fmt::format_to(std::back_inserter(h), "Content-Length: {}\r\n", content_length);
      remaining_ = head_only ? 0 : content_length;
    } else if (head_only) {
      remaining_ = 0;
    } else {
      // A negative length means that the size is not known beforehand.
      h += "Transfer-Encoding: chunked\r\n";
      chunked_ = true;
      remaining_ = -1;
    }
    if (close_) {
      h += "Connection: close\r\n";
    } else if (req_.version == 10) {
      // HTTP/1.0 closes by default, so keeping the connection has to be said.
      h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
    out_.insert(out_.end(), h.begin(), h.end());
    // out_ holds just the header now. Flush needs this length to send the header outside the first
    // chunk's framing.
    header_len_ = out_.size();
    head_only_ = head_only;
    // Small answers go out together with their body; flush only when the
    // handler needs the header on the wire now.
    return {};
  }

  Error Flush() override {
    if (broken_) return Error::New("http: connection broken");
    if (!chunked_) {
      if (!out_.empty() && !s_.WriteAll(out_.data(), out_.size())) return Fail();
      out_.clear();
      header_flushed_ = header_sent_;
      return {};
    }
    size_t start = 0;
    if (!header_flushed_) {
      if (!s_.WriteAll(out_.data(), header_len_)) return Fail();
      header_flushed_ = true;
      start = header_len_;
    }
    // An empty chunk would end the body, so nothing is framed when no bytes wait. 26 bytes go out
    // as "1a", CRLF, the bytes, CRLF; the closing CRLF is appended after n is taken so that it is
    // not counted.
    size_t n = out_.size() - start;
    if (n > 0) {
      std::string head = fmt::format("{:x}\r\n", n);
      out_.push_back('\r');
      out_.push_back('\n');
      if (!s_.WriteAll2(head.data(), head.size(), out_.data() + start, out_.size() - start)) {
        return Fail();
      }
    }
    out_.clear();
    return {};
  }

  // Ends the answer; whether the connection can serve another request.
  bool Finish() {
    // A handler that returned without answering still gives the client a 500.
    if (!header_sent_) {
      WriteErrorAnswer(*this, 500, apierror::kInternalError.code, apierror::kInternalError.message);
    }
    if (broken_ || aborted_) return false;
    if (Flush()) return false;
    if (chunked_) {
      static constexpr char kEnd[] = "0\r\n\r\n";
      // The last chunk tells the client that the body is whole, so it is sent only after
      // everything else went out. sizeof less 1 leaves out the terminating NUL.
      if (!s_.WriteAll(kEnd, sizeof kEnd - 1)) return false;
    } else if (remaining_ > 0) {
      return false;  // the handler fell short: the client must notice
    }
    // Another request can follow only if this one's body was read to its end.
    return !close_ && body_done_;
  }

 private:
  Error Fail() {
    // From here on writes are refused, Finish answers false and the connection is not reused.
    broken_ = true;
    close_ = true;
    return s_.timed_out() ? apierror::Make(apierror::kRequestTimeout)
                          : Error::New("http: client connection lost");
  }

  class BodyReader final : public io::Reader {
   public:
    explicit BodyReader(ExchangeImpl& ex) : ex_(ex) {}
    io::ReadResult Read(io::ByteSpan buf) override { return ex_.ReadBody(buf); }

   private:
    ExchangeImpl& ex_;
  };

  class BodyWriterImpl final : public io::Writer {
   public:
    explicit BodyWriterImpl(ExchangeImpl& ex) : ex_(ex) {}
    io::WriteResult Write(io::ConstByteSpan data) override { return ex_.WriteBody(data); }

   private:
    ExchangeImpl& ex_;
  };

  io::ReadResult ReadBody(io::ByteSpan buf) {
    if (body_done_) return {0, io::ErrEOF};
    // A body error stays: each later read gives it again without touching the socket.
    if (body_err_) return {0, body_err_};
    if (buf.empty()) return {0, {}};
    // The client is told to send its body only when the handler first reads, so a request refused
    // on its header alone costs no upload. After the answer's header an interim answer would be
    // out of place.
    if (req_.expect_continue && !continue_sent_ && !header_sent_) {
      continue_sent_ = true;
      static constexpr char k100[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!s_.WriteAll(k100, sizeof k100 - 1)) {
        body_err_ = Fail();
        return {0, body_err_};
      }
    }
    if (direct_) return ReadDirect(buf);
    for (;;) {
      // The parser writes straight into buf and lowers body.size to the space left, hence the
      // subtraction for n. The pointer is cleared afterwards so that the parser does not keep the
      // caller's memory.
      auto& body = parser_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      body.more = true;
      boost::system::error_code ec;
      http::read_some(s_, buf_, *parser_, ec);
      size_t n = buf.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      // need_buffer says only that buf is full.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        broken_ = true;
        close_ = true;
        if (s_.timed_out()) {
          body_err_ = apierror::Make(apierror::kRequestTimeout);
        } else if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
                   ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) {
          body_err_ = apierror::Make(apierror::kIncompleteBody);
        } else {
          body_err_ = apierror::Make(
              {apierror::kIncompleteBody.code,
               fmt::format("{} ({})", apierror::kIncompleteBody.message, ec.message()),
               apierror::kIncompleteBody.status});
        }
        // Bytes that came before the failure are delivered first; the error follows with the next
        // read.
        return {n, n > 0 ? Error() : body_err_};
      }
      if (parser_->is_done()) body_done_ = true;
      // A call may take only chunk framing and yield no data; then the loop reads on, as returning
      // 0 bytes without an error would tell the caller nothing.
      if (n > 0) return {n, {}};
      if (body_done_) return {0, io::ErrEOF};
    }
  }

  io::ReadResult ReadDirect(io::ByteSpan buf) {
    // Reading stops at the body's end, so a pipelined request behind it stays untouched. With 10
    // bytes due, 4 of them buffered, and room for 8, the first read gives the 4 and the next asks
    // the socket for at most 6.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), body_left_));
    size_t n;
    if (buf_.size() > 0) {
      n = std::min(want, buf_.size());
      std::memcpy(buf.data(), buf_.data().data(), n);
      buf_.consume(n);
    } else {
      boost::system::error_code ec;
      n = s_.ReadSome(buf.data(), want, ec);
      if (ec) {
        broken_ = true;
        close_ = true;
        body_err_ = apierror::Make(s_.timed_out() ? apierror::kRequestTimeout
                                                  : apierror::kIncompleteBody);
        return {0, body_err_};
      }
    }
    body_left_ -= n;
    if (body_left_ == 0) body_done_ = true;
    return {n, {}};
  }

  io::WriteResult WriteBody(io::ConstByteSpan data) {
    if (broken_) return {0, Error::New("http: connection broken")};
    if (!header_sent_) return {0, Error::New("http: body before header")};
    if (head_only_) return {0, Error::New("http: answer has no body")};
    if (!chunked_) {
      // remaining_ is what the announced length still allows. Too long a write is refused whole,
      // before any of it is sent, and too short a body is noticed in Finish.
      if (static_cast<int64_t>(data.size()) > remaining_) {
        return {0, Error::New("http: body longer than its Content-Length")};
      }
      remaining_ -= static_cast<int64_t>(data.size());
    }
    constexpr size_t kCap = 64 * 1024;
    // Small writes gather behind the header and go out together, at the latest when out_ holds
    // exactly 64 KiB.
    if (out_.size() + data.size() <= kCap) {
      out_.insert(out_.end(), data.begin(), data.end());
      if (out_.size() == kCap) {
        if (auto err = Flush()) return {0, err};
      }
      return {data.size(), {}};
    }
    if (chunked_) {
      // Buffered bytes leave first, to keep the order; then the data becomes a chunk of its own
      // without being copied into out_.
      if (auto err = Flush()) return {0, err};
      std::string head = fmt::format("{:x}\r\n", data.size());
      if (!s_.WriteAll2(head.data(), head.size(), data.data(), data.size()) ||
          !s_.WriteAll("\r\n", 2)) {
        return {0, Fail()};
      }
      return {data.size(), {}};
    }
    // Large write: the buffered bytes and the data in one call.
    if (!s_.WriteAll2(out_.data(), out_.size(), data.data(), data.size())) return {0, Fail()};
    // The header, if it was still waiting, went out at the front of these bytes.
    out_.clear();
    header_flushed_ = true;
    return {data.size(), {}};
  }

 private:
  FdStream& s_;
  beast::flat_buffer& buf_;
  Parser* parser_;
  HttpRequest req_;
  std::string id_;
  Context ctx_;
  const std::atomic<bool>* stopping_;
  // The reader and writer refer back to this object, so it must stay where it was built.
  BodyReader body_;
  BodyWriterImpl writer_;
  std::vector<char> out_;
  bool header_sent_ = false;
  bool header_flushed_ = false;
  size_t header_len_ = 0;
  bool head_only_ = false;
  bool chunked_ = false;
  // Body bytes still owed under the Content-Length; -1 for a chunked answer, 0 when none may
  // follow.
  int64_t remaining_ = 0;
  bool close_ = false;
  bool broken_ = false;
  bool aborted_ = false;  // Abort: cut the connection, never end the body
  bool body_done_ = true;
  bool continue_sent_ = false;
  bool direct_ = false;
  uint64_t body_left_ = 0;
  Error body_err_;
};

}  // namespace


// A connection with what is read of its next request. where names the list that pos points into,
// so the two must change together; with kNone, pos means nothing.
struct HttpServer::Conn {
  explicit Conn(uint32_t max_header_bytes) : header(max_header_bytes) {}
  std::unique_ptr<FdStream> stream;
  HeaderReader header;
  HttpRequest request;  // the complete header, for the handler
  std::string remote;
  // Where the event thread keeps it: waiting for a request, sending a
  // header, or handed to the pool (queued in ready_ or being served).
  // Or answered and half-closed, reading away what the client still sends.
  enum class Where { kNone, kIdle, kReading, kHanded, kLingering } where = Where::kNone;
  Clock::time_point since;                          // entered its list
  std::list<Conn*>::iterator pos;                   // in idle_, reading_ or ready_
  std::list<std::unique_ptr<Conn>>::iterator self;  // in conns_
  bool watched = false;                             // in the epoll set
  // Closed, but kept in dead_ until the current batch of events is done, because a later event of
  // the batch may still point here.
  bool dead = false;
  // Set by its handler: the connection serves another request; or it
  // closes with a request body unread, which the client may still be
  // sending.
  bool keep = false;
  bool unread_body = false;
};

int DefaultHandlerThreads(int executor_threads) {
  // With 8 cores and 100 executor threads this is min(128, 100) = 100; with 2 cores it is 64 if
  // the executor has that many.
  return std::max(1, std::min(std::max(64, 16 * env::Cores()), executor_threads));
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(HttpServerOptions options,
                                                       HttpHandler* handler) {
  KUVRA_ASSIGN_OR_RETURN(auto hp, SplitHostPort(options.address));
  auto [host, port] = hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host listens on the wildcard address, through AI_PASSIVE, and an empty port lets the
  // kernel choose one.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                         &hints, &res);
  if (rc != 0) return errs::Errorf("listen {}: {}", options.address, gai_strerror(rc));
  int fd = -1;
  int last_errno = 0;
  // The addresses are tried in turn and the first that can be bound and listened on is used. errno
  // is saved before close, which may change it, so the error tells of the last attempt.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The kernel caps the backlog at net.core.somaxconn.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 4096) == 0) break;
    last_errno = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return errs::FromErrno(fmt::format("listen {}", options.address), last_errno);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return errs::FromErrno("eventfd", e);
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    int e = errno;
    ::close(fd);
    ::close(wake);
    return errs::FromErrno("epoll_create1", e);
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(options), handler, fd, wake, ep));
}

// Takes over the three descriptors and opens a spare one, which Accept gives up when descriptors
// run out. The address is read back from the socket, so that a port chosen by the kernel is known.
HttpServer::HttpServer(HttpServerOptions options, HttpHandler* handler, int listen_fd, int wake_fd,
                       int epoll_fd)
    : options_(std::move(options)),
      handler_(handler),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      epoll_fd_(epoll_fd),
      spare_fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
  if (options_.handler_threads <= 0) {
    options_.handler_threads = DefaultHandlerThreads(env::DefaultMaxThreads());
  }
  options_.max_connections = std::max(1, options_.max_connections);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port_ = ntohs(a->sin6_port);
    address_ = fmt::format("[{}]:{}", host, port_);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port_ = ntohs(a->sin_port);
    address_ = fmt::format("{}:{}", host, port_);
  }
  // random_device yields 32 bits a call, so two are joined. The seed makes request IDs differ from
  // one run to the next.
  id_seed_ = std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32);
  auto [ctx, cancel] = context::WithCancel(Context());
  ctx_ = ctx;
  cancel_ = cancel;
}

HttpServer::~HttpServer() {
  // This only signals. Serve uses the descriptors closed below and joins the handlers, so it must
  // have returned before the server is destroyed.
  Shutdown();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (spare_fd_ >= 0) ::close(spare_fd_);
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

std::string HttpServer::Address() const { return address_; }
int HttpServer::Port() const { return port_; }

void HttpServer::Shutdown() {
  // Only the first call has an effect. It sets an atomic flag and wakes epoll_wait, and leaves the
  // lists to the event thread.
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
}

std::string HttpServer::NextRequestID() {
  return fmt::format("{:016X}", Mix(id_seed_ + next_id_.fetch_add(1)));
}

Error HttpServer::Serve() {
  Error result;
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The addresses of the two descriptor fields serve as tags: an event with neither pointer
  // belongs to a Conn.
  ev.data.ptr = &listen_fd_;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
    return errs::FromErrno("epoll_ctl", errno);
  }
  ev.data.ptr = &wake_fd_;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    return errs::FromErrno("epoll_ctl", errno);
  }
  std::vector<epoll_event> events(256);
  for (;;) {
    auto now = Clock::now();
    if (stopping_.load() && !shutdown_begun_) BeginShutdown(now);
    // Connections still with a handler count too, so the loop ends after the last of them has come
    // back.
    if (shutdown_begun_ && conns_.empty()) break;
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), NextWaitMs(now));
    if (n < 0 && errno != EINTR) {
      result = errs::FromErrno("epoll_wait", errno);
      Shutdown();
      // Without events the handed connections can only be waited for.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      void* p = events[i].data.ptr;
      if (p == &listen_fd_) {
        // A listener failure begins a shutdown instead of returning at once; the error is returned
        // after the open connections are gone.
        if (Error err = Accept(now)) {
          result = err;
          Shutdown();
        }
      } else if (p == &wake_fd_) {
        uint64_t count;
        // The counter is cleared before returned_ is emptied. The other way round, a connection
        // returned between the two steps would lose its wake-up and wait for some other event.
        [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
        std::vector<Conn*> back;
        {
          std::lock_guard lock(mu_);
          back.swap(returned_);
        }
        for (Conn* c : back) {
          c->where = Conn::Where::kNone;
          if (c->keep && !stopping_.load()) {
            Continue(c, now);
          } else if (c->unread_body && !stopping_.load()) {
            Linger(c, now);
          } else {
            Close(c);
          }
        }
      } else {
        OnReadable(static_cast<Conn*>(p), now);
      }
    }
    Expire(now);
    // Only now does no event of this batch refer to a closed connection, so their memory can go.
    dead_.clear();
  }
  {
    std::lock_guard lock(mu_);
    pool_stop_ = true;
  }
  work_cv_.notify_all();
  std::vector<std::jthread> handlers;
  {
    // The threads are moved out under the lock but joined without it, since each needs mu_ to wake
    // up and leave.
    std::lock_guard lock(mu_);
    handlers.swap(handlers_);
  }
  handlers.clear();  // joins
  return result;
}

void HttpServer::BeginShutdown(Clock::time_point now) {
  // Connections with a handler, or queued for one, are left to finish until grace_end_. Those
  // waiting, reading or lingering are closed now.
  shutdown_begun_ = true;
  grace_end_ = now + options_.shutdown_grace;
  if (listen_fd_ >= 0) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  while (!idle_.empty()) Close(idle_.front());
  while (!reading_.empty()) Close(reading_.front());
  while (!lingering_.empty()) Close(lingering_.front());
}

void HttpServer::SendOverloaded(int fd) {
  std::string id = NextRequestID();
  std::string body = ErrorXml(apierror::kSlowDown.code, apierror::kSlowDown.message, "/", id);
  std::string msg = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nDate: {}\r\nServer: kuvra\r\n"
      "x-amz-request-id: {}\r\nContent-Type: application/xml\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      HttpDate(), id, body.size(), body);
  // One attempt without waiting; what does not fit the socket's buffer is lost. MSG_NOSIGNAL
  // prevents a SIGPIPE when the client is gone.
  [[maybe_unused]] auto n = ::send(fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

Error HttpServer::Accept(Clock::time_point now) {
  // A bounded batch per wake-up, so that a stream of new connections does
  // not starve the ones already open; the listener stays ready for more.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return {};
      // These concern a single connection or a shortage that may pass, so the next one is tried;
      // the batch bound keeps this from going on for long.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == ENOBUFS || e == ENOMEM ||
          e == EPERM) {
        continue;
      }
      if (e == EMFILE || e == ENFILE) {
        // Out of descriptors: closing a connection that waits for a request, or one only being
        // read away, frees one for the retry.
        if (!idle_.empty() || !lingering_.empty()) {
          Close(!idle_.empty() ? idle_.front() : lingering_.front());
          continue;
        }
        if (spare_fd_ >= 0) {
          // The spare descriptor makes room to tell the client, instead of
          // leaving it unanswered in the backlog.
          ::close(spare_fd_);
          int refused = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (refused >= 0) {
            SendOverloaded(refused);
            ::close(refused);
          }
          // If the spare cannot be opened again it is -1, and the next shortage pauses the
          // listener.
          spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          continue;
        }
        // Nothing to close: stop watching the listener for a moment
        // instead of waking for it at once again.
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        accept_paused_ = true;
        accept_resume_ = now + std::chrono::milliseconds(100);
        return {};
      }
      return errs::FromErrno("accept", e);
    }
    // At the bound the connection idle longest makes room (or one that is
    // only closing); only with none of those is the new one turned away.
    if (active_.load() >= options_.max_connections) {
      if (!idle_.empty()) {
        Close(idle_.front());
      } else if (!lingering_.empty()) {
        Close(lingering_.front());
      }
    }
    // Checked again because a Close above lowers active_ and makes room.
    if (active_.load() >= options_.max_connections) {
      SendOverloaded(fd);
      ::close(fd);
      continue;
    }
    // Otherwise the kernel could hold back a small last piece of an answer until the client
    // acknowledges the one before.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>(options_.max_header_bytes);
    Conn* c = conn.get();
    c->stream = std::make_unique<FdStream>(fd, -1);
    c->stream->set_write_timeout(options_.write_timeout);
    c->stream->set_read_timeout(options_.read_timeout);
    char host[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
    } else {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
    }
    c->remote = host;
    conns_.push_back(std::move(conn));
    // List iterators stay valid while other elements come and go, so Close can remove the
    // connection without a search.
    c->self = std::prev(conns_.end());
    active_.fetch_add(1);
    Continue(c, now);
  }
  return {};
}

void HttpServer::Watch(Conn* c, bool on) {
  // epoll refuses to add a descriptor twice or remove one it does not hold. watched changes only
  // on success, which lets callers see a failed add.
  if (c->watched == on) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = c;
  int fd = c->stream->fd();
  if (::epoll_ctl(epoll_fd_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &ev) == 0) c->watched = on;
}

// Takes a connection off the event thread's own lists. One in ready_ must be taken out under mu_
// by whoever removes it.
void HttpServer::Unlist(Conn* c) {
  if (c->where == Conn::Where::kIdle) idle_.erase(c->pos);
  if (c->where == Conn::Where::kReading) reading_.erase(c->pos);
  if (c->where == Conn::Where::kLingering) lingering_.erase(c->pos);
  c->where = Conn::Where::kNone;
}

void HttpServer::Continue(Conn* c, Clock::time_point now) {
  // epoll reports only bytes still in the socket, so those already buffered must be parsed here or
  // the request would wait until the client sends more.
  if (c->header.Started()) {
    // Bytes of the next request came with the last one (pipelining).
    if (!NeedsMore(c, now)) return;
    c->where = Conn::Where::kReading;
    c->since = now;
    c->pos = reading_.insert(reading_.end(), c);
  } else {
    c->where = Conn::Where::kIdle;
    c->since = now;
    c->pos = idle_.insert(idle_.end(), c);
  }
  Watch(c, true);
  if (!c->watched) Close(c);  // the epoll set refused it (out of memory)
}

void HttpServer::OnReadable(Conn* c, Clock::time_point now) {
  // An earlier event of the same batch may have closed it, for instance an accept that needed
  // room.
  if (c->dead) return;
  if (c->where == Conn::Where::kLingering) {
    char scratch[16384];
    for (;;) {
      ssize_t r = ::recv(c->stream->fd(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      Close(c);  // the client has closed its side too
      return;
    }
  }
  if (c->where != Conn::Where::kIdle && c->where != Conn::Where::kReading) return;
  constexpr size_t kReadChunk = 4096;
  auto& buf = c->header.buffer();
  for (;;) {
    // Prepared space does not count as content until committed, so the early returns below leave
    // the buffer as it was.
    auto space = buf.prepare(kReadChunk);
    ssize_t r = ::recv(c->stream->fd(), space.data(), space.size(), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      Close(c);  // reset by the peer
      return;
    }
    if (r == 0) {
      // The client closed: idle, or with a header it never finished.
      Close(c);
      return;
    }
    buf.commit(static_cast<size_t>(r));
    if (c->where == Conn::Where::kIdle) {
      // The first byte of a request: its header deadline starts now.
      Unlist(c);
      c->where = Conn::Where::kReading;
      // Set at the first byte and not renewed by later ones, so a header sent drop by drop still
      // has to end within header_timeout.
      c->since = now;
      c->pos = reading_.insert(reading_.end(), c);
    }
    // On false the connection may already be with a handler thread, or closed, and must not be
    // touched here.
    if (!NeedsMore(c, now)) return;
    if (static_cast<size_t>(r) < space.size()) return;  // the socket is drained
  }
}

// Returns true while the header is incomplete and the caller still holds the connection; otherwise
// it has been dispatched or refused.
bool HttpServer::NeedsMore(Conn* c, Clock::time_point now) {
  switch (c->header.Parse()) {
    case HeaderReader::Status::kNeedMore: return true;
    case HeaderReader::Status::kComplete: Dispatch(c, now); break;
    case HeaderReader::Status::kTooLarge:
      Refuse(c, 400, apierror::kRequestHeaderSectionTooLarge, {});
      break;
    case HeaderReader::Status::kMalformed: Refuse(c, 400, apierror::kBadRequest, {}); break;
  }
  return false;
}

void HttpServer::Dispatch(Conn* c, Clock::time_point now) {
  auto req = c->header.Request(options_.max_header_count, c->remote);
  if (!req) {
    Refuse(c, 400, apierror::kRequestHeaderSectionTooLarge, {});
    return;
  }
  c->request = std::move(*req);
  Unlist(c);
  // The handler reads the body itself. Left in the epoll set, the connection would wake the event
  // thread for each piece of it.
  Watch(c, false);
  c->where = Conn::Where::kHanded;
  c->since = now;
  {
    std::lock_guard lock(mu_);
    c->pos = ready_.insert(ready_.end(), c);
    // A thread is added only when more requests are queued than handlers are idle: 3 queued with 2
    // idle start one, within the limit. The new thread counts as idle from here, as it lowers the
    // count itself when it takes a request.
    if (ready_.size() > static_cast<size_t>(idle_handlers_) &&
        handlers_.size() < static_cast<size_t>(options_.handler_threads)) {
      try {
        handlers_.emplace_back([this] { HandlerLoop(); });
        ++idle_handlers_;
      } catch (const std::system_error&) {
        // No thread now: the request waits for a running one, within
        // handler_wait.
      }
    }
  }
  work_cv_.notify_one();
}

void HttpServer::HandlerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return !ready_.empty() || pool_stop_; });
    // Reached with an empty queue only when the pool stops, so queued requests are served first.
    if (ready_.empty()) return;
    Conn* c = ready_.front();
    ready_.pop_front();
    --idle_handlers_;
    lock.unlock();
    ServeRequest(c);
    lock.lock();
    // Queued before the eventfd is written, so the event thread finds it on waking. After this the
    // handler must not touch c.
    returned_.push_back(c);
    ++idle_handlers_;
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
  }
}

void HttpServer::ServeRequest(Conn* c) {
  for (;;) {
    // Each request on the connection gets its own exchange and ID.
    ExchangeImpl ex(*c->stream, c->header.buffer(), &c->header.parser(), std::move(c->request),
                    NextRequestID(), ctx_, &stopping_);
    handler_->Serve(ex);
    c->keep = ex.Finish();
    // Only a client that is still there and may be sending is worth lingering for; after a failed
    // read or write the connection is closed at once.
    c->unread_body = !c->keep && !ex.BodyDone() && !ex.Broken();
    if (!c->keep || stopping_.load()) return;
    // Finish answering true means that the body was read to its end, which Reset requires.
    c->header.Reset();
    if (!NextRequestHere(c)) return;
  }
}

// Waits briefly on the handler thread for the connection's next request, which saves the way
// through the event thread. True means that c->request is filled. False gives the connection back
// with whatever has been read, and as Parse repeats its verdict, the event thread goes on from the
// same state.
bool HttpServer::NextRequestHere(Conn* c) {
  if (options_.next_request_wait.count() <= 0) return false;
  {
    std::lock_guard lock(mu_);
    if (!ready_.empty()) return false;  // this thread is wanted elsewhere
  }
  auto deadline = Clock::now() + options_.next_request_wait;
  auto& buf = c->header.buffer();
  for (;;) {
    // Parsing comes before waiting, since a pipelined request may be buffered already.
    switch (c->header.Parse()) {
      case HeaderReader::Status::kComplete: {
        auto req = c->header.Request(options_.max_header_count, c->remote);
        if (!req) return false;  // the event thread refuses it
        c->request = std::move(*req);
        return true;
      }
      case HeaderReader::Status::kNeedMore: break;
      default: return false;  // the event thread refuses it
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // 1,500,000,000 ns becomes 1 s and 500,000,000 ns; ppoll wants the second part below one
    // second.
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd p{c->stream->fd(), POLLIN, 0};
    int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    auto space = buf.prepare(4096);
    ssize_t r = ::recv(c->stream->fd(), space.data(), space.size(), MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) {
      // With keep cleared the event thread closes it instead of waiting for another request.
      c->keep = false;  // closed, or reset
      return false;
    }
    buf.commit(static_cast<size_t>(r));
  }
}

void HttpServer::Refuse(Conn* c, int status, const apierror::ApiError& api, HttpRequest req) {
  Unlist(c);
  if (req.method.empty()) {
    req.method = "GET";
    req.raw_path = "/";
  }
  req.remote = c->remote;
  // The event thread never waits for a client: an answer that does not fit
  // the socket's buffer at once is dropped with the connection.
  c->stream->set_write_timeout(std::chrono::milliseconds(0));
  // No parser means no body to read, and no stopping flag makes the answer say "Connection:
  // close".
  ExchangeImpl ex(*c->stream, c->header.buffer(), nullptr, std::move(req), NextRequestID(), ctx_,
                  nullptr);
  handler_->Refuse(ex, status, api.code, api.message);
  // Finish is called for its flush; as close_ is set it answers false, so Broken decides whether
  // the answer got out.
  if (!ex.Finish() && ex.Broken()) {
    Close(c);
    return;
  }
  Linger(c, Clock::now());
}

void HttpServer::Linger(Conn* c, Clock::time_point now) {
  // Closing a socket with unread bytes resets the connection, and a reset
  // can overtake the answer: the client, still sending, would see only
  // "connection reset". Half-closed instead, the answer and a FIN go out,
  // and what the client still sends is read away until it closes or
  // close_linger passes.
  Unlist(c);
  auto& buf = c->header.buffer();
  // Whatever is buffered will not be served; once it is dropped, Reset gives the memory back too.
  buf.consume(buf.size());
  c->header.Reset();
  if (::shutdown(c->stream->fd(), SHUT_WR) != 0) {
    Close(c);
    return;
  }
  c->where = Conn::Where::kLingering;
  c->since = now;
  c->pos = lingering_.insert(lingering_.end(), c);
  Watch(c, true);
  if (!c->watched) Close(c);
}

void HttpServer::Close(Conn* c) {
  if (c->dead) return;
  Unlist(c);
  // Must precede the closing of the socket, because epoll_ctl needs the open descriptor.
  Watch(c, false);
  c->dead = true;
  c->stream.reset();  // closes the socket
  active_.fetch_sub(1);
  // Ownership moves to dead_ first: the erase still reads c->self, so the Conn has to outlive its
  // place in conns_.
  dead_.push_back(std::move(*c->self));
  conns_.erase(c->self);
}

void HttpServer::Expire(Clock::time_point now) {
  // Connections join a list at its end with the current time and share one time-out, so the front
  // expires first and the loops can stop at the first that is not due.
  while (!idle_.empty() && idle_.front()->since + options_.idle_timeout <= now) {
    Close(idle_.front());
  }
  while (!reading_.empty() && reading_.front()->since + options_.header_timeout <= now) {
    Refuse(reading_.front(), 400, apierror::kRequestTimeout, {});
  }
  while (!lingering_.empty() && lingering_.front()->since + options_.close_linger <= now) {
    Close(lingering_.front());
  }
  std::vector<Conn*> late;
  {
    // Late requests are taken out under the lock, which keeps a handler from picking them up too,
    // and refused after it, as a refusal writes to a socket.
    std::lock_guard lock(mu_);
    while (!ready_.empty() && ready_.front()->since + options_.handler_wait <= now) {
      late.push_back(ready_.front());
      ready_.pop_front();
    }
  }
  for (Conn* c : late) {
    c->where = Conn::Where::kNone;
    Refuse(c, 503, apierror::kSlowDown, std::move(c->request));
  }
  if (shutdown_begun_ && !grace_over_ && now >= grace_end_) {
    // The grace period is over: running requests are cancelled and their
    // connections cut, which ends their reads and writes at once.
    grace_over_ = true;
    // The cancelled handlers return their connections as usual; the event loop then closes them
    // and can end.
    cancel_();
    for (auto& c : conns_) {
      if (!c->dead && c->stream) c->stream->Abort();
    }
  }
  if (accept_paused_ && now >= accept_resume_ && listen_fd_ >= 0) {
    accept_paused_ = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &listen_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  }
}

// Looks at the same deadlines as Expire, so a new one must be added to both or it would be noticed
// late.
int HttpServer::NextWaitMs(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (!idle_.empty()) consider(idle_.front()->since + options_.idle_timeout);
  if (!reading_.empty()) consider(reading_.front()->since + options_.header_timeout);
  if (!lingering_.empty()) consider(lingering_.front()->since + options_.close_linger);
  {
    std::lock_guard lock(mu_);
    if (!ready_.empty()) consider(ready_.front()->since + options_.handler_wait);
  }
  if (shutdown_begun_ && !grace_over_) consider(grace_end_);
  if (accept_paused_) consider(accept_resume_);
  // With no deadline pending, epoll_wait sleeps until a descriptor is ready.
  if (!next) return -1;
  if (*next <= now) return 0;
  // Rounded up, so that the wake-up finds the deadline passed.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
  // 2.4 ms left gives 2 + 1 = 3. The cap keeps the value within int; waking early just computes
  // the wait anew.
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

}  // namespace kuvra::platform::s3
