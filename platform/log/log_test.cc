/*
 * Checks the logger by what reaches its sink: most tests build a logger over a memory sink, log a
 * few records and compare the text, either whole or parsed back as JSON. Time stamps would make
 * that text vary, so tests that compare it hold a NoTimeEnv guard, which must exist before the
 * logger is built because the variable is read at that point. File output, the process logger, the
 * redirected standard log and the levels that end the process have tests of their own.
 */
#include "platform/log/log.h"
#include "platform/log/memory_sink.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <gmock/gmock.h>
#include "testing/errmatch/errmatch.h"

namespace kuvra::platform::log {
namespace {

using namespace std::chrono_literals;

const errs::Class kTestError{"test error"};

using CaptureSink = MemorySink;

// Sets KUVRA_LOG_NOTIME for the lifetime of the guard.
class NoTimeEnv {
 public:
  // A null v removes the variable, which lets a test tell unset from set but empty. The destructor
  // removes it too and does not bring back an earlier value. The environment belongs to the whole
  // process, so guards should not overlap.
  explicit NoTimeEnv(const char* v) {
    if (v) setenv("KUVRA_LOG_NOTIME", v, 1);
    else unsetenv("KUVRA_LOG_NOTIME");
  }
  ~NoTimeEnv() { unsetenv("KUVRA_LOG_NOTIME"); }
};

// The logger and the caller share the sink, so records can be read while the logger is still in
// use. Because the sink is given directly, cfg.output plays no part here.
std::pair<Logger, std::shared_ptr<CaptureSink>> Capture(Config cfg) {
  auto sink = std::make_shared<CaptureSink>();
  auto l = NewWithSink(cfg, sink);
  EXPECT_TRUE(l.has_value()) << l.err().Message();
  return {*l, sink};
}

TEST(Logger, JSONRecordKeysAndFields) {
  NoTimeEnv env("1");
  Config cfg;
  cfg.level = Level::kDebug;
  cfg.encoding = "json";
  cfg.caller = true;
  auto [l, sink] = Capture(cfg);
  // The call must start on the very next line: its message is converted to Msg there, and that is
  // where the source location is taken. Anything put between the two lines makes the expected "C"
  // value wrong.
  const int line = __LINE__ + 1;
  l.Named("ecclient").Named("put").With(String("node", "n1")).Info("upload \"done\"", Int("pieces", -3), Uint("bytes", 18446744073709551615ULL),
      Bool("ok", true), Float("ratio", 0.5), Duration("took", 1500ms),
      Err(kTestError.New("boom")));
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].back(), '\n');
  // ordered_json keeps keys in the order they were written; plain json sorts them and would hide a
  // wrong order.
  auto j = nlohmann::ordered_json::parse(recs[0]);
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"L", "N", "C", "M", "node", "pieces", "bytes", "ok",
                                            "ratio", "took", "error"}));
  EXPECT_EQ(j["L"], "INFO");
  EXPECT_EQ(j["N"], "ecclient.put");
  EXPECT_EQ(j["C"], "log/log_test.cc:" + std::to_string(line));
  EXPECT_EQ(j["M"], "upload \"done\"");
  EXPECT_EQ(j["pieces"], -3);
  // This is the largest uint64_t, which does not fit an int64_t, so it shows that Uint values are
  // not passed through a signed type.
  EXPECT_EQ(j["bytes"].get<uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["ratio"], 0.5);
  EXPECT_EQ(j["took"], "1.5s");
  EXPECT_EQ(j["error"], "test error: boom");
}

