#pragma once
// Keeps this instance's view of revoked tokens, closed rooms and room bars in
// step with the shared database: loads the token state at start, then once a
// second reads what changed (whichever instance changed it) and hands it on
// to be applied: the revoked tokens stopped, the sessions concerned closed.
// Every ten minutes it deletes what has lapsed. Its own thread, so no event
// loop ever waits on these reads.
//
// The reads follow a cursor, the latest change instant seen so far, rather
// than the clock: a watch that could not read for a while (a silent or slow
// database), or a change committed well after the instant it carries, is
// still picked up, however long the gap. Each read starts a little before
// the cursor, for changes committed out of order, and what it finds again
// there is not handed on twice.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "domain/repositories/lifecycle_repository.hpp"

namespace quillmesh::app {

class LifecycleWatch {
 public:
  // Called on the watch's thread (and, for Load, on the caller's).
  using Apply = std::function<void(const domain::repositories::LifecycleChanges&)>;

  // How far before the cursor each read starts: a change committed this long
  // after one with a later instant is still seen. Covers a statement held up
  // to the servers' statement and lock timeouts, and small differences
  // between the instances' clocks.
  static constexpr std::chrono::seconds kOverlap{10};

  LifecycleWatch(domain::repositories::LifecycleRepository& repo, Apply apply)
      : repo_(repo), apply_(std::move(apply)) {}
  ~LifecycleWatch() { Stop(); }

  // Start-up: loads the revocations still in force. Fails when the database
  // cannot answer; the instance would otherwise accept revoked tokens.
  base::Status Load();
  // Starts the watch; period is how often it reads. Changes from kOverlap
  // before the start on are handed on.
  void Start(std::chrono::milliseconds period = std::chrono::seconds(1));
  // Ends the watch and waits for it; later calls do nothing.
  void Stop();

 private:
  void run(std::stop_token stop, std::chrono::milliseconds period);
  // Watch thread only. One read from the cursor on; false when it failed.
  bool readOnce(std::string* why);
  // What of changes has not been handed on yet, by the entries' instants;
  // moves the cursor. Watch thread only.
  domain::repositories::LifecycleChanges fresh(domain::repositories::LifecycleChanges changes);

  domain::repositories::LifecycleRepository& repo_;
  Apply apply_;
  // Watch thread only: the latest change instant seen (Unix ns), and the
  // changes seen from kOverlap before it on, by kind, ids and instant.
  int64_t cursor_ = 0;
  std::unordered_map<std::string, int64_t> seen_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::optional<std::jthread> thread_;
};

}  // namespace quillmesh::app
