/*
 * Polls the repository for lifecycle changes and passes the new ones to a callback. Load applies
 * the current token state on the caller's thread; Start then sets the cursor and launches the
 * thread, where run calls readOnce each period and fresh drops what was handed on before. The
 * cursor and the record of seen entries have no lock, since only that thread uses them once it
 * runs.
 */
#include "app/lifecycle_watch.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"

namespace quillmesh::app {

namespace {

using domain::repositories::LifecycleChanges;

constexpr auto kPruneEvery = std::chrono::minutes(10);
constexpr int64_t kOverlapNanos = std::chrono::nanoseconds(LifecycleWatch::kOverlap).count();

// The newlines keep the ids "ab","c" apart from "a","bc". The instant is part of the key so that a
// later change to the same ids counts as new.
std::string key(char kind, std::string_view a, std::string_view b, int64_t at) {
  std::string k(1, kind);
  k.append(a).push_back('\n');
  k.append(b).push_back('\n');
  k += std::to_string(at);
  return k;
}

}  // namespace

base::Status LifecycleWatch::Load() {
  auto state = repo_.LoadTokenState(base::Time::nowUTC());
  if (!state) return std::unexpected(state.error());
  apply_(*state);
  return {};
}

void LifecycleWatch::Start(std::chrono::milliseconds period) {
  // The first read looks back kOverlap from this instant, so Start has to follow Load within that
  // time or changes made in between go unread.
  cursor_ = base::Time::nowUTC().unixNanos();
  thread_.emplace([this, period](std::stop_token stop) { run(std::move(stop), period); });
}

void LifecycleWatch::Stop() {
  if (!thread_) return;
  thread_->request_stop();
  if (thread_->joinable()) thread_->join();
  thread_.reset();
}

LifecycleChanges LifecycleWatch::fresh(LifecycleChanges changes) {
  int64_t latest = cursor_;
  // True the first time an entry is met; the cursor follows the entries.
  auto first = [&](std::string k, const base::Time& at) {
    const int64_t t = at.unixNanos();
    latest = std::max(latest, t);
    return seen_.emplace(std::move(k), t).second;
  };
  LifecycleChanges out;
  for (auto& r : changes.revocations)
    if (first(key('r', r.tokenID, "", r.revokedAt.unixNanos()), r.revokedAt)) out.revocations.push_back(std::move(r));
  for (auto& v : changes.validFrom)
    if (first(key('v', v.userID, "", v.since.unixNanos()), v.since)) out.validFrom.push_back(std::move(v));
  for (auto& c : changes.closedRooms)
    if (first(key('c', c.roomID, "", c.closedAt.unixNanos()), c.closedAt)) out.closedRooms.push_back(std::move(c));
  for (auto& b : changes.bars)
    if (first(key('b', b.roomID, b.userID, b.barredAt.unixNanos()), b.barredAt)) out.bars.push_back(std::move(b));
  // An instance whose clock runs ahead must not carry the cursor past the
  // changes of the others: it moves no further than this instance's clock.
  cursor_ = std::max(cursor_, std::min(latest, base::Time::nowUTC().unixNanos()));
  // Later reads start at this same bound, so older entries need no remembering; this keeps the map
  // from growing without end.
  std::erase_if(seen_, [this](const auto& e) { return e.second < cursor_ - kOverlapNanos; });
  return out;
}

bool LifecycleWatch::readOnce(std::string* why) {
  // A failed read leaves the cursor where it was, and the next one covers the same span again.
  auto changes = repo_.ChangesSince(base::Time::fromUnixNanos(cursor_ - kOverlapNanos));
  if (!changes) {
    if (why) *why = changes.error().message;
    return false;
  }
  LifecycleChanges todo = fresh(std::move(*changes));
  // fresh has already recorded these entries, so apply_ gets each of them once.
  if (!todo.revocations.empty() || !todo.validFrom.empty() || !todo.closedRooms.empty() || !todo.bars.empty())
    apply_(todo);
  return true;
}

void LifecycleWatch::run(std::stop_token stop, std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  auto nextPrune = Clock::now() + kPruneEvery;
  bool failing = false;
  std::unique_lock lock(mu_);
  for (;;) {
    // The predicate is never true, so the wait ends only when the period is over or a stop is
    // requested.
    wake_.wait_for(lock, stop, period, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    std::string why;
    if (readOnce(&why)) {
      if (failing) base::logLine("lifecycle watch: reading changes again");
      failing = false;
    } else if (!failing) {
      // Once per outage, not once a second.
      base::logLine("lifecycle watch: reading changes failed: " + why);
      failing = true;
    }
    if (Clock::now() >= nextPrune) {
      // Set before pruning, so a failed prune waits for the next interval instead of being retried
      // every period.
      nextPrune = Clock::now() + kPruneEvery;
      if (auto pruned = repo_.Prune(base::Time::nowUTC()); !pruned) {
        base::logLine("lifecycle watch: pruning failed: " + pruned.error().message);
      }
    }
    lock.lock();
  }
}

}  // namespace quillmesh::app
