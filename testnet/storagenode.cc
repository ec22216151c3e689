/*
 * Serves pieces kept as one file each, moving bytes only as far as the caller's signed limit and
 * orders permit. Start readies identity, piece directory and endpoint before it listens; from then
 * on gRPC threads run the Endpoint's handlers, which reach the node through a back pointer. A
 * handler identifies the caller from its TLS chain and passes the limit through CheckLimit; in a
 * transfer, CheckOrder then vets the orders that raise a running allowance. Uploads go to a
 * temporary file that is renamed into place once the client's hash has matched, so a final name
 * stands for a complete piece. The used serial numbers are shared between calls under a mutex, and
 * the fault switches are atomics.
 */
#include "testnet/storagenode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include <google/protobuf/util/time_util.h>

#include "pkg/pb/ids.h"
#include "pkg/pb/piecestore2.grpc.pb.h"
#include "pkg/pb/registry.h"
#include "pkg/pkcrypto/hash.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"

namespace kuvra::testnet {

namespace pb = pkg::pb;
namespace signing = pkg::auth::signing;
using google::protobuf::util::TimeUtil;
using grpc::StatusCode;

namespace {

// The largest data run sent in one download message.
constexpr int64_t kMaxDownloadChunk = 256 * 1024;
// The longest an injected delay waits.
constexpr int64_t kMaxDelayMs = 30000;
// Upload serial numbers remembered; expired ones are dropped beyond this.
constexpr size_t kMaxSerials = 1 << 20;

// A file descriptor closed on every way out.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  // Two owners of one descriptor would close it twice, and the second close could hit a descriptor
  // that another thread has just been given.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Hands back close's result, because a write error may surface only there and Upload has to see
  // it. fd_ is cleared whatever the result, so the destructor does not close again. On an empty
  // File this returns 0.
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

// write may take fewer bytes than offered, so the loop goes on from done until nothing is left.
// Bytes land at the descriptor's current position, which is why successive chunks simply append.
// Empty data succeeds without a system call.
kuvra::Error WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::FromErrno("write piece", errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Fills buf with exactly n bytes starting at off, or fails. Reaching the end of the file (pread
// returning 0) counts as failure, since Download has already checked the range against the file's
// size. pread leaves the file position alone.
bool ReadAllAt(int fd, char* buf, size_t n, int64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The raw digest bytes, not hex, so that they compare directly with the hash field of a PieceHash.
std::string DigestString(const pkcrypto::Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Counts the limit, order and chunk parts of a message. The done part is left out, so Upload adds
// has_done itself when it demands exactly one part: an order together with a chunk counts 2 and is
// refused.
template <typename Req>
int FieldsSet(const Req& req) {
  return int(req.has_limit()) + int(req.has_order()) + int(req.has_chunk());
}

}  // namespace

// One Endpoint serves all calls of its node, several at a time, so the state of a transfer lives
// in the handler's locals and only serials_ needs the lock.
class StorageNode::Endpoint final : public ::piecestore::Piecestore::Service {
 public:
  explicit Endpoint(StorageNode* node) : node_(node) {}

  grpc::Status Upload(grpc::ServerContext* ctx, grpc::ServerReader<::piecestore::PieceUploadRequest>* reader,
                      ::piecestore::PieceUploadResponse* resp) override {
    Result<pkg::identity::PeerIdentity> peer = CallerIdentity(ctx);
    if (!peer) return Status(StatusCode::UNAUTHENTICATED, "no client identity: " + peer.error().Message());
    // Read after the caller is identified, so a call without a client identity gets
    // UNAUTHENTICATED even while this fault is on.
    if (node_->faults_.fail_uploads.load()) return Status(StatusCode::UNAVAILABLE, "uploads are failing");

    ::piecestore::PieceUploadRequest req;
    if (!reader->Read(&req)) return Status(StatusCode::INVALID_ARGUMENT, "upload without an order limit");
    if (!req.has_limit() || FieldsSet(req) + int(req.has_done()) != 1)
      return Status(StatusCode::INVALID_ARGUMENT, "the first upload message carries the order limit alone");
    // A copy, not a reference: req is reused for every later message, and the next Read would
    // overwrite the limit that the whole transfer is checked against.
    const ::orders::OrderLimit2 limit = req.limit();
    if (grpc::Status st = CheckLimit(limit, peer->id, {::orders::PUT, ::orders::PUT_REPAIR}); !st.ok()) return st;
    PieceID piece = pb::IDOf<PieceID>(limit.piece_id());
    if (piece.IsZero()) return Status(StatusCode::INVALID_ARGUMENT, "order limit names no piece");
    // Comes before UseSerial, so sending a stored piece again answers ALREADY_EXISTS even when its
    // serial number has been used too.
    if (node_->HasPiece(piece)) return Status(StatusCode::ALREADY_EXISTS, "piece is already stored");
    // The last check before the disk is touched, so a limit refused above does not use up its
    // serial number. From here on the number stays used even if the transfer fails, and a retry
    // needs a new limit.
    if (!UseSerial(limit)) return Status(StatusCode::PERMISSION_DENIED, "order limit serial number already used");

    const std::string final_path = node_->PiecePath(piece);
    // The random part keeps two uploads of one piece from sharing a file. The ".part" ending is
    // what Start sweeps and PieceCount leaves out. Being in the same directory as the final path
    // keeps the rename within one file system.
    const std::string tmp_path = final_path + "." + platform::strings::HexEncode(RandomBytes(8)) + ".part";
    File file(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.ok()) return Status(StatusCode::INTERNAL, "cannot create the piece file");
    // Deletes the temporary file on every return before the rename, so the refusals below need no
    // cleanup of their own. It is destroyed before file, which means the unlink may run while the
    // descriptor is still open; POSIX allows that.
    struct Remove {
      const std::string& path;
      bool keep = false;
      ~Remove() {
        if (!keep) ::unlink(path.c_str());
      }
    } remove_tmp{tmp_path};

    std::shared_ptr<const signing::Signee> uplink = signing::SigneeFromPeerIdentity(*peer);
    pkcrypto::Hasher hasher;
    // received counts the bytes written and is also the next expected offset; allowed is the
    // amount of the latest order. Amounts are running totals: orders of 10 and then 20 permit 20
    // bytes, not 30. Throughout, 0 <= received <= allowed <= limit.limit().
    int64_t received = 0, allowed = 0;
    bool done = false;
    while (reader->Read(&req)) {
      if (!Delay(ctx)) return Status(StatusCode::CANCELLED, "upload cancelled");
      if (FieldsSet(req) + int(req.has_done()) != 1)
        return Status(StatusCode::INVALID_ARGUMENT, "an upload message carries exactly one part");
      // Reading goes on after the hash until the client half-closes, so a late message still voids
      // the upload.
      if (done) return Status(StatusCode::INVALID_ARGUMENT, "message after the piece hash");
      if (req.has_limit()) return Status(StatusCode::INVALID_ARGUMENT, "a second order limit");
      if (req.has_order()) {
        if (grpc::Status st = CheckOrder(limit, req.order(), allowed, limit.limit(), *uplink); !st.ok()) return st;
        allowed = req.order().amount();
      } else if (req.has_chunk()) {
        const ::piecestore::PieceUploadRequest_Chunk& chunk = req.chunk();
        // Data is appended and hashed in arrival order, so gaps and overlaps are both refused:
        // after 10 bytes the next chunk must say offset 10.
        if (chunk.offset() != received)
          return Status(StatusCode::INVALID_ARGUMENT,
                        fmt::format("chunk at offset {}, expected {}", chunk.offset(), received));
        // allowed - received is never negative, so this cannot overflow. With 10 allowed and 6
        // received, a chunk of 5 exceeds the 4 left.
        if (static_cast<int64_t>(chunk.data().size()) > allowed - received)
          return Status(StatusCode::PERMISSION_DENIED, "chunk beyond the ordered amount");
        if (kuvra::Error err = WriteAll(file.get(), chunk.data())) return Internal(err);
        hasher.Write(io::AsBytes(chunk.data()));
        received += static_cast<int64_t>(chunk.data().size());
      } else {
        const ::orders::PieceHash& hash = req.done();
        if (pb::IDOf<PieceID>(hash.piece_id()) != piece)
          return Status(StatusCode::INVALID_ARGUMENT, "piece hash names another piece");
        if (hash.hash() != DigestString(hasher.Sum()))
          return Status(StatusCode::INVALID_ARGUMENT, "piece hash does not match the data");
        if (kuvra::Error err = signing::VerifyPieceHashSignature(*uplink, hash))
          return Status(StatusCode::PERMISSION_DENIED, "invalid piece hash signature: " + err.Message());
        done = true;
      }
    }
    // Read also returns false when the call breaks off. Without this test, a client that cancelled
    // after sending its hash would still have its piece stored.
    if (ctx->IsCancelled()) return Status(StatusCode::CANCELLED, "upload cancelled");
    if (!done) return Status(StatusCode::ABORTED, "upload ended without a piece hash; nothing stored");
    // The flush comes before the rename, so the final name does not appear ahead of the data's
    // fsync. With sync_pieces off the fsync is skipped, but Close still runs and its result
    // counts.
    if ((node_->config_.sync_pieces && ::fsync(file.get()) != 0) || file.Close() != 0)
      return Internal(errs::FromErrno("store piece", errno));
    if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) return Internal(errs::FromErrno("store piece", errno));
    // The temporary name is gone now. The piece stays stored even if signing the answer below
    // fails.
    remove_tmp.keep = true;

    ::orders::PieceHash answer;
    // Built from the node's own view of the transfer, not copied from the client's message, and
    // signed with the node's key.
    answer.set_piece_id(pb::IDBytes(piece));
    answer.set_hash(DigestString(hasher.Sum()));
    Result<::orders::PieceHash> signed_hash = signing::SignPieceHash(*node_->signer_, answer);
    if (!signed_hash) return Internal(signed_hash.error());
    *resp->mutable_done() = std::move(*signed_hash);
    return grpc::Status::OK;
  }

  grpc::Status Download(grpc::ServerContext* ctx,
                        grpc::ServerReaderWriter<::piecestore::PieceDownloadResponse,
                                                 ::piecestore::PieceDownloadRequest>* stream) override {
    Result<pkg::identity::PeerIdentity> peer = CallerIdentity(ctx);
    if (!peer) return Status(StatusCode::UNAUTHENTICATED, "no client identity: " + peer.error().Message());
    if (node_->faults_.fail_downloads.load()) return Status(StatusCode::UNAVAILABLE, "downloads are failing");

    ::piecestore::PieceDownloadRequest req;
    if (!stream->Read(&req)) return Status(StatusCode::INVALID_ARGUMENT, "download without an order limit");
    // Unlike an upload, limit and range share the first message; the first order has to wait for
    // the next one.
    if (!req.has_limit() || !req.has_chunk() || req.has_order())
      return Status(StatusCode::INVALID_ARGUMENT, "the first download message carries the limit and the range");
    const ::orders::OrderLimit2 limit = req.limit();
    if (grpc::Status st = CheckLimit(limit, peer->id, {::orders::GET, ::orders::GET_AUDIT, ::orders::GET_REPAIR});
        !st.ok())
      return st;
    const int64_t offset = req.chunk().offset(), size = req.chunk().chunk_size();
    if (offset < 0 || size < 0) return Status(StatusCode::INVALID_ARGUMENT, "negative range");
    // The limit bounds the number of bytes, not their position: with a limit of 1000, offset 5000
    // and size 1000 pass here.
    if (size > limit.limit()) return Status(StatusCode::PERMISSION_DENIED, "range larger than the order limit");
    PieceID piece = pb::IDOf<PieceID>(limit.piece_id());
    // The open descriptor keeps the bytes readable until the handler returns, even if a Delete
    // unlinks the piece meanwhile.
    File file(::open(node_->PiecePath(piece).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.ok()) return Status(StatusCode::NOT_FOUND, "piece not found");
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Internal(errs::FromErrno("stat piece", errno));
    const int64_t length = st.st_size;
    // Written as a subtraction because offset + size could overflow. For a piece of 100 bytes,
    // offset 50 with size 51 is refused (51 > 50), while offset 100 with size 0 passes.
    if (offset > length || size > length - offset)
      return Status(StatusCode::OUT_OF_RANGE, fmt::format("range {}+{} beyond the piece's {} bytes", offset, size, length));

    std::shared_ptr<const signing::Signee> uplink = signing::SigneeFromPeerIdentity(*peer);
    int64_t allowed = 0, sent = 0;
    std::string buf;
    while (stream->Read(&req)) {
      if (!Delay(ctx)) return Status(StatusCode::CANCELLED, "download cancelled");
      if (req.has_limit() || req.has_chunk())
        return Status(StatusCode::INVALID_ARGUMENT, "only orders follow the first download message");
      // A message with no part set is skipped here, whereas Upload refuses one.
      if (!req.has_order()) continue;
      // The cap is the range's size rather than the limit's amount, which keeps the reads below
      // inside the range already checked against the file.
      if (grpc::Status s = CheckOrder(limit, req.order(), allowed, size, *uplink); !s.ok()) return s;
      allowed = req.order().amount();
      while (sent < allowed) {
        // An order of 600 KiB goes out as messages of 256, 256 and 88 KiB. Repeating an order with
        // the same amount is accepted and sends nothing.
        int64_t n = std::min(allowed - sent, kMaxDownloadChunk);
        buf.resize(static_cast<size_t>(n));
        if (!ReadAllAt(file.get(), buf.data(), buf.size(), offset + sent))
          return Internal(kTestnetError.New("piece file shorter than it was"));
        // Read for each message, so flipping the switch takes effect in the middle of a download.
        // Length and offsets stay right; only the content is wrong, for example 'd' (0x64) becomes
        // 'e' (0x65).
        if (node_->faults_.corrupt_downloads.load()) {
          for (char& c : buf) c = static_cast<char>(c ^ 1);
        }
        ::piecestore::PieceDownloadResponse resp;
        resp.mutable_chunk()->set_offset(offset + sent);
        resp.mutable_chunk()->set_data(buf);
        if (!stream->Write(resp)) return Status(StatusCode::CANCELLED, "client went away");
        sent += n;
      }
    }
    // Stopping short is no error: a client that ordered 100 of 1000 bytes and half-closed gets OK.
    return grpc::Status::OK;
  }

  // The limit alone authorises a delete; no order is involved. The injected delay comes after the
  // checks, so refusals are answered at once.
  grpc::Status Delete(grpc::ServerContext* ctx, const ::piecestore::PieceDeleteRequest* req,
                      ::piecestore::PieceDeleteResponse*) override {
    Result<pkg::identity::PeerIdentity> peer = CallerIdentity(ctx);
    if (!peer) return Status(StatusCode::UNAUTHENTICATED, "no client identity: " + peer.error().Message());
    if (!req->has_limit()) return Status(StatusCode::INVALID_ARGUMENT, "delete without an order limit");
    if (grpc::Status st = CheckLimit(req->limit(), peer->id, {::orders::DELETE}); !st.ok()) return st;
    PieceID piece = pb::IDOf<PieceID>(req->limit().piece_id());
    const auto delay = std::chrono::milliseconds(node_->faults_.delete_delay_ms.load());
    // Sleeps in short steps so that a cancelled call ends soon and leaves the piece in place. The
    // delay is read once, so changing the fault affects later calls only.
    for (auto until = std::chrono::steady_clock::now() + delay; std::chrono::steady_clock::now() < until;) {
      if (ctx->IsCancelled()) return Status(StatusCode::CANCELLED, "delete cancelled");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A missing file counts as success, which lets a client repeat a delete.
    if (::unlink(node_->PiecePath(piece).c_str()) != 0 && errno != ENOENT)
      return Internal(errs::FromErrno("delete piece", errno));
    return grpc::Status::OK;
  }

 private:
  // For failures of the node itself, which are logged; refusals of a request go through Status
  // directly.
  grpc::Status Internal(const kuvra::Error& err) const {
    log::L().Named("testnet.storagenode").Error("internal failure", log::Err(err));
    return Status(StatusCode::INTERNAL, err.Message());
  }

  // Waits the injected delay; false when the call was cancelled meanwhile.
  bool Delay(grpc::ServerContext* ctx) const {
    // The cap turns a delay of 60000 into 30 seconds. With zero or less the deadline has already
    // passed, and only the cancellation test remains.
    int64_t ms = std::min(node_->faults_.delay_ms.load(), kMaxDelayMs);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (ctx->IsCancelled()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !ctx->IsCancelled();
  }

  // The handlers call this before acting on the limit. The signature is checked against the
  // configured satellite's identity, and the limit's uplink ID against the caller's TLS identity,
  // so a copied limit does not work for another client. Each handler passes the actions it serves.
  grpc::Status CheckLimit(const ::orders::OrderLimit2& limit, const NodeID& caller,
                          std::initializer_list<::orders::PieceAction> actions) const {
    if (pb::IDOf<NodeID>(limit.storage_node_id()) != node_->ident_.id)
      return Status(StatusCode::PERMISSION_DENIED, "order limit is for another storage node");
    const pkg::identity::PeerIdentity& sat = node_->config_.satellite;
    if (pb::IDOf<NodeID>(limit.satellite_id()) != sat.id)
      return Status(StatusCode::PERMISSION_DENIED, "order limit from an untrusted satellite");
    if (kuvra::Error err = VerifyLimit(sat, limit))
      return Status(StatusCode::PERMISSION_DENIED, "invalid order limit signature: " + err.Message());
    if (pb::IDOf<NodeID>(limit.uplink_id()) != caller)
      return Status(StatusCode::PERMISSION_DENIED, "order limit was issued to another client");
    if (std::find(actions.begin(), actions.end(), limit.action()) == actions.end())
      return Status(StatusCode::PERMISSION_DENIED,
                    "order limit is for action " + ::orders::PieceAction_Name(limit.action()));
    // A limit without an expiration does not expire here.
    if (limit.has_order_expiration() && limit.order_expiration() < TimeUtil::GetCurrentTime())
      return Status(StatusCode::PERMISSION_DENIED, "order limit expired");
    if (limit.limit() < 0) return Status(StatusCode::INVALID_ARGUMENT, "negative order limit");
    return grpc::Status::OK;
  }

  // An order under limit that raises the allowance from allowed; amounts
  // above most are refused.
  static grpc::Status CheckOrder(const ::orders::OrderLimit2& limit, const ::orders::Order2& order, int64_t allowed,
                                 int64_t most, const signing::Signee& uplink) {
    // Ties the order to this limit; otherwise an order signed for another transfer could raise the
    // allowance of this one.
    if (order.serial_number() != limit.serial_number())
      return Status(StatusCode::PERMISSION_DENIED, "order for another serial number");
    // An equal amount passes: with 10 allowed, 10 is fine and 9 is refused. As allowed starts at
    // 0, this also refuses negative amounts.
    if (order.amount() < allowed) return Status(StatusCode::INVALID_ARGUMENT, "order amount decreased");
    if (order.amount() > most) return Status(StatusCode::PERMISSION_DENIED, "order amount beyond the limit");
    if (kuvra::Error err = VerifyOrder(uplink, order))
      return Status(StatusCode::PERMISSION_DENIED, "invalid order signature: " + err.Message());
    return grpc::Status::OK;
  }

  // Marks an upload limit's serial number used; false when it already was.
  bool UseSerial(const ::orders::OrderLimit2& limit) {
    SerialNumber serial = pb::IDOf<SerialNumber>(limit.serial_number());
    // The steady clock keeps the ages below right when the wall clock is changed.
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // At the cap, entries older than two hours go first, which is longer than the satellite's
    // default order_expiration of one hour. If none is that old, the smallest serial number goes,
    // whatever its age, so the map does not outgrow kMaxSerials.
    if (serials_.size() >= kMaxSerials) {
      std::erase_if(serials_, [&](const auto& kv) { return now - kv.second > std::chrono::hours(2); });
      if (serials_.size() >= kMaxSerials) serials_.erase(serials_.begin());
    }
    // Lookup and insertion are one step under the lock, so of two uploads racing with the same
    // number just one gets true.
    return serials_.emplace(serial, now).second;
  }

  // Not owned: the node owns this Endpoint and has to outlive its calls.
  StorageNode* node_;
  std::mutex mu_;
  // Maps a used serial number to the time of its use, which decides what is dropped at the cap.
  std::map<SerialNumber, std::chrono::steady_clock::time_point> serials_;
};

// An early return destroys the half-built node, whose destructor calls Close, so stopping has to
// cope with a listener that was never started.
Result<std::unique_ptr<StorageNode>> StorageNode::Start(const StorageNodeConfig& config) {
  if (config.dir.empty()) return kTestnetError.New("a storage node needs a directory");
  if (config.satellite.id.IsZero()) return kTestnetError.New("a storage node needs its satellite's identity");
  pb::Init();
  std::unique_ptr<StorageNode> node(new StorageNode());
  node->config_ = config;
  KUVRA_ASSIGN_OR_RETURN(node->ident_, LoadOrCreateIdentity(config.keep_identity ? config.dir : std::string()));
  node->signer_ = pkg::auth::signing::SignerFromFullIdentity(node->ident_);
  node->pieces_dir_ = (std::filesystem::path(config.dir) / "pieces").string();
  std::error_code ec;
  std::filesystem::create_directories(node->pieces_dir_, ec);
  if (ec) return kTestnetError.Newf("cannot create {}: {}", node->pieces_dir_, ec.message());
  // Pieces left half-written by an earlier run.
  for (const auto& entry : std::filesystem::directory_iterator(node->pieces_dir_, ec)) {
    // Has to stay ahead of StartServer: once calls are served, a ".part" file may belong to a
    // running upload.
    if (entry.path().extension() == ".part") std::filesystem::remove(entry.path(), ec);
  }
  KUVRA_ASSIGN_OR_RETURN(auto tls, ServerOptions(node->ident_));
  node->endpoint_ = std::make_unique<Endpoint>(node.get());
  // Comes last because handlers may run at once, and they read the identity, signer and piece
  // directory without a lock.
  KUVRA_ASSIGN_OR_RETURN(node->listener_, StartServer(config.address, tls->ServerOption(), node->endpoint_.get()));
  return node;
}

StorageNode::~StorageNode() { (void)Close(); }  // stopping the server cannot fail

// Pieces lie flat in one directory under their ID's text form. Changing the naming would lose the
// pieces that an earlier run left in the same directory.
std::string StorageNode::PiecePath(const PieceID& id) const {
  return (std::filesystem::path(pieces_dir_) / id.String()).string();
}

// An error while looking counts as not stored. A running upload does not show here, as its file
// has another name until the rename.
bool StorageNode::HasPiece(const PieceID& id) const {
  std::error_code ec;
  return std::filesystem::exists(PiecePath(id), ec);
}

// Walks the directory on each call, so the count follows the files on disk. A directory that
// cannot be opened gives 0.
size_t StorageNode::PieceCount() const {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(pieces_dir_, ec)) {
    if (entry.path().extension() != ".part") ++n;
  }
  return n;
}

// May be called again, as the destructor does after an explicit Close. closed_ is a plain bool, so
// two calls must not overlap. The server has to stop before the members are destroyed, because
// running handlers use them.
kuvra::Error StorageNode::Close() {
  if (closed_) return {};
  closed_ = true;
  StopServer(listener_);
  return {};
}

}  // namespace kuvra::testnet
