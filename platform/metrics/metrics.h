// Metrics and tracing: scopes named after package paths, holding counters,
// value distributions, meters, traced tasks and stat sources, in a registry
// that can be walked (by a debug endpoint or a telemetry sender).
//
//   inline metrics::Scope& mon = metrics::Package("pkg/storage/streams");
//
//   Result<Meta> Put(const Context& ctx, ...) {
//     return mon.Trace("Put", ctx, [&](const Context& ctx) -> Result<Meta> {
//       KUVRA_RETURN_IF_ERROR(Check(...));   // an early return is recorded too
//       return Upload(ctx, ...);
//     });
//   }
//
// Trace records exactly what the traced body returns, so the propagation
// macros are safe inside it. TaskTimer is the lower-level guard beneath it,
// for tasks that do not fit one body.
//
// Every recorder is safe for concurrent use and cheap (atomics). Looking a
// recorder up by name takes a shared lock; hot callers keep the reference
// (they live as long as their registry; those of Registry::Default() live
// for the whole process).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "platform/metrics/span.h"

namespace kuvra::platform::metrics {

class TaskTimer;

// Reports one value: the series' field and its value.
using FieldFunc = std::function<void(std::string_view field, double value)>;
// Reports every value of the registry: scope, series, field, value.
using WalkFunc = std::function<void(std::string_view scope, std::string_view series,
                                    std::string_view field, double value)>;

// A monotonic (or up/down) 64-bit count. Walk field: "value".
class Counter {
 public:
  void Inc(int64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Dec(int64_t n = 1) { v_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }
  void Stats(const FieldFunc& f) const;

 private:
  std::atomic<int64_t> v_{0};
};

// Distribution of observations of type T (int64_t or double). Walk fields:
// "count", "sum", "min", "max", "recent" (min, max and recent are 0 before
// the first observation).
template <typename T>
class Distribution {
 public:
  void Observe(T v) {
    // Bounds first: a reader that sees the new count also sees bounds that
    // include v (up to the relaxed ordering of a concurrent reader).
    StoreBound(min_, v, [](T a, T b) { return a < b; });
    StoreBound(max_, v, [](T a, T b) { return a > b; });
    recent_.store(v, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_release);
  }
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  T Sum() const { return sum_.load(std::memory_order_relaxed); }
  T Min() const { return Count() ? min_.load(std::memory_order_relaxed) : T{}; }
  T Max() const { return Count() ? max_.load(std::memory_order_relaxed) : T{}; }
  T Recent() const { return recent_.load(std::memory_order_relaxed); }
  // Reports the fields, each name prefixed with prefix and each value but
  // the count multiplied by scale.
  void Stats(const FieldFunc& f, std::string_view prefix = {}, double scale = 1) const {
    std::string p(prefix);
    f(p + "count", static_cast<double>(Count()));
    f(p + "sum", static_cast<double>(Sum()) * scale);
    f(p + "min", static_cast<double>(Min()) * scale);
    f(p + "max", static_cast<double>(Max()) * scale);
    f(p + "recent", static_cast<double>(Recent()) * scale);
  }

 private:
  template <typename Better>
  static void StoreBound(std::atomic<T>& a, T v, Better better) {
    T cur = a.load(std::memory_order_relaxed);
    while (better(v, cur) && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  }

  std::atomic<int64_t> count_{0};
  std::atomic<T> sum_{0}, recent_{0};
  std::atomic<T> min_{std::numeric_limits<T>::max()};
  std::atomic<T> max_{std::numeric_limits<T>::lowest()};
};

using IntVal = Distribution<int64_t>;
using FloatVal = Distribution<double>;

// A total with its rate per second over the last minute or so (measured
// between the reads of the rate). Walk fields: "total", "rate".
class Meter {
 public:
  Meter();
  void Mark(int64_t n = 1) { total_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Total() const { return total_.load(std::memory_order_relaxed); }
  double Rate() const;
  void Stats(const FieldFunc& f) const;

 private:
  std::atomic<int64_t> total_{0};
  mutable std::mutex mu_;
  // (time, total) samples taken by Rate, oldest first, spanning about a minute.
  mutable std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> samples_;
};

// Statistics of one traced task (function) of a scope. Walk fields:
// "current" (in flight), "highwater", "total" (started), "success",
// "errors", "panics" (ended by an exception), "errors.<class>" per error
// class (spaces turned into "_"), and the distributions of durations in
// seconds as "success_times.<f>" and "failure_times.<f>" (count, sum, min,
// max, recent).
class Func {
 public:
  Func(std::string_view scope, std::string name);
  Func(const Func&) = delete;
  Func& operator=(const Func&) = delete;

