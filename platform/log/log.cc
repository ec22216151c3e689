/*
 * Builds loggers and carries each record from the call to its destination. A Logger is a handle:
 * copies share one Core with the level, settings and sink, and add their own name and fields.
 * Write drops records below the level, fills a Record with views, encodes it and passes the text
 * to the sink. The process-wide logger and the redirection of the standard log live in one
 * ProcessState behind a mutex, created on first use.
 */
#include "platform/log/log.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/log/encoder.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::log {
namespace {

// A level above every real one: nothing is enabled.
constexpr int8_t kOff = 6;

// Writes whole records to a file descriptor, one write(2) loop per record
// under a mutex so that records of concurrent callers never interleave.
class FdSink final : public Sink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    // Standard output and error are passed in as not owned and must stay open for the rest of the
    // process.
    if (owned_) ::close(fd_);
  }
  void Write(std::string_view rec) override {
    std::lock_guard g(mu_);
    const char* p = rec.data();
    size_t left = rec.size();
    while (left > 0) {
      // write may take fewer bytes than asked, so the loop goes on from where it stopped.
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere to report a failing log destination
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void Sync() override {
    std::lock_guard g(mu_);
    if (owned_) ::fdatasync(fd_);
  }

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
};

std::string_view ShortCaller(std::string_view file) {
  // Keep the last directory and the file name.
  size_t last = file.rfind('/');
  // A slash at index 0 must stop here, because last - 1 would wrap around. "/src/log/log.cc" gives
  // "log/log.cc"; "main.cc" stays whole.
  if (last == std::string_view::npos || last == 0) return file;
  size_t prev = file.rfind('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

std::string Demangle(const char* sym) {
  // backtrace_symbols gives "binary(mangled+0xoff) [0xaddr]".
  std::string_view s(sym);
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string_view::npos ? 0 : open);
  // Without a symbol name, as in "app(+0x1a2b)", there is nothing to demangle and the whole text
  // is kept.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(s);
  }
  std::string mangled(s.substr(open + 1, plus - open - 1));
  int status = 0;
  char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  // Names that are not mangled C++, such as main, make the call fail and are used as they are.
  std::string out = status == 0 && dem ? dem : mangled;
  std::free(dem);
  return out;
}

// Lists at most 64 frames, innermost first, one per line. Frame 0 is this function itself, so skip
// must count it.
std::string CaptureStack(int skip) {
  constexpr int kMax = 64;
  void* frames[kMax];
  int n = ::backtrace(frames, kMax);
  char** syms = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; i++) {
    if (!out.empty()) out += '\n';
    // backtrace_symbols returns null when it can't allocate; the bare addresses are printed then.
    out += syms ? Demangle(syms[i]) : fmt::format("{}", frames[i]);
  }
  // The strings lie in the same block as the array, so one free releases them all.
  std::free(syms);
  return out;
}

bool NoTime() {
  const char* v = std::getenv("KUVRA_LOG_NOTIME");
  return v != nullptr && *v != '\0';
}

}  // namespace

// Shared by a logger and all copies made from it, so SetLevel on one changes the level of all. The
// level is atomic because it can change while other threads log; the other fields are set once,
// before the logger is handed out.
struct Logger::Core {
  std::atomic<int8_t> level{kOff};
  Encoding encoding = Encoding::kConsole;
  bool development = false;
  bool caller = false;
  bool stack = false;
  bool color = false;
  bool notime = false;
  std::shared_ptr<Sink> sink;
};

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kDPanic: return "dpanic";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  return "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower = strings::AsciiLower(text);
  // Relies on the levels being consecutive integers. Case is ignored, so "WARN" matches "warn",
  // but the full name is needed.
  for (int l = static_cast<int>(Level::kDebug); l <= static_cast<int>(Level::kFatal); l++) {
    if (LevelName(static_cast<Level>(l)) == lower) return static_cast<Level>(l);
  }
  return kLogError.Newf("unrecognized level: \"{}\"", text);
}

