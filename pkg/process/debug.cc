#include "pkg/process/debug.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#ifdef KUVRA_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

#include "internal/version/version.h"
#include "pkg/cfgstruct/prompts.h"
#include "platform/cli/flag.h"
#include "platform/cli/text.h"
#include "platform/strings/strings.h"

namespace kuvra::pkg::process {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int kMaxConnections = 16;

struct Answer {
  http::status status = http::status::ok;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

Answer NotImplemented(std::string_view what) {
  return {http::status::not_implemented, "text/plain; charset=utf-8",
          fmt::format("{} is not available in this program\n", what)};
}

std::mutex profile_mu;  // one CPU profile at a time

Answer CPUProfile(std::string_view query) {
#ifdef KUVRA_HAVE_PROFILER
  int seconds = 30;
  for (size_t at = 0; at < query.size();) {
    size_t amp = query.find('&', at);
    std::string_view kv = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    if (kv.rfind("seconds=", 0) == 0) {
      auto v = platform::cli::ParseInt(kv.substr(8), 1, 300);
      if (!v) return {http::status::bad_request, "text/plain; charset=utf-8", "seconds must be 1 to 300\n"};
      seconds = static_cast<int>(*v);
    }
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  std::unique_lock lock(profile_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    return {http::status::internal_server_error, "text/plain; charset=utf-8",
            "Could not enable CPU profiling: profiling already in use\n"};
  }
  char path[] = "/tmp/kuvra-cpu-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {http::status::internal_server_error, "text/plain; charset=utf-8", "no temporary file\n"};
  close(fd);
  if (!ProfilerStart(path)) {
    unlink(path);
    return {http::status::internal_server_error, "text/plain; charset=utf-8", "Could not enable CPU profiling\n"};
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  return {http::status::ok, "application/octet-stream", std::move(data)};
#else
  (void)query;
  return NotImplemented("CPU profiling");
#endif
}

// The lines of a /proc file (of this process) that start with one of
// keys, or all of them when keys is empty; nothing when it cannot be read.
std::string ProcLines(const char* file, std::initializer_list<std::string_view> keys) {
  std::ifstream in(file);
  std::string out, line;
  while (std::getline(in, line)) {
    if (keys.size() == 0 ||
        std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return line.rfind(k, 0) == 0; })) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

// Where the process's memory is: its resident and peak sizes and threads,
// the kernel's resident sums (smaps_rollup: anonymous, file-backed, huge
// pages), and the allocator's view (bytes in use, free bytes its arenas keep,
// large blocks mapped on their own, the number of arenas). Resident memory
// well above the bytes in use is kept by the allocator's arenas.
Answer Memory() {
  std::string body = ProcLines("/proc/self/status", {"VmRSS:", "VmHWM:", "VmSize:", "Threads:"});
  body += ProcLines("/proc/self/smaps_rollup", {});
  const struct mallinfo2 mi = mallinfo2();
  int arenas = 0;
  char* info = nullptr;
  size_t info_size = 0;
  if (FILE* f = open_memstream(&info, &info_size)) {
    malloc_info(0, f);
    std::fclose(f);
    for (std::string_view s(info, info_size); !s.empty();) {
      const size_t at = s.find("<heap nr=");
      if (at == std::string_view::npos) break;
      arenas++;
      s.remove_prefix(at + 1);
    }
    std::free(info);
  }
  constexpr double kKiB = 1024;
  body += fmt::format(
      "malloc in use:        {:.0f} kB\n"
      "malloc free in arenas: {:.0f} kB\n"
      "malloc arena bytes:   {:.0f} kB\n"
      "malloc mapped blocks: {:.0f} kB ({} blocks)\n"
      "malloc arenas:        {}\n",
      static_cast<double>(mi.uordblks + mi.hblkhd) / kKiB, static_cast<double>(mi.fordblks) / kKiB,
      static_cast<double>(mi.arena) / kKiB, static_cast<double>(mi.hblkhd) / kKiB, mi.hblks, arenas);
  return {http::status::ok, "text/plain; charset=utf-8", std::move(body)};
}

const char* kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "<p>/debug/pprof/</p>\n"
    "<ul>\n"
    "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile (gperftools format; ?seconds=N)</li>\n"
    "<li><a href=\"cmdline\">cmdline</a>: the command line of this program</li>\n"
    "<li><a href=\"../memory\">/debug/memory</a>: resident memory, its kinds, and the allocator's arenas</li>\n"
    "</ul>\n"
    "<p>Goroutine, heap, symbol and trace profiles have no meaning here and answer 501.</p>\n"
    "</body></html>\n";

Answer Route(std::string_view target, const metrics::Registry& reg) {
  std::string_view path = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (path == "/health") return {http::status::ok, "text/plain; charset=utf-8", "OK\n"};
  if (path == "/version" || path.rfind("/version/", 0) == 0) {
    auto a = internal::version::DebugHandler();
    return {static_cast<http::status>(a.status), a.content_type, a.body};
  }
  if (path == "/mon" || path.rfind("/mon/", 0) == 0) {
    std::string_view rest = path.substr(4);
    auto a = metrics::ServeHTTP(reg, rest.empty() ? "/" : rest);
    return {static_cast<http::status>(a.status), a.content_type, a.body};
  }
  if (path == "/debug/pprof/") return {http::status::ok, "text/html; charset=utf-8", kIndex};
  if (path == "/debug/pprof/cmdline") return {http::status::ok, "text/plain; charset=utf-8",
                                              RedactedCommandLine(platform::cli::ProcessArgs())};
  if (path == "/debug/pprof/profile") return CPUProfile(query);
  if (path == "/debug/memory") return Memory();
  if (path.rfind("/debug/pprof/", 0) == 0) return NotImplemented(fmt::format("profile {}", path.substr(13)));
  return {http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n"};
}

// Accept failures after which the listener is still good: the resources of
// the process or the host ran out, or a queued connection failed before it
// was taken.
bool TemporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EINTR: case EAGAIN:
    case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EPERM:
      return true;
    default:
      return false;
  }
}

constexpr std::string_view kRedacted = "REDACTED";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A query key as it reads once its escapes are undone, in lower case (a bad
// escape is kept as it stands).
std::string QueryKey(std::string_view raw) {
  std::string key;
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < raw.size() && platform::strings::HexDigitValue(raw[i + 1]) >= 0 && platform::strings::HexDigitValue(raw[i + 2]) >= 0) {
      c = static_cast<char>(platform::strings::HexDigitValue(raw[i + 1]) * 16 + platform::strings::HexDigitValue(raw[i + 2]));
      i += 2;
    }
    key += platform::strings::AsciiToLower(c);
  }
  return key;
}

// The value with the passwords of a URL ("scheme://user:password@host/...?
// password=...") replaced by "REDACTED": the userinfo's password and the
// value of every "password" query parameter. Anything else, and a value that
// is not a URL, is returned as it stands.
std::string RedactURLPasswords(std::string_view value) {
  size_t sep = value.find("://");
  if (sep == std::string_view::npos || sep == 0 || !IsAlpha(value[0])) return std::string(value);
  for (char c : value.substr(0, sep)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::string(value);
  }
  std::string out(value.substr(0, sep + 3));
  std::string_view rest = value.substr(sep + 3);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      out += userinfo.substr(0, colon + 1);
      out += kRedacted;
      authority.remove_prefix(at);
    }
  }
  out += authority;
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out += rest;
    return out;
  }
  out += rest.substr(0, q + 1);
  std::string_view query = rest.substr(q + 1);
  std::string_view fragment;
  if (size_t h = query.find('#'); h != std::string_view::npos) {
    fragment = query.substr(h);
    query = query.substr(0, h);
  }
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && eq + 1 < part.size() && QueryKey(part.substr(0, eq)) == "password") {
      out += part.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += part;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  out += fragment;
  return out;
}

}  // namespace