  // Starts a traced task of this function under ctx (see TaskTimer).
  TaskTimer Task(const Context& ctx = {});

  const std::string& name() const { return name_; }
  const std::string& scope() const { return scope_; }
  int64_t Current() const { return current_.load(); }
  int64_t Highwater() const { return highwater_.load(); }
  int64_t Total() const { return total_.load(); }
  int64_t Successes() const { return success_.load(); }
  int64_t Errors() const { return errors_.load(); }
  int64_t Panics() const { return panics_.load(); }
  // Count of errors of the given class name (see ErrorClassName).
  int64_t ErrorsOfClass(std::string_view cls) const;
  // Text of the most recent error, "" when none.
  std::string LastError() const;
  void Stats(const FieldFunc& f) const;

 private:
  friend class TaskTimer;
  void Start();
  void End(std::chrono::nanoseconds d, const errs::Error& err, bool panicked);

  std::string scope_;
  std::string name_;
  std::atomic<int64_t> current_{0}, highwater_{0}, total_{0}, success_{0}, errors_{0}, panics_{0};
  IntVal success_ns_, failure_ns_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> error_classes_;
  std::string last_error_;
};

// The class name under which an error is counted: the text of its error
// class; else "canceled" / "deadline exceeded" for context errors; else
// "combined" for a combined error; else "error". "" for no error.
std::string ErrorClassName(const errs::Error& err);

// RAII guard of one traced, timed task. Records the start at construction
// and the end exactly once: at Done or, failing that, at destruction (a
// success, or a panic when destroyed by an exception). Move-only; use from
// one thread at a time.
class TaskTimer {
 public:
  TaskTimer(Func& f, const Context& parent);
  TaskTimer(TaskTimer&& o) noexcept;
  TaskTimer& operator=(TaskTimer&&) = delete;
  TaskTimer(const TaskTimer&) = delete;
  TaskTimer& operator=(const TaskTimer&) = delete;
  ~TaskTimer();

  // The context to pass to nested work: it carries this task's span, so
  // tasks started under it record this one as their parent.
  const Context& ctx() const { return ctx_; }
  uint64_t span_id() const { return span_id_; }

  // Ends the task with err (empty = success) and returns err.
  errs::Error Done(errs::Error err);
  // Ends the task with success.
  void Done() { Finish({}, false); }
  // Ends the task with the result's error and returns the result.
  template <typename T>
  Result<T> Done(Result<T> r) {
    Finish(r.err(), false);
    return r;
  }

 private:
  void Finish(const errs::Error& err, bool panicked);

  Func* f_;
  Context ctx_;
  std::shared_ptr<SpanCollector> collector_;
  uint64_t span_id_ = 0, parent_id_ = 0, trace_id_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::system_clock::time_point wall_start_;
  int uncaught_ = 0;
  bool done_ = true;
};

// A named group of series: one per package path. Safe for concurrent use.
// Recorders live as long as the scope; the references stay valid.
class Scope {
 public:
  explicit Scope(std::string name);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  const std::string& name() const { return name_; }

