// testnet: runs a local storage network (one satellite and storage nodes on
// loopback ports) until SIGINT or SIGTERM, for trying the gateway out and
// for end-to-end tests. Prints the peers' node IDs and addresses, writes
// them as JSON to the info file, and prints "testnet ready" once every peer
// serves.
#include <grpc/support/log.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/cli/command.h"
#include "platform/cli/signals.h"
#include "platform/strings/strings.h"
#include "testnet/faultcontrol.h"
#include "testnet/testnet.h"

namespace {

using namespace kuvra;

// Read only when --api-key is empty. The flag's help text is built from this constant too, so the
// two can't drift apart.
constexpr char kAPIKeyEnv[] = "KUVRA_TESTNET_API_KEY";

// gRPC's own log lines on standard error, without the one that every
// handshake of the system's clients triggers (they send the address as the
// TLS server name, which no peer certificate carries).
void GrpcLog(gpr_log_func_args* args) {
  // Info and debug lines are dropped as well: only errors get past the first test.
  if (args->severity != GPR_LOG_SEVERITY_ERROR || std::strstr(args->message, "No match found for server name")) return;
  std::fprintf(stderr, "grpc: %s\n", args->message);
}

// 16 random bytes give a key of 32 hex digits, which needs no quoting in a shell or in JSON.
std::string RandomKey() { return kuvra::platform::strings::HexEncode(testnet::RandomBytes(16)); }

// The targets of the root command's flags, read by Run once the command line is parsed.
struct Options {
  int nodes = testnet::kDefaultStorageNodes;
  std::string satellite_addr;
  std::string api_key;
  std::string dir;
  std::string info_file;
  // Empty means no fault control and no proxies; Run derives both from this one field.
  std::string control_addr;
  bool sync_pieces = true;
};

// Starts the network, announces it, blocks until a signal arrives and then tears it down. Once
// Start has succeeded, each failure path closes the network explicitly, so that an error from
// closing is returned along with the first one.
Error Run(const Options& opts) {
  testnet::NetworkConfig config;
  config.storage_nodes = opts.nodes;
  config.satellite_address = opts.satellite_addr;
  config.dir = opts.dir;
  config.api_key = opts.api_key;
  // Has to be settled before Start. It tests the same condition as the start of the control below,
  // so a control never runs over a network configured without proxies.
  config.fault_proxies = !opts.control_addr.empty();
  config.sync_pieces = opts.sync_pieces;
  // The flag wins over the environment, and the environment over a random key. A variable that is
  // set but empty counts as unset.
  if (config.api_key.empty()) {
    const char* env = std::getenv(kAPIKeyEnv);
    config.api_key = env && *env ? env : RandomKey();
  }
  KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<testnet::Network> net, testnet::Network::Start(config));
  // Declared after net and so destroyed before it on every return: the control is started on a
  // reference to *net.
  std::unique_ptr<testnet::FaultControl> control;
  if (!opts.control_addr.empty()) {
    auto started = testnet::FaultControl::Start(*net, opts.control_addr);
    if (!started) return errs::Combine(started.error(), net->Close());
    control = std::move(*started);
    // Must come before WriteInfo, or the file would lack the control address. The address is asked
    // of the control because the option may name port 0, which says nothing about the port in use.
    net->SetControlAddress(control->Address());
  }

  // Uses net->Dir(), not opts.dir, which is empty when the network runs in a temporary directory.
  std::string info = opts.info_file.empty() ? (std::filesystem::path(net->Dir()) / "testnet.json").string()
                                            : opts.info_file;
  if (Error err = net->WriteInfo(info)) return errs::Combine(err, net->Close());
  for (const testnet::PeerInfo& peer : net->Peers()) {
    // Padding the kind to 11 columns plus a space lines the IDs up with the 12-column labels
    // printed below.
    std::printf("%-11s %s %s\n", peer.kind.c_str(), peer.id.String().c_str(), peer.address.c_str());
  }
  std::printf("api-key     %s\n", net->APIKey().c_str());
  if (control) std::printf("control     %s\n", control->Address().c_str());
  std::printf("info        %s\n", info.c_str());
  std::printf("testnet ready\n");
  // Standard output is fully buffered when it is a pipe; without the flush, a script waiting for
  // "testnet ready" would not see it while the process sleeps below.
  std::fflush(stdout);

