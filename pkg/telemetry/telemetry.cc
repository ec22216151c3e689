/*
 * Collects metric values from a registry and sends them as UDP datagrams. Run sleeps a jittered
 * interval and calls Report, which walks the registry, has EncodeReport split the entries into
 * packets and sends these in order; DecodeDatagram is the inverse for one packet. A datagram is a
 * fixed header, the application and instance names, then entries up to its end, with integers
 * big-endian and texts behind a length byte. The datagrams of a report share an id and carry part
 * and parts, so a receiver can put them together.
 */
#include "pkg/telemetry/telemetry.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/cli/flag.h"
#include "platform/cli/text.h"
#include "platform/log/log.h"

namespace kuvra::pkg::telemetry {
namespace {

constexpr std::string_view kMagic = "KVT1";
// Magic, encoding byte, report id, part and parts make 17 bytes. Changing a width means changing
// the literal offsets in DecodeDatagram too.
constexpr size_t kFixedHeader = 4 + 1 + 8 + 2 + 2;

void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint64_t GetBE(std::string_view s, size_t at, int bytes) {
  uint64_t v = 0;
  // The unsigned cast keeps bytes of 0x80 and above from being sign-extended over the bits already
  // gathered. No bounds are checked here, so callers test the size first.
  for (int i = 0; i < bytes; i++) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void PutText(std::string& out, std::string_view s) {
  s = s.substr(0, 255);
  out += static_cast<char>(s.size());
  out.append(s);
}

// IEEE half precision, round to nearest even; overflow goes to infinity.
uint16_t ToHalf(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint32_t sign = (x >> 16) & 0x8000;
  int32_t exp = static_cast<int32_t>((x >> 23) & 0xFF);
  uint32_t mant = x & 0x7FFFFF;
  // Infinity keeps an empty mantissa, while NaN gets one set bit, since dropping its payload could
  // otherwise turn it into infinity.
  if (exp == 0xFF) return static_cast<uint16_t>(sign | 0x7C00 | (mant ? 0x200 : 0));
  int32_t e = exp - 127 + 15;
  if (e >= 0x1F) return static_cast<uint16_t>(sign | 0x7C00);
  if (e <= 0) {
    // Below 2^-25, half the smallest subnormal, the value rounds to a signed zero; the check also
    // keeps shift at 24 or less.
    if (e < -10) return static_cast<uint16_t>(sign);
    mant |= 0x800000;
    uint32_t shift = static_cast<uint32_t>(14 - e);
    uint32_t half = mant >> shift;
    uint32_t rem = mant & ((1u << shift) - 1);
    uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1))) half++;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  uint32_t rem = mant & 0x1FFF;
  // A carry out of the mantissa runs into the exponent, which is the correct result: 65520 gives
  // 0x7BFF with an exact tie, is odd, and becomes 0x7C00, infinity.
  if (rem > 0x1000 || (rem == 0x1000 && (half & 1))) half++;
  return static_cast<uint16_t>(sign | half);
}

float FromHalf(uint16_t h) {
  uint32_t sign = (h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  if (exp == 0) {
    float v = std::ldexp(static_cast<float>(mant), -24);
    return sign ? -v : v;
  }
  if (exp == 0x1F) return std::bit_cast<float>(sign | 0x7F800000 | (mant << 13));
  return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (mant << 13));
}

int ValueBytes(FloatEncoding enc) {
  switch (enc) {
    case FloatEncoding::kFloat16: return 2;
    case FloatEncoding::kFloat32: return 4;
    default: return 8;
  }
}

void PutValue(std::string& out, double v, FloatEncoding enc) {
  switch (enc) {
    case FloatEncoding::kFloat16: PutBE(out, ToHalf(static_cast<float>(v)), 2); break;
    case FloatEncoding::kFloat32: PutBE(out, std::bit_cast<uint32_t>(static_cast<float>(v)), 4); break;
    default: PutBE(out, std::bit_cast<uint64_t>(v), 8); break;
  }
}

std::mt19937_64& Random() {
  static std::mt19937_64 rng{std::random_device{}()};
  return rng;
}
// Guards the generator behind Random(), which is not thread-safe; Report and Jitter hold it for
// each draw.
std::mutex random_mu;

}  // namespace

