/*
 * Implements read-closers that wrap others and pass reads down to them, changing when a source is
 * opened, how far it is read, or which source comes next. The wrappers own their sources through
 * ReadCloserPtr, and their state moves forward with each Read: a source gets opened, a byte
 * allowance shrinks, a list loses its front. End of data is signalled by io::ErrEOF, which the
 * multi reader holds back until its list is empty.
 */
#include "internal/readcloser/readcloser.h"

#include <algorithm>

#include "platform/errs/errs.h"

namespace kuvra::internal::readcloser {
namespace {

class Fatal final : public io::ReadCloser {
 public:
  explicit Fatal(Error err) : err_(std::move(err)) {}
  io::ReadResult Read(io::ByteSpan) override { return {0, err_}; }
  Error Close() override { return {}; }

 private:
  Error err_;
};

class Lazy final : public io::ReadCloser {
 public:
  explicit Lazy(OpenFunc open) : open_(std::move(open)) {}

  io::ReadResult Read(io::ByteSpan buf) override {
    if (!r_) {
      if (!open_) return {0, Error::New("lazy read-closer has nothing to open")};
      auto opened = open_();
      if (!opened) return {0, opened.error()};
      // A null reader from a successful open becomes an error, so r_ is set only to something
      // readable; open_ stays in place for the next Read.
      if (!*opened) return {0, Error::New("lazy read-closer: open gave no reader")};
      r_ = std::move(*opened);
      open_ = nullptr;
    }
    return r_->Read(buf);
  }

  Error Close() override { return r_ ? r_->Close() : Error(); }

 private:
  OpenFunc open_;
  ReadCloserPtr r_;
};

class Limit final : public io::ReadCloser {
 public:
  Limit(ReadCloserPtr r, int64_t n) : r_(std::move(r)), left_(n) {}

  io::ReadResult Read(io::ByteSpan buf) override {
    if (left_ <= 0) return {0, io::ErrEOF};
    // left_ is positive here, so the unsigned comparison is exact. Clipping the buffer keeps the
    // source from giving more than is left: with 1 left and a 3-byte buffer, it sees 1 byte.
    if (static_cast<uint64_t>(buf.size()) > static_cast<uint64_t>(left_)) {
      buf = buf.first(static_cast<size_t>(left_));
    }
    auto res = r_->Read(buf);
    left_ -= static_cast<int64_t>(res.n);
    return res;
  }

  Error Close() override { return r_->Close(); }

 private:
  ReadCloserPtr r_;
  int64_t left_;
};

class Multi final : public io::ReadCloser {
 public:
  explicit Multi(std::vector<ReadCloserPtr> readers) : readers_(std::move(readers)) {
    // Null entries are dropped here because Read and Close call through each pointer unchecked.
    std::erase(readers_, nullptr);
  }

  io::ReadResult Read(io::ByteSpan buf) override {
    while (!readers_.empty()) {
      if (readers_.size() == 1) {
        if (auto* inner = dynamic_cast<Multi*>(readers_.front().get())) {
          // The list must leave inner first: assigning to readers_ destroys inner, which would
          // otherwise take its own list with it.
          std::vector<ReadCloserPtr> taken = std::move(inner->readers_);
          readers_ = std::move(taken);  // destroys inner, now empty
          continue;
        }
      }
      auto [n, err] = readers_.front()->Read(buf);
      if (err.Is(io::ErrEOF)) {
        err = readers_.front()->Close();
        readers_.erase(readers_.begin());
      }
      if (n > 0 || !err.Is(io::ErrEOF)) {
        // An ErrEOF at this point came from the reader's Close; passed on, it would end the stream
        // while other readers remain.
        if (err.Is(io::ErrEOF) && !readers_.empty()) err = Error();
        return {n, err};
      }
    }
    return {0, io::ErrEOF};
  }

  Error Close() override {
    std::vector<Error> errs;
    errs.reserve(readers_.size());
    for (auto& r : readers_) errs.push_back(r->Close());
    // Emptying the list makes a second Close do nothing and later Reads give ErrEOF.
    readers_.clear();
    return platform::errs::Combine(std::move(errs));
  }

 private:
  std::vector<ReadCloserPtr> readers_;
};

}  // namespace

ReadCloserPtr FatalReadCloser(Error err) { return std::make_unique<Fatal>(std::move(err)); }

ReadCloserPtr LazyReadCloser(OpenFunc open) { return std::make_unique<Lazy>(std::move(open)); }

ReadCloserPtr LimitReadCloser(ReadCloserPtr r, int64_t n) {
  return std::make_unique<Limit>(std::move(r), n);
}

ReadCloserPtr MultiReadCloser(std::vector<ReadCloserPtr> readers) {
  return std::make_unique<Multi>(std::move(readers));
}

}  // namespace kuvra::internal::readcloser
