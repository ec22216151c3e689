#include "pkg/storage/ec/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "pkg/auth/signing/signing.h"
#include "pkg/eestream/decode.h"
#include "pkg/eestream/encode.h"
#include "pkg/eestream/pad.h"
#include "pkg/pb/ids.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/task/task.h"

namespace kuvra::pkg::storage::ec {

namespace piecestore = uplink::piecestore;
namespace log = platform::log;
using ::metainfo::AddressedOrderLimit;

namespace {

platform::metrics::Scope& mon = platform::metrics::Package("pkg/storage/ec");

log::Logger Log() { return log::L().Named("ecclient"); }

// The piece transfers of segments: a download holds at most its 64 KiB
// read buffer and one message of at most 256 KiB (the largest order step)
// besides its ring in the stripe reader, so that a download's memory stays
// bounded with dozens of pieces running. An upload is not buffered by the
// piece-store client: each chunk is gathered from the encoder's window into
// the string that becomes the chunk's data (at most the step, 256 KiB) and
// is paid by one order.
constexpr piecestore::Config kPieceTransferConfig{
    .upload_buffer_size = 0,
    .download_buffer_size = 64 << 10,
    .initial_step = 64 << 10,
    .maximum_step = 256 << 10,
};
// The uploads' chunks stop growing at 128 KiB: each piece of a segment holds
// one chunk being gathered and one in the transport (130 pieces: 32 MiB).
constexpr int64_t kUploadMaximumStep = 128 << 10;
// The encoder's window of coded shares: two segments of an upload may be
// under way at once (the next one's coding overlaps this one's last
// transfers), so each keeps half of what one segment alone used to.
constexpr int64_t kUploadWindow = int64_t{12} << 20;

// An upload's piece of the encoder as the source of its transfer.
class PieceSource final : public piecestore::ChunkSource {
 public:
  explicit PieceSource(std::unique_ptr<eestream::AsyncPiece> piece) : piece_(std::move(piece)) {}
  void Next(size_t max, Done done) override {
    piece_->Next(std::min(max, static_cast<size_t>(kUploadMaximumStep)), std::move(done));
  }
  void Cancel() override { piece_->Close(); }

 private:
  std::unique_ptr<eestream::AsyncPiece> piece_;
};

// The threads that dial the nodes of an upload's segment: a dial waits
// while a node's channel connects (a TLS handshake), so a segment's dials
// run this many at a time on executor threads, which end once every
// transfer has started; the transfers themselves run on callbacks.
constexpr int kDialsPerSegment = 16;
// Piece starts one dialling thread makes when the nodes' channels are
// connected (each a few tens of microseconds).
constexpr int kStartsPerThread = 32;
// The threads a segment's piece deletes run on.
constexpr int kDeleteThreads = 16;

// Runs each(k) for every k < count on up to `threads` tasks of group, each
// task taking the next k, so that one slow k holds up no other. When no task
// can start, fail(k, err) runs here for every k instead. The caller waits for
// the group before what each uses goes.
void RunEach(env::Group& group, int threads, size_t count, std::function<void(size_t)> each,
             const std::function<void(size_t, const kuvra::Error&)>& fail) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  kuvra::Error err;
  int running = 0;
  for (int t = 0; t < threads && !err; t++) {
    err = group.Run([next, each, count] {
      for (size_t k; (k = next->fetch_add(1)) < count;) each(k);
    });
    if (!err) running++;
  }
  if (running > 0) return;
  for (size_t k; (k = next->fetch_add(1)) < count;) fail(k, err);
}

NodeID SlotNodeID(const AddressedOrderLimit& slot) { return pb::IDOf<NodeID>(slot.limit().storage_node_id()); }
PieceID SlotPieceID(const AddressedOrderLimit& slot) { return pb::IDOf<PieceID>(slot.limit().piece_id()); }

::node::Node SlotNode(const AddressedOrderLimit& slot) {
  ::node::Node n;
  n.set_id(slot.limit().storage_node_id());
  if (slot.has_storage_node_address()) *n.mutable_address() = slot.storage_node_address();
  return n;
}

int NonNilCount(const LimitList& limits) {
  return static_cast<int>(std::count_if(limits.begin(), limits.end(), [](const auto& s) { return s != nullptr; }));
}

// Whether no node is named by two present slots; zero IDs do not count.
bool Unique(const LimitList& limits) {
  if (limits.size() < 2) return true;
  std::vector<NodeID> ids(limits.size());
  for (size_t i = 0; i < limits.size(); i++) {
    if (limits[i]) ids[i] = SlotNodeID(*limits[i]);
  }
  std::sort(ids.begin(), ids.end());
  for (size_t i = 1; i < ids.size(); i++) {
    if (!ids[i].IsZero() && ids[i] == ids[i - 1]) return false;
  }
  return true;
}

// A present slot must carry an order limit: the satellite is not expected
// to send one without, and no node could be named for it.
kuvra::Error CheckSlots(const LimitList& limits) {
  for (size_t i = 0; i < limits.size(); i++) {
    if (limits[i] && !limits[i]->has_limit()) return kECClientError.Newf("order limit missing for piece {}", i);
  }
  return {};
}

kuvra::Error CheckLength(const LimitList& limits, int total) {
  if (static_cast<int64_t>(limits.size()) != total) {
    return kECClientError.Newf("size of limits slice ({}) does not match total count ({}) of erasure scheme", limits.size(),
                      total);
  }
  return {};
}

// The caller's data as a read-closer whose Close leaves it open.
class NopCloser final : public io::ReadCloser {
 public:
  explicit NopCloser(io::Reader& r) : r_(r) {}
  io::ReadResult Read(io::ByteSpan buf) override { return r_.Read(buf); }
  kuvra::Error Close() override { return {}; }

