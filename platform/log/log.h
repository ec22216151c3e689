// Structured, levelled logging.
//
// A Logger is a cheap, copyable handle: a shared core (level, encoder, sink)
// plus a name and fields of its own. Records carry a level, a message, the
// logger's name, optionally the caller and a stack, and typed fields:
//
//   auto logger = log::L().Named("ecclient");
//   logger.Warn("upload failed", log::String("node", id), log::Err(err));
//
// Two encodings:
//   console: tab-separated time, level, name, caller, message, then the
//            fields as one JSON object (parts that are absent are skipped);
//   json:    one JSON object with the keys "L" (level), "T" (time, ISO 8601),
//            "N" (name), "C" (caller), "M" (message), the fields, "S" (stack).
// The time is left out in both when the environment variable
// KUVRA_LOG_NOTIME is non-empty at the time the logger is built.
//
// Levels: debug < info < warn < error < dpanic < panic < fatal. A panic
// record aborts the process after it is written; a fatal record exits with
// status 1; a dpanic record aborts only in development mode.
//
// Thread safety: every operation of Logger is safe for concurrent use; each
// record reaches the sink in one write.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/errs/result.h"

namespace kuvra::platform::log {

// The class of the logger's own configuration errors.
inline const errs::Class kLogError{"log error"};

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelName(Level level);
// The level named by text, in any letter case; on failure an error of class
// Error: "log error: unrecognized level: \"<text>\"".
Result<Level> ParseLevel(std::string_view text);

// One typed key/value pair of a record. Plain value; build it with the
// helpers below.
struct Field {
  enum class Kind : uint8_t { kString, kInt, kUint, kBool, kFloat, kDuration };
  std::string key;
  Kind kind = Kind::kString;
  std::variant<std::string, int64_t, uint64_t, bool, double, std::chrono::nanoseconds> value;
};

Field String(std::string key, std::string_view value);
Field Int(std::string key, int64_t value);
Field Uint(std::string key, uint64_t value);
Field Bool(std::string key, bool value);
Field Float(std::string key, double value);
// Written as text in the short form of durations ("1.5s", "250ms", "1m30s").
Field Duration(std::string key, std::chrono::nanoseconds value);
// The error's text under the key "error" (an empty error writes "<nil>").
Field Err(const errs::Error& err);
Field NamedErr(std::string key, const errs::Error& err);

// A value written as its text: value.String() when it has that member, else
// value.ToString(), else whatever fmt makes of it.
template <typename T>
Field Stringer(std::string key, const T& value) {
  if constexpr (requires { { value.String() } -> std::convertible_to<std::string_view>; }) {
    return String(std::move(key), value.String());
  } else if constexpr (requires { { value.ToString() } -> std::convertible_to<std::string_view>; }) {
    return String(std::move(key), value.ToString());
  } else {
    return String(std::move(key), fmt::format("{}", value));
  }
}

// Picks the field kind from the value's type: integers, bools, floats,
// durations, errors and texts keep their kind; anything else formattable by
// fmt is written as text.
template <typename T>
Field Any(std::string key, const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Bool(std::move(key), value);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Int(std::move(key), value);
  } else if constexpr (std::is_integral_v<D>) {
    return Uint(std::move(key), value);
  } else if constexpr (std::is_floating_point_v<D>) {
    return Float(std::move(key), value);
  } else if constexpr (std::is_convertible_v<const D&, std::chrono::nanoseconds>) {
    return Duration(std::move(key), value);
  } else if constexpr (std::is_same_v<D, errs::Error>) {
    return NamedErr(std::move(key), value);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return String(std::move(key), std::string_view(value));
  } else {
    return Stringer(std::move(key), value);
  }
}

