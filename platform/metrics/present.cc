// The text, JSON and HTTP presentations of a registry.
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/metrics/metrics.h"

namespace kuvra::platform::metrics {

std::string Registry::JSON() const {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  Walk([&](std::string_view scope, std::string_view series, std::string_view field, double v) {
    auto& slot = root[std::string(scope)][std::string(series)][std::string(field)];
    if (std::isfinite(v)) slot = v;
    else slot = nullptr;
  });
  // Invalid UTF-8 in names is replaced rather than failing the page.
  return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// One line per traced task: "<scope>.<task> current=.. total=.. success=..
// errors=.. panics=..", then its last error when there is one.
std::string Funcs(const Registry& reg) {
  std::string out;
  reg.ForEachScope([&](const Scope& scope) {
    scope.ForEachFunc([&](const Func& f) {
      fmt::format_to(std::back_inserter(out), "{}.{} current={} total={} success={} errors={} panics={}\n",
                     scope.name(), f.name(), f.Current(), f.Total(), f.Successes(), f.Errors(),
                     f.Panics());
      std::string last = f.LastError();
      if (!last.empty()) fmt::format_to(std::back_inserter(out), "  last error: {}\n", last);
    });
  });
  return out;
}

}  // namespace

HTTPAnswer ServeHTTP(const Registry& reg, std::string_view path) {
  if (path.empty() || path == "/") {
    return {200, "text/plain; charset=utf-8",
            "/stats       every value, one per line: <scope>.<series> <field> <value>\n"
            "/stats/json  every value as JSON\n"
            "/funcs       traced tasks with their counts\n"};
  }
  if (path == "/stats" || path == "/stats/" || path == "/stats/text") {
    return {200, "text/plain; charset=utf-8", reg.Text()};
  }
  if (path == "/stats/json") return {200, "application/json", reg.JSON() + "\n"};
  if (path == "/funcs" || path == "/funcs/") return {200, "text/plain; charset=utf-8", Funcs(reg)};
  return {404, "text/plain; charset=utf-8", "404 page not found\n"};
}

}  // namespace kuvra::platform::metrics