std::string RedactedCommandLine(const std::vector<std::string>& args) {
  static const std::set<std::string, std::less<>> secret = {"api-key", "enc.key", "vemza.secret-key"};
  std::string out;
  bool redact_next = false;
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    size_t eq = a.find('=');
    bool is_option = a.rfind("-", 0) == 0;
    std::string_view key;
    if (a.rfind("--", 0) == 0) key = std::string_view(a).substr(2, eq == std::string::npos ? eq : eq - 2);
    if (redact_next) {
      a = kRedacted;
      redact_next = false;
    } else if (secret.contains(key)) {
      if (eq == std::string::npos) redact_next = true;
      else a = a.substr(0, eq + 1) + std::string(kRedacted);
    } else if (is_option && eq != std::string::npos) {
      a = a.substr(0, eq + 1) + RedactURLPasswords(std::string_view(a).substr(eq + 1));
    } else {
      // An option's value given as the next argument, or any other argument.
      a = RedactURLPasswords(a);
    }
    if (i) out += '\0';
    out += a;
  }
  return out;
}

struct DebugServer::State {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string address;
  log::Logger logger;
  const metrics::Registry* registry = nullptr;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // connections being served
  std::jthread accept_thread;
};

namespace {

void Serve(const std::shared_ptr<DebugServer::State>& st, tcp::socket sock) {
  timeval tv{10, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  beast::flat_buffer buf(16 * 1024);
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  parser.header_limit(16 * 1024);
  beast::error_code ec;
  http::read(sock, buf, parser, ec);
  if (ec) return;
  const auto& req = parser.get();
  Answer a;
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    a = {http::status::method_not_allowed, "text/plain; charset=utf-8", "method not allowed\n"};
  } else {
    a = Route(std::string_view(req.target().data(), req.target().size()), *st->registry);
  }
  http::response<http::string_body> res{a.status, req.version()};
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  res.keep_alive(false);
  res.body() = req.method() == http::verb::head ? std::string() : std::move(a.body);
  res.prepare_payload();
  http::write(sock, res, ec);
  if (ec) st->logger.Error(fmt::format("error writing data to client {}", ec.message()));
  sock.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

const std::string& DebugServer::Address() const { return state_->address; }

DebugServer::~DebugServer() {
  state_->stopping = true;
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  if (state_->accept_thread.joinable()) state_->accept_thread.join();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->active == 0; });
}

