// Spans of traced tasks and their collection for a trace picture.
//
//   auto [ctx, spans] = metrics::CollectSpans(parent);
//   RunHandler(ctx);                       // traced tasks under ctx report here
//   std::string svg = metrics::RenderSVG(spans->Spans());
//
// A traced task started under a context that carries a collector (directly
// or through the spans of enclosing tasks) hands its finished span to that
// collector. Tasks started elsewhere keep only their statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace kuvra::platform::io {
class Writer;
}

namespace kuvra::platform::metrics {

// One finished traced task. Plain value.
struct Span {
  uint64_t id = 0;
  uint64_t parent_id = 0;  // 0 for a root span
  uint64_t trace_id = 0;   // the id of the trace's root span
  std::string scope;       // "pkg/storage/streams"
  std::string name;        // "Put"
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds duration{0};
  bool failed = false;
  bool panicked = false;
  std::string error_class;  // ErrorClassName of the error, "" on success
  std::string error;        // the error's text, "" on success
};

// Keeps the finished spans reported to it, up to a capacity (later ones are
// counted as dropped). Safe for concurrent use.
class SpanCollector {
 public:
  explicit SpanCollector(size_t capacity = 100000) : capacity_(capacity) {}

  void Add(Span s);
  // The spans so far, ordered by start time (then id).
  std::vector<Span> Spans() const;
  size_t Dropped() const;

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  size_t dropped_ = 0;
  std::vector<Span> spans_;
};

// A child of parent on which the spans of every traced task started under it
// are collected; the collector is also returned.
std::pair<Context, std::shared_ptr<SpanCollector>> CollectSpans(const Context& parent,
                                                                size_t capacity = 100000);

// The collector carried by ctx, or nullptr.
std::shared_ptr<SpanCollector> CollectorOf(const Context& ctx);
// The id of the innermost traced task whose context ctx descends from, or 0.
uint64_t SpanIDOf(const Context& ctx);

// The spans as a simple SVG timeline: one row per span in tree order
// (parents above their children), a bar from its start to its end on a
// shared time axis, labelled "scope.name (duration)"; failed spans are red
// and carry their error in the bar's title.
std::string RenderSVG(std::span<const Span> spans);
// Writes RenderSVG(spans) to w; returns the write error.
errs::Error WriteSVG(io::Writer& w, std::span<const Span> spans);

namespace internal {
// What a context carries for tracing: the enclosing span and the collector.
struct SpanRef {
  uint64_t id = 0;
  uint64_t trace_id = 0;
  std::shared_ptr<SpanCollector> collector;
};
extern const char kSpanKey;
const SpanRef* SpanRefOf(const Context& ctx);
uint64_t NewSpanID();
}  // namespace internal

}  // namespace kuvra::platform::metrics
