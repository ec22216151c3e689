/*
 * Runs the server side of HTTP/1.1 connections: Serve accepts sockets and gives each its own
 * thread, where ServeConn loops over parse, handler and finish until the connection must close.
 * Each parsed request is wrapped in an ExchangeImpl, which feeds the body to the handler and
 * gathers the answer in a buffer that is flushed when full, on demand or at the end. Finish
 * decides whether the same connection may carry another request, and the read buffer lives across
 * requests so that early bytes of the next one are kept. Shutdown sets an atomic flag, signals an
 * eventfd and starts a grace timer; mu_ guards the connection list and that timer.
 */
#include "platform/s3/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <ctime>
#include <random>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "platform/strings/strings.h"
#include "platform/s3/apierror/apierror.h"
#include "platform/s3/fd_stream.h"
#include "platform/s3/xml.h"

namespace kuvra::platform::s3 {

namespace http = boost::beast::http;
namespace beast = boost::beast;

// Compares names exactly, so it relies on ServeConn having lower-cased them and on the caller
// passing lower case. The pointer refers into headers and holds only while that vector is
// unchanged.
const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    // Passing a negative char to isalnum is undefined, hence the unsigned copy. The 0x80 test
    // keeps a locale from accepting high bytes as letters.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

// Works through the Exchange interface alone, so both refused requests and handler failures can
// use it. A HEAD request gets the Content-Length the body would have had, but no body.
void WriteErrorAnswer(Exchange& ex, int status, std::string_view code,
                      std::string_view message) {
  std::string body = ErrorXml(code, message, ex.Request().raw_path, ex.RequestID());
  // Must come before WriteHeader, which writes "Connection: close" only if the flag is already
  // set.
  ex.CloseAfter();
  if (ex.WriteHeader(status, {{"Content-Type", "application/xml"}},
                     static_cast<int64_t>(body.size()),
                     ex.Request().method == "HEAD")) {
    return;
  }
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

// Scrambles a counter into a value that looks unordered. Each step can be undone on 64 bits (a
// sum, xor-shifts, products with odd constants), so different inputs give different outputs.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Splits at the last colon, or after the bracket for IPv6: "[::1]:80" has its closing bracket at
// 4, giving host "::1" and port "80" from position 6. ":9000" gives an empty host. "[::1]" alone
// is an error, since no colon follows the bracket. The port is not checked here; getaddrinfo does
// that.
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

// Shared between the connection list and the connection's own thread, so it lives until both have
// let go. done is the thread's last store and tells Reap that a join will not wait long.
struct HttpServer::Conn {
  std::unique_ptr<FdStream> stream;
  std::jthread thread;
  std::atomic<bool> done{false};
  std::string remote;
};

namespace {

using Parser = http::request_parser<http::buffer_body>;

// One request and its answer, built on ServeConn's stack. The stream and read buffer are borrowed
// from the connection and outlive it; parser is null for a refused request, which then counts as
// having no body.
class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(FdStream& s, beast::flat_buffer& buf, Parser* parser, HttpRequest req,
               std::string id, const Context& ctx, const std::atomic<bool>* stopping)
      : s_(s), buf_(buf), parser_(parser), req_(std::move(req)), id_(std::move(id)), ctx_(ctx),
        stopping_(stopping), body_(*this), writer_(*this) {
    // A null stopping_ marks a refused request, after which the connection is not reused.
    close_ = !req_.keep_alive || stopping_ == nullptr || stopping_->load();
    body_done_ = parser_ == nullptr || parser_->is_done();
    // A Content-Length body is read straight into the reader's buffer (no
    // copy through the parser); chunked bodies go through the parser.
    if (!body_done_ && !parser_->chunked() && parser_->content_length()) {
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
  // Works only while the whole answer is still in out_, so clearing that buffer undoes it. close_
  // is left as it was: once closing was decided, the replacement answer closes too.
  bool Retract() override {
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

  Error WriteHeader(int status, const HeaderList& headers, int64_t content_length,
                    bool head_only) override {
    if (header_sent_) return Error::New("http: header already sent");
    header_sent_ = true;
    // Body bytes still unread would be taken for the next request, so the connection is given up
    // now, while the header can still announce it. A handler that wants keep-alive must therefore
    // read the body to its end before calling this.
    if (!body_done_ || (stopping_ && stopping_->load())) close_ = true;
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
    // These statuses carry no body by definition, so no length or chunked header is written and
    // later body writes are refused.
    if (no_body) {
      remaining_ = 0;
      head_only = true;
    } else if (content_length >= 0) {
      fmt::format_to(std::back_inserter(h), "Content-Length: {}\r\n", content_length);
      remaining_ = head_only ? 0 : content_length;
    } else if (head_only) {
      remaining_ = 0;
    } else {
      h += "Transfer-Encoding: chunked\r\n";
      chunked_ = true;
      remaining_ = -1;
    }
    if (close_) {
      h += "Connection: close\r\n";
    } else if (req_.version == 10) {
      h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
    out_.insert(out_.end(), h.begin(), h.end());
    // Marks where the header ends in out_, so that Flush can send it outside the chunk framing.
    header_len_ = out_.size();
    head_only_ = head_only;
    // Small answers go out together with their body; flush only when the
    // handler needs the header on the wire now.
    return {};
  }

  // Without chunking, the buffer goes out as it is. With chunking, the header goes first,
  // unframed, and the remaining bytes become one chunk: a 300-byte header with 40 body bytes gives
  // n = 40 and the size line "28".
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
    size_t n = out_.size() - start;
    // A chunk of size zero would end the body, so an empty flush must write none. n is taken
    // before the CR and LF are appended, because the chunk size counts data only.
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
    if (!header_sent_) {
      WriteErrorAnswer(*this, 500, apierror::kInternalError.code, apierror::kInternalError.message);
    }
    if (broken_) return false;
    if (Flush()) return false;
    if (chunked_) {
      static constexpr char kEnd[] = "0\r\n\r\n";
      // Sends the zero-size chunk that ends the body; the subtraction drops the string's
      // terminating NUL.
      if (!s_.WriteAll(kEnd, sizeof kEnd - 1)) return false;
    } else if (remaining_ > 0) {
      return false;  // the handler fell short: the client must notice
    }
    // Both must hold: close_ covers what was announced or went wrong, and body_done_ ensures that
    // the next parse starts at a request line.
    return !close_ && body_done_;
  }

 private:
  // Marks the connection unusable for good, so later flushes and body writes fail at once. A
  // time-out is told apart from a lost client by asking the stream.
  Error Fail() {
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

  // Gives body bytes, ErrEOF at the end, or the stored error again on each call after a failure.
  // An empty buffer returns zero bytes with no error, before any "100 Continue" is sent.
  io::ReadResult ReadBody(io::ByteSpan buf) {
    if (body_done_) return {0, io::ErrEOF};
    if (body_err_) return {0, body_err_};
    if (buf.empty()) return {0, {}};
    // Sent at most once, and not after the answer has begun: an interim status inside or behind
    // the final answer would corrupt it.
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
      auto& body = parser_->get().body();
      // The parser writes straight into the caller's buffer and lowers body.size by what it used:
      // a 4096-byte buffer with 1000 left means n = 3096. The pointer is cleared afterwards, as
      // the buffer belongs to the caller only for this call.
      body.data = buf.data();
      body.size = buf.size();
      body.more = true;
      boost::system::error_code ec;
      http::read_some(s_, buf_, *parser_, ec);
      size_t n = buf.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      // Only says that the lent buffer is full, which is normal progress in a streamed body.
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
        // Bytes that came before the failure are delivered first; the next call returns the stored
        // error.
        return {n, n > 0 ? Error() : body_err_};
      }
      if (parser_->is_done()) body_done_ = true;
      // A read may consume only chunk framing and yield no data. The loop then goes on, so that
      // zero bytes are not handed out as if they meant something.
      if (n > 0) return {n, {}};
      if (body_done_) return {0, io::ErrEOF};
    }
  }

  // Reading the header may have pulled in body bytes, so buf_ is emptied before the socket is
  // touched. The limit of body_left_ protects a following request: with 10 bytes left and 14
  // buffered, 10 are taken and 4 stay for the next parse.
  io::ReadResult ReadDirect(io::ByteSpan buf) {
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

  // Accepts a write whole or reports zero bytes. Small writes gather in out_, behind the header if
  // that is still there; a write that would pass 64 KiB goes to the socket without being copied.
  io::WriteResult WriteBody(io::ConstByteSpan data) {
    if (broken_) return {0, Error::New("http: connection broken")};
    if (!header_sent_) return {0, Error::New("http: body before header")};
    if (head_only_) return {0, Error::New("http: answer has no body")};
    if (!chunked_) {
      // Checked before anything is buffered, so an overlong write adds no bytes and the promised
      // length still holds.
      if (static_cast<int64_t>(data.size()) > remaining_) {
        return {0, Error::New("http: body longer than its Content-Length")};
      }
      remaining_ -= static_cast<int64_t>(data.size());
    }
    constexpr size_t kCap = 64 * 1024;
    if (out_.size() + data.size() <= kCap) {
      out_.insert(out_.end(), data.begin(), data.end());
      if (out_.size() == kCap) {
        if (auto err = Flush()) return {0, err};
      }
      return {data.size(), {}};
    }
    // What is buffered becomes its own chunk first, which keeps the order and puts the header out.
    // The data then forms a second chunk: 100000 bytes get the size line "186a0".
    if (chunked_) {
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
  BodyReader body_;
  BodyWriterImpl writer_;
  // Answer bytes not yet sent: the header at first, then body bytes without chunk framing.
  std::vector<char> out_;
  bool header_sent_ = false;
  // Set once header bytes have left, after which Retract refuses.
  bool header_flushed_ = false;
  size_t header_len_ = 0;
  bool head_only_ = false;
  bool chunked_ = false;
  // Body bytes still owed under Content-Length; -1 when chunked, where no count is kept. Above
  // zero at Finish means the answer fell short.
  int64_t remaining_ = 0;
  bool close_ = false;
  bool broken_ = false;
  bool body_done_ = true;
  bool continue_sent_ = false;
  bool direct_ = false;
  // Unread bytes of a Content-Length body; used only when direct_ is set.
  uint64_t body_left_ = 0;
  Error body_err_;
};

}  // namespace

// Tries each resolved address in turn and keeps the first that both binds and listens. An empty
// host is passed as null, which with AI_PASSIVE means the wildcard address; an empty port becomes
// "0", so the system picks one.
Result<std::unique_ptr<HttpServer>> HttpServer::Listen(HttpServerOptions options,
                                                       HttpHandler* handler) {
  KUVRA_ASSIGN_OR_RETURN(auto hp, SplitHostPort(options.address));
  auto [host, port] = hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                         &hints, &res);
  if (rc != 0) return errs::Errorf("listen {}: {}", options.address, gai_strerror(rc));
  int fd = -1;
  int last_errno = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) break;
    // Saved before close, which may change errno. Resetting fd to -1 afterwards lets the check
    // below the loop see that no address worked.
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
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(options), handler, fd, wake));
}

// Asks the socket for its real address, since port 0 in the options is replaced by a chosen one
// only at bind. It also draws the seed for request IDs and makes the one context that the
// exchanges share.
HttpServer::HttpServer(HttpServerOptions options, HttpHandler* handler, int listen_fd, int wake_fd)
    : options_(std::move(options)), handler_(handler), listen_fd_(listen_fd), wake_fd_(wake_fd) {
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
  id_seed_ = std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32);
  auto [ctx, cancel] = context::WithCancel(Context());
  ctx_ = ctx;
  cancel_ = cancel;
}

// Serve must not be running on another thread by now, as the descriptors it polls are closed here.
// listen_fd_ is -1 if Serve has already closed it.
HttpServer::~HttpServer() {
  Shutdown();
  Reap(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string HttpServer::Address() const { return address_; }
int HttpServer::Port() const { return port_; }

void HttpServer::Shutdown() {
  // The exchange lets one caller through; later calls return at once. The flag is set before the
  // eventfd is written, so a thread woken by it finds stopping_ true.
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
  std::jthread timer([this](std::stop_token st) {
    auto deadline = std::chrono::steady_clock::now() + options_.shutdown_grace;
    while (!st.stop_requested() && active_.load() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (st.stop_requested() || active_.load() == 0) return;
    cancel_();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (!c->done.load()) c->stream->Abort();
    }
  });
  // Serve, woken by stopping_, may be taking the timer down at this moment.
  std::lock_guard lock(mu_);
  grace_timer_ = std::move(timer);
}

// Takes entries off the list under the lock but joins after releasing it, since a join may last as
// long as a handler and the grace timer needs mu_. With all false, only threads that have set done
// are joined.
void HttpServer::Reap(bool all) {
  std::list<std::shared_ptr<Conn>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done.load()) {
        finished.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
  }
}

// The poll time-out of one second bounds how long finished threads wait to be joined when no
// client arrives. Transient accept errors are retried; others end the loop and are returned after
// the same cleanup as a normal stop.
Error HttpServer::Serve() {
  Error result;
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, 1000);
    Reap(false);
    if (rc < 0) {
      if (errno == EINTR) continue;
      result = errs::FromErrno("poll", errno);
      break;
    }
    if (rc == 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE ||
          errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors, the pending connection keeps the listener readable, so without a
        // pause the loop would spin.
        if (errno == EMFILE || errno == ENFILE) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        continue;
      }
      result = errs::FromErrno("accept", errno);
      break;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->stream = std::make_unique<FdStream>(fd, wake_fd_);
    conn->stream->set_write_timeout(options_.write_timeout);
    conn->stream->set_read_timeout(options_.read_timeout);
    char host[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
    } else {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
    }
    conn->remote = host;
    // Only this thread raises active_, so the check and the later increment cannot overshoot the
    // cap: with the default of 1024, a further client gets the 503.
    if (active_.load() >= options_.max_connections) {
      // Over the cap: answer at once and close, without a task.
      std::string id = NextRequestID();
      std::string body = ErrorXml(apierror::kSlowDown.code, apierror::kSlowDown.message, "/", id);
      std::string msg = fmt::format(
          "HTTP/1.1 503 Service Unavailable\r\nDate: {}\r\nServer: kuvra\r\n"
          "x-amz-request-id: {}\r\nContent-Type: application/xml\r\n"
          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
          HttpDate(), id, body.size(), body);
      // MSG_DONTWAIT keeps a slow client from holding up the accept loop, and MSG_NOSIGNAL keeps a
      // closed one from raising SIGPIPE.
      [[maybe_unused]] auto n = ::send(fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      continue;  // conn's stream closes fd
    }
    active_.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
    }
    // The lambda's copy of conn keeps the object alive while the thread runs. done comes last,
    // after the count is lowered. The thread may even finish before this assignment does, which is
    // harmless because Serve reaps on this same thread, at a later turn.
    conn->thread = std::jthread([this, conn] {
      ServeConn(conn);
      conn->stream->Abort();
      active_.fetch_sub(1);
      conn->done.store(true);
    });
  }
  if (!stopping_.load()) Shutdown();
  ::close(listen_fd_);
  // Keeps the destructor from closing the number again, which could by then belong to another
  // descriptor.
  listen_fd_ = -1;
  Reap(true);
  // Stopped and joined outside the lock, which the timer takes. A timer that
  // Shutdown stores after this point finds no connection and ends at once.
  std::jthread timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(grace_timer_);
  }
  return result;
}

