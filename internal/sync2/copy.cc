/*
 * Makes a copy cancellable by putting a reader that checks the context before each read between
 * the source and the general copy loop.
 */
#include "internal/sync2/copy.h"

namespace kuvra::internal::sync2 {
namespace {

class ContextReader final : public io::Reader {
 public:
  ContextReader(const Context& ctx, io::Reader& r) : ctx_(ctx), r_(r) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    if (ctx_.Done()) return {0, ctx_.Err()};
    return r_.Read(buf);
  }

 private:
  // Held by reference, as the adapter lives only during one Copy call.
  const Context& ctx_;
  io::Reader& r_;
};

}  // namespace

io::CopyResult Copy(const Context& ctx, io::Writer& w, io::Reader& r) {
  ContextReader cr(ctx, r);
  return io::Copy(w, cr);
}

}  // namespace kuvra::internal::sync2
