/*
 * Runs a gRPC server whose handlers all follow one pattern: record the call, wait out the stall,
 * then answer. The handlers hold a pointer back to the server object and share its counters, which
 * are atomic, and its key list, which a mutex guards, as gRPC runs calls on several threads.
 * Client chains are collected separately, by the credentials' verification callback.
 */
#include "testing/tlsfixture/server.h"

#include <thread>

#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "pkg/pb/metainfo.grpc.pb.h"
#include "pkg/pb/piecestore2.grpc.pb.h"

namespace kuvra::tlsfixture {

// The longest a handler waits in a stall.
constexpr auto kMaxStall = std::chrono::seconds(30);

// As a nested type it may call TestServer's private Record and Stall, and defining it here keeps
// the generated service headers out of the class's header.
struct TestServer::Services {
  class Metainfo final : public ::metainfo::Metainfo::Service {
   public:
    explicit Metainfo(TestServer* s) : s_(s) {}
    template <typename Resp>
    grpc::Status Answer(grpc::ServerContext* ctx, Resp*) {
      // Recorded before the stall, so that a call cancelled while waiting still counts in Calls().
      s_->Record(ctx);
      if (!s_->Stall(ctx)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      return grpc::Status::OK;
    }
    grpc::Status CreateSegment(grpc::ServerContext* c, const ::metainfo::SegmentWriteRequest*,
                               ::metainfo::SegmentWriteResponse* r) override { return Answer(c, r); }
    grpc::Status CommitSegment(grpc::ServerContext* c, const ::metainfo::SegmentCommitRequest*,
                               ::metainfo::SegmentCommitResponse* r) override { return Answer(c, r); }
    grpc::Status SegmentInfo(grpc::ServerContext* c, const ::metainfo::SegmentInfoRequest*,
                             ::metainfo::SegmentInfoResponse* r) override { return Answer(c, r); }
    grpc::Status DownloadSegment(grpc::ServerContext* c, const ::metainfo::SegmentDownloadRequest*,
                                 ::metainfo::SegmentDownloadResponse* r) override { return Answer(c, r); }
    grpc::Status DeleteSegment(grpc::ServerContext* c, const ::metainfo::SegmentDeleteRequest*,
                               ::metainfo::SegmentDeleteResponse* r) override { return Answer(c, r); }
    grpc::Status ListSegments(grpc::ServerContext* c, const ::metainfo::ListSegmentsRequest*,
                              ::metainfo::ListSegmentsResponse* r) override { return Answer(c, r); }

   private:
    TestServer* s_;
  };