 private:
  io::Reader& r_;
};

// One piece task's report.
struct Info {
  int i = 0;
  kuvra::Error err;
  std::shared_ptr<const ::orders::PieceHash> hash;
  env::Duration commit_took{0};  // of a piece that committed
};

// The contexts of an upload's pieces. The long tail is cut with Cut(false):
// a piece still sending is cancelled, but one whose bytes are all sent and
// whose commit is under way is left to finish, since the node may already
// have stored it and a piece stored but left out of the pointer is lost
// space (and a holder nobody knows of). A failed upload, or the bound on
// those commits, ends every piece with Cut(true).
class PieceCuts {
 public:
  explicit PieceCuts(int n) : cancels_(n), committing_(n, false) {}
  ~PieceCuts() { Cut(true); }

  Context Child(const Context& ctx, int i) {
    auto [c, cancel] = context::WithCancel(ctx);
    std::lock_guard g(mu_);
    cancels_[i] = cancel;
    if (all_ || cut_) cancel();
    return c;
  }
  // Whether piece i may commit: false once the long tail was cut.
  bool BeginCommit(int i) {
    std::lock_guard g(mu_);
    if (cut_ || all_) return false;
    committing_[i] = true;
    return true;
  }
  void Cut(bool everything) {
    std::vector<context::CancelFunc> cancels;
    {
      std::lock_guard g(mu_);
      cut_ = true;
      all_ = all_ || everything;
      for (size_t i = 0; i < cancels_.size(); i++) {
        if (cancels_[i] && (everything || !committing_[i])) cancels.push_back(std::exchange(cancels_[i], nullptr));
      }
    }
    for (auto& c : cancels) c();
  }

 private:
  std::mutex mu_;
  std::vector<context::CancelFunc> cancels_;
  std::vector<bool> committing_;
  bool cut_ = false;
  bool all_ = false;
};

// A piece download together with the client it runs on. Closing it before
// the whole range was read first cancels the transfer's context, so that a
// read blocked on a slow node (and the node's answer to the close) is not
// waited for: the stripe decoder closes the pieces it no longer needs from
// another task while their copies may still be reading.
class ClientCloser final : public io::ReadCloser {
 public:
  ClientCloser(std::unique_ptr<piecestore::Downloader> download, std::unique_ptr<piecestore::Client> client,
               context::CancelFunc cancel, int64_t length)
      : client_(std::move(client)), download_(std::move(download)), cancel_(std::move(cancel)), length_(length) {}
  ~ClientCloser() override { cancel_(); }
  io::ReadResult Read(io::ByteSpan buf) override {
    io::ReadResult r = download_->Read(buf);
    read_.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
    return r;
  }
  kuvra::Error Close() override {
    if (read_.load(std::memory_order_relaxed) < length_) cancel_();
    kuvra::Error err = download_->Close();
    err = errs::Combine(err, client_->Close());
    cancel_();
    return err;
  }

