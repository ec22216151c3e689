// A satellite for tests: the segment service on a loopback TLS port, with
// pointers kept in memory by (bucket, path, segment index).
//
// It stores what CommitSegment sends (setting the creation date), answers
// SegmentInfo, DownloadSegment and DeleteSegment from the store (NotFound for
// a missing segment), and lists last segments: bucket "" lists the bucket
// records (segments stored with an empty path) by bucket name; a bucket
// lists its object paths under the prefix, collapsing at the first "/"
// after it unless recursive. CreateSegment has no storage nodes to offer and
// fails unless a test installs a hook. Every request is recorded with its
// "apikey" metadata, and a hook may answer any call instead of the store.
//
// Safe for concurrent use; the destructor shuts the server down.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include "pkg/pb/metainfo.grpc.pb.h"
#include "pkg/transport/transport.h"
#include "uplink/metainfo/client.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"

namespace kuvra::uplink::metainfo::testing {

// A dialer with a throwaway identity and the revocation extension off, for
// talking to test servers; request time-out as given.
Result<std::shared_ptr<pkg::transport::Client>> NewTestTransport(
    const Context& ctx, std::chrono::nanoseconds request_timeout = std::chrono::seconds(10));

struct RecordedCall {
  std::string method;  // "CreateSegment", "CommitSegment", ...
  std::shared_ptr<google::protobuf::Message> request;
  std::vector<std::string> api_keys;  // the values of the call's "apikey" metadata
};

class TestSatellite {
 public:
  using Key = std::tuple<std::string, std::string, int64_t>;  // bucket, path, index

  // Answers a call in place of the store when it returns a status: method,
  // request, response to fill.
  using Hook = std::function<std::optional<grpc::Status>(const std::string& method,
                                                         const google::protobuf::Message& request,
                                                         google::protobuf::Message* response)>;

  static Result<std::unique_ptr<TestSatellite>> Start(const Context& ctx);
  ~TestSatellite();
  TestSatellite(const TestSatellite&) = delete;
  TestSatellite& operator=(const TestSatellite&) = delete;

  // "127.0.0.1:<port>".
  const std::string& Address() const { return address_; }

  void SetHook(Hook hook);
  std::vector<RecordedCall> Calls() const;
  // The calls of one method, in order.
  std::vector<RecordedCall> Calls(const std::string& method) const;
  void ClearCalls();

  std::map<Key, ::pointerdb::Pointer> Pointers() const;
  void PutPointer(const Key& key, ::pointerdb::Pointer pointer);

  class Service;

 private:
  TestSatellite() = default;
  friend class Service;

  std::string address_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;

  mutable std::mutex mu_;
  Hook hook_;
  std::vector<RecordedCall> calls_;
  std::map<Key, ::pointerdb::Pointer> pointers_;
};

// A started satellite and a client dialled to it with api_key.
struct SatelliteWithClient {
  std::unique_ptr<TestSatellite> sat;
  std::shared_ptr<Metainfo> client;
};
Result<SatelliteWithClient> StartWithClient(const Context& ctx, const std::string& api_key = "key");

}  // namespace kuvra::uplink::metainfo::testing
