// The gateway program: serves the S3 API in front of the storage network.
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  gateway [command]\n"
    "\n"
    "Available Commands:\n"
    "  setup       Create a gateway config file\n"
    "  run         Run the S3 gateway\n"
    "  version     Output the version's build information, if any.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("Development build\n");
    return 0;
  }
  std::fputs(kUsage, stdout);
  return argc >= 2 ? 1 : 0;
}