Result<std::unique_ptr<DebugServer>> StartDebugServer(const std::string& addr, const log::Logger& logger,
                                                      const metrics::Registry& registry) {
  KUVRA_ASSIGN_OR_RETURN(auto hp, cfgstruct::SplitHostPort(addr));
  auto st = std::make_shared<DebugServer::State>();
  st->logger = logger;
  st->registry = &registry;
  beast::error_code ec;
  tcp::resolver resolver(st->ioc);
  auto results = resolver.resolve(hp.first.empty() ? "0.0.0.0" : hp.first, hp.second.empty() ? "0" : hp.second,
                                  tcp::resolver::passive, ec);
  if (ec || results.empty()) return errs::Errorf("listen tcp {}: {}", addr, ec ? ec.message() : "no address");
  tcp::endpoint ep = results.begin()->endpoint();
  st->acceptor.open(ep.protocol(), ec);
  if (!ec) st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) st->acceptor.bind(ep, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errs::Errorf("listen tcp {}: {}", addr, ec.message());
  auto local = st->acceptor.local_endpoint(ec);
  st->address = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                        : fmt::format("{}:{}", local.address().to_string(), local.port());
  logger.Debug(fmt::format("debug server listening on {}", st->address));
  st->accept_thread = std::jthread([st] {
    auto backoff = std::chrono::milliseconds(0);
    while (true) {
      tcp::socket sock(st->ioc);
      beast::error_code aec;
      st->acceptor.accept(sock, aec);
      if (st->stopping) return;
      if (aec && TemporaryAcceptError(aec)) {
        // Out of descriptors or memory, or a connection that failed while
        // queued: wait a little (5 ms doubling up to 1 s) and go on.
        backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      if (aec) {
        st->logger.Error("debug server died", log::String("error", aec.message()));
        return;
      }
      backoff = std::chrono::milliseconds(0);
      {
        std::lock_guard lock(st->mu);
        if (st->active >= kMaxConnections) continue;  // the socket closes here
        st->active++;
      }
      std::thread([st, s = std::move(sock)]() mutable {
        Serve(st, std::move(s));
        std::lock_guard lock(st->mu);
        st->active--;
        st->cv.notify_all();
      }).detach();
    }
  });
  auto server = std::unique_ptr<DebugServer>(new DebugServer());
  server->state_ = std::move(st);
  return server;
}

}  // namespace kuvra::pkg::process