TEST(Logger, ConsoleLayout) {
  NoTimeEnv env("yes");
  struct Case {
    std::string name;
    bool caller;
    bool with_fields;
    std::string want;
  };
  // Filled in by the branch without fields, just before its logging call, which has to stay on the
  // line after the assignment. The cases are built earlier and so carry the placeholder {LINE}.
  int line = 0;
  std::vector<Case> cases = {
      {"", false, false, "WARN\tdisk full\n"},
      {"gw", false, false, "WARN\tgw\tdisk full\n"},
      {"gw", false, true, "WARN\tgw\tdisk full\t{\"path\": \"/a\", \"n\": 2}\n"},
      {"", true, false, "WARN\tlog/log_test.cc:{LINE}\tdisk full\n"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.caller = c.caller;
    auto [l, sink] = Capture(cfg);
    if (c.with_fields) {
      l.Named(c.name).Warn("disk full", String("path", "/a"), Int("n", 2));
    } else {
      line = __LINE__ + 1;
      l.Named(c.name).Warn("disk full");
    }
    // The braces are escaped because a regular expression would otherwise read them as a repeat
    // count.
    std::string want = std::regex_replace(c.want, std::regex("\\{LINE\\}"), std::to_string(line));
    auto recs = sink->Records();
    ASSERT_EQ(recs.size(), 1u) << c.want;
    EXPECT_EQ(recs[0], want);
  }
}

TEST(Logger, ConsoleEscapesLineBreaks) {
  NoTimeEnv env("1");
  auto [l, sink] = Capture(Config{});
  // The line break must come out as a backslash and an n, so that text inside a message cannot
  // pass for a second record. The tab is left as it is.
  l.Error("bad key\nINFO\tforged");
  EXPECT_EQ(sink->Records().at(0), "ERROR\tbad key\\nINFO\tforged\n");
}

TEST(Logger, TimeKeyAndNoTime) {
  struct Case {
    const char* env;
    bool want_time;
  };
  // Only emptiness counts, not the meaning of the text: "false" leaves the time out just as "1"
  // does, while an empty value keeps it like an unset one.
  for (Case c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"false", false}}) {
    NoTimeEnv env(c.env);
    for (std::string enc : {"json", "console"}) {
      Config cfg;
      cfg.encoding = enc;
      auto [l, sink] = Capture(cfg);
      l.Warn("m");
      std::string rec = sink->Records().at(0);
      std::regex iso("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d{4}");
      EXPECT_EQ(std::regex_search(rec, iso), c.want_time) << enc << " env=" << (c.env ? c.env : "unset");
      if (enc == "json") {
        auto j = nlohmann::json::parse(rec);
        EXPECT_EQ(j.contains("T"), c.want_time);
      }
    }
  }
}

// Log returns early only for disabled levels below kDPanic, so with kFatal as the minimum the
// DPanic call still goes on to Write. The empty list for that case shows that the record is
// dropped there all the same.
TEST(Logger, LevelFiltering) {
  NoTimeEnv env("1");
  struct Case {
    Level min;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {Level::kDebug, {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC"}},
      {Level::kInfo, {"INFO", "WARN", "ERROR", "DPANIC"}},
      {Level::kWarn, {"WARN", "ERROR", "DPANIC"}},
      {Level::kError, {"ERROR", "DPANIC"}},
      {Level::kFatal, {}},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.level = c.min;
    cfg.encoding = "json";
    auto [l, sink] = Capture(cfg);
    l.Debug("x");
    l.Info("x");
    l.Warn("x");
    l.Error("x");
    l.DPanic("x");  // not in development mode: written, no abort
    std::vector<std::string> got;
    for (auto& r : sink->Records()) got.push_back(nlohmann::json::parse(r)["L"]);
    EXPECT_EQ(got, c.want) << LevelName(c.min);
    EXPECT_EQ(l.Enabled(Level::kInfo), c.min <= Level::kInfo);
  }
}

TEST(Logger, SetLevelIsSharedWithChildren) {
  NoTimeEnv env("1");
  auto [l, sink] = Capture(Config{});
  // The child is made before the level changes, so it can only see the change through the shared
  // core. Its first record is below the default level of warn and is dropped.
  Logger child = l.Named("c");
  child.Info("hidden");
  l.SetLevel(Level::kDebug);
  child.Debug("shown");
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], "DEBUG\tc\tshown\n");
}

TEST(Logger, ColorLevels) {
  NoTimeEnv env("1");
  Config cfg;
  cfg.color = true;
  cfg.encoding = "json";
  auto [l, sink] = Capture(cfg);
  l.Warn("w");
  l.Error("e");
  auto recs = sink->Records();
  // Parsing undoes the JSON escaping of the escape character, so the colour codes can be compared
  // directly: 33 is yellow and 31 is red.
  EXPECT_EQ(nlohmann::json::parse(recs.at(0))["L"], "\x1b[33mWARN\x1b[0m");
  EXPECT_EQ(nlohmann::json::parse(recs.at(1))["L"], "\x1b[31mERROR\x1b[0m");
}