// The message of a record together with the place it was logged from.
// Converts implicitly from anything that converts to std::string_view, so
// call sites write logger.Info("text", ...).
struct Msg {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  Msg(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// Where records go. Implementations must be safe for concurrent use; Write
// receives one whole record (ending in "\n") per call.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view record) = 0;
  virtual void Sync() {}
};

struct Config {
  Level level = Level::kWarn;
  std::string encoding = "console";  // "console" or "json"
  std::string output = "stderr";     // "stderr", "stdout" or a file path (appended to)
  bool development = false;          // dpanic aborts; stacks from warn on (when stack is set)
  bool caller = false;               // record "C": directory/file.cc:line
  bool stack = false;                // record "S" at error and above
  bool color = false;                // levels in capitals with terminal colour codes
};

class Logger;

// Builds a logger. Fails with class Error on an unknown encoding or an
// output file that cannot be opened.
Result<Logger> New(const Config& cfg);
// Builds a logger that writes to sink (for outputs other than files and the
// standard streams). Fails on an unknown encoding.
Result<Logger> NewWithSink(const Config& cfg, std::shared_ptr<Sink> sink);

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  static Logger Nop() { return Logger(); }

  // A child whose name is this name and name joined by ".".
  Logger Named(std::string_view name) const;
  // A child that adds fields to every record.
  template <typename... F>
  Logger With(F&&... fields) const {
    return WithFields({Field(std::forward<F>(fields))...});
  }
  Logger WithFields(std::vector<Field> fields) const;

  const std::string& name() const { return name_; }
  // Whether a record at level would be written.
  bool Enabled(Level level) const;
  // Changes the minimum level of this logger and every logger that shares
  // its core (its ancestors and descendants).
  void SetLevel(Level level) const;
  Level level() const;

  template <typename... F>
  void Debug(Msg m, const F&... f) const { Log(Level::kDebug, m, f...); }
  template <typename... F>
  void Info(Msg m, const F&... f) const { Log(Level::kInfo, m, f...); }
  template <typename... F>
  void Warn(Msg m, const F&... f) const { Log(Level::kWarn, m, f...); }
  template <typename... F>
  void Error(Msg m, const F&... f) const { Log(Level::kError, m, f...); }
  template <typename... F>
  void DPanic(Msg m, const F&... f) const { Log(Level::kDPanic, m, f...); }
  template <typename... F>
  [[noreturn]] void Panic(Msg m, const F&... f) const {
    Log(Level::kPanic, m, f...);
    Terminate(Level::kPanic);
  }
  template <typename... F>
  [[noreturn]] void Fatal(Msg m, const F&... f) const {
    Log(Level::kFatal, m, f...);
    Terminate(Level::kFatal);
  }

  // Writes one record at level (panic and fatal do not end the process here).
  template <typename... F>
  void Log(Level level, Msg m, const F&... f) const {
    static_assert((std::is_same_v<F, Field> && ...),
                  "record fields are built with log::String, log::Int, log::Err, ...");
    if (!Enabled(level) && level < Level::kDPanic) return;
    const Field* arr[sizeof...(F) + 1] = {&f..., nullptr};
    Write(level, m, arr, sizeof...(F));
  }

  // Flushes the sink.
  void Sync() const;

  struct Core;

 private:
  friend Result<Logger> NewWithSink(const Config& cfg, std::shared_ptr<Sink> sink);
  void Write(Level level, const Msg& m, const Field* const* fields, size_t n) const;
  [[noreturn]] void Terminate(Level level) const;

  std::shared_ptr<Core> core_;
  std::string name_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

// The process logger. Before SetProcess, a console logger at warn level on
// standard error.
Logger L();
// Installs logger as the process logger; returns the previous one.
Logger SetProcess(Logger logger);

// The standard log: plain lines ("YYYY/MM/DD HH:MM:SS text") on standard
// error, unless redirected into a structured logger.
void StdPrint(std::string_view text);
template <typename... Args>
void StdPrintf(fmt::format_string<Args...> f, Args&&... args) {
  StdPrint(fmt::format(f, std::forward<Args>(args)...));
}
// Writes text to the standard log, flushes and exits with status 1.
[[noreturn]] void StdFatal(std::string_view text);
// Sends the standard log into logger at level until the returned restore
// function is called (which puts back what was there before).
[[nodiscard]] std::function<void()> RedirectStdLog(Logger logger, Level level = Level::kInfo);

// The short text of a duration: the largest units first, zero units left
// out, fractions of the smallest unit as decimals: "0s", "1.5s", "250ms",
// "1m30s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kuvra::platform::log

namespace kuvra {
namespace log = platform::log;
}  // namespace kuvra