Field String(std::string key, std::string_view value) {
  return Field{std::move(key), Field::Kind::kString, std::string(value)};
}
Field Int(std::string key, int64_t value) {
  return Field{std::move(key), Field::Kind::kInt, value};
}
Field Uint(std::string key, uint64_t value) {
  return Field{std::move(key), Field::Kind::kUint, value};
}
Field Bool(std::string key, bool value) {
  return Field{std::move(key), Field::Kind::kBool, value};
}
Field Float(std::string key, double value) {
  return Field{std::move(key), Field::Kind::kFloat, value};
}
Field Duration(std::string key, std::chrono::nanoseconds value) {
  return Field{std::move(key), Field::Kind::kDuration, value};
}
Field NamedErr(std::string key, const errs::Error& err) {
  // An empty error still writes its key, with the text "<nil>".
  return String(std::move(key), err ? err.Message() : "<nil>");
}
Field Err(const errs::Error& err) { return NamedErr("error", err); }

Result<Logger> NewWithSink(const Config& cfg, std::shared_ptr<Sink> sink) {
  Encoding enc;
  if (cfg.encoding == "console") {
    enc = Encoding::kConsole;
  } else if (cfg.encoding == "json") {
    enc = Encoding::kJSON;
  } else {
    return kLogError.Newf("unknown encoding \"{}\" (want \"console\" or \"json\")", cfg.encoding);
  }
  if (!sink) return kLogError.New("no output");
  auto core = std::make_shared<Logger::Core>();
  core->level.store(static_cast<int8_t>(cfg.level));
  core->encoding = enc;
  core->development = cfg.development;
  core->caller = cfg.caller;
  core->stack = cfg.stack;
  core->color = cfg.color;
  core->notime = NoTime();
  core->sink = std::move(sink);
  // Starts on the shared silent core and is then given its own.
  Logger l;
  l.core_ = std::move(core);
  return l;
}

Result<Logger> New(const Config& cfg) {
  std::shared_ptr<Sink> sink;
  if (cfg.output == "stderr" || cfg.output.empty()) {
    sink = std::make_shared<FdSink>(STDERR_FILENO, false);
  } else if (cfg.output == "stdout") {
    sink = std::make_shared<FdSink>(STDOUT_FILENO, false);
  } else {
    // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
    // out of programs started by exec.
    int fd = ::open(cfg.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Saved first, because formatting the message may change errno.
      int e = errno;
      return kLogError.Wrap(errs::FromErrno(fmt::format("open {}", cfg.output), e));
    }
    sink = std::make_shared<FdSink>(fd, true);
  }
  // If this fails, the sink is destroyed on return and closes the file opened above.
  return NewWithSink(cfg, std::move(sink));
}

Logger::Logger() {
  // One core without a sink serves all default-constructed loggers, so core_ can be used without a
  // null check.
  static const std::shared_ptr<Core> nop = [] {
    auto c = std::make_shared<Core>();
    c->level.store(kOff);
    return c;
  }();
  core_ = nop;
}

Logger Logger::Named(std::string_view name) const {
  Logger l = *this;
  if (name.empty()) return l;
  // Names nest with dots: "api" followed by Named("db") gives "api.db".
  l.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return l;
}

Logger Logger::WithFields(std::vector<Field> fields) const {
  Logger l = *this;
  if (fields.empty()) return l;
  // Builds a new vector, because other loggers may share the old one. Earlier fields stay in
  // front.
  auto all = std::make_shared<std::vector<Field>>();
  if (fields_) *all = *fields_;
  for (auto& f : fields) all->push_back(std::move(f));
  l.fields_ = std::move(all);
  return l;
}

bool Logger::Enabled(Level level) const {
  // Relaxed order is enough, as no other data depends on the level; a change may be seen slightly
  // late.
  return static_cast<int8_t>(level) >= core_->level.load(std::memory_order_relaxed);
}

void Logger::SetLevel(Level level) const {
  // The core without a sink is shared by unrelated loggers, so its level must stay at kOff.
  if (core_->sink) core_->level.store(static_cast<int8_t>(level));
}

Level Logger::level() const {
  int8_t v = core_->level.load();
  // kOff is not a Level, so a silent logger reports kFatal, the nearest real one.
  return v > static_cast<int8_t>(Level::kFatal) ? Level::kFatal : static_cast<Level>(v);
}