 private:
  std::unique_ptr<piecestore::Client> client_;
  std::unique_ptr<piecestore::Downloader> download_;  // ends before its client
  context::CancelFunc cancel_;
  const int64_t length_;
  std::atomic<int64_t> read_{0};
};

// A piece download on callbacks handing its bytes to the stripe reader.
class FeedSink final : public piecestore::ChunkSink {
 public:
  explicit FeedSink(std::shared_ptr<eestream::PieceFeed> feed) : feed_(std::move(feed)) {}
  Take Push(std::string data, std::function<void()> resume) override {
    switch (feed_->Push(std::move(data), std::move(resume))) {
      case eestream::PushResult::kMore:
        return Take::kMore;
      case eestream::PushResult::kLater:
        return Take::kLater;
      case eestream::PushResult::kStop:
        break;
    }
    return Take::kStop;
  }
  void End(kuvra::Error err, kuvra::Error close_err) override { feed_->End(std::move(err), std::move(close_err)); }

 private:
  std::shared_ptr<eestream::PieceFeed> feed_;
};

// A ranger over one piece that dials its node only when a range is read.
class LazyPieceRanger final : public eestream::FeedRanger {
 public:
  LazyPieceRanger(PSClientHelper dial, std::shared_ptr<const AddressedOrderLimit> slot, int64_t size)
      : dial_(std::move(dial)), slot_(std::move(slot)), size_(size) {}

  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset, int64_t length) const override {
    if (offset < 0 || length < 0 || offset > size_ || length > size_ - offset) {
      return kECClientError.Newf("piece range {}+{} outside the piece of {} bytes", offset, length, size_);
    }
    auto [range_ctx, cancel] = context::WithCancel(ctx);
    Result<std::unique_ptr<piecestore::Client>> client = dial_(range_ctx, SlotNode(*slot_));
    if (!client) {
      cancel();
      return client.error();
    }
    Result<std::unique_ptr<piecestore::Downloader>> down =
        (*client)->Download(range_ctx, slot_->limit(), offset, length);
    if (!down) {
      kuvra::Error err = errs::Combine(down.error(), (*client)->Close());
      cancel();
      return err;
    }
    return std::unique_ptr<io::ReadCloser>(
        std::make_unique<ClientCloser>(std::move(*down), std::move(*client), cancel, length));
  }
  void RangeTo(const Context& ctx, int64_t offset, int64_t length,
               std::shared_ptr<eestream::PieceFeed> feed) const override {
    if (offset < 0 || length < 0 || offset > size_ || length > size_ - offset) {
      return feed->End(kECClientError.Newf("piece range {}+{} outside the piece of {} bytes", offset, length, size_),
                       {});
    }
    Result<std::unique_ptr<piecestore::Client>> client = dial_(ctx, SlotNode(*slot_));
    if (!client) return feed->End(client.error(), {});
    (*client)->DownloadAsync(ctx, slot_->limit(), offset, length, std::make_shared<FeedSink>(std::move(feed)));
    // The transfer keeps the connection as long as it runs.
    (void)(*client)->Close();
  }
  int64_t Size() const override { return size_; }

 private:
  PSClientHelper dial_;
  std::shared_ptr<const AddressedOrderLimit> slot_;
  int64_t size_;
};

class ECClient final : public Client {
 public:
  ECClient(std::shared_ptr<transport::Client> transport, Config config)
      : config_(config),
        connected_([transport](const ::node::Node& node) { return transport->Connected(node); }),
        dial_(NewPSClientHelper(std::move(transport))) {
    if (!config_.clock) config_.clock = &env::RealClock();
    if (!config_.executor) config_.executor = &env::DefaultExecutor();
    config_.stripes.clock = config_.clock;
    config_.stripes.executor = config_.executor;
  }

