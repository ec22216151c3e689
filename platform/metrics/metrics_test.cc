/*
 * Checks the metrics library through its public interface: how tasks end, how spans nest, how
 * recorders add up under load, and how a registry is walked, printed and served. Apart from the
 * test of the process-wide registry, the tests work on a local Registry, so counts start from zero
 * and exact values can be expected. Two helpers carry much of the work: one flattens a registry
 * walk into a map and an order, the other runs a table of task outcomes and compares both the
 * direct getters and the walk. Timers report when they end, so the tests close a block or call
 * Done before reading final counts.
 */
#include "platform/metrics/metrics.h"

#include <map>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/io/io.h"
#include <gmock/gmock.h>
#include "testing/errmatch/errmatch.h"

namespace kuvra::platform::metrics {
namespace {

// The one error class of these tests. Its text turns up in three forms: "store error" as the class
// name, "errors.store_error" as the walk field, and "store error: disk gone" as the message of an
// error made with New("disk gone").
const errs::Class kStoreError{"store error"};

// Every value of reg as "scope|series|field" -> value, plus the walk order.
struct Walked {
  // Reading a missing key with [] inserts 0, so an expected 0 also passes for a series that was
  // not reported, while a nonzero expectation proves it was.
  std::map<std::string, double> values;
  std::vector<std::string> order;
};
// The views passed to the callback are copied into an owned key, so the result does not depend on
// them after the walk. A key reported twice would keep its last value here but appear twice in
// order.
Walked WalkAll(const Registry& reg) {
  Walked w;
  reg.Walk([&](std::string_view scope, std::string_view series, std::string_view field, double v) {
    std::string key = fmt::format("{}|{}|{}", scope, series, field);
    w.values[key] = v;
    w.order.push_back(key);
  });
  return w;
}

// A traced task "op" run once by run, and what it must have recorded.
struct OutcomeCase {
  std::string name;
  std::function<void(Scope&)> run;
  // Expected counts after the single run. The three are exclusive: an ended task is a success, an
  // error or a panic, so exactly one of them is 1 in each case.
  int64_t success, errors, panics;
  std::string cls;  // error class counted, if any
  std::string last_error;
};

// Gives each case a fresh registry, so one case cannot add to another's counts. A total of 1 with
// nothing in flight shows that the task was started once and also ended once, whichever way run
// ended it.
void CheckOutcomes(const std::vector<OutcomeCase>& cases) {
  for (const OutcomeCase& c : cases) {
    Registry reg;
    Scope& s = reg.Scope("pkg/x");
    c.run(s);
    // Looks the task up by the same name that run used, which yields the recorder that run's timer
    // wrote to.
    Func& f = s.Function("op");
    EXPECT_EQ(f.Total(), 1) << c.name;
    EXPECT_EQ(f.Current(), 0) << c.name;
    EXPECT_EQ(f.Successes(), c.success) << c.name;
    EXPECT_EQ(f.Errors(), c.errors) << c.name;
    EXPECT_EQ(f.Panics(), c.panics) << c.name;
    if (!c.cls.empty()) {
      EXPECT_EQ(f.ErrorsOfClass(c.cls), 1) << c.name;
    }
    EXPECT_EQ(f.LastError(), c.last_error) << c.name;
    auto w = WalkAll(reg);
    EXPECT_EQ(w.values["pkg/x|op|success"], static_cast<double>(c.success)) << c.name;
    if (!c.cls.empty()) {
      std::string field = c.cls;
      // The walk writes class names with underscores, while ErrorsOfClass takes them with spaces:
      // "store error" is looked up as "errors.store_error".
      std::replace(field.begin(), field.end(), ' ', '_');
      EXPECT_EQ(w.values["pkg/x|op|errors." + field], 1) << c.name;
    }
  }
}

// Each case ends the timer in a different way, and the numbers after the lambda are the expected
// successes, errors and panics, then the class and the last error text.
TEST(TaskTimer, RecordsOutcomes) {
  std::vector<OutcomeCase> cases = {
      {"destroyed without Done", [](Scope& s) { auto t = s.Task("op"); }, 1, 0, 0, "", ""},
      {"Done with no error",
       [](Scope& s) {
         auto t = s.Task("op");
         EXPECT_FALSE(t.Done(errs::Error()));
       },
       1, 0, 0, "", ""},
      {"Done with a class error",
       [](Scope& s) {
         auto t = s.Task("op");
         errs::Error e = kStoreError.New("disk gone");
         EXPECT_EQ(t.Done(e), e);
       },
       0, 1, 0, "store error", "store error: disk gone"},
      {"Done with a failed result",
       [](Scope& s) {
         auto t = s.Task("op");
         // The class name and the message differ for context errors: the class counted is
         // "canceled", the text kept is "context canceled".
         Result<int> r = t.Done(Result<int>(context::kCanceled));
         EXPECT_EQ(r.err(), context::kCanceled);
       },
       0, 1, 0, "canceled", "context canceled"},
      {"Done with a good result (move-only value)",
       [](Scope& s) {
         auto t = s.Task("op");
         // A unique_ptr cannot be copied, so this compiles only while Done moves the result
         // through to its caller.
         Result<std::unique_ptr<int>> r = t.Done(Result<std::unique_ptr<int>>(std::make_unique<int>(7)));
         EXPECT_EQ(**r, 7);
       },
       1, 0, 0, "", ""},
      {"Done twice records once",
       [](Scope& s) {
         // The second Done carries no error and would add a success if it were recorded, and the
         // destructor is a third chance to record. The first outcome has to stand.
         auto t = s.Task("op");
         (void)t.Done(errs::Error::New("first"));
         (void)t.Done(errs::Error());
       },
       0, 1, 0, "error", "first"},
      {"moved timer records once",
       [](Scope& s) {
         auto t = s.Task("op");
         // Both t and u are destroyed when the lambda returns, so the move must leave t with
         // nothing to record; otherwise the task would end twice.
         TaskTimer u = std::move(t);
         (void)u.Done(errs::Error::New("x"));
       },
       0, 1, 0, "error", "x"},
      {"unwound by an exception",
       [](Scope& s) {
         try {
           // The timer is declared inside the try block so that it is destroyed during unwinding,
           // which is what tells a panic from a plain success. The exception's text is not kept as
           // the last error.
           auto t = s.Task("op");
           throw std::runtime_error("boom");
         } catch (const std::runtime_error&) {
         }
       },
       0, 0, 1, "", ""},
  };
  CheckOutcomes(cases);
}

// What a traced body returns is what its task records, early returns
// through the propagation macros included.
TEST(Trace, RecordsWhatTheBodyReturns) {
  auto check = [](bool ok) { return ok ? errs::Error() : kStoreError.New("bad input"); };
  std::vector<OutcomeCase> cases = {
      {"check passes, then the work fails",
       [&](Scope& s) {
         Result<int> r = s.Trace("op", {}, [&](const Context&) -> Result<int> {
           // The check passes, so the macro falls through and the error recorded is the one
           // returned on the next line.
           KUVRA_RETURN_IF_ERROR(check(true));
           return kStoreError.New("disk gone");
         });
         EXPECT_FALSE(r);
       },
       0, 1, 0, "store error", "store error: disk gone"},
      {"check fails early",
       [&](Scope& s) {
         errs::Error e = s.Trace("op", {}, [&](const Context&) -> errs::Error {
           // The macro returns from the lambda, not from the test, so Trace receives the early
           // error and can both record it and hand it back.
           KUVRA_RETURN_IF_ERROR(check(false));
           return {};
         });
         EXPECT_THAT(e, errmatch::HasClass(kStoreError));
         EXPECT_THAT(e.Message(), ::testing::HasSubstr("bad input"));
       },
       0, 1, 0, "store error", "store error: bad input"},
      {"value through an assignment macro",
       [&](Scope& s) {
         Result<std::unique_ptr<int>> r = s.Trace("op", {}, [&](const Context&) -> Result<std::unique_ptr<int>> {
           KUVRA_ASSIGN_OR_RETURN(int v, Result<int>(7));
           return std::make_unique<int>(v);
         });
         EXPECT_EQ(**r, 7);
       },
       1, 0, 0, "", ""},
      {"void body", [](Scope& s) { s.Trace("op", {}, [](const Context&) {}); }, 1, 0, 0, "", ""},
      {"exception leaving the body",
       [](Scope& s) {
         // Trace has to let the exception out as well as count it, so the throw is checked here
         // and the panic count by CheckOutcomes.
         EXPECT_THROW(s.Trace("op", {}, [](const Context&) -> errs::Error { throw std::runtime_error("boom"); }),
                      std::runtime_error);
       },
       0, 0, 1, "", ""},
  };
  CheckOutcomes(cases);
}

TEST(Trace, NestedTasksRecordTheTracedOneAsParent) {
  Registry reg;
  Scope& s = reg.Scope("pkg/x");
  auto [ctx, spans] = CollectSpans({});
  // The inner task starts under tctx, the context Trace hands to the body. Passing ctx instead
  // would lose the link, since that context carries the collector but not the outer span.
  s.Trace("outer", ctx, [&](const Context& tctx) { s.Trace("inner", tctx, [](const Context&) {}); });
  std::vector<Span> got = spans->Spans();
  ASSERT_EQ(got.size(), 2u);
  // Picks the spans by name, so the test does not depend on the order in which they come back.
  const Span& inner = got[0].name == "inner" ? got[0] : got[1];
  const Span& outer = got[0].name == "inner" ? got[1] : got[0];
  EXPECT_EQ(inner.parent_id, outer.id);
}

TEST(TaskTimer, InFlightAndHighwater) {
  Registry reg;
  Scope& s = reg.Scope("pkg/x");
  {
    auto a = s.Task("op");
    auto b = s.Task("op");
    EXPECT_EQ(s.Function("op").Current(), 2);
    (void)b.Done(errs::Error());
    // b is still in scope here, so the drop from 2 to 1 comes from Done and not from its
    // destructor. a stays in flight until the closing brace.
    EXPECT_EQ(s.Function("op").Current(), 1);
  }
  Func& f = s.Function("op");
  EXPECT_EQ(f.Current(), 0);
  // The peak is kept after both tasks have ended.
  EXPECT_EQ(f.Highwater(), 2);
  auto w = WalkAll(reg);
  EXPECT_EQ(w.values["pkg/x|op|success_times.count"], 2);
  EXPECT_GE(w.values["pkg/x|op|success_times.max"], w.values["pkg/x|op|success_times.min"]);
}

// Builds the tree root -> Put -> upload and root -> Get across two scopes, then checks that
// parents follow the contexts passed and not the scopes.
TEST(Spans, ParentChildAndCollection) {
  Registry reg;
  Scope& a = reg.Scope("pkg/a");
  Scope& b = reg.Scope("pkg/b");
  auto [ctx, spans] = CollectSpans(Context());
  uint64_t root_id, child_id;
  {
    auto root = a.Task("root", ctx);
    root_id = root.span_id();
    EXPECT_EQ(SpanIDOf(root.ctx()), root_id);
    {
      auto child = b.Task("Put", root.ctx());
      child_id = child.span_id();
      auto grandchild = b.Task("upload", child.ctx());
      (void)grandchild.Done(kStoreError.New("node down"));
    }
    // Put has already ended, but Get is still a child of root because parentage comes from
    // root.ctx().
    auto sibling = a.Task("Get", root.ctx());
  }
  // A task outside the collecting context is not collected.
  { auto other = a.Task("elsewhere"); }

  std::vector<Span> got = spans->Spans();
  ASSERT_EQ(got.size(), 4u);
  std::map<std::string, Span> by_name;
  for (const Span& s : got) by_name[s.scope + "." + s.name] = s;
  // A parent id of 0 marks a span without a parent.
  EXPECT_EQ(by_name["pkg/a.root"].parent_id, 0u);
  EXPECT_EQ(by_name["pkg/b.Put"].parent_id, root_id);
  EXPECT_EQ(by_name["pkg/b.upload"].parent_id, child_id);
  EXPECT_EQ(by_name["pkg/a.Get"].parent_id, root_id);
  // The trace id is the id of the root span, shared by its descendants at any depth.
  for (const Span& s : got) EXPECT_EQ(s.trace_id, root_id) << s.name;
  EXPECT_TRUE(by_name["pkg/b.upload"].failed);
  EXPECT_EQ(by_name["pkg/b.upload"].error_class, "store error");
  EXPECT_EQ(by_name["pkg/b.upload"].error, "store error: node down");
  // A failed child does not mark its parent as failed; Put ended by destruction and counts as a
  // success.
  EXPECT_FALSE(by_name["pkg/b.Put"].failed);
  EXPECT_GE(by_name["pkg/a.root"].duration, by_name["pkg/b.Put"].duration);
  // root ends last, so this would fail if spans were listed in the order they finished.
  EXPECT_EQ(got.front().name, "root");  // ordered by start
}

TEST(Spans, CollectorCapacity) {
  Registry reg;
  auto [ctx, spans] = CollectSpans(Context(), 2);
  // The timer is the loop's whole body, so each task ends before the next begins. With room for 2
  // of the 5 spans, 3 are dropped.
  for (int i = 0; i < 5; i++) auto t = reg.Scope("s").Task("op", ctx);
  EXPECT_EQ(spans->Spans().size(), 2u);
  EXPECT_EQ(spans->Dropped(), 3u);
}

TEST(Spans, RenderSVG) {
  Registry reg;
  auto [ctx, spans] = CollectSpans(Context());
  {
    auto root = reg.Scope("pkg/a").Task("root", ctx);
    // The name holds angle brackets and the error an ampersand, so that escaping is tested in both
    // places.
    auto child = reg.Scope("pkg/b").Task("Put<x>", root.ctx());
    (void)child.Done(kStoreError.New("a & b"));
  }
  std::string svg = RenderSVG(spans->Spans());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  // Parent row above the child row; names and errors XML-escaped.
  size_t root_at = svg.find("pkg/a.root (");
  size_t child_at = svg.find("pkg/b.Put&lt;x&gt; (");
  ASSERT_NE(root_at, std::string::npos);
  ASSERT_NE(child_at, std::string::npos);
  // Position in the text stands in for the row order.
  EXPECT_LT(root_at, child_at);
  EXPECT_NE(svg.find("error: store error: a &amp; b"), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#e06060\""), std::string::npos);
  EXPECT_EQ(svg.find("Put<x>"), std::string::npos);

  io::BytesWriter w;
  // An empty error is false, so this expects the write to succeed; the bytes must then equal what
  // RenderSVG returned for the same spans.
  EXPECT_FALSE(WriteSVG(w, spans->Spans()));
  EXPECT_EQ(w.str(), svg);
}

TEST(Recorders, ConcurrentUpdates) {
  Registry reg;
  Scope& s = reg.Scope("pkg/c");
  constexpr int kThreads = 8, kPer = 5000;
  {
    // The jthreads join when this block closes, first the walker and then the writers, so the
    // exact counts below are read after all updates are done.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop goes on changing it while the threads run.
      ts.emplace_back([&s, t] {
        // Lookups by name race with each other and with the walk below.
        for (int i = 0; i < kPer; i++) {
          s.Counter("hits").Inc();
          // The threads observe disjoint ranges, thread 1 taking 5000 to 9999, so together they
          // cover 0 to 39999 once. That gives the expected sum n * (n - 1) / 2 = 799980000.
          s.IntVal("size").Observe(t * kPer + i);
          // 0.5 and its multiples up to 20000 are exact in a double, so the sum can be compared
          // for equality in whatever order the threads add.
          s.FloatVal("ratio").Observe(0.5);
          s.Meter("bytes").Mark(2);
          s.Event("seen");
          auto task = s.Task("op");
        }
      });
    }
    std::jthread walker([&reg] {
      for (int i = 0; i < 50; i++) (void)reg.Text();
    });
  }
  const int64_t n = int64_t{kThreads} * kPer;
  EXPECT_EQ(s.Counter("hits").Value(), n);
  EXPECT_EQ(s.IntVal("size").Count(), n);
  EXPECT_EQ(s.IntVal("size").Sum(), n * (n - 1) / 2);
  EXPECT_EQ(s.IntVal("size").Min(), 0);
  EXPECT_EQ(s.IntVal("size").Max(), n - 1);
  EXPECT_EQ(s.FloatVal("ratio").Sum(), 0.5 * static_cast<double>(n));
  EXPECT_EQ(s.FloatVal("ratio").Min(), 0.5);
  EXPECT_EQ(s.Meter("bytes").Total(), 2 * n);
  EXPECT_EQ(s.Meter("seen").Total(), n);
  EXPECT_EQ(s.Function("op").Successes(), n);
  // A thread holds one task at a time, so at most 8 are in flight together. The true peak depends
  // on scheduling, so only the upper limit is checked.
  EXPECT_EQ(s.Function("op").Highwater() <= kThreads, true);
}

TEST(Recorders, DistributionFields) {
  struct Case {
    std::vector<double> obs;
    double count, sum, min, max, recent;
  };
  // The case of -4 alone shows that the maximum does not start from 0: a single negative
  // observation must be both bounds.
  for (const Case& c : std::vector<Case>{{{}, 0, 0, 0, 0, 0},
                                         {{-4}, 1, -4, -4, -4, -4},
                                         {{3, -1, 10, 2}, 4, 14, -1, 10, 2}}) {
    Registry reg;
    Scope& s = reg.Scope("v");
    for (double o : c.obs) {
      s.IntVal("i").Observe(static_cast<int64_t>(o));
      // The float series is shifted by 0.5 to give it fractional values. For 3, -1, 10, 2 the sum
      // becomes 14 + 4 * 0.5 = 16, the minimum -0.5 and the maximum 10.5.
      s.FloatVal("f").Observe(o + 0.5);
    }
    (void)s.IntVal("i");
    (void)s.FloatVal("f");
    auto w = WalkAll(reg);
    EXPECT_EQ(w.values["v|i|count"], c.count);
    EXPECT_EQ(w.values["v|i|sum"], c.sum);
    EXPECT_EQ(w.values["v|i|min"], c.min);
    EXPECT_EQ(w.values["v|i|max"], c.max);
    EXPECT_EQ(w.values["v|i|recent"], c.recent);
    // With no observations the bounds are reported as a plain 0, so no shift applies.
    double off = c.obs.empty() ? 0 : 0.5;
    EXPECT_EQ(w.values["v|f|sum"], c.sum + off * c.count);
    EXPECT_EQ(w.values["v|f|min"], c.min + off);
    EXPECT_EQ(w.values["v|f|max"], c.max + off);
  }
}

TEST(Recorders, MeterTotalAndRate) {
  Registry reg;
  Meter& m = reg.Scope("m").Meter("bytes");
  EXPECT_EQ(m.Rate(), 0);
  m.Mark(100);
  // The sleep puts a lower limit on the elapsed time, on which the ceiling for the rate rests: 100
  // / 0.005 s = 20000.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto w = WalkAll(reg);
  EXPECT_EQ(w.values["m|bytes|total"], 100);
  // 100 marks over at least 5ms since the meter was made: above 0, at most 20000/s.
  EXPECT_GT(w.values["m|bytes|rate"], 0);
  EXPECT_LE(w.values["m|bytes|rate"], 20000);
}

TEST(Registry, WalkOrderTextAndJSON) {
  Registry reg;
  // Created out of order; walked by scope, then series name.
  reg.Scope("pkg/z").Counter("b").Inc(2);
  reg.Scope("pkg/a").Counter("y").Inc(1);
  reg.Scope("pkg/z").Counter("a").Inc(3);
  // "one" is reported before "half" so that the order checks below show that a source's fields
  // keep the order it reports them in and are not sorted.
  reg.Scope("pkg/a").Chain("src", [](const FieldFunc& f) {
    f("one", 1);
    f("half", 0.5);
  });
  auto w = WalkAll(reg);
  EXPECT_EQ(w.order, (std::vector<std::string>{"pkg/a|src|one", "pkg/a|src|half", "pkg/a|y|value",
                                               "pkg/z|a|value", "pkg/z|b|value"}));
  EXPECT_EQ(WalkAll(reg).order, w.order);
  // The text form prints whole values without a decimal part, while the JSON form below writes the
  // same 1 as 1.0.
  EXPECT_EQ(reg.Text(),
            "pkg/a.src one 1\npkg/a.src half 0.5\npkg/a.y value 1\npkg/z.a value 3\n"
            "pkg/z.b value 2\n");
  EXPECT_EQ(reg.JSON(),
            "{\"pkg/a\":{\"src\":{\"one\":1.0,\"half\":0.5},\"y\":{\"value\":1.0}},"
            "\"pkg/z\":{\"a\":{\"value\":3.0},\"b\":{\"value\":2.0}}}");
}

TEST(Registry, SourcesMayLookUpWhileWalked) {
  Registry reg;
  Scope& s = reg.Scope("env");
  // A source that touches its own scope during the walk must not deadlock.
  s.Chain("self", [&s](const FieldFunc& f) { f("hits", static_cast<double>(s.Counter("hits").Value())); });
  // The counter is raised after the source was chained, so finding 4 shows that the source runs at
  // walk time and not at registration.
  s.Counter("hits").Inc(4);
  EXPECT_NE(reg.Text().find("env.self hits 4\n"), std::string::npos);
  // Chain replaces a source of the same name.
  s.Chain("self", [](const FieldFunc& f) { f("x", 9); });
  EXPECT_NE(reg.Text().find("env.self x 9\n"), std::string::npos);
  EXPECT_EQ(reg.Text().find("env.self hits"), std::string::npos);
}

TEST(Registry, PackageScopesAreProcessWide) {
  Scope& a = Package("platform/metrics/test");
  Scope& b = Registry::Default().Scope("platform/metrics/test");
  EXPECT_EQ(&a, &b);
  a.Counter("n").Inc();
  // The value itself is left out of the search, because this scope outlives the test and its count
  // would grow if the test ran again in the same process.
  EXPECT_NE(Registry::Default().Text().find("platform/metrics/test.n value"), std::string::npos);
}

// Real readings vary by machine, so only lower limits are checked. A field that was not reported
// reads as 0 and fails them too.
TEST(EnvStats, ReportPlausibleValues) {
  Registry reg;
  RegisterProcessStats(reg);
  RegisterHostStats(reg);
  auto w = WalkAll(reg);
  EXPECT_GT(w.values["env|process|rss_bytes"], 0);
  EXPECT_GE(w.values["env|process|threads"], 1);
  // Counts on the three standard streams being open.
  EXPECT_GE(w.values["env|process|fds"], 3);
  EXPECT_GT(w.values["env|host|mem_total_bytes"], 0);
}

TEST(ServeHTTP, Pages) {
  Registry reg;
  {
    // The block ends the task before any page is served, hence current=0 in the expected "/funcs"
    // text.
    auto t = reg.Scope("pkg/s").Task("Get");
    (void)t.Done(kStoreError.New("nope"));
  }
  struct Case {
    std::string path;
    int status;
    std::string content_type;
    std::string contains;
  };
  for (const Case& c : std::vector<Case>{
           {"/", 200, "text/plain; charset=utf-8", "/stats/json"},
           {"/stats", 200, "text/plain; charset=utf-8", "pkg/s.Get errors 1\n"},
           {"/stats/json", 200, "application/json", "\"errors.store_error\":1.0"},
           {"/funcs", 200, "text/plain; charset=utf-8",
            "pkg/s.Get current=0 total=1 success=0 errors=1 panics=0\n  last error: store error: nope\n"},
           {"/nothing", 404, "text/plain; charset=utf-8", "404"},
       }) {
    HTTPAnswer a = ServeHTTP(reg, c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.content_type, c.content_type) << c.path;
    EXPECT_NE(a.body.find(c.contains), std::string::npos) << c.path << ":\n" << a.body;
  }
  // The substring check above would pass on malformed output, so the whole body is parsed here as
  // well.
  EXPECT_TRUE(nlohmann::json::accept(ServeHTTP(reg, "/stats/json").body));
}

}  // namespace
}  // namespace kuvra::platform::metrics