void Logger::Write(Level level, const Msg& m, const Field* const* fields, size_t n) const {
  const Core& c = *core_;
  if (Enabled(level) && c.sink) {
    Record r;
    r.level = level;
    r.has_time = !c.notime;
    if (r.has_time) r.time = std::chrono::system_clock::now();
    r.name = name_;
    // Record holds only views, so caller and stack are declared out here to live until Encode has
    // run.
    std::string caller;
    if (c.caller) {
      caller = fmt::format("{}:{}", ShortCaller(m.loc.file_name()), m.loc.line());
      r.caller = caller;
    }
    r.message = m.text;
    r.logger_fields = fields_.get();
    r.call_fields = fields;
    r.n_call_fields = n;
    std::string stack;
    // Development mode records stacks from warnings up, otherwise from errors up.
    Level stack_from = c.development ? Level::kWarn : Level::kError;
    if (c.stack && level >= stack_from) {
      // Unless calls are inlined, this leaves out CaptureStack, Write and the function that called
      // Write.
      stack = CaptureStack(3);
      r.stack = stack;
    }
    r.color = c.color;
    c.sink->Write(Encode(c.encoding, r));
  }
  // Stands outside the level check, so a development logger aborts even when the record was
  // filtered out.
  if (level == Level::kDPanic && c.development) {
    Sync();
    std::abort();
  }
}

void Logger::Terminate(Level level) const {
  Sync();
  // Neither _Exit nor abort can be relied on to flush C streams, so it is done here.
  std::fflush(nullptr);
  if (level == Level::kFatal) std::_Exit(1);
  std::abort();
}

void Logger::Sync() const {
  if (core_->sink) core_->sink->Sync();
}

namespace {

struct ProcessState {
  std::mutex mu;
  Logger logger;
  // The standard log's redirection.
  bool std_redirected = false;
  Logger std_logger;
  Level std_level = Level::kInfo;
};

ProcessState& Process() {
  // Never destroyed: records may be written while other statics go away.
  static ProcessState* s = [] {
    auto* p = new ProcessState;
    Config cfg;
    auto l = New(cfg);
    // If New fails, the process logger stays the silent default.
    if (l) p->logger = *l;
    return p;
  }();
  return *s;
}

}  // namespace

Logger L() {
  ProcessState& s = Process();
  std::lock_guard g(s.mu);
  // Returns a copy made under the lock, so a later SetProcess does not affect the caller's logger.
  return s.logger;
}

Logger SetProcess(Logger logger) {
  ProcessState& s = Process();
  std::lock_guard g(s.mu);
  // After the swap the parameter holds the previous logger, which the caller can pass back to
  // restore it.
  std::swap(s.logger, logger);
  return logger;
}

void StdPrint(std::string_view text) {
  ProcessState& s = Process();
  Logger target;
  Level level;
  bool redirected;
  {
    // The settings are copied so that the lock is free during the write; a sink that calls L()
    // would otherwise deadlock.
    std::lock_guard g(s.mu);
    redirected = s.std_redirected;
    target = s.std_logger;
    level = s.std_level;
  }
  // Both paths add their own line end, so one trailing newline is removed; "a\n\n" keeps the
  // other.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (redirected) {
    target.Log(level, Msg(text));
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  // A temporary sink is enough for one line: it does not own the descriptor, so its destructor
  // leaves it open.
  FdSink(STDERR_FILENO, false).Write(line);
}

void StdFatal(std::string_view text) {
  StdPrint(text);
  L().Sync();
  std::fflush(nullptr);
  // Skips exit handlers and static destructors, as Terminate does for kFatal.
  std::_Exit(1);
}

std::function<void()> RedirectStdLog(Logger logger, Level level) {
  ProcessState& s = Process();
  std::lock_guard g(s.mu);
  bool prev_on = s.std_redirected;
  Logger prev_logger = s.std_logger;
  Level prev_level = s.std_level;
  s.std_redirected = true;
  s.std_logger = std::move(logger);
  s.std_level = level;
  // Puts back the state saved at this call, so nested redirections must be undone in reverse
  // order. After redirecting to A and then B, undoing A first and B second would leave A active.
  // The function takes the process lock itself.
  return [prev_on, prev_logger, prev_level] {
    ProcessState& st = Process();
    std::lock_guard g2(st.mu);
    st.std_redirected = prev_on;
    st.std_logger = prev_logger;
    st.std_level = prev_level;
  };
}

}  // namespace kuvra::platform::log