  kuvra::Error Delete(const Context& ctx, const LimitList& limits) override;
  Result<ranger::RangerPtr> Get(const Context& ctx, const LimitList& limits, const eestream::ErasureSchemePtr& es,
                                int64_t size) override;
  Result<PutResult> Put(const Context& ctx, const LimitList& limits, const eestream::RedundancyStrategy& rs,
                        io::Reader& data, Time expiration) override;
  Result<PutResult> Repair(const Context& ctx, const LimitList& limits, const eestream::RedundancyStrategy& rs,
                           io::Reader& data, Time expiration, std::chrono::nanoseconds timeout) override;

 private:
  // The dialling step: DialNode, then a piece-store client whose orders the
  // transport's identity signs.
  static PSClientHelper NewPSClientHelper(std::shared_ptr<transport::Client> transport) {
    std::shared_ptr<const auth::signing::Signer> signer = auth::signing::SignerFromFullIdentity(transport->Identity());
    return [transport = std::move(transport), signer = std::move(signer)](
               const Context& ctx, const ::node::Node& node) -> Result<std::unique_ptr<piecestore::Client>> {
      KUVRA_ASSIGN_OR_RETURN(transport::Connection conn, transport->DialNode(ctx, node));
      return piecestore::NewClient(log::L().Named(pb::IDOf<NodeID>(node.id()).String()), signer, std::move(conn),
                                   kPieceTransferConfig);
    };
  }

  kuvra::Error DeletePiece(const Context& ctx, const AddressedOrderLimit& slot, size_t i);
  enum class Mode { kPut, kRepair };
  Result<PutResult> Upload(const Context& ctx, const LimitList& limits, const eestream::RedundancyStrategy& rs,
                           io::Reader& data, Mode mode, std::chrono::nanoseconds timeout);
  // Dials the node of slot and starts the upload of piece i on callbacks;
  // its one Info goes to infos when it has ended (or could not start).
  void StartPiece(const Context& piece_ctx, const Context& ctx, int i, const AddressedOrderLimit* slot,
                  std::unique_ptr<eestream::AsyncPiece> piece, std::function<bool()> begin_commit,
                  const std::shared_ptr<task::Queue<Info>>& infos);
  // The threads of a group of n transfers; the executor's refusal in Error.
  Result<env::Group> Admit(const Context& ctx, int n) {
    Result<env::Group> g = config_.executor->Admit(ctx, n);
    if (!g) return kECClientError.Wrap(g.error());
    return g;
  }

  Config config_;
  std::function<bool(const ::node::Node&)> connected_;  // the transport's hint: a dial would answer at once
  PSClientHelper dial_;
};

Result<PutResult> ECClient::Put(const Context& ctx, const LimitList& limits, const eestream::RedundancyStrategy& rs,
                                io::Reader& data, Time) {
  return mon.Trace("Put", ctx, [&](const Context& ctx) -> Result<PutResult> {
    if (!rs.Scheme()) return kECClientError.New("no erasure scheme");
    KUVRA_RETURN_IF_ERROR(CheckLength(limits, rs.TotalCount()));
    const int present = NonNilCount(limits);
    if (present < rs.RepairThreshold()) {
      return kECClientError.Newf("number of non-nil limits ({}) is less than repair threshold ({}) of erasure scheme", present,
                        rs.RepairThreshold());
    }
    if (!Unique(limits)) return kECClientError.New("duplicated nodes are not allowed");
    KUVRA_RETURN_IF_ERROR(CheckSlots(limits));
    return Upload(ctx, limits, rs, data, Mode::kPut, {});
  });
}

Result<PutResult> ECClient::Repair(const Context& ctx, const LimitList& limits, const eestream::RedundancyStrategy& rs,
                                   io::Reader& data, Time, std::chrono::nanoseconds timeout) {
  return mon.Trace("Repair", ctx, [&](const Context& ctx) -> Result<PutResult> {
    if (!rs.Scheme()) return kECClientError.New("no erasure scheme");
    KUVRA_RETURN_IF_ERROR(CheckLength(limits, rs.TotalCount()));
    if (!Unique(limits)) return kECClientError.New("duplicated nodes are not allowed");
    KUVRA_RETURN_IF_ERROR(CheckSlots(limits));
    return Upload(ctx, limits, rs, data, Mode::kRepair, timeout);
  });
}

