/*
 * Runs a satellite inside the test process: a gRPC server with TLS on a loopback port, backed by a
 * map of pointers. Each handler first goes through Enter, which records the call and lets an
 * installed hook answer instead; otherwise the handler goes on by itself. Handlers run on the
 * server's threads while the test uses the accessors, so mu_ guards the calls, the hook and the
 * pointers.
 */
#include "uplink/metainfo/testsatellite.h"

#include <grpcpp/server_builder.h>

#include "pkg/identity/identity.h"
#include "pkg/peertls/tlsopts/options.h"

namespace kuvra::uplink::metainfo::testing {
namespace {

namespace tlsopts = pkg::peertls::tlsopts;

Result<std::shared_ptr<tlsopts::Options>> TestOptions(const Context& ctx) {
  KUVRA_ASSIGN_OR_RETURN(auto ident, pkg::identity::NewFullIdentity(ctx, pkg::identity::NewCAOptions{}));
  tlsopts::Config cfg;
  cfg.extensions.revocation = false;
  cfg.peer_id_versions = "0";
  return tlsopts::Options::NewOptions(ident, cfg);
}

std::vector<std::string> APIKeysOf(grpc::ServerContext* ctx) {
  std::vector<std::string> keys;
  // The metadata is a multimap, so a key sent twice gives two entries and a test can notice it.
  // Values are copied by length, as they need not end in a NUL.
  auto range = ctx->client_metadata().equal_range("apikey");
  for (auto it = range.first; it != range.second; ++it) keys.emplace_back(it->second.data(), it->second.size());
  return keys;
}

const grpc::Status kNotFound{grpc::StatusCode::NOT_FOUND, "segment not found"};

}  // namespace

Result<std::shared_ptr<pkg::transport::Client>> NewTestTransport(const Context& ctx,
                                                                 std::chrono::nanoseconds request_timeout) {
  KUVRA_ASSIGN_OR_RETURN(auto opts, TestOptions(ctx));
  return pkg::transport::NewClientWithTimeout(opts, request_timeout);
}

class TestSatellite::Service final : public ::metainfo::Metainfo::Service {
 public:
  explicit Service(TestSatellite* sat) : sat_(sat) {}

  // Fails unless a hook answers, so a test that needs order limits for a new segment must install
  // one.
  grpc::Status CreateSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentWriteRequest* req,
                             ::metainfo::SegmentWriteResponse* resp) override {
    if (auto s = Enter(ctx, "CreateSegment", *req, resp)) return *s;
    return {grpc::StatusCode::FAILED_PRECONDITION, "no storage nodes"};
  }

