// StripeReader: gathers one share per piece for each stripe from the
// pieces' buffers and decodes the stripe once enough shares are in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/eestream/piecebuf.h"
#include "pkg/eestream/rs.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::eestream {

// Piece readers by piece number (share number).
using PieceReaders = std::map<int, io::ReadCloser*>;

// Reads the pieces concurrently (one copying task per piece into its
// buffer, whose ring holds the memory limit divided among the pieces, in
// whole shares, at least one) and rebuilds stripes in increasing order.
//
// A stripe is decoded from k + 1 shares whenever another piece can still
// deliver, so that a wrong share is detected, and corrected once a further
// share is in; from k shares when no piece is pending. A piece that fails
// is left out of every later stripe.
//
// Thread safety: ReadStripe is called by one task at a time; Close may be
// called from any task, also during ReadStripe. The piece readers are not
// owned and must outlive the stripe reader; the stripe reader's destructor
// waits for the copying tasks, so whoever owns the piece readers closes
// them (which ends a copying task blocked in a read) before destroying it.
class StripeReader {
 public:
  // REQUIRES: readers not empty, maxBufferMemory >= 0.
  StripeReader(const PieceReaders& readers, ErasureSchemePtr scheme, int64_t maxBufferMemory);
  ~StripeReader();
  StripeReader(const StripeReader&) = delete;
  StripeReader& operator=(const StripeReader&) = delete;

  // Rebuilds stripe num into p (resized to the stripe size). Fails with
  // "failed to download stripe %d: %s" (class Error) when fewer than k
  // pieces remain good, or with the scheme's decoding failure.
  kuvra::Error ReadStripe(int64_t num, io::Bytes& p);

  // Ends every piece's buffer; the copying tasks then stop at their next
  // write. Never fails.
  kuvra::Error Close();

  // The ring size of each piece's buffer.
  size_t RingSize() const { return ring_size_; }

 private:
  int ReadAvailableShares(int64_t num);  // REQUIRES: cond_.mu held
  kuvra::Error CombineErrs(int64_t num) const;

  ErasureSchemePtr scheme_;
  const int k_;
  size_t ring_size_ = 0;
  NewDataCond cond_;

  struct Piece {
    int number = 0;
    std::unique_ptr<PieceBuffer> buf;
    io::Bytes inbuf;
    bool in = false;   // has a share in the current stripe
    kuvra::Error err;         // set once the piece failed
  };
  std::vector<Piece> pieces_;  // guarded by cond_.mu (buffers lock themselves)
  std::vector<Share> inmap_;
  int failed_ = 0;
  std::vector<std::jthread> copiers_;
};

}  // namespace kuvra::pkg::eestream