std::vector<std::string> EncodeReport(std::string_view application, std::string_view instance, uint64_t report_id,
                                      const std::vector<Entry>& entries, size_t packet_size, FloatEncoding enc) {
  std::string names;
  PutText(names, application);
  PutText(names, instance);
  const size_t header = kFixedHeader + names.size();
  std::vector<std::string> bodies;
  std::string body;
  for (const auto& e : entries) {
    std::string item;
    PutText(item, e.scope);
    PutText(item, e.series);
    PutText(item, e.field);
    PutValue(item, e.value, enc);
    // An entry that would not fit even alone is dropped, so the flush below never pushes an empty
    // body. With a packet size of 64 and the names "app" and "id", the header takes 24 bytes and
    // leaves 40: five 8-byte entries (three one-letter texts and a half float) fit, and the sixth
    // opens a new body.
    if (header + item.size() > packet_size) continue;
    if (header + body.size() + item.size() > packet_size) {
      bodies.push_back(std::move(body));
      body.clear();
    }
    body += item;
  }
  // A report without entries still yields one datagram, with header and names alone.
  if (!body.empty() || bodies.empty()) bodies.push_back(std::move(body));
  // The part fields hold 16 bits, so bodies past 65535 are not sent.
  const size_t parts = std::min<size_t>(bodies.size(), 0xFFFF);
  std::vector<std::string> out;
  for (size_t i = 0; i < parts; i++) {
    std::string d(kMagic);
    d += static_cast<char>(enc);
    PutBE(d, report_id, 8);
    PutBE(d, i, 2);
    PutBE(d, parts, 2);
    d += names;
    d += bodies[i];
    out.push_back(std::move(d));
  }
  return out;
}

Result<Datagram> DecodeDatagram(std::string_view data) {
  auto truncated = [] { return Error::New("telemetry datagram truncated"); };
  if (data.size() < kFixedHeader || data.substr(0, 4) != kMagic) return Error::New("not a telemetry datagram");
  Datagram d;
  uint8_t enc = static_cast<uint8_t>(data[4]);
  // Checked before the cast, as ValueBytes and the switch below treat whatever is not half or
  // single as double.
  if (enc > 2) return errs::Errorf("unknown float encoding {}", enc);
  d.encoding = static_cast<FloatEncoding>(enc);
  d.report_id = GetBE(data, 5, 8);
  d.part = static_cast<uint16_t>(GetBE(data, 13, 2));
  d.parts = static_cast<uint16_t>(GetBE(data, 15, 2));
  size_t at = kFixedHeader;
  auto text = [&](std::string& out) {
    if (at >= data.size()) return false;
    size_t n = static_cast<unsigned char>(data[at++]);
    if (at + n > data.size()) return false;
    out.assign(data.substr(at, n));
    at += n;
    return true;
  };
  if (!text(d.application) || !text(d.instance)) return truncated();
  const int vb = ValueBytes(d.encoding);
  // No entry count is sent; entries run to the end of the data, so leftover bytes that do not form
  // a whole entry fail the datagram.
  while (at < data.size()) {
    Entry e;
    if (!text(e.scope) || !text(e.series) || !text(e.field) || at + vb > data.size()) return truncated();
    uint64_t raw = GetBE(data, at, vb);
    at += vb;
    switch (d.encoding) {
      case FloatEncoding::kFloat16: e.value = FromHalf(static_cast<uint16_t>(raw)); break;
      case FloatEncoding::kFloat32: e.value = std::bit_cast<float>(static_cast<uint32_t>(raw)); break;
      default: e.value = std::bit_cast<double>(raw); break;
    }
    d.entries.push_back(std::move(e));
  }
  return d;
}

Result<Client> Client::NewClient(std::string address, ClientOpts opts) {
  if (opts.interval.count() == 0) opts.interval = std::chrono::seconds(60);
  if (opts.application.empty()) {
    const auto& args = platform::cli::ProcessArgs();
    opts.application = args.empty() || args[0].empty() ? "unknown" : args[0];
  }
  if (opts.instance.empty()) opts.instance = DefaultInstanceID();
  if (!opts.registry) opts.registry = &metrics::Registry::Default();
  if (opts.packet_size == 0) opts.packet_size = 1000;
  Client c;
  c.address_ = std::move(address);
  c.opts_ = std::move(opts);
  return c;
}