Result<PutResult> ECClient::Upload(const Context& ctx, const LimitList& limits, const eestream::RedundancyStrategy& rs,
                                   io::Reader& data, Mode mode, std::chrono::nanoseconds timeout) {
  const log::Logger logger = Log();
  const int n = static_cast<int>(limits.size());

  // The room first: without it nothing is read or dialled.
  // One admission for the segment's transfers, of which only the dials
  // get threads.
  const int present = NonNilCount(limits);
  // A dial of a node whose channel is connected answers at once; only the
  // others may wait through a handshake. So the dialling threads are one per
  // such node and one per kStartsPerThread connected ones, within
  // kDialsPerSegment: with warm connections a segment takes a few threads,
  // not one per concurrent handshake it might have needed.
  int cold = 0;
  for (const auto& slot : limits) {
    if (slot && !connected_(SlotNode(*slot))) cold++;
  }
  const int dialers = std::clamp(cold + (present - cold + kStartsPerThread - 1) / kStartsPerThread, 1,
                                 std::max(1, std::min(present, kDialsPerSegment)));
  Result<env::Group> dials = config_.executor->Admit(ctx, present, dialers);
  if (!dials) return kECClientError.Wrap(dials.error());
  std::shared_ptr<io::Reader> padded = eestream::PadReader(std::make_unique<NopCloser>(data), rs.StripeSize());
  Result<std::vector<std::unique_ptr<eestream::AsyncPiece>>> encoded;
  try {
    eestream::EncodeOptions options;
    options.window_bytes = kUploadWindow;
    options.fs = config_.fs;
    encoded = eestream::EncodeAsync(ctx, std::move(padded), rs, options);
  } catch (const std::system_error& e) {
    return kECClientError.Wrap(env::ErrResources.Newf("cannot start the encoder: {}", e.what()));
  }
  if (!encoded) return encoded.error();
  std::vector<std::unique_ptr<eestream::AsyncPiece>> pieces = std::move(*encoded);
  if (static_cast<int>(pieces.size()) != n) return kECClientError.Newf("encoder gave {} pieces for {} slots", pieces.size(), n);

  PieceCuts cuts(n);  // ends every piece on exit

  env::Clock& clock = *config_.clock;
  const auto start = clock.Now();
  // Shared with the transfers' completions, which may still be returning
  // from their report when the last one has been received.
  auto infos = std::make_shared<task::Queue<Info>>(static_cast<size_t>(std::max(n, 1)));
  std::atomic<int32_t> successful{0};
  env::Timer timer;  // stopped before the tasks' state goes
  env::Timer commit_timer;  // bounds the commits left running by a cut
  PutResult result;
  result.nodes.resize(n);
  result.hashes.resize(n);

  std::vector<int> todo;
  for (int i = 0; i < n; i++) {
    if (limits[i]) {
      todo.push_back(i);
    } else {
      // Nobody takes this piece: the encoder only writes what readers ask for.
      pieces[i]->Close();
    }
  }
  const int launched = static_cast<int>(todo.size());
  // The transfers run on callbacks; only their dials (which wait while a
  // node's channel connects) take threads, a few per segment, which end
  // once every transfer has started. Without a thread, every piece fails
  // as its start would have.
  env::Group dial_group = std::move(*dials);
  RunEach(
      dial_group, dialers, todo.size(),
      [this, &todo, &pieces, &cuts, &ctx, &limits, infos](size_t k) {
        const int i = todo[k];
        StartPiece(cuts.Child(ctx, i), ctx, i, limits[i].get(), std::move(pieces[i]),
                   [&cuts, i] { return cuts.BeginCommit(i); }, infos);
      },
      [&todo, &pieces, infos](size_t k, const kuvra::Error& err) {
        pieces[todo[k]]->Close();
        infos->Send(Info{todo[k], err, nullptr});
      });

  const bool repair = mode == Mode::kRepair;
  const int total = rs.TotalCount();
  const int target = repair ? rs.OptimalThreshold() - (total - NonNilCount(limits)) : 0;
  std::atomic<bool> stalled{false};
  auto on_stall = [&stalled, &cuts, logger, &rs] {
    logger.Info(fmt::format("Repair threshold ({} nodes) not reached in time. Canceling the uploads...",
                            rs.RepairThreshold()));
    stalled = true;
    cuts.Cut(true);
  };
  // The long tail's cut: uploads still sending end now; commits under way
  // get as long again as the slowest commit that succeeded took (at least
  // min_commit_grace), but never more than as long again as the upload
  // took so far or put-min-stall, whichever is longer. By then such a
  // commit has run about twice as long as any that succeeded: it is one a
  // node does not answer, and waiting the full bound for it on every
  // segment would make a few silent nodes cost every upload seconds.
  std::once_flag cut_once;
  std::atomic<env::Duration::rep> slowest_commit{0};  // written by the receiving loop, read by the timer
  auto cut_long_tail = [&] {
    cuts.Cut(false);
    std::call_once(cut_once, [&] {
      const env::Duration bound =
          std::max(config_.put_min_stall, std::chrono::duration_cast<env::Duration>(clock.Now() - start));
      const env::Duration grace = std::min(
          bound, std::max(config_.min_commit_grace, env::Duration(slowest_commit.load())));
      commit_timer = clock.AfterFunc(grace, [&cuts] { cuts.Cut(true); });
    });
  };
  auto on_timer = [&ctx, &successful, &cut_long_tail, repair, logger] {
    if (ctx.Err().Is(context::kCanceled)) return;
    logger.Info(repair ? fmt::format("Timer expired. Successfully repaired to {} nodes. Canceling the long tail...",
                                     successful.load())
                       : fmt::format("Timer expired. Successfully uploaded to {} nodes. Canceling the long tail...",
                                     successful.load()));
    cut_long_tail();
  };
  if (repair) {
    logger.Info(fmt::format(
        "Starting a timer for {} for repairing to {} nodes to reach the success threshold ({} nodes)...",
        log::FormatDuration(timeout), target, rs.OptimalThreshold()));
    timer = clock.AfterFunc(timeout, on_timer);
  }

  int failed = 0;
  bool given_up = false;
  for (int received = 0; received < launched; received++) {
    std::optional<Info> info = infos->Recv();
    if (!info) break;  // never: every task reports once
    const AddressedOrderLimit* slot = limits[info->i].get();
    if (slot == nullptr) continue;
    if (info->err) {
      failed++;
      if (!repair && !given_up && successful.load() + (launched - received - 1) < rs.RepairThreshold()) {
        // The uploads still under way cannot reach the threshold any more.
        given_up = true;
        timer.Stop();
        cuts.Cut(true);
      }
      const std::string node_id = SlotNodeID(*slot).String();
      logger.Debug(repair ? fmt::format("Repair to storage node {} failed: {}", node_id, info->err.Message())
                          : fmt::format("Upload to storage node {} failed: {}", node_id, info->err.Message()));
      continue;
    }
    result.nodes[info->i] = std::make_shared<const ::node::Node>(SlotNode(*slot));
    result.hashes[info->i] = info->hash;
    if (info->commit_took.count() > slowest_commit.load()) slowest_commit = info->commit_took.count();
    const int32_t count = ++successful;

    if (!repair && count == 1 && count < rs.RepairThreshold()) {
      const auto first = clock.Now() - start;
      const auto bound = std::max(config_.put_min_stall,
                                  std::chrono::duration_cast<env::Duration>(first * config_.put_stall_factor));
      timer = clock.AfterFunc(bound, on_stall);
    }
    if (repair) {
      if (count == target) {
        logger.Info(fmt::format(
            "Success threshold ({} nodes) reached by repairing to {} nodes. Canceling the long tail...",
            rs.OptimalThreshold(), target));
        timer.Stop();
        cut_long_tail();
      }
    } else if (count == rs.RepairThreshold() && !stalled) {
      timer.Stop();
      const auto elapsed = clock.Now() - start;
      const auto wait = std::chrono::nanoseconds(
          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() * 3 / 2);
      logger.Info(fmt::format(
          "Repair threshold ({} nodes) reached in {:.2f} s. Starting a timer for {:.2f} s for reaching the success "
          "threshold ({} nodes)...",
          rs.RepairThreshold(), std::chrono::duration<double>(elapsed).count(),
          std::chrono::duration<double>(wait).count(), rs.OptimalThreshold()));
      timer = clock.AfterFunc(wait, on_timer);
    } else if (count == rs.OptimalThreshold()) {
      logger.Info(fmt::format("Success threshold ({} nodes) reached. Canceling the long tail...",
                              rs.OptimalThreshold()));
      timer.Stop();
      cut_long_tail();
    }
  }
  timer.Stop();
  dial_group.Wait();  // every transfer has reported; its starter has ended
  commit_timer.Stop();

  if (ctx.Done()) return kECClientError.New(repair ? "repair cancelled" : "upload cancelled by user");
  const int32_t count = successful.load();
  if (repair && count < target) {
    return kECClientError.Newf("successful nodes count ({}) does not match optimal count ({}) of erasure scheme", count, target);
  }
  if (!repair && count < rs.RepairThreshold()) {
    return kECClientError.Newf("successful puts ({}) less than repair threshold ({})", count, rs.RepairThreshold());
  }
  return result;
}

