/*
 * Records counts, rates, timings and errors, and reports them as named numeric fields. A TaskTimer
 * brackets one call: its constructor starts the Func and derives a child context, and Done or the
 * destructor ends it once and passes a span to the collector if the context carried one. Scopes
 * create recorders by name on first use and do not remove them, so the references they hand out
 * live as long as the scope. A walk goes from registry to scope to recorder, and calls the
 * callbacks after releasing the scope and registry locks.
 */
#include "platform/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>

namespace kuvra::platform::metrics {
namespace {

template <typename T>
void StoreMax(std::atomic<T>& a, T v) {
  // A failed exchange reloads cur, so the loop ends either when v is stored or when another thread
  // has stored a value at least as large.
  T cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

void Counter::Stats(const FieldFunc& f) const { f("value", static_cast<double>(Value())); }

// The starting sample means samples_ is never empty, which Rate relies on when it takes the front
// and the back.
Meter::Meter() { samples_.emplace_back(std::chrono::steady_clock::now(), 0); }

double Meter::Rate() const {
  using namespace std::chrono;
  auto now = steady_clock::now();
  int64_t total = Total();
  std::lock_guard g(mu_);
  // The oldest sample within the window (or the newest one before it) is
  // the base of the rate.
  constexpr auto kWindow = seconds(60);
  // The second sample is tested, not the first, so one sample at least 60 s old stays as the base.
  // With samples at 0, 30 and 70 s and now at 100 s, the first is dropped and the rate covers the
  // 70 s since the second.
  while (samples_.size() > 1 && now - samples_[1].first >= kWindow) {
    samples_.erase(samples_.begin());
  }
  // A copy, because the append below may move the samples in memory.
  auto [t, base] = samples_.front();
  // Samples are added only here and at least a second apart, so frequent calls do not make the
  // list grow beyond about one entry per second of the window.
  if (now - samples_.back().first >= seconds(1)) {
    samples_.emplace_back(now, total);
  }
  double dt = duration<double>(now - t).count();
  // No time has passed if the clock still shows the base sample's instant; the rate is then 0
  // instead of a division by zero.
  return dt > 0 ? static_cast<double>(total - base) / dt : 0;
}

void Meter::Stats(const FieldFunc& f) const {
  f("total", static_cast<double>(Total()));
  f("rate", Rate());
}

// The order decides: a classed error reports its class even if it also matches a cancellation, and
// a combined error is named so only if none of the earlier tests match. No error gives an empty
// name.
std::string ErrorClassName(const errs::Error& err) {
  if (!err) return "";
  if (const errs::Class* c = err.GetClass()) return c->text();
  if (err.Is(context::kCanceled)) return "canceled";
  if (err.Is(context::kDeadlineExceeded)) return "deadline exceeded";
  if (!err.Parts().empty()) return "combined";
  return "error";
}

Func::Func(std::string_view scope, std::string name) : scope_(scope), name_(std::move(name)) {}

TaskTimer Func::Task(const Context& ctx) { return TaskTimer(*this, ctx); }

void Func::Start() {
  total_.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the value before the addition, so the 1 is added again to count this call in
  // the high-water mark.
  int64_t cur = current_.fetch_add(1, std::memory_order_relaxed) + 1;
  StoreMax(highwater_, cur);
}

// Each call adds to exactly one of panics, success and errors. Panics and errors share the failure
// times, but only errors are counted by class and kept as the last error.
void Func::End(std::chrono::nanoseconds d, const errs::Error& err, bool panicked) {
  current_.fetch_sub(1, std::memory_order_relaxed);
  if (panicked) {
    panics_.fetch_add(1, std::memory_order_relaxed);
    failure_ns_.Observe(d.count());
    return;
  }
  if (!err) {
    success_.fetch_add(1, std::memory_order_relaxed);
    success_ns_.Observe(d.count());
    return;
  }
  errors_.fetch_add(1, std::memory_order_relaxed);
  failure_ns_.Observe(d.count());
  // Both texts are built before the lock is taken, to keep the locked part short.
  std::string cls = ErrorClassName(err);
  std::string text = err.Message();
  std::lock_guard g(mu_);
  error_classes_[cls]++;
  last_error_ = std::move(text);
}

int64_t Func::ErrorsOfClass(std::string_view cls) const {
  std::lock_guard g(mu_);
  auto it = error_classes_.find(cls);
  return it == error_classes_.end() ? 0 : it->second;
}

std::string Func::LastError() const {
  std::lock_guard g(mu_);
  return last_error_;
}

// The counters are read one after another without a common lock, so while calls are running the
// fields need not add up.
void Func::Stats(const FieldFunc& f) const {
  f("current", static_cast<double>(Current()));
  f("highwater", static_cast<double>(Highwater()));
  f("total", static_cast<double>(Total()));
  f("success", static_cast<double>(Successes()));
  f("errors", static_cast<double>(Errors()));
  f("panics", static_cast<double>(Panics()));
  std::vector<std::pair<std::string, int64_t>> classes;
  {
    std::lock_guard g(mu_);
    classes.assign(error_classes_.begin(), error_classes_.end());
  }
  for (auto& [cls, n] : classes) {
    std::string field = "errors." + cls;
    // Class names may contain spaces, which would split a line of Registry::Text: "deadline
    // exceeded" becomes "errors.deadline_exceeded".
    std::replace(field.begin(), field.end(), ' ', '_');
    f(field, static_cast<double>(n));
  }
  // Times are kept in nanoseconds; the factor 1e-9 reports them in seconds.
  success_ns_.Stats(f, "success_times.", 1e-9);
  failure_ns_.Stats(f, "failure_times.", 1e-9);
}

TaskTimer::TaskTimer(Func& f, const Context& parent)
    : f_(&f), uncaught_(std::uncaught_exceptions()), done_(false) {
  const internal::SpanRef* up = internal::SpanRefOf(parent);
  span_id_ = internal::NewSpanID();
  parent_id_ = up ? up->id : 0;
  // A task without a parent span starts a trace under its own span id; a nested one takes over the
  // parent's trace id.
  trace_id_ = up && up->trace_id ? up->trace_id : span_id_;
  auto ref = std::make_shared<internal::SpanRef>();
  ref->id = span_id_;
  ref->trace_id = trace_id_;
  if (up) {
    ref->collector = up->collector;
    collector_ = up->collector;
  }
  // Tasks started with this derived context find the new span as their parent; those started with
  // the original context become siblings instead.
  ctx_ = context::WithValue(parent, &internal::kSpanKey,
                            std::shared_ptr<const internal::SpanRef>(std::move(ref)));
  f_->Start();
  wall_start_ = std::chrono::system_clock::now();
  // Read last, so the set-up above is not part of the measured time. The steady clock gives the
  // duration, since the wall clock may be adjusted during the call.
  start_ = std::chrono::steady_clock::now();
}

TaskTimer::TaskTimer(TaskTimer&& o) noexcept
    : f_(o.f_),
      ctx_(o.ctx_),
      collector_(std::move(o.collector_)),
      span_id_(o.span_id_),
      parent_id_(o.parent_id_),
      trace_id_(o.trace_id_),
      start_(o.start_),
      wall_start_(o.wall_start_),
      uncaught_(o.uncaught_),
      done_(o.done_) {
  // Without this the destructor of the moved-from timer would end the same call a second time and
  // make the current count too low.
  o.done_ = true;
}

TaskTimer::~TaskTimer() {
  // Comparing with the count at construction tells a new exception from one already in flight: a
  // timer created during unwinding starts at 1 and counts as a panic only above that. A timer
  // dropped without Done and without an exception counts as a success.
  if (!done_) Finish({}, std::uncaught_exceptions() > uncaught_);
}

// Hands the error back, so a caller can write return timer.Done(err). A second call records
// nothing but still returns its argument.
errs::Error TaskTimer::Done(errs::Error err) {
  Finish(err, false);
  return err;
}

void TaskTimer::Finish(const errs::Error& err, bool panicked) {
  if (done_) return;
  done_ = true;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_);
  f_->End(d, err, panicked);
  if (!collector_) return;
  Span s;
  s.id = span_id_;
  s.parent_id = parent_id_;
  s.trace_id = trace_id_;
  s.scope = f_->scope();
  s.name = f_->name();
  s.start = wall_start_;
  s.duration = d;
  s.panicked = panicked;
  s.failed = panicked || static_cast<bool>(err);
  if (err) {
    s.error_class = ErrorClassName(err);
    s.error = err.Message();
  } else if (panicked) {
    s.error_class = "panic";
  }
  collector_->Add(std::move(s));
}

// One name can hold several kinds of recorder at once, each created when first asked for. The
// source is shared so that a walk can go on calling it while Chain replaces it.
struct Scope::Entry {
  std::unique_ptr<Func> func;
  std::unique_ptr<metrics::Counter> counter;
  std::unique_ptr<metrics::IntVal> int_val;
  std::unique_ptr<metrics::FloatVal> float_val;
  std::unique_ptr<metrics::Meter> meter;
  std::shared_ptr<const std::function<void(const FieldFunc&)>> source;
};

Scope::Scope(std::string name) : name_(std::move(name)) {}
// Defined here because deleting the entries needs the complete Entry type.
Scope::~Scope() = default;

namespace {

// Finds or creates the recorder held in slot (a member of a scope entry);
// slot is read under the shared lock and filled under the exclusive one.
template <typename T, typename Make>
T& FindOrMake(std::shared_mutex& mu, std::unique_ptr<T>& slot, Make make) {
  {
    std::shared_lock g(mu);
    if (slot) return *slot;
  }
  std::unique_lock g(mu);
  // Checked again because another thread may have filled the slot between the two locks;
  // overwriting it would destroy a recorder whose reference is already in use.
  if (!slot) slot = make();
  return *slot;
}

// Finds the value of name in a map of unique pointers, inserting make()
// under the exclusive lock when it is missing.
template <typename Map, typename Make>
auto& FindOrInsert(std::shared_mutex& mu, Map& m, std::string_view name, Make make) {
  {
    std::shared_lock g(mu);
    auto it = m.find(name);
    if (it != m.end()) return *it->second;
  }
  std::unique_lock g(mu);
  auto it = m.find(name);
  if (it == m.end()) it = m.emplace(std::string(name), make()).first;
  return *it->second;
}

}  // namespace

Scope::Entry& Scope::Get(std::string_view name) {
  return FindOrInsert(mu_, entries_, name, [] { return std::make_unique<Entry>(); });
}

Func& Scope::Function(std::string_view name) {
  // Get has released the lock by the time FindOrMake takes it, which matters as a shared_mutex
  // must not be locked twice by one thread. The slot stays valid in between because entries live
  // on the heap and are not erased.
  return FindOrMake(mu_, Get(name).func,
                    [&] { return std::make_unique<Func>(name_, std::string(name)); });
}

metrics::Counter& Scope::Counter(std::string_view name) {
  // The type is written with its namespace because inside Scope the plain name means this method.
  return FindOrMake(mu_, Get(name).counter, [] { return std::make_unique<metrics::Counter>(); });
}

metrics::IntVal& Scope::IntVal(std::string_view name) {
  return FindOrMake(mu_, Get(name).int_val, [] { return std::make_unique<metrics::IntVal>(); });
}

metrics::FloatVal& Scope::FloatVal(std::string_view name) {
  return FindOrMake(mu_, Get(name).float_val,
                    [] { return std::make_unique<metrics::FloatVal>(); });
}

metrics::Meter& Scope::Meter(std::string_view name) {
  return FindOrMake(mu_, Get(name).meter, [] { return std::make_unique<metrics::Meter>(); });
}

void Scope::Chain(std::string_view name, std::function<void(const FieldFunc&)> fn) {
  Entry& e = Get(name);
  auto src = std::make_shared<const std::function<void(const FieldFunc&)>>(std::move(fn));
  std::unique_lock g(mu_);
  // Replaces an earlier source of the same name; a walk that has already copied the old one still
  // calls it.
  e.source = std::move(src);
}

void Scope::ForEachFunc(const std::function<void(const Func&)>& fn) const {
  std::vector<const Func*> funcs;
  {
    std::shared_lock g(mu_);
    for (const auto& [_, e] : entries_) {
      if (e->func) funcs.push_back(e->func.get());
    }
  }
  // Called without the lock, so fn may look up or create recorders in this scope.
  for (const Func* f : funcs) fn(*f);
}

void Scope::Walk(const std::function<void(std::string_view series, std::string_view field,
                                          double value)>& fn) const {
  // Snapshot under the lock, report without it: sources and callers may
  // look recorders up (and so take the lock) while being walked.
  struct Item {
    const std::string* name;
    const Func* func;
    const metrics::Counter* counter;
    const metrics::IntVal* int_val;
    const metrics::FloatVal* float_val;
    const metrics::Meter* meter;
    std::shared_ptr<const std::function<void(const FieldFunc&)>> source;
  };
  std::vector<Item> items;
  {
    std::shared_lock g(mu_);
    items.reserve(entries_.size());
    for (const auto& [name, e] : entries_) {
      items.push_back({&name, e->func.get(), e->counter.get(), e->int_val.get(),
                       e->float_val.get(), e->meter.get(), e->source});
    }
  }
  for (const Item& it : items) {
    FieldFunc f = [&](std::string_view field, double v) { fn(*it.name, field, v); };
    if (it.func) it.func->Stats(f);
    if (it.counter) it.counter->Stats(f);
    if (it.int_val) it.int_val->Stats(f);
    if (it.float_val) it.float_val->Stats(f);
    if (it.meter) it.meter->Stats(f);
    // Calling an empty std::function throws, so a source registered without a target is skipped.
    if (it.source && *it.source) (*it.source)(f);
  }
}

Registry& Registry::Default() {
  // Never deleted, so static destructors and threads still running at exit can go on using it.
  static Registry* r = new Registry;
  return *r;
}

metrics::Scope& Registry::Scope(std::string_view name) {
  return FindOrInsert(mu_, scopes_, name,
                      [&] { return std::make_unique<metrics::Scope>(std::string(name)); });
}

void Registry::ForEachScope(const std::function<void(const metrics::Scope&)>& fn) const {
  std::vector<const metrics::Scope*> scopes;
  {
    std::shared_lock g(mu_);
    for (const auto& [_, s] : scopes_) scopes.push_back(s.get());
  }
  for (const metrics::Scope* s : scopes) fn(*s);
}

void Registry::Walk(const WalkFunc& fn) const {
  ForEachScope([&](const metrics::Scope& s) {
    s.Walk([&](std::string_view series, std::string_view field, double v) {
      fn(s.name(), series, field, v);
    });
  });
}

std::string Registry::Text() const {
  std::string out;
  Walk([&](std::string_view scope, std::string_view series, std::string_view field, double v) {
    // A load of 0.5 on the host is written as "env.host load1 0.5".
    fmt::format_to(std::back_inserter(out), "{}.{} {} {}\n", scope, series, field, v);
  });
  return out;
}

}  // namespace kuvra::platform::metrics