Error Client::Report(const Context& ctx) const {
  KUVRA_RETURN_IF_ERROR(ctx.Err());
  std::vector<Entry> entries;
  opts_.registry->Walk([&](std::string_view scope, std::string_view series, std::string_view field, double v) {
    entries.push_back({std::string(scope), std::string(series), std::string(field), v});
  });
  static std::atomic<uint64_t> next_id{0};
  uint64_t id;
  {
    std::lock_guard lock(random_mu);
    // Two reports that drew the same number still get different ids, because the counter differs.
    id = Random()() ^ next_id.fetch_add(1);
  }
  // The floor of 64 also stops a negative size from turning into a huge size_t.
  auto datagrams = EncodeReport(opts_.application, opts_.instance, id, entries,
                                static_cast<size_t>(std::max(opts_.packet_size, 64)), opts_.float_encoding);

  std::string host, port;
  // Splitting at the last colon leaves those of a bracketed IPv6 host alone; the brackets are then
  // removed because getaddrinfo wants the bare address.
  size_t colon = address_.rfind(':');
  if (colon == std::string::npos) return errs::Errorf("address {}: missing port in address", address_);
  host = address_.substr(0, colon);
  port = address_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return errs::Errorf("lookup {}: {}", address_, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::FromErrno("telemetry socket", errno);
  Error err;
  for (const auto& d : datagrams) {
    if (sendto(fd, d.data(), d.size(), 0, res->ai_addr, res->ai_addrlen) < 0) {
      err = errs::FromErrno(fmt::format("write udp {}", address_), errno);
      // Leaves the loop rather than returning, so that the socket is closed; datagrams sent before
      // the failure stay sent.
      break;
    }
  }
  close(fd);
  return err;
}

void Client::Run(const Context& ctx) const {
  log::L().Debug(fmt::format("Initialized telemetry batcher with id = {}", platform::cli::Quote(opts_.instance)));
  env::Clock& clock = opts_.clock ? *opts_.clock : env::RealClock();
  // Sleeping first means nothing is sent until one interval has passed. A failed report is logged
  // and the loop goes on.
  while (clock.SleepFor(ctx, Jitter(opts_.interval))) {
    if (Error err = Report(ctx)) log::L().Error(fmt::format("failed sending telemetry report: {}", err.Message()));
  }
}

std::chrono::nanoseconds Jitter(std::chrono::nanoseconds t) {
  double sample;
  {
    std::lock_guard lock(random_mu);
    sample = std::normal_distribution<double>(0, 1)(Random());
  }
  // The spread is a quarter of t: with 60 s, a sample of 1 gives 75 s and one of -4 gives 0, which
  // is raised to 1 ns.
  double ns = static_cast<double>(t.count()) + static_cast<double>(t.count() / 4) * sample;
  if (ns <= 0) return std::chrono::nanoseconds(1);
  // 2^63 is exact in double precision; larger results are cut to the
  // largest duration instead of overflowing the conversion.
  if (ns >= 9223372036854775808.0) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

std::string DefaultInstanceID() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    log::StdPrint(fmt::format("failed to determine default instance id: {}", std::strerror(errno)));
    return "unknown";
  }
  std::map<int, std::string> by_index;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen == 0) continue;
    // Loopback reports all zeros, which would give different hosts the same id.
    bool nonzero = std::any_of(ll->sll_addr, ll->sll_addr + ll->sll_halen, [](unsigned char b) { return b != 0; });
    if (!nonzero) continue;
    std::string mac;
    for (int i = 0; i < ll->sll_halen; i++) mac += fmt::format("{}{:02x}", i ? ":" : "", ll->sll_addr[i]);
    by_index.emplace(ll->sll_ifindex, std::move(mac));
  }
  freeifaddrs(list);
  // The map is ordered by interface index, so the lowest one wins whatever the order of the list.
  return by_index.empty() ? "unknown" : by_index.begin()->second;
}

}  // namespace kuvra::pkg::telemetry
