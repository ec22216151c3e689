/*
 * Takes SIGINT and SIGTERM in one detached thread and turns them into callback calls. Subscribing
 * masks the signals in the calling thread, starts the waiting thread if needed and adds a record
 * to a process-wide table. For a signal, that thread copies the records under one lock and calls
 * them without it; a second lock, held across the calls, lets Reset wait for a running callback.
 */
#include "platform/cli/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kuvra::platform::cli {
namespace {

struct Subscriber {
  std::function<void(int)> fn;
  bool once = false;
  bool at_exit = false;  // runs only before a signal's default action
};

struct Hub {
  std::mutex mu;               // guards subs and next_id
  std::mutex call_mu;          // held while callbacks run (Reset waits on it)
  std::map<uint64_t, std::shared_ptr<Subscriber>> subs;
  uint64_t next_id = 1;
  bool started = false;
  std::atomic<std::thread::id> waiter{};
};

Hub& TheHub() {
  static Hub* hub = new Hub();
  return *hub;
}

sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void WaitLoop() {
  Hub& hub = TheHub();
  hub.waiter.store(std::this_thread::get_id());
  sigset_t set = Watched();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // Taken before the table is read: otherwise Reset could erase a subscriber and return between
    // the copy and the call, and the callback would run after it.
    std::lock_guard call(hub.call_mu);
    std::vector<std::shared_ptr<Subscriber>> run, at_exit;
    {
      std::lock_guard lock(hub.mu);
      for (auto it = hub.subs.begin(); it != hub.subs.end();) {
        if (it->second->at_exit) {
          at_exit.push_back(it->second);
          ++it;
          continue;
        }
        run.push_back(it->second);
        // The copy in run keeps a one-time subscriber alive after it leaves the table.
        it = it->second->once ? hub.subs.erase(it) : std::next(it);
      }
    }
    if (run.empty()) {
      // Nobody listens: the signal's default action ends the process, once
      // the exit subscribers have put back what they changed.
      for (auto& s : at_exit) s->fn(sig);
      signal(sig, SIG_DFL);
      // raise signals this thread, where sig is still blocked; without the unblocking the default
      // action would not take effect.
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(sig);
      continue;
    }
    for (auto& s : run) s->fn(sig);
  }
}

uint64_t Add(std::function<void(int)> fn, bool once, bool at_exit) {
  // Must come before the lock below, since BlockSignals locks the same non-recursive mutex.
  BlockSignals();
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mu);
  uint64_t id = hub.next_id++;
  hub.subs.emplace(id, std::make_shared<Subscriber>(Subscriber{std::move(fn), once, at_exit}));
  return id;
}

}  // namespace

void BlockSignals() {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mu);
  sigset_t set = Watched();
  // Done on every call, as the mask belongs to the calling thread, and before the waiting thread
  // starts, which inherits it and needs it for sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (hub.started) return;
  hub.started = true;
  std::thread(WaitLoop).detach();  // lives for the whole process
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    default: return "signal";
  }
}

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& o) noexcept {
  if (this != &o) {
    Reset();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void SignalSubscription::Reset() {
  if (id_ == 0) return;
  Hub& hub = TheHub();
  {
    std::lock_guard lock(hub.mu);
    hub.subs.erase(id_);
  }
  id_ = 0;
  // Wait for a callback that may be running now, unless this is that callback.
  if (hub.waiter.load() != std::this_thread::get_id()) {
    // WaitLoop locks call_mu and then mu, so mu must be released by here or the two threads could
    // block each other.
    std::lock_guard wait(hub.call_mu);
  }
}

SignalSubscription SubscribeSignals(std::function<void(int)> fn) {
  return SignalSubscription(Add(std::move(fn), false, false));
}
SignalSubscription SubscribeSignalOnce(std::function<void(int)> fn) {
  return SignalSubscription(Add(std::move(fn), true, false));
}
SignalSubscription SubscribeSignalExit(std::function<void(int)> fn) {
  return SignalSubscription(Add(std::move(fn), false, true));
}

}  // namespace kuvra::platform::cli