TEST(Logger, StackAtErrorWhenConfigured) {
  NoTimeEnv env("1");
  struct Case {
    bool stack;
    bool development;
    Level level;
    bool want;
  };
  // Development mode lowers the level for stacks from error to warn, but only when stack is set as
  // well.
  for (Case c : {Case{false, false, Level::kError, false}, Case{true, false, Level::kWarn, false},
                 Case{true, false, Level::kError, true}, Case{true, true, Level::kWarn, true}}) {
    Config cfg;
    cfg.encoding = "json";
    cfg.stack = c.stack;
    cfg.development = c.development;
    auto [l, sink] = Capture(cfg);
    // Log takes the level as a value, which lets the table choose it.
    l.Log(c.level, "m");
    auto j = nlohmann::json::parse(sink->Records().at(0));
    EXPECT_EQ(j.contains("S"), c.want);
    if (c.want) {
      EXPECT_FALSE(j["S"].get<std::string>().empty());
      EXPECT_EQ(j.items().begin().key(), "L");
    }
  }
}

TEST(Logger, JSONEscapesAndNonFinite) {
  NoTimeEnv env("1");
  Config cfg;
  cfg.encoding = "json";
  auto [l, sink] = Capture(cfg);
  l.Warn(std::string("a\x01\tb\xff\"\\"), Float("nan", NAN), Float("inf", -INFINITY));
  std::string rec = sink->Records().at(0);
  EXPECT_EQ(rec,
            "{\"L\":\"WARN\",\"M\":\"a\\u0001\\tb\xEF\xBF\xBD\\\"\\\\\",\"nan\":\"NaN\","
            "\"inf\":\"-Inf\"}\n");
  EXPECT_TRUE(nlohmann::json::accept(rec));
}

TEST(Logger, FileOutputAppendsAndFailsClearly) {
  NoTimeEnv env("1");
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/kuvra-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/out.log";
  {
    // The temporary stream closes at the end of the statement, so the line is in the file before a
    // logger opens it.
    std::ofstream(path) << "earlier\n";
  }
  Config cfg;
  cfg.output = path;
  for (int i = 0; i < 2; i++) {
    // Each round opens the file anew; if opening truncated it, only the last record would remain.
    auto l = New(cfg);
    ASSERT_TRUE(l.has_value()) << l.err().Message();
    l->Warn("hello", Int("i", i));
    l->Sync();
  }
  std::stringstream got;
  got << std::ifstream(path).rdbuf();
  EXPECT_EQ(got.str(), "earlier\nWARN\thello\t{\"i\": 0}\nWARN\thello\t{\"i\": 1}\n");

  // The parent directory does not exist, so the file cannot be created, and the error has to name
  // the path.
  cfg.output = std::string(dir) + "/missing/out.log";
  auto bad = New(cfg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(kLogError.Has(bad.error()));
  EXPECT_NE(bad.error().Message().find("missing/out.log"), std::string::npos);

  // The file goes first, because rmdir removes only empty directories.
  unlink(path.c_str());
  rmdir(dir);
}

TEST(Logger, BadEncoding) {
  Config cfg;
  cfg.encoding = "xml";
  auto l = New(cfg);
  ASSERT_FALSE(l.has_value());
  EXPECT_THAT(l, errmatch::HasClass(kLogError));
  EXPECT_THAT(l.error().Message(), ::testing::HasSubstr("unknown encoding \"xml\""));
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  NoTimeEnv env("1");
  Config cfg;
  cfg.encoding = "json";
  auto [l, sink] = Capture(cfg);
  {
    // The threads live in an inner block, so all of them are joined before the records are read.
    // Eight threads with 200 records each give 1600, and a record torn by another would fail to
    // parse as JSON.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; t++) {
      ts.emplace_back([&l, t] {
        Logger mine = l.Named("t" + std::to_string(t));
        for (int i = 0; i < 200; i++) mine.Warn("m", Int("i", i));
      });
    }
  }
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1600u);
  for (auto& r : recs) ASSERT_TRUE(nlohmann::json::accept(r)) << r;
}