void ECClient::StartPiece(const Context& piece_ctx, const Context& ctx, int i, const AddressedOrderLimit* slot,
                          std::unique_ptr<eestream::AsyncPiece> piece, std::function<bool()> begin_commit,
                          const std::shared_ptr<task::Queue<Info>>& infos) {
  const log::Logger logger = Log();
  const std::string node_id = SlotNodeID(*slot).String();
  Result<std::unique_ptr<piecestore::Client>> client = dial_(piece_ctx, SlotNode(*slot));
  if (!client) {
    logger.Debug(fmt::format("Failed dialing for putting piece {} to node {}: {}", SlotPieceID(*slot).String(),
                             node_id, client.error().Message()));
    piece->Close();
    infos->Send(Info{i, client.error(), nullptr});
    return;
  }
  piecestore::AsyncUploadHooks hooks;
  hooks.may_commit = std::move(begin_commit);
  hooks.done = [infos, i, piece_ctx, ctx, slot, node_id, logger](piecestore::AsyncUploadResult r) {
    Info info{i, r.err, nullptr};
    if (piece_ctx.Err().Is(context::kCanceled) || r.err.Is(context::kCanceled)) {
      // Cut, or a failed upload: a piece not committed is cancelled.
      if (ctx.Err().Is(context::kCanceled)) {
        logger.Info(fmt::format("Upload to node {} canceled by user.", node_id));
      } else {
        logger.Info(fmt::format("Node {} cut from upload due to slow connection.", node_id));
      }
      info.err = context::kCanceled;
    } else if (r.err) {
      const std::string address =
          slot->has_storage_node_address() ? slot->storage_node_address().ShortDebugString() : "nil";
      logger.Debug(fmt::format("Failed uploading piece {} to node {} ({}): {}", SlotPieceID(*slot).String(),
                               node_id, address, r.err.Message()));
    } else {
      info.commit_took = std::chrono::duration_cast<env::Duration>(r.commit_took);
    }
    if (r.hash) info.hash = std::make_shared<const ::orders::PieceHash>(std::move(*r.hash));
    if (info.err) info.hash = nullptr;
    infos->Send(std::move(info));
  };
  (*client)->UploadAsync(piece_ctx, slot->limit(), std::make_unique<PieceSource>(std::move(piece)),
                         std::move(hooks));
  // The transfer keeps the connection as long as it runs.
  (void)(*client)->Close();
}