  Func& Function(std::string_view name);
  // Starts a traced task named name under ctx.
  TaskTimer Task(std::string_view name, const Context& ctx = {}) {
    return Function(name).Task(ctx);
  }
  // Runs body(task_ctx) as a traced task named name under ctx and ends the
  // task with what body returns: an errs::Error, a Result<T> (its error) or
  // nothing (a success); an exception leaving body counts as a panic and
  // goes on. task_ctx carries the task's span, so nested tasks record this
  // one as their parent. Answers body's result unchanged.
  template <typename Body>
  std::invoke_result_t<Body&, const Context&> Trace(std::string_view name, const Context& ctx, Body&& body);
  metrics::Counter& Counter(std::string_view name);
  metrics::IntVal& IntVal(std::string_view name);
  metrics::FloatVal& FloatVal(std::string_view name);
  metrics::Meter& Meter(std::string_view name);
  // Marks one occurrence on the meter of that name.
  void Event(std::string_view name) { Meter(name).Mark(1); }

  // Registers (or replaces) a stat source: at walk time fn reports the
  // fields of the series name. fn must not block for long and must not
  // register sources itself.
  void Chain(std::string_view name, std::function<void(const FieldFunc&)> fn);

  // Calls fn for every traced task of this scope, in name order.
  void ForEachFunc(const std::function<void(const Func&)>& fn) const;

  // Reports every value of this scope: series in name order; within a
  // series, tasks, counters, int values, float values, meters, sources.
  void Walk(const std::function<void(std::string_view series, std::string_view field,
                                     double value)>& fn) const;

 private:
  struct Entry;
  Entry& Get(std::string_view name);

  std::string name_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

namespace internal {
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace internal

template <typename Body>
std::invoke_result_t<Body&, const Context&> Scope::Trace(std::string_view name, const Context& ctx, Body&& body) {
  using R = std::invoke_result_t<Body&, const Context&>;
  TaskTimer t = Task(name, ctx);
  if constexpr (std::is_void_v<R>) {
    body(t.ctx());
    t.Done();
  } else if constexpr (std::is_same_v<R, errs::Error>) {
    return t.Done(body(t.ctx()));
  } else {
    static_assert(internal::IsResult<R>::value, "a traced body returns void, errs::Error or Result<T>");
    return t.Done(body(t.ctx()));
  }
}

// The set of scopes. Safe for concurrent use; scopes live as long as the
// registry.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process-wide registry; safe to use from static initialisers and
  // never destroyed.
  static Registry& Default();

  // The scope of that name, created on first use.
  metrics::Scope& Scope(std::string_view name);

  // Calls fn for every scope, in name order.
  void ForEachScope(const std::function<void(const metrics::Scope&)>& fn) const;

  // Reports every value: scopes in name order, each walked as Scope::Walk.
  void Walk(const WalkFunc& fn) const;

  // One line per value: "<scope>.<series> <field> <value>\n".
  std::string Text() const;
  // {"<scope>": {"<series>": {"<field>": value, ...}, ...}, ...} in walk
  // order; values that are not finite are written as null.
  std::string JSON() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<metrics::Scope>, std::less<>> scopes_;
};

// The scope of a package path in the default registry:
//   inline metrics::Scope& mon = metrics::Package("pkg/x");
inline Scope& Package(std::string_view path) { return Registry::Default().Scope(path); }

// Chains statistics of the process into scope "env" of reg: series
// "process" with "uptime_seconds", "rss_bytes", "vm_bytes", "threads",
// "fds", "user_seconds", "system_seconds", "max_rss_bytes".
void RegisterProcessStats(Registry& reg);
// Chains host statistics into scope "env" of reg: series "host" with
// "load1", "load5", "load15", "mem_total_bytes", "mem_available_bytes",
// "uptime_seconds".
void RegisterHostStats(Registry& reg);

// The answer of the HTTP presentation of a registry.
struct HTTPAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};
// Serves path (below the mount point, e.g. "/stats"): "/" an index of the
// pages, "/stats" the text form, "/stats/json" the JSON form, "/funcs" the
// traced tasks with their counts and last errors; 404 otherwise.
HTTPAnswer ServeHTTP(const Registry& reg, std::string_view path);

}  // namespace kuvra::platform::metrics

namespace kuvra {
namespace metrics = platform::metrics;
}  // namespace kuvra
