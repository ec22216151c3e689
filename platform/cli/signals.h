// Process signals for command-line programs: SIGINT and SIGTERM are blocked
// in every thread and taken by one waiting thread, which hands each signal to
// the current subscribers (the command's context, a server's shutdown).
// When a signal arrives and nobody is subscribed, the default action runs
// (the process ends), as if the signal had never been blocked; the exit
// subscribers run just before it, to put back what the process changed
// outside itself (a terminal's settings).
//
// Call BlockSignals first thing in main, before any thread starts, so that
// every thread inherits the mask. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>

namespace kuvra::platform::cli {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// it starts later) and starts the waiting thread. Idempotent.
void BlockSignals();

// The name of a signal in messages: "interrupt" for SIGINT, "terminated"
// for SIGTERM, else "signal <n>".
const char* SignalName(int sig);

// A subscription; the callback will not run after Reset returns. Move-only.
class SignalSubscription {
 public:
  SignalSubscription() = default;
  explicit SignalSubscription(uint64_t id) : id_(id) {}
  SignalSubscription(SignalSubscription&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  SignalSubscription& operator=(SignalSubscription&& o) noexcept;
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;
  ~SignalSubscription() { Reset(); }
  void Reset();

 private:
  uint64_t id_ = 0;
};

// Calls fn(signal) in the waiting thread for each SIGINT or SIGTERM until
// the subscription is reset. fn must not block and must not subscribe or
// unsubscribe itself (it may mark itself done and let its owner Reset).
[[nodiscard]] SignalSubscription SubscribeSignals(std::function<void(int)> fn);
// Like SubscribeSignals, but fn runs for the first signal only.
[[nodiscard]] SignalSubscription SubscribeSignalOnce(std::function<void(int)> fn);
// Calls fn(signal) in the waiting thread when a SIGINT or SIGTERM that no
// subscriber above takes is about to end the process, until the
// subscription is reset; the default action follows when fn returns. An
// exit subscription does not count as a subscriber: while only such ones
// exist, a signal still ends the process. fn must be quick and must not
// block on the thread that holds the subscription (that thread may be
// waiting in Reset).
[[nodiscard]] SignalSubscription SubscribeSignalExit(std::function<void(int)> fn);

}  // namespace kuvra::platform::cli