Result<ranger::RangerPtr> ECClient::Get(const Context& ctx, const LimitList& limits,
                                        const eestream::ErasureSchemePtr& es, int64_t size) {
  return mon.Trace("Get", ctx, [&](const Context&) -> Result<ranger::RangerPtr> {
    if (!es) return kECClientError.New("no erasure scheme");
    KUVRA_RETURN_IF_ERROR(CheckLength(limits, es->TotalCount()));
    const int present = NonNilCount(limits);
    if (present < es->RequiredCount()) {
      return kECClientError.Newf("number of non-nil limits ({}) is less than required count ({}) of erasure scheme", present,
                        es->RequiredCount());
    }
    KUVRA_RETURN_IF_ERROR(CheckSlots(limits));
    const int64_t stripe = es->StripeSize();
    if (size < 0 || size > INT64_MAX - stripe) return kECClientError.Newf("invalid segment size {}", size);

    const int64_t padded = (size + stripe - 1) / stripe * stripe;
    const int64_t piece_size = padded / es->RequiredCount();
    eestream::PieceRangers rrs;
    for (size_t i = 0; i < limits.size(); i++) {
      if (limits[i]) rrs[static_cast<int>(i)] = std::make_shared<LazyPieceRanger>(dial_, limits[i], piece_size);
    }
    eestream::StripeOptions opts = config_.stripes;
    const int k = es->RequiredCount();
    const int extra = config_.read_extra >= 0 ? config_.read_extra : std::max(1, (3 * k + 4) / 5);
    opts.initial = std::min(present, k + extra);
    opts.max_running = std::min(present, opts.initial + opts.initial / 2);
    KUVRA_ASSIGN_OR_RETURN(ranger::RangerPtr decoded,
                           eestream::Decode(std::move(rrs), es, config_.memory_limit, opts));
    return eestream::Unpad(decoded, padded - size);
  });
}

