/*
 * Passes tracing state down through contexts, gathers finished spans and draws them as an SVG
 * timeline. CollectSpans puts a SpanRef with a fresh collector into a child context; SpanIDOf and
 * CollectorOf read that reference back through SpanRefOf. The collector guards its list with a
 * mutex and hands out sorted copies, which RenderSVG lays out as a tree without touching shared
 * state.
 */
#include "platform/metrics/span.h"

#include <algorithm>
#include <any>
#include <map>
#include <random>

#include <fmt/format.h>

#include "platform/io/io.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::metrics {
namespace internal {

// Only the address serves as the context key, so the value is irrelevant.
const char kSpanKey = 0;

// The pointer is borrowed from the shared_ptr stored in the context, so it must not outlive that
// context. The pointer form of any_cast yields null on a type mismatch instead of throwing.
const SpanRef* SpanRefOf(const Context& ctx) {
  const std::any* v = ctx.Value(&kSpanKey);
  if (!v) return nullptr;
  auto* p = std::any_cast<std::shared_ptr<const SpanRef>>(v);
  return p ? p->get() : nullptr;
}

uint64_t NewSpanID() {
  // A random start so that ids of different processes rarely meet; never 0.
  static std::atomic<uint64_t> next{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32 | rd()) | 1;
  }()};
  uint64_t id;
  // Zero stands for "no span" elsewhere, so it is skipped when the counter wraps: after 2^64-1
  // comes 0, which is discarded, then 1.
  do {
    id = next.fetch_add(1, std::memory_order_relaxed);
  } while (id == 0);
  return id;
}

}  // namespace internal

// Once full, the earliest arrivals stay and later ones are only counted. If a parent is dropped
// this way, RenderSVG draws its children as roots.
void SpanCollector::Add(Span s) {
  std::lock_guard g(mu_);
  if (spans_.size() >= capacity_) {
    dropped_++;
    return;
  }
  spans_.push_back(std::move(s));
}

std::vector<Span> SpanCollector::Spans() const {
  std::vector<Span> out;
  {
    // Only the copy is made under the lock; sorting happens outside it so that Add is not held up.
    std::lock_guard g(mu_);
    out = spans_;
  }
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.id < b.id;
  });
  return out;
}

size_t SpanCollector::Dropped() const {
  std::lock_guard g(mu_);
  return dropped_;
}

std::pair<Context, std::shared_ptr<SpanCollector>> CollectSpans(const Context& parent,
                                                                size_t capacity) {
  auto collector = std::make_shared<SpanCollector>(capacity);
  const internal::SpanRef* up = internal::SpanRefOf(parent);
  auto r = std::make_shared<internal::SpanRef>();
  if (up) {
    // Keep the enclosing span, so tasks below still name their parent.
    r->id = up->id;
    r->trace_id = up->trace_id;
  }
  // Replaces any outer collector for contexts below, so CollectorOf finds this one there.
  r->collector = collector;
  // The explicit pointer-to-const type must match the any_cast in SpanRefOf exactly, or the lookup
  // would give null.
  Context ctx = context::WithValue(parent, &internal::kSpanKey,
                                   std::shared_ptr<const internal::SpanRef>(std::move(r)));
  return {ctx, collector};
}

std::shared_ptr<SpanCollector> CollectorOf(const Context& ctx) {
  const internal::SpanRef* r = internal::SpanRefOf(ctx);
  return r ? r->collector : nullptr;
}

uint64_t SpanIDOf(const Context& ctx) {
  const internal::SpanRef* r = internal::SpanRefOf(ctx);
  return r ? r->id : 0;
}

namespace {

// SVG text: XML 1.0 holds no control characters but tab and line feed, so
// the others become blanks.
void AppendXML(std::string& out, std::string_view s) {
  strings::AppendXmlEscaped(out, s, strings::XmlControl::kSpace);
}

// The unit is chosen before rounding: 1500 ns gives "1.5us", while 999960 ns still gives
// "1000.0us".
std::string ShortDuration(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.1f}us", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.1f}ms", ns / 1e6);
  return fmt::format("{:.2f}s", ns / 1e9);
}

}  // namespace

