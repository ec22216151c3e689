/*
 * Builds errors as shared nodes and answers questions about them by walking from the outermost
 * node inward. The makers fill a mutable node and then hand it to Error, which keeps it as const,
 * so copies can share it without a lock. A class node links to one cause, and the lookups for
 * identity, class, errno and payload follow that link until a node of another kind ends the walk.
 * A combined node is such an end: its parts are printed but not searched.
 */
#include "platform/errs/errs.h"

#include <execinfo.h>

#include <cstring>

namespace kuvra::platform::errs {

namespace {
constexpr int kMaxFrames = 24;
}

struct Error::Node {
  enum class Kind { kPlain, kClass, kCombined };
  Kind kind = Kind::kPlain;
  std::string text;            // plain: its text; class: the message (may be empty)
  // Held by address, which is also what Has compares, so a class must outlive the errors made in
  // it.
  const Class* cls = nullptr;  // class errors
  Error cause;                 // class errors wrapping another error
  std::vector<Error> parts;    // combined errors
  int errno_code = 0;
  std::any payload;
  // Where the error was made.
  const char* function = nullptr;
  uint32_t line = 0;
  int nframes = 0;
  void* frames[kMaxFrames];

  void Capture(const std::source_location& loc) {
    function = loc.function_name();
    line = loc.line();
    nframes = ::backtrace(frames, kMaxFrames);
  }
};

Error Error::New(std::string text, std::source_location loc) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->Capture(loc);
  return Error(std::move(n));
}

Error Error::WithPayload(std::string text, std::any payload, std::source_location loc) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->payload = std::move(payload);
  n->Capture(loc);
  return Error(std::move(n));
}

// The pointer leads into the node, so it is valid only while some Error still holds that node.
const std::any* Error::FindPayload() const {
  for (const Node* n = node_.get(); n;) {
    if (n->payload.has_value()) return &n->payload;
    if (n->kind != Node::Kind::kClass) return nullptr;
    n = n->cause.node_.get();
  }
  return nullptr;
}

// Takes no location or stack, so Detailed prints a sentinel as its text alone.
Error Error::Sentinel(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

std::string Error::Message() const {
  if (!node_) return {};
  switch (node_->kind) {
    case Node::Kind::kPlain:
      return node_->text;
    case Node::Kind::kClass: {
      // A cause's text takes the place of the node's own, which Wrap leaves empty. Class "a"
      // around class "b" around plain "x" recurses to "a: b: x".
      std::string inner = node_->cause ? node_->cause.Message() : node_->text;
      if (inner.empty()) return node_->cls->text();
      return node_->cls->text() + ": " + inner;
    }
    case Node::Kind::kCombined: {
      std::string out;
      for (const auto& p : node_->parts) {
        if (!out.empty()) out += "; ";
        out += p.Message();
      }
      return out;
    }
  }
  return {};
}

std::string Error::Detailed() const {
  if (!node_) return {};
  std::string out = Message();
  // Report the innermost creation site: that is where the failure happened.
  const Node* n = node_.get();
  while (n->kind == Node::Kind::kClass && n->cause) n = n->cause.node_.get();
  if (n->function) out += fmt::format("\n\t{}:{}", n->function, n->line);
  if (n->nframes > 0) {
    // The names come in one allocated block, so a single free releases them all; on null the
    // frames are left out.
    char** syms = ::backtrace_symbols(const_cast<void* const*>(n->frames), n->nframes);
    if (syms) {
      // Frame 0 is Capture itself; frame 1 the constructor.
      for (int i = 2; i < n->nframes; ++i) out += fmt::format("\n\t{}", syms[i]);
      std::free(syms);
    }
  }
  return out;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only the empty error; the loop below could not report that match,
  // since it compares existing nodes.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n;) {
    // Tested before the kind, so a combined error matches itself as a whole, though not through
    // its parts.
    if (n == target.node_.get()) return true;
    if (n->kind != Node::Kind::kClass) return false;
    n = n->cause.node_.get();
  }
  return false;
}

const Class* Error::GetClass() const {
  return node_ && node_->kind == Node::Kind::kClass ? node_->cls : nullptr;
}

Error Error::Cause() const {
  return node_ && node_->kind == Node::Kind::kClass ? node_->cause : Error();
}

const std::vector<Error>& Error::Parts() const {
  // Static because the function returns a reference, which must stay valid after the call.
  static const std::vector<Error> k_none;
  return node_ && node_->kind == Node::Kind::kCombined ? node_->parts : k_none;
}

int Error::Errno() const {
  for (const Node* n = node_.get(); n;) {
    if (n->errno_code) return n->errno_code;
    if (n->kind != Node::Kind::kClass) return 0;
    n = n->cause.node_.get();
  }
  return 0;
}

Error Class::New(std::string message, std::source_location loc) const {
  auto n = std::make_shared<Error::Node>();
  n->kind = Error::Node::Kind::kClass;
  n->cls = this;
  n->text = std::move(message);
  n->Capture(loc);
  return Error(std::move(n));
}

Error Class::Wrap(const Error& cause, std::source_location loc) const {
  if (!cause) return {};
  // Looks at the outermost class only: wrapping A(B(x)) in B still adds a node and gives
  // B(A(B(x))).
  if (cause.GetClass() == this) return cause;
  auto n = std::make_shared<Error::Node>();
  n->kind = Error::Node::Kind::kClass;
  n->cls = this;
  n->cause = cause;
  // No stack is captured here, because Detailed descends to the innermost node and prints that
  // one's frames.
  n->function = loc.function_name();
  n->line = loc.line();
  return Error(std::move(n));
}

bool Class::Has(const Error& err) const {
  for (const Error::Node* n = err.node_.get(); n && n->kind == Error::Node::Kind::kClass;
       n = n->cause.node_.get()) {
    if (n->cls == this) return true;
  }
  return false;
}

Error Combine(std::vector<Error> errs) {
  std::vector<Error> present;
  for (auto& e : errs)
    if (e) present.push_back(std::move(e));
  if (present.empty()) return {};
  // Hands back the same node, so its class, errno and identity stay visible, which a combined node
  // would hide.
  if (present.size() == 1) return present.front();
  auto n = std::make_shared<Error::Node>();
  n->kind = Error::Node::Kind::kCombined;
  n->parts = std::move(present);
  return Error(std::move(n));
}

Error FromErrno(std::string_view what, int code) {
  auto n = std::make_shared<Error::Node>();
  char buf[256];
  // This form of strerror_r returns the text, possibly a static string that never touches buf, so
  // only msg may be read.
  const char* msg = ::strerror_r(code, buf, sizeof buf);
  n->text = what.empty() ? std::string(msg) : fmt::format("{}: {}", what, msg);
  n->errno_code = code;
  n->Capture(std::source_location::current());
  return Error(std::move(n));
}

Error FailureWithoutReason(std::source_location loc) {
  return kInternalError.New("a failure without a reason", loc);
}

}  // namespace kuvra::platform::errs