  grpc::Status CommitSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentCommitRequest* req,
                             ::metainfo::SegmentCommitResponse* resp) override {
    if (auto s = Enter(ctx, "CommitSegment", *req, resp)) return *s;
    ::pointerdb::Pointer p = req->pointer();
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // Splits the time into whole seconds and the rest: 1'700'000'000'000'000'005 ns becomes
    // 1700000000 s and 5 ns.
    p.mutable_creation_date()->set_seconds(ns / 1'000'000'000);
    p.mutable_creation_date()->set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
    *resp->mutable_pointer() = p;
    std::lock_guard lock(sat_->mu_);
    // Replaces a pointer already stored under the key. p is moved from here, so the response has
    // to be filled before.
    sat_->pointers_[{req->bucket(), req->path(), req->segment()}] = std::move(p);
    return grpc::Status::OK;
  }

  grpc::Status SegmentInfo(grpc::ServerContext* ctx, const ::metainfo::SegmentInfoRequest* req,
                           ::metainfo::SegmentInfoResponse* resp) override {
    if (auto s = Enter(ctx, "SegmentInfo", *req, resp)) return *s;
    std::lock_guard lock(sat_->mu_);
    auto it = sat_->pointers_.find({req->bucket(), req->path(), req->segment()});
    if (it == sat_->pointers_.end()) return kNotFound;
    *resp->mutable_pointer() = it->second;
    return grpc::Status::OK;
  }

  // Answers as SegmentInfo does, with no order limits even for a remote pointer; those take a
  // hook.
  grpc::Status DownloadSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentDownloadRequest* req,
                               ::metainfo::SegmentDownloadResponse* resp) override {
    if (auto s = Enter(ctx, "DownloadSegment", *req, resp)) return *s;
    std::lock_guard lock(sat_->mu_);
    auto it = sat_->pointers_.find({req->bucket(), req->path(), req->segment()});
    if (it == sat_->pointers_.end()) return kNotFound;
    *resp->mutable_pointer() = it->second;
    return grpc::Status::OK;
  }

  grpc::Status DeleteSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentDeleteRequest* req,
                             ::metainfo::SegmentDeleteResponse* resp) override {
    if (auto s = Enter(ctx, "DeleteSegment", *req, resp)) return *s;
    std::lock_guard lock(sat_->mu_);
    if (sat_->pointers_.erase({req->bucket(), req->path(), req->segment()}) == 0) return kNotFound;
    return grpc::Status::OK;
  }

  // Works in two passes: the first collects matching names in a sorted map, merging those under a
  // common prefix; the second applies the bounds and the limit to the merged names.
  grpc::Status ListSegments(grpc::ServerContext* ctx, const ::metainfo::ListSegmentsRequest* req,
                            ::metainfo::ListSegmentsResponse* resp) override {
    if (auto s = Enter(ctx, "ListSegments", *req, resp)) return *s;
    // Candidate keys relative to the prefix, each with its pointer (none for
    // a collapsed prefix entry).
    std::map<std::string, const ::pointerdb::Pointer*> entries;
    // Held to the end, because entries keeps bare pointers into pointers_ that the second pass
    // still reads.
    std::lock_guard lock(sat_->mu_);
    std::string prefix = req->prefix();
    // With the added slash, prefix a matches a/b but not ab.
    if (!prefix.empty()) prefix += "/";
    for (const auto& [key, pointer] : sat_->pointers_) {
      const auto& [bucket, path, index] = key;
      // Only last segments count, so an object of several segments is listed once.
      if (index != -1) continue;
      std::string name;
      if (req->bucket().empty()) {
        // Without a bucket in the request the buckets themselves are listed, from the entries
        // stored under an empty path.
        if (!path.empty()) continue;
        name = bucket;
      } else {
        if (bucket != req->bucket() || path.empty() || path.compare(0, prefix.size(), prefix) != 0) continue;
        name = path.substr(prefix.size());
      }
      size_t slash = name.find('/');
      if (!req->recursive() && slash != std::string::npos) {
        // Names b/c and b/d both become b/, which the map holds once; the null pointer marks it as
        // a prefix in the second pass.
        entries.emplace(name.substr(0, slash + 1), nullptr);
      } else {
        entries[name] = &pointer;
      }
    }
    int limit = req->limit() > 0 ? req->limit() : 1000;
    for (const auto& [name, pointer] : entries) {
      if (!req->start_after().empty() && name <= req->start_after()) continue;
      if (!req->end_before().empty() && name >= req->end_before()) continue;
      // Tested after the bounds, so more is set only if another entry would have been listed: with
      // limit 2, names a, b, c set it, while a and b alone do not.
      if (resp->items_size() == limit) {
        resp->set_more(true);
        break;
      }
      auto* item = resp->add_items();
      item->set_path(name);
      item->set_is_prefix(pointer == nullptr);
      if (pointer) *item->mutable_pointer() = *pointer;
    }
    return grpc::Status::OK;
  }

 private:
  template <typename Req>
  std::optional<grpc::Status> Enter(grpc::ServerContext* ctx, const std::string& method, const Req& req,
                                    google::protobuf::Message* resp) {
    Hook hook;
    {
      // The hook is copied under the lock but run after its release, so it can itself call the
      // satellite's locking methods. The request is copied because the record outlives the call.
      std::lock_guard lock(sat_->mu_);
      sat_->calls_.push_back(RecordedCall{method, std::make_shared<Req>(req), APIKeysOf(ctx)});
      hook = sat_->hook_;
    }
    if (hook) return hook(method, req, resp);
    return std::nullopt;
  }

  TestSatellite* sat_;
};

Result<std::unique_ptr<TestSatellite>> TestSatellite::Start(const Context& ctx) {
  KUVRA_ASSIGN_OR_RETURN(auto opts, TestOptions(ctx));
  std::unique_ptr<TestSatellite> sat(new TestSatellite());
  sat->service_ = std::make_unique<Service>(sat.get());
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free port, which BuildAndStart writes to port; it stays 0 if
  // binding fails, hence the check below.
  builder.AddListeningPort("127.0.0.1:0", opts->ServerOption(), &port);
  builder.RegisterService(sat->service_.get());
  sat->server_ = builder.BuildAndStart();
  if (!sat->server_ || port == 0) return kuvra::Error::New("test satellite: cannot start the server");
  sat->address_ = "127.0.0.1:" + std::to_string(port);
  return sat;
}

TestSatellite::~TestSatellite() {
  // Gives running calls two seconds to end, then cancels them. The server has to stop before the
  // members go, since handlers reach them through sat_.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

void TestSatellite::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<RecordedCall> TestSatellite::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecordedCall> TestSatellite::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

void TestSatellite::ClearCalls() {
  std::lock_guard lock(mu_);
  // The hook and the stored pointers stay.
  calls_.clear();
}

std::map<TestSatellite::Key, ::pointerdb::Pointer> TestSatellite::Pointers() const {
  std::lock_guard lock(mu_);
  return pointers_;
}

void TestSatellite::PutPointer(const Key& key, ::pointerdb::Pointer pointer) {
  std::lock_guard lock(mu_);
  // Goes past the service, so no call is recorded and no creation date is added.
  pointers_[key] = std::move(pointer);
}

Result<SatelliteWithClient> StartWithClient(const Context& ctx, const std::string& api_key) {
  SatelliteWithClient out;
  // The satellite comes first, because NewClient dials its address.
  KUVRA_ASSIGN_OR_RETURN(out.sat, TestSatellite::Start(ctx));
  KUVRA_ASSIGN_OR_RETURN(auto tc, NewTestTransport(ctx));
  KUVRA_ASSIGN_OR_RETURN(out.client, NewClient(ctx, tc, out.sat->Address(), api_key));
  return out;
}

}  // namespace kuvra::uplink::metainfo::testing