kuvra::Error ECClient::Delete(const Context& ctx, const LimitList& limits) {
  return mon.Trace("Delete", ctx, [&](const Context& ctx) -> Result<void> {
    const size_t n = limits.size();
    std::vector<size_t> todo;
    for (size_t i = 0; i < n; i++) {
      if (limits[i]) todo.push_back(i);
    }
    if (todo.empty()) return {};
    // Room for every delete, threads for a few that take the next piece
    // each: a delete is one short call, and an overwritten object's
    // segments would otherwise make a thread per piece.
    const int present = static_cast<int>(todo.size());
    Result<env::Group> admitted = config_.executor->Admit(ctx, present, std::min(present, kDeleteThreads));
    if (!admitted) return kECClientError.Wrap(admitted.error());
    env::Group group = std::move(*admitted);
    task::Queue<kuvra::Error> reports(todo.size());
    RunEach(
        group, group.Size(), todo.size(),
        [this, &reports, &ctx, &limits, &todo](size_t k) { reports.Send(DeletePiece(ctx, *limits[todo[k]], todo[k])); },
        [&reports](size_t, const kuvra::Error& err) { reports.Send(err); });
    std::vector<kuvra::Error> errors;
    for (size_t received = 0; received < todo.size(); received++) {
      std::optional<kuvra::Error> err = reports.Recv();
      if (!err) break;
      if (*err) errors.push_back(*err);
    }
    group.Wait();
    if (!errors.empty() && errors.size() == n) return errors.front();
    return {};
  }).err();
}

kuvra::Error ECClient::DeletePiece(const Context& ctx, const AddressedOrderLimit& slot, size_t i) {
  const log::Logger logger = Log();
  if (!slot.has_limit()) {
    kuvra::Error err = kECClientError.Newf("order limit missing for piece {}", i);
    logger.Error(err.Message());
    return err;
  }
  const std::string node_id = SlotNodeID(slot).String();
  const std::string piece_id = SlotPieceID(slot).String();
  Result<std::unique_ptr<piecestore::Client>> client = dial_(ctx, SlotNode(slot));
  if (!client) {
    logger.Error(fmt::format("Failed dialing for deleting piece {} from node {}: {}", piece_id, node_id,
                             client.error().Message()));
    return client.error();
  }
  kuvra::Error err = (*client)->Delete(ctx, slot.limit());
  err = errs::Combine(err, (*client)->Close());
  if (err) logger.Error(fmt::format("Failed deleting piece {} from node {}: {}", piece_id, node_id, err.Message()));
  return err;
}

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<transport::Client> transport, int64_t memory_limit) {
  Config config;
  config.memory_limit = memory_limit;
  return NewClient(std::move(transport), config);
}

std::shared_ptr<Client> NewClient(std::shared_ptr<transport::Client> transport, Config config) {
  return std::make_shared<ECClient>(std::move(transport), config);
}

}  // namespace kuvra::pkg::storage::ec
