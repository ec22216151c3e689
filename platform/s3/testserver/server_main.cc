// The test server: the S3 framework serving the in-memory back end, started
// through the framework's own command line like the product's gateway.
//
//   VEMZA_ACCESS_KEY=ak VEMZA_SECRET_KEY=sk s3_test_server gateway memory
//     --address 127.0.0.1:0 --config-dir DIR [--quiet] [--slow-ms N] [--discard]
//     [--keepalive-ms N]
//
// Prints "Endpoint: http://HOST:PORT" once listening (unless --quiet) and
// serves until SIGINT or SIGTERM; exit status 0 after a clean shutdown.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/s3/main.h"
#include "platform/s3/memory/memory.h"

int main(int argc, char** argv) {
  namespace s3 = kuvra::platform::s3;
  s3::HandleSignals();
  s3::memory::Options options;
  std::chrono::milliseconds keepalive{0};
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--slow-ms" && i + 1 < argc) {
      options.slow_ops = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (a == "--keepalive-ms" && i + 1 < argc) {
      keepalive = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (a == "--discard") {
      options.discard_data = true;
    } else {
      args.push_back(a);
    }
  }
  auto gateway = s3::memory::NewGateway(options);
  auto err = s3::RegisterGatewayCommand(
      {.name = "memory",
       .usage = "In-memory test back end",
       .flags = s3::ServerFlags(),
       .action = [&](s3::CommandContext& c) -> kuvra::Error {
         if (keepalive.count() > 0) {
           c.api.keepalive_after = keepalive;
           c.api.keepalive_interval = keepalive;
         }
         s3::StartGateway(c, *gateway);
       }});
  if (err) return 1;
  s3::Main(args);
}