std::string RenderSVG(std::span<const Span> spans) {
  // Tree order: roots (spans whose parent is not among them) by start, each
  // followed by its children by start.
  std::map<uint64_t, std::vector<const Span*>> children;
  std::map<uint64_t, const Span*> by_id;
  for (const Span& s : spans) by_id[s.id] = &s;
  std::vector<const Span*> roots;
  for (const Span& s : spans) {
    // A span that names itself as parent counts as a root, as does one whose parent is absent from
    // the input.
    if (s.parent_id != 0 && by_id.count(s.parent_id) && s.parent_id != s.id) {
      children[s.parent_id].push_back(&s);
    } else {
      roots.push_back(&s);
    }
  }
  auto by_start = [](const Span* a, const Span* b) {
    return a->start != b->start ? a->start < b->start : a->id < b->id;
  };
  std::sort(roots.begin(), roots.end(), by_start);
  for (auto& [_, v] : children) std::sort(v.begin(), v.end(), by_start);

  std::vector<const Span*> rows;
  rows.reserve(spans.size());
  // Iterative walk; a visited set guards against cycles in foreign data.
  std::map<uint64_t, bool> seen;
  // Pushed in reverse so that the earliest start is popped first; children go on top and therefore
  // come before the next root.
  std::vector<const Span*> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    const Span* r = stack.back();
    stack.pop_back();
    // Spans are marked by id, so among several sharing an id only the first popped gets a row.
    if (seen[r->id]) continue;
    seen[r->id] = true;
    rows.push_back(r);
    auto c = children.find(r->id);
    if (c == children.end()) continue;
    stack.insert(stack.end(), c->second.rbegin(), c->second.rend());
  }

  constexpr double kWidth = 1200, kRowH = 18, kTop = 30;
  std::chrono::system_clock::time_point t0{}, t1{};
  if (!rows.empty()) {
    t0 = rows.front()->start;
    t1 = t0;
    for (const Span* r : rows) {
      t0 = std::min(t0, r->start);
      t1 = std::max(t1, r->start + r->duration);
    }
  }
  // The floor of 1 ns keeps the divisions below defined when there are no rows or all spans are
  // instantaneous.
  double total = std::max<double>(1, std::chrono::duration<double, std::nano>(t1 - t0).count());
  double height = kTop + kRowH * static_cast<double>(rows.size()) + 10;

  std::string out;
  out += fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" "
      "font-family=\"monospace\" font-size=\"11\">\n",
      kWidth + 20, height);
  out += fmt::format("<text x=\"10\" y=\"18\">{} spans, {}</text>\n", rows.size(),
                     ShortDuration(std::chrono::nanoseconds(static_cast<int64_t>(total))));
  double y = kTop;
  for (const Span* r : rows) {
    const Span& s = *r;
    // With a total of 2000 ns, a span starting 500 ns in and lasting 1000 ns gets x = 10 + 300 =
    // 310 and width 600.
    double x = 10 + std::chrono::duration<double, std::nano>(s.start - t0).count() / total * kWidth;
    // At least one unit wide, so very short spans remain visible.
    double w = std::max(1.0, static_cast<double>(s.duration.count()) / total * kWidth);
    const char* fill = s.failed ? "#e06060" : "#70a0e0";
    out += "<g><title>";
    AppendXML(out, s.scope + "." + s.name + " " + ShortDuration(s.duration));
    if (s.failed) {
      out += " error: ";
      AppendXML(out, s.error.empty() ? s.error_class : s.error);
    }
    out += "</title>";
    out += fmt::format(
        "<rect x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" height=\"{}\" fill=\"{}\"/>", x, y, w,
        kRowH - 2, fill);
    out += fmt::format("<text x=\"{:.2f}\" y=\"{:.2f}\">", x + 2, y + kRowH - 6);
    AppendXML(out, s.scope + "." + s.name + " (" + ShortDuration(s.duration) + ")");
    out += "</text></g>\n";
    y += kRowH;
  }
  out += "</svg>\n";
  return out;
}

errs::Error WriteSVG(io::Writer& w, std::span<const Span> spans) {
  std::string svg = RenderSVG(spans);
  auto res = w.Write(io::AsBytes(svg));
  // The writer's own error takes precedence; a short count without an error is still reported as a
  // failure.
  if (res.err) return res.err;
  if (res.n != svg.size()) return io::ErrShortWrite;
  return {};
}

}  // namespace kuvra::platform::metrics
