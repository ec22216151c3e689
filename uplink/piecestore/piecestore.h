// The gateway's client of one storage node's piece service. It uploads a
// piece under an order limit that the satellite signed, paying with signed
// orders of growing amounts and finishing with a signed piece hash that the
// node must answer with its own signature over the same digest; it downloads
// a byte range of a piece, sending signed orders as it reads; and it deletes
// a piece.
//
//   auto client = piecestore::NewClient(log, signer, conn, piecestore::DefaultConfig);
//   KUVRA_ASSIGN_OR_RETURN(auto up, client->Upload(ctx, limit));
//   up->Write(data);
//   auto [hash, err] = up->Commit();
//
// A Client holds one connection and no lock: its operations may be called
// from several threads at once, each transfer being independent. Every
// Uploader and Downloader it hands out serialises its own operations on a
// mutex of its own, so one thread may close a transfer that another is
// reading (the close then waits for that read to return).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/channel.h>

#include "pkg/auth/signing/signing.h"
#include "pkg/identity/identity.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/pb/piecestore_client.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"
#include "platform/log/log.h"

namespace kuvra::uplink::piecestore {

// "piecestore"
inline const ErrorClass kPiecestoreError{"piecestore"};
// "internal": failures on this side (identity, signing).
inline const ErrorClass ErrInternal{"internal"};
// "protocol": the node broke the dialogue or the stream failed.
inline const ErrorClass ErrProtocol{"protocol"};
// "untrusted": the node's piece hash does not hold.
inline const ErrorClass ErrVerifyUntrusted{"untrusted"};

// Byte counts of the transfers.
struct Config {
  int64_t upload_buffer_size = 0;    // 0 or less: uploads are not buffered
  int64_t download_buffer_size = 0;  // 0 or less: downloads are not buffered
  int64_t initial_step = 0;         // the first chunk limit (and order step)
  int64_t maximum_step = 0;         // the largest chunk limit
};

// The configuration of every client the gateway makes.
inline constexpr Config kDefaultConfig{
    .upload_buffer_size = 256 << 10,
    .download_buffer_size = 256 << 10,
    .initial_step = 64 << 10,
    .maximum_step = 1 << 20,
};

// What Commit answers: the node's signed piece hash when it sent one (also
// when it failed the checks), and the failure.
struct CommitResult {
  std::optional<::orders::PieceHash> hash;
  kuvra::Error err;
};

// One piece upload. Write sends the bytes (in signed, paid chunks); exactly
// one of Commit or Cancel ends it, after which every operation reports
// io::ErrEOF. Safe for use by multiple threads (calls are serialised).
class Uploader : public io::Writer {
 public:
  // Writes data as Write does, taking the bytes over instead of copying
  // them: a write that fits in the next chunk is sent as it is. By default
  // it is Write.
  virtual io::WriteResult WriteOwned(std::string data) { return Write(io::AsBytes(data)); }
  // Ends the upload without the final piece hash; the node keeps nothing.
  virtual kuvra::Error Cancel() = 0;
  // Sends the signed piece hash of everything written and checks the node's
  // answer (see Client::VerifyPieceHash). Fails with ErrProtocol "expected
  // piece hash" when the node answers without one.
  virtual CommitResult Commit() = 0;
};

// One piece range download: Read delivers at most the size asked for, then
// io::ErrEOF. Close ends it at any time. Safe for use by multiple threads
// (calls are serialised).
class Downloader : public io::ReadCloser {};

// The bytes of an upload driven by callbacks, asked for chunk by chunk.
class ChunkSource {
 public:
  // data holds at most the max bytes asked for (a source may cap its
  // chunks); empty data comes with io::ErrEOF at the end, or with the
  // failure that ends the upload.
  using Done = std::function<void(std::string data, kuvra::Error err)>;
  virtual ~ChunkSource() = default;
  // Answers the next bytes through done, exactly once, on any thread; done
  // does not block. At most one Next is under way.
  virtual void Next(size_t max, Done done) = 0;
  // Makes a Next under way answer soon (with a failure). Safe from any
  // thread; called when the upload's context ends.
  virtual void Cancel() = 0;
};

// How an upload driven by callbacks ended: as Write and then Commit (or
// Cancel) of an Uploader would have.
struct AsyncUploadResult {
  std::optional<::orders::PieceHash> hash;  // the node's, when it sent one
  kuvra::Error err;
  bool committed = false;                   // the piece hash was sent
  std::chrono::nanoseconds commit_took{0};  // from sending the piece hash to the node's answer
};

struct AsyncUploadHooks {
  // Asked once every byte has been sent: false ends the upload as Cancel
  // does (result context canceled) instead of committing it. Null: commit.
  std::function<bool()> may_commit;
  // Called exactly once, when the upload has ended, on a thread of the
  // runtime (or the caller's, when it cannot start); must not block long.
  std::function<void(AsyncUploadResult)> done;
};

class Client {
 public:
  Client(platform::log::Logger log, std::shared_ptr<const pkg::auth::signing::Signer> signer,
         std::shared_ptr<grpc::ChannelInterface> conn, Config config);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens an upload of the piece that limit names. The stream's opening
  // failure comes unchanged, a peer without a usable identity in ErrInternal,
  // a failed first message in ErrProtocol.
  Result<std::unique_ptr<Uploader>> Upload(const Context& ctx, const ::orders::OrderLimit2& limit);