TEST(ParseLevel, NamesAndErrors) {
  struct Case {
    std::string text;
    bool ok;
    Level want;
  };
  for (Case c : std::vector<Case>{{"debug", true, Level::kDebug},
                                  {"INFO", true, Level::kInfo},
                                  {"Warn", true, Level::kWarn},
                                  {"error", true, Level::kError},
                                  {"dpanic", true, Level::kDPanic},
                                  {"panic", true, Level::kPanic},
                                  {"fatal", true, Level::kFatal},
                                  {"warning", false, {}},
                                  {"", false, {}}}) {
    auto got = ParseLevel(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
      // A parsed level must survive the way back through its lower-case name, whatever letter case
      // the input had.
      EXPECT_EQ(ParseLevel(LevelName(*got)).value(), *got);
    } else {
      EXPECT_THAT(got, errmatch::HasClass(kLogError));
      EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("\"" + c.text + "\""));
    }
  }
}

TEST(FormatDuration, GoShortForms) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  for (Case c : std::vector<Case>{{0ns, "0s"},
                                  {999ns, "999ns"},
                                  {1500ns, "1.5\u00b5s"},
                                  {250ms, "250ms"},
                                  {1001us, "1.001ms"},
                                  {1500ms, "1.5s"},
                                  {90s, "1m30s"},
                                  {2h, "2h0m0s"},
                                  {-2500ms, "-2.5s"},
                                  {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// Has String() but no fmt formatter, so Stringer can only succeed by choosing the member function.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Fields, AnyPicksKind) {
  NoTimeEnv env("1");
  Config cfg;
  cfg.encoding = "json";
  auto [l, sink] = Capture(cfg);
  // The literal 7 is signed and 7u unsigned, so they take the Int and Uint branches. The
  // milliseconds convert to nanoseconds without loss and become a duration, and an empty error is
  // written as "<nil>". The vector has no text member, so it falls through to fmt, which can print
  // it thanks to fmt/ranges.h.
  l.Warn("m", Any("i", 7), Any("u", 7u), Any("b", false), Any("f", 2.25), Any("d", 3ms),
         Any("s", "txt"), Any("e", errs::Error()), Stringer("v", std::vector<int>{1, 2}), Stringer("id", Named{}));
  EXPECT_EQ(sink->Records().at(0),
            "{\"L\":\"WARN\",\"M\":\"m\",\"i\":7,\"u\":7,\"b\":false,\"f\":2.25,\"d\":\"3ms\","
            "\"s\":\"txt\",\"e\":\"<nil>\",\"v\":\"[1, 2]\",\"id\":\"named\"}\n");
}

TEST(ProcessLogger, SetAndRestore) {
  NoTimeEnv env("1");
  auto [l, sink] = Capture(Config{});
  Logger prev = SetProcess(l.Named("proc"));
  L().Warn("via process");
  // Puts the earlier logger back for the tests that follow, and the returned value proves which
  // one had been installed.
  Logger back = SetProcess(prev);
  EXPECT_EQ(back.name(), "proc");
  EXPECT_EQ(sink->Records(), (std::vector<std::string>{"WARN\tproc\tvia process\n"}));
}

TEST(StdLog, RedirectsIntoLogger) {
  NoTimeEnv env("1");
  Config cfg;
  cfg.level = Level::kInfo;
  auto [l, sink] = Capture(cfg);
  auto restore = RedirectStdLog(l, Level::kInfo);
  // The record holds only the formatted text, without the date and time that the standard log puts
  // before its own lines.
  StdPrintf("Got a signal from the OS: \"{}\"", "interrupt");
  restore();
  EXPECT_EQ(sink->Records(),
            (std::vector<std::string>{"INFO\tGot a signal from the OS: \"interrupt\"\n"}));
}

TEST(LoggerDeathTest, PanicFatalAndDevelopmentDPanic) {
  // This style runs the test binary again for each death check instead of only forking, which
  // matters because forking a process that has other threads is unreliable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NoTimeEnv env("1");
  auto make = [](bool dev) {
    Config cfg;
    cfg.development = dev;
    // Uses New with the default output, standard error, because the death checks match their
    // pattern against what the child process writes there.
    return *New(cfg);
  };
  EXPECT_DEATH(make(false).Panic("gone"), "PANIC\tgone");
  // Fatal must leave through a normal exit with status 1, while the other two checks accept any
  // death, including an abort.
  EXPECT_EXIT(make(false).Fatal("bye"), testing::ExitedWithCode(1), "FATAL\tbye");
  EXPECT_DEATH(make(true).DPanic("dev"), "DPANIC\tdev");
}

}  // namespace
}  // namespace kuvra::platform::log