  // The callback captures these three by reference, so they are declared before the subscription
  // and outlive it.
  std::mutex mu;
  std::condition_variable cv;
  int signal = 0;
  platform::cli::SignalSubscription sub = platform::cli::SubscribeSignalOnce([&](int sig) {
    std::lock_guard lock(mu);
    signal = sig;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    // The predicate covers spurious wakeups and a signal delivered before the wait begins, whose
    // notification would otherwise be lost.
    cv.wait(lock, [&] { return signal != 0; });
  }
  std::fprintf(stderr, "testnet: %s, stopping\n", platform::cli::SignalName(signal));
  // The control goes first, since it works on the network that is closed next.
  if (control) control->Close();
  // Kept rather than returned at once, so that the info file is removed even when closing fails.
  Error err = net->Close();
  // The file describes a network that no longer runs.
  std::error_code ec;
  // The error_code overload doesn't throw, and a file that is already gone is no error. The
  // outcome is ignored: only the network's own error decides the result.
  std::filesystem::remove(info, ec);
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  // Done before anything here can start a thread, because a new thread inherits the signal mask of
  // its creator.
  kuvra::platform::cli::BlockSignals();
  gpr_set_log_function(GrpcLog);

  Options opts;
  kuvra::platform::cli::Command root("testnet", "Run a local satellite and storage nodes");
  root.long_text =
      "Runs one satellite and a number of storage nodes on loopback ports until interrupted. The gateway's\n"
      "satellite-addr and api-key settings take the satellite address and API key printed at start.";
  root.Flags().IntVar(&opts.nodes, "nodes", testnet::kDefaultStorageNodes,
                      "number of storage nodes (at least the total share count of the redundancy scheme in use)");
  // The default port is fixed, so a gateway's settings stay valid across restarts, but a second
  // network on the same host needs another address.
  root.Flags().StringVar(&opts.satellite_addr, "satellite-addr", "127.0.0.1:10000",
                         "address the satellite listens on (port 0 picks a free one)");
  root.Flags().StringVar(&opts.api_key, "api-key", "",
                         std::string("API key the satellite accepts (default: $") + kAPIKeyEnv + ", else random)");
  root.Flags().StringVar(&opts.dir, "dir", "",
                         "directory for identities, pointers and pieces, kept across runs (default: a temporary one)");
  root.Flags().StringVar(&opts.info_file, "info-file", "",
                         "file to write the peers' IDs and addresses to as JSON (default: <dir>/testnet.json)");
  root.Flags().StringVar(&opts.control_addr, "control-addr", "",
                         "serve fault controls on this address (e.g. 127.0.0.1:0) and put a fault proxy in "
                         "front of every peer; see 'testnet fault --help' (default: no faults possible)");
  root.Flags().BoolVar(&opts.sync_pieces, "sync-pieces", true,
                       "flush every stored piece to the disk before answering its upload (false: pieces stay "
                       "in the page cache, for measuring clients without the nodes' disk flushes)");
  // Holds opts by reference: the values are read when Execute calls this, not when it is assigned.
  root.run_e = [&](kuvra::platform::cli::Command&, const std::vector<std::string>&) -> kuvra::Error {
    return Run(opts);
  };

  // Kept apart from opts.control_addr although both flags are called control-addr: there it is an
  // address to serve on, here the one to connect to.
  std::string fault_addr;
  kuvra::platform::cli::Command fault("fault <request...>", "Switch a fault of a running test network");
  fault.long_text =
      "Sends one request to the fault control of a network started with --control-addr (its address is\n"
      "printed at start and written to the info file as control_address) and prints the answer.\n"
      "Faults act at the TCP level, through a proxy in front of each peer, so any client sees them.\n"
      "\n"
      "Requests:\n"
      "  node <which> <fault>   which: all, or a comma-separated list of node indices (start order, as in\n"
      "                         the info file) or node IDs\n"
      "  satellite <fault>\n"
      "  reset                  every peer back to up\n"
      "  ping\n"
      "Faults:\n"
      "  up                     no fault\n"
      "  dead | down            listener closed: connections refused; open connections reset\n"
      "  silent | hang          connections accepted, not a byte passes either way\n"
      "  stall <bytes>          each connection passes <bytes> more bytes to its client, then nothing\n"
      "  slow <ms>              every chunk passed either way waits <ms> first\n"
      "  latency <ms>           every chunk passed either way arrives <ms> after it was sent, without\n"
      "                         pacing: a link <ms> long one way\n"
      "  corrupt                (storage nodes) downloads serve altered piece bytes over valid TLS;\n"
      "                         it adds to the other faults and lasts until up\n"
      "\n"
      "Example: testnet fault --control-addr 127.0.0.1:4444 node 3,17,42 dead";
  fault.Flags().StringVar(&fault_addr, "control-addr", "", "address of the network's fault control");
  fault.run_e = [&](kuvra::platform::cli::Command&, const std::vector<std::string>& words) -> kuvra::Error {
    if (fault_addr.empty()) return testnet::kTestnetError.New("--control-addr is required");
    std::string line;
    // Joins the words with single spaces: "node", "3,17,42", "dead" become "node 3,17,42 dead".
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    auto answer = testnet::SendFault(fault_addr, line);
    if (!answer) return answer.error();
    // An empty answer prints a bare "ok", without a trailing space.
    std::printf("ok%s%s\n", answer->empty() ? "" : " ", answer->c_str());
    return {};
  };
  root.AddCommand(&fault);
  std::vector<std::string> args(argv + 1, argv + argc);
  // An Error converts to true when it is set, so a failure of either command gives exit status 1.
  return root.Execute(args) ? 1 : 0;
}
