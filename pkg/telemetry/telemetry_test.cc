/*
 * Tests the sender end to end over loopback and the datagram codec in memory. The client tests
 * point a client at a bound UDP socket and decode what arrives, while the codec tests feed encoder
 * output straight back to DecodeDatagram. The Run test drives the client's sleeps with a fake
 * clock, but its socket waits use real time. The jitter checks are statistical, with bounds wide
 * enough for random samples.
 */
#include "pkg/telemetry/telemetry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace kuvra::pkg::telemetry {
namespace {

using namespace std::chrono_literals;

// A UDP socket on loopback that receives datagrams.
class Sink {
 public:
  // The zeroed sin_port makes the kernel pick a free port at bind, so getsockname must come after
  // it to learn which one.
  Sink() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Sink() { close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next datagram, or nullopt after timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = 5000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so recv cannot cut a datagram
    // short.
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(ClientTest, DefaultsFilled) {
  auto c = Client::NewClient("collector:9000", {});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->interval(), 60s);
  EXPECT_EQ(c->opts().packet_size, 1000);
  // The default is the path of the running binary, whose directory varies, so just a part of it is
  // matched.
  EXPECT_NE(c->opts().application.find("pkg_telemetry_test"), std::string::npos);
  EXPECT_EQ(c->opts().instance, DefaultInstanceID());
  EXPECT_EQ(c->opts().registry, &metrics::Registry::Default());
  EXPECT_EQ(c->address(), "collector:9000");
}

TEST(ClientTest, ReportReachesARealSink) {
  Sink sink;
  metrics::Registry reg;
  reg.Scope("pkg/example").Counter("uploads").Inc(42);
  reg.Scope("env").Chain("version", [](const metrics::FieldFunc& f) { f("major", 3); });
  auto c = Client::NewClient(sink.Address(), {.interval = 1s, .application = "gateway-dev", .instance = "aa:bb",
                                              .packet_size = 0, .registry = &reg,
                                              .float_encoding = FloatEncoding::kFloat32});
  ASSERT_TRUE(c.has_value());
  // The sink is already bound, so the kernel queues the datagram until Receive and no second
  // thread is needed.
  ASSERT_FALSE(c->Report(Context()));
  auto got = sink.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_LE(got->size(), 1000u);
  auto d = DecodeDatagram(*got);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->application, "gateway-dev");
  EXPECT_EQ(d->instance, "aa:bb");
  EXPECT_EQ(d->encoding, FloatEncoding::kFloat32);
  EXPECT_EQ(d->parts, 1);
  // The loop assumes no order of entries; 42 and 3 are exact in 32-bit floats, so == is enough.
  bool uploads = false, major = false;
  for (const auto& e : d->entries) {
    if (e.scope == "pkg/example" && e.series == "uploads" && e.field == "value") uploads = e.value == 42;
    if (e.scope == "env" && e.series == "version" && e.field == "major") major = e.value == 3;
  }
  EXPECT_TRUE(uploads);
  EXPECT_TRUE(major);
}

// NewClient accepts both addresses; the errors appear only in Report, which resolves them. The
// .invalid domain is reserved and never resolves.
TEST(ClientTest, ReportErrors) {
  ClientOpts opts;
  opts.instance = "x";
  auto no_port = Client::NewClient("localhost", opts);
  EXPECT_TRUE(no_port->Report(Context()));
  auto bad_host = Client::NewClient("no-such-host.invalid:9000", opts);
  EXPECT_TRUE(bad_host->Report(Context()));
}

TEST(EncodeTest, SplitsIntoPacketsAndRoundTrips) {
  std::vector<Entry> entries;
  // The largest value is 199 * 1.5 = 298.5. Half floats between 256 and 512 step by 0.25, so even
  // the narrowest encoding keeps it exactly.
  for (int i = 0; i < 200; i++) entries.push_back({"pkg/a", "series" + std::to_string(i), "count", i * 1.5});
  entries.push_back({std::string(300, 's'), "x", "y", 1});  // names are cut to 255 bytes
  for (auto enc : {FloatEncoding::kFloat16, FloatEncoding::kFloat32, FloatEncoding::kFloat64}) {
    // With its scope cut to 255 bytes, the last entry leaves 45 of the 300 for the header, the
    // other names and a value of up to 8 bytes, so it must still be sent.
    auto datagrams = EncodeReport("app", "inst", 7, entries, 300, enc);
    ASSERT_GT(datagrams.size(), 1u);
    std::vector<Entry> back;
    for (size_t i = 0; i < datagrams.size(); i++) {
      EXPECT_LE(datagrams[i].size(), 300u);
      auto d = DecodeDatagram(datagrams[i]);
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->report_id, 7u);
      EXPECT_EQ(d->part, i);
      EXPECT_EQ(d->parts, datagrams.size());
      // Parts are numbered from 0 in the order returned, so appending them restores the order of
      // entries.
      back.insert(back.end(), d->entries.begin(), d->entries.end());
    }
    ASSERT_EQ(back.size(), entries.size());
    for (size_t i = 0; i < 200; i++) {
      EXPECT_EQ(back[i].series, entries[i].series);
      EXPECT_EQ(back[i].value, entries[i].value) << i;  // exact in all three widths
    }
    EXPECT_EQ(back[200].scope.size(), 255u);
  }
  // An entry that cannot fit into any datagram is left out.
  auto tiny = EncodeReport("app", "inst", 1, {{"s", "x", "f", 1}}, 20, FloatEncoding::kFloat64);
  // A report whose only entry is dropped still yields one datagram, which decodes to an empty
  // list.
  ASSERT_EQ(tiny.size(), 1u);
  EXPECT_TRUE(DecodeDatagram(tiny[0])->entries.empty());
}