  class Piecestore final : public ::piecestore::Piecestore::Service {
   public:
    explicit Piecestore(TestServer* s) : s_(s) {}
    grpc::Status Upload(grpc::ServerContext* ctx, grpc::ServerReader<::piecestore::PieceUploadRequest>* reader,
                        ::piecestore::PieceUploadResponse*) override {
      s_->Record(ctx);
      ::piecestore::PieceUploadRequest req;
      // Drains the stream; Read turns false once the client half-closes or the call breaks, and
      // only then does the stall begin.
      while (reader->Read(&req)) {
      }
      if (!s_->Stall(ctx)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      return grpc::Status::OK;
    }
    grpc::Status Download(grpc::ServerContext* ctx,
                          grpc::ServerReaderWriter<::piecestore::PieceDownloadResponse,
                                                   ::piecestore::PieceDownloadRequest>* stream) override {
      s_->Record(ctx);
      ::piecestore::PieceDownloadRequest req;
      while (stream->Read(&req)) {
        // The stall applies per message: with 100 ms set, three requests take at least 300 ms.
        if (!s_->Stall(ctx)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
        ::piecestore::PieceDownloadResponse resp;
        // Echoes the requested offset, or 0 for a request without a chunk, and sets no piece data.
        resp.mutable_chunk()->set_offset(req.has_chunk() ? req.chunk().offset() : 0);
        if (!stream->Write(resp)) break;
      }
      return grpc::Status::OK;
    }
    grpc::Status Delete(grpc::ServerContext* ctx, const ::piecestore::PieceDeleteRequest*,
                        ::piecestore::PieceDeleteResponse*) override {
      s_->Record(ctx);
      if (!s_->Stall(ctx)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      return grpc::Status::OK;
    }

   private:
    TestServer* s_;
  };

  explicit Services(TestServer* s) : metainfo(s), piecestore(s) {}
  Metainfo metainfo;
  Piecestore piecestore;
};

Result<std::unique_ptr<TestServer>> TestServer::Start(const pkg::peertls::tlsopts::PresentedChain& chain) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<TestServer> s(new TestServer());
  auto chains = s->client_chains_;
  auto mu = s->chains_mu_;
  // The callback captures the shared list and mutex instead of the server, so they stay valid for
  // as long as the credentials hold the callback.
  auto creds = pkg::peertls::tlsopts::NewServerCredentials(chain, [chains, mu](const std::vector<io::Bytes>& raw) {
    if (raw.empty()) return Error::New("client sent no certificate");
    std::lock_guard g(*mu);
    chains->push_back(raw);
    return Error();
  });
  KUVRA_ASSIGN_OR_RETURN(int port, s->Run(std::move(creds)));
  s->address_ = "127.0.0.1:" + std::to_string(port);
  return s;
}

Result<std::unique_ptr<TestServer>> TestServer::Start(std::shared_ptr<grpc::ServerCredentials> creds) {
  std::unique_ptr<TestServer> s(new TestServer());
  KUVRA_ASSIGN_OR_RETURN(int port, s->Run(std::move(creds)));
  s->address_ = "127.0.0.1:" + std::to_string(port);
  return s;
}

Result<int> TestServer::Run(std::shared_ptr<grpc::ServerCredentials> creds) {
  // gRPC does not own registered services, so they must outlive the server; services_ is declared
  // before server_ and is therefore destroyed after it.
  services_ = std::make_unique<Services>(this);
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, which BuildAndStart writes to port; a value still 0
  // afterwards means the bind failed.
  builder.AddListeningPort("127.0.0.1:0", std::move(creds), &port);
  builder.RegisterService(&services_->metainfo);
  builder.RegisterService(&services_->piecestore);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) return Error::New("test server did not start");
  return port;
}

TestServer::~TestServer() {
  // Null when Run failed or the server was never built.
  if (server_) {
    // Calls still running after two seconds are cancelled, which ends a stall early. Draining must
    // happen here because mu_ and api_keys_, which handlers use, are declared after server_ and so
    // destroyed before it.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
  }
}

bool TestServer::Stall(grpc::ServerContext* ctx) {
  // The setting is read once per wait, so a later SetStall does not alter a wait under way. A
  // stall of 60 s is cut to 30 s.
  auto until = std::chrono::steady_clock::now() +
               std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(stall_ms_.load()), kMaxStall);
  while (std::chrono::steady_clock::now() < until) {
    if (ctx->IsCancelled()) {
      cancelled_.fetch_add(1);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Catches a cancel during the last sleep, and is the sole check when the stall is 0 and the loop
  // does not run. Handlers return on the first false, so a call adds at most one to cancelled_.
  if (ctx->IsCancelled()) {
    cancelled_.fetch_add(1);
    return false;
  }
  return true;
}

void TestServer::Record(grpc::ServerContext* ctx) {
  std::vector<std::string> keys;
  auto range = ctx->client_metadata().equal_range("apikey");
  // Copies each value by length, since the metadata views belong to the call's context and need
  // not end in a null byte. A call without the key still adds an empty list, keeping one entry per
  // call.
  for (auto it = range.first; it != range.second; ++it) keys.emplace_back(it->second.data(), it->second.size());
  std::lock_guard g(mu_);
  api_keys_.push_back(std::move(keys));
  // Counted after the push, so a reader that sees n calls finds at least n entries in APIKeys().
  calls_.fetch_add(1);
}

std::vector<std::vector<std::string>> TestServer::APIKeys() const {
  std::lock_guard g(mu_);
  return api_keys_;
}

std::vector<std::vector<io::Bytes>> TestServer::ClientChains() const {
  // Returns a copy made under the callback's mutex, as handshakes may still be adding chains. It
  // stays empty for a server started from ready-made credentials.
  std::lock_guard g(*chains_mu_);
  return *client_chains_;
}

}  // namespace kuvra::tlsfixture