// Adding an atomic counter to the random seed gives each call its own input, and Mix keeps them
// distinct, so IDs do not repeat within a server until the 64-bit counter wraps. Padding keeps the
// width at 16 digits.
std::string HttpServer::NextRequestID() {
  return fmt::format("{:016X}", Mix(id_seed_ + next_id_.fetch_add(1)));
}

// Handles requests one after another; returning ends the connection. buf sits outside the loop
// because a client may send its next request early, while the parser is made anew for each
// message.
void HttpServer::ServeConn(const std::shared_ptr<Conn>& conn) {
  FdStream& s = *conn->stream;
  beast::flat_buffer buf;
  for (;;) {
    if (stopping_.load()) return;
    Parser parser;
    parser.header_limit(options_.max_header_bytes);
    // A numeric limit: this Boost's comparison with an absent limit fails.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    // The idle limit applies only when nothing is buffered; with bytes of the next request already
    // here, the client is not idle.
    if (buf.size() == 0) s.set_next_read_timeout(options_.idle_timeout);
    // The stream may be woken by shutdown only while a header is awaited. Once a request is being
    // handled, its reads and writes are left to finish.
    s.set_wakeable(true);
    boost::system::error_code ec;
    http::read_header(s, buf, parser, ec);
    s.set_wakeable(false);
    std::string id = NextRequestID();
    // Builds a stand-alone exchange for a request that could not be accepted. The method is set to
    // GET so that the error body is written, and the null parser and flag mean no body is read and
    // the connection closes.
    auto refuse = [&](int status, const apierror::ApiError& api) {
      HttpRequest req;
      req.method = "GET";
      req.raw_path = "/";
      req.remote = conn->remote;
      ExchangeImpl ex(s, buf, nullptr, std::move(req), id, ctx_, nullptr);
      handler_->Refuse(ex, status, api.code, api.message);
      ex.Finish();
    };
    if (ec) {
      if (ec == boost::asio::error::operation_aborted) return;  // shutting down while idle
      // No byte of a request arrived, so there is nothing to answer.
      if (!parser.got_some() && buf.size() == 0) return;        // closed or idle time-out
      if (ec == http::error::header_limit) {
        refuse(400, apierror::kRequestHeaderSectionTooLarge);
      } else if (s.timed_out()) {
        refuse(400, apierror::kRequestTimeout);
      } else if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
                 ec == boost::asio::error::eof) {
        return;
      } else {
        refuse(400, apierror::kBadRequest);
      }
      return;
    }
    auto& msg = parser.get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // "/b/k?uploads" gives q = 4, raw_path "/b/k" and raw_query "uploads". Without '?', substr up
    // to npos takes the whole target.
    auto q = req.target.find('?');
    req.raw_path = req.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    req.version = msg.version();
    req.keep_alive = msg.keep_alive();
    req.remote = conn->remote;
    int count = 0;
    for (const auto& f : msg) {
      std::string name(f.name_string());
      strings::AsciiLowerInPlace(name);
      std::string value(f.value());
      req.headers.emplace_back(std::move(name), std::move(value));
      ++count;
    }
    // Repeated names count one by one; with the default limit, 100 fields pass and 101 are
    // refused.
    if (count > options_.max_header_count) {
      refuse(400, apierror::kRequestHeaderSectionTooLarge);
      return;
    }
    req.chunked = parser.chunked();
    if (auto cl = parser.content_length()) req.content_length = *cl;
    if (const auto* e = req.Header("expect")) {
      req.expect_continue = strings::EqualsIgnoreAsciiCase(*e, "100-continue");
    }
    // req and id are moved away here, so whatever needs them, including refuse, must come earlier.
    ExchangeImpl ex(s, buf, &parser, std::move(req), std::move(id), ctx_, &stopping_);
    handler_->Serve(ex);
    if (!ex.Finish()) return;
  }
}

}  // namespace kuvra::platform::s3