  // Uploads the piece that limit names from source, as Upload, Write of
  // every chunk and Commit do, on the runtime's callback API: no thread
  // waits for the node meanwhile. Each chunk the source gives is paid by a
  // signed order and sent as one message (the step schedule caps its size);
  // the chunk's bytes are handed to the runtime without a copy. A failure
  // of the source or of the context ends the stream without a piece hash
  // (the node keeps nothing) and is the result's error; a failed send is
  // the stream's failure in ErrProtocol; the commit's results are those of
  // Commit. The client may be closed (or destroyed) while the upload runs.
  void UploadAsync(const Context& ctx, const ::orders::OrderLimit2& limit, std::unique_ptr<ChunkSource> source,
                   AsyncUploadHooks hooks);

  // Opens a download of size bytes at offset of the piece that limit names.
  // Fails with Error "invalid arguments" for a negative offset or size (or
  // a range past 2^63); otherwise as Upload.
  Result<std::unique_ptr<Downloader>> Download(const Context& ctx, const ::orders::OrderLimit2& limit,
                                               int64_t offset, int64_t size);

  // Deletes the piece that limit names; the call's failure comes in Error.
  kuvra::Error Delete(const Context& ctx, const ::orders::OrderLimit2& limit);

  // Drops this client's reference to the connection (transfers still open
  // keep theirs until they end). Never fails; later calls fail with Error
  // "client closed".
  kuvra::Error Close();

  // Checks the node's answer to an upload: ErrProtocol "invalid arguments"
  // when peer, limit or hash is absent or expected is empty, ErrProtocol
  // "piece id changed", ErrVerifyUntrusted "hashes don't match", or
  // ErrVerifyUntrusted "invalid hash signature: <cause>" when the node's
  // leaf key does not verify the hash's signature.
  kuvra::Error VerifyPieceHash(const Context& ctx, const pkg::identity::PeerIdentity* peer,
                               const ::orders::OrderLimit2* limit, const ::orders::PieceHash* hash,
                               io::ConstByteSpan expected) const;

  const platform::log::Logger& log() const { return log_; }
  const pkg::auth::signing::Signer& signer() const { return *signer_; }
  const Config& config() const { return config_; }

 private:
  platform::log::Logger log_;
  std::shared_ptr<const pkg::auth::signing::Signer> signer_;
  std::shared_ptr<grpc::ChannelInterface> conn_;
  std::shared_ptr<pkg::pb::PiecestoreClient> client_;
  Config config_;
};

// A client over conn (which it shares); never fails.
std::unique_ptr<Client> NewClient(platform::log::Logger log,
                                  std::shared_ptr<const pkg::auth::signing::Signer> signer,
                                  std::shared_ptr<grpc::ChannelInterface> conn, Config config);

}  // namespace kuvra::uplink::piecestore
