#include "app/lifecycle_watch.hpp"

#include "base/log.hpp"
#include "interfaces/rest/controllers/controllers.hpp"

namespace quillmesh::app {

namespace {

// Each read looks this far behind the previous one's start: a change
// committed by another instance whose clock is a little behind, or whose
// transaction was still open at the last read, is then still seen. Applying
// a change twice is harmless.
constexpr auto kOverlap = std::chrono::seconds(5);
constexpr auto kPruneEvery = std::chrono::minutes(10);

}  // namespace

base::Status LifecycleWatch::Load() {
  auto state = repo_.LoadTokenState(base::Time::nowUTC());
  if (!state) return std::unexpected(state.error());
  ctl_.applyLifecycle(*state);
  return {};
}

void LifecycleWatch::Start(std::chrono::milliseconds period) {
  thread_.emplace([this, period](std::stop_token stop) { run(std::move(stop), period); });
}

void LifecycleWatch::Stop() {
  if (!thread_) return;
  thread_->request_stop();
  if (thread_->joinable()) thread_->join();
  thread_.reset();
}

void LifecycleWatch::run(std::stop_token stop, std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  base::Time since = base::Time::fromUnixNanos(base::Time::nowUTC().unixNanos() -
                                                std::chrono::nanoseconds(kOverlap).count());
  auto nextPrune = Clock::now() + kPruneEvery;
  bool failing = false;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_for(lock, stop, period, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    const base::Time started = base::Time::nowUTC();
    if (auto changes = repo_.ChangesSince(since)) {
      ctl_.applyLifecycle(*changes);
      since = base::Time::fromUnixNanos(started.unixNanos() - std::chrono::nanoseconds(kOverlap).count());
      if (failing) base::logLine("lifecycle watch: reading changes again");
      failing = false;
    } else if (!failing) {
      // Once per outage, not once a second.
      base::logLine("lifecycle watch: reading changes failed: " + changes.error().message);
      failing = true;
    }
    if (Clock::now() >= nextPrune) {
      nextPrune = Clock::now() + kPruneEvery;
      if (auto pruned = repo_.Prune(base::Time::nowUTC()); !pruned) {
        base::logLine("lifecycle watch: pruning failed: " + pruned.error().message);
      }
    }
    lock.lock();
  }
}

}  // namespace quillmesh::app
