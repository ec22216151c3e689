// The gateway program: serves the S3 API in front of the storage network.
//
// Commands: setup (writes the configuration), run (serves S3), version
// (prints the build information, added by the process frame).
#include <string>
#include <vector>

#include "internal/fpath/fpath.h"
#include "pkg/cfgstruct/flags.h"
#include "pkg/pb/registry.h"
#include "pkg/process/process.h"
#include "platform/cli/command.h"
#include "platform/cli/signals.h"
#include "platform/log/log.h"

namespace {

namespace cli = kuvra::platform::cli;
namespace cfgstruct = kuvra::pkg::cfgstruct;

inline const kuvra::ErrorClass Error{"gateway setup error"};

std::string conf_dir;
std::string identity_dir;

kuvra::Error CmdRun(cli::Command&, const std::vector<std::string>&) {
  return kuvra::Error::New("run is not implemented yet: the S3 gateway back end is not part of this build");
}

kuvra::Error CmdSetup(cli::Command&, const std::vector<std::string>&) {
  return Error.New("setup is not implemented yet: the gateway configuration record is not part of this build");
}

}  // namespace

int main(int argc, char** argv) {
  cli::SetProcessArgs(argc, argv);
  cli::BlockSignals();
  // Start-up registrations, once and before any other task.
  kuvra::pkg::pb::Init();

  static cli::Command root("gateway", "The Kuvra client-side S3 gateway");
  static cli::Command run("run", "Run the S3 gateway");
  static cli::Command setup("setup", "Create a gateway config file");
  run.run_e = CmdRun;
  setup.run_e = CmdSetup;
  setup.annotations["type"] = "setup";

  cfgstruct::SetupFlag(kuvra::log::L(), root, &conf_dir, "config-dir",
                       kuvra::internal::fpath::ApplicationDir({"kuvra", "gateway"}),
                       "main directory for gateway configuration");
  cfgstruct::SetupFlag(kuvra::log::L(), root, &identity_dir, "identity-dir",
                       kuvra::internal::fpath::ApplicationDir({"kuvra", "identity", "gateway"}),
                       "main directory for gateway identity credentials");
  cfgstruct::DefaultsFlag(root);
  root.AddCommand(&run);
  root.AddCommand(&setup);
  return kuvra::pkg::process::Exec(root);
}
