// Sends the values of a metrics registry as UDP datagrams to a collector,
// periodically. The datagram format is described in docs/telemetry.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/env/clock.h"
#include "platform/errs/result.h"
#include "platform/metrics/metrics.h"

namespace kuvra::pkg::telemetry {

// How values travel: 16-, 32- or 64-bit IEEE floats.
enum class FloatEncoding : uint8_t { kFloat16 = 0, kFloat32 = 1, kFloat64 = 2 };

struct ClientOpts {
  std::chrono::nanoseconds interval{0};  // 0: one minute
  std::string application;               // "": the program's path, else "unknown"
  std::string instance;                  // "": DefaultInstanceID()
  int packet_size = 0;                    // 0: 1000 bytes
  metrics::Registry* registry = nullptr; // null: the default registry
  telemetry::FloatEncoding float_encoding = FloatEncoding::kFloat16;
  env::Clock* clock = nullptr;           // the clock of the interval; null: env::RealClock()
};

// One value of a report.
struct Entry {
  std::string scope, series, field;
  double value = 0;
};

// Encodes a report into datagrams of at most packet_size bytes each. An
// entry that cannot fit into an empty datagram is left out.
std::vector<std::string> EncodeReport(std::string_view application, std::string_view instance, uint64_t report_id,
                                      const std::vector<Entry>& entries, size_t packet_size, FloatEncoding enc);

// A decoded datagram.
struct Datagram {
  FloatEncoding encoding = FloatEncoding::kFloat32;
  std::string application, instance;
  uint64_t report_id = 0;
  uint16_t part = 0, parts = 0;
  std::vector<Entry> entries;
};
// Decodes one datagram; an error for malformed or truncated input.
Result<Datagram> DecodeDatagram(std::string_view data);

// A telemetry sender. Copyable settings; Run and Report may be called from
// any thread (each report uses a socket of its own).
class Client {
 public:
  // Fills the empty options with their defaults; never fails. The address
  // is resolved at each report.
  static Result<Client> NewClient(std::string address, ClientOpts opts);

  // Sends one report now: every value of the registry. Returns the error of
  // resolving or sending.
  Error Report(const Context& ctx) const;
  // Sleeps a jittered interval, then reports, until ctx is done (which ends
  // a sleep at once). Failures are logged.
  void Run(const Context& ctx) const;

  const ClientOpts& opts() const { return opts_; }
  const std::string& address() const { return address_; }
  std::chrono::nanoseconds interval() const { return opts_.interval; }

 private:
  Client() = default;
  std::string address_;
  ClientOpts opts_;
};

// The hardware address of the first network interface that has one
// ("aa:bb:cc:dd:ee:ff"), or "unknown".
std::string DefaultInstanceID();

// t plus a quarter of t times a standard normal sample; at least 1ns.
std::chrono::nanoseconds Jitter(std::chrono::nanoseconds t);

}  // namespace kuvra::pkg::telemetry