// 65504 is the largest finite half float, and 1e6 becomes infinity. Near 0.1 the step is 2^-14,
// about 0.00006, so rounding stays well within the 1e-4 tolerance.
TEST(EncodeTest, HalfFloatsRoundAndSaturate) {
  auto one = [](double v) {
    auto d = EncodeReport("a", "i", 1, {{"s", "r", "f", v}}, 1000, FloatEncoding::kFloat16);
    return DecodeDatagram(d[0])->entries.at(0).value;
  };
  EXPECT_EQ(one(65504), 65504);
  EXPECT_TRUE(std::isinf(one(1e6)));
  EXPECT_EQ(one(-2.5), -2.5);
  EXPECT_NEAR(one(0.1), 0.1, 1e-4);
  EXPECT_EQ(one(5.960464477539063e-08), 5.960464477539063e-08);  // smallest subnormal
}

TEST(DecodeTest, RefusesMalformedInput) {
  auto good = EncodeReport("app", "inst", 1, {{"s", "r", "f", 1}}, 1000, FloatEncoding::kFloat32)[0];
  EXPECT_FALSE(DecodeDatagram("").has_value());
  EXPECT_FALSE(DecodeDatagram("XXXX" + good.substr(4)).has_value());
  // Tries each shorter non-empty prefix. One may still decode, but must not yield the entry whose
  // bytes were cut.
  for (size_t cut = 1; cut < good.size(); cut++) {
    auto r = DecodeDatagram(good.substr(0, good.size() - cut));
    if (r.has_value()) {
      EXPECT_LT(r->entries.size(), 1u);
    }
  }
}

TEST(RunTest, ReportsEachIntervalAndStopsAtOnceWhenCancelled) {
  Sink sink;
  metrics::Registry reg;
  reg.Scope("s").Counter("c").Inc();
  env::FakeClock clock;
  ClientOpts opts;
  opts.interval = 200ms;
  opts.instance = "x";
  opts.registry = &reg;
  opts.clock = &clock;
  auto c = Client::NewClient(sink.Address(), opts);
  auto [ctx, cancel] = context::WithCancel(Context());
  // The task shares c by reference. The future's destructor waits for Run, and run is destroyed
  // before c, clock and sink.
  auto run = std::async(std::launch::async, [&, ctx = ctx] { c->Run(ctx); });
  for (int i = 0; i < 2; i++) {
    // Time may move only once Run is asleep: a sleep begun after Advance would count from the new
    // time and not wake. The empty receive shows that nothing is sent before the sleep ends.
    ASSERT_TRUE(clock.AwaitPending(1));  // sleeping
    EXPECT_FALSE(sink.Receive(0ms).has_value());
    // The jitter's standard deviation is 50 ms here, so 1 s lies 16 deviations above the mean.
    clock.Advance(1s);                   // past any jittered interval of 200 ms
    ASSERT_TRUE(sink.Receive(3000ms).has_value());  // reports keep coming while running
  }
  ASSERT_TRUE(clock.AwaitPending(1));
  cancel();  // ends the sleep: the clock is not advanced again
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  while (sink.Receive(50ms)) {}  // drain what was in flight
  EXPECT_FALSE(sink.Receive(100ms).has_value());
}

TEST(JitterTest, SpreadAroundTheInterval) {
  double sum = 0, sq = 0;
  const int n = 4000;
  for (int i = 0; i < n; i++) {
    double v = static_cast<double>(Jitter(60s).count()) / 1e9;
    EXPECT_GT(v, 0);
    sum += v;
    sq += v * v;
  }
  // The deviation should be a quarter of 60 s, so 15. Over 4000 samples the mean strays by about
  // 15 / sqrt(4000) = 0.24, far less than the 1.5 allowed.
  double mean = sum / n, sd = std::sqrt(sq / n - mean * mean);
  EXPECT_NEAR(mean, 60, 1.5);
  EXPECT_NEAR(sd, 15, 1.5);
  EXPECT_EQ(Jitter(0ns), 1ns);
  // A huge interval stays a huge sleep: jitter above the largest duration
  // must not wrap into a negative one (which would not sleep at all).
  for (int i = 0; i < 200; i++) {
    // About half of the samples are positive and would pass the maximum, so 200 draws are
    // practically sure to reach that case.
    auto v = Jitter(std::chrono::nanoseconds::max());
    ASSERT_GT(v, 0ns) << v.count();
  }
}

TEST(InstanceTest, HardwareAddressOrUnknown) {
  std::string id = DefaultInstanceID();
  if (id == "unknown") return;
  // n bytes print as 3n - 1 characters, such as 17 for six, so the remainder is 2 and each index
  // with i % 3 == 2 holds a colon.
  ASSERT_EQ(id.size() % 3, 2u) << id;
  for (size_t i = 0; i < id.size(); i++) {
    char c = id[i];
    bool ok = i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    EXPECT_TRUE(ok) << id;
  }
}

}  // namespace
}  // namespace kuvra::pkg::telemetry
