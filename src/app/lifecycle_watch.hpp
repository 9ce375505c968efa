#pragma once
// Keeps this instance's view of revoked tokens, closed rooms and room bars in
// step with the shared database: loads the token state at start, then once a
// second reads what changed lately (whichever instance changed it) and hands
// it to the controllers, which stop the revoked tokens and close the
// sessions concerned; every ten minutes it deletes what has lapsed. Its own
// thread, so no event loop ever waits on these reads.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "domain/repositories/lifecycle_repository.hpp"

namespace quillmesh::interfaces::rest::controllers {
class Controllers;
}

namespace quillmesh::app {

class LifecycleWatch {
 public:
  LifecycleWatch(domain::repositories::LifecycleRepository& repo, interfaces::rest::controllers::Controllers& ctl)
      : repo_(repo), ctl_(ctl) {}
  ~LifecycleWatch() { Stop(); }

  // Start-up: loads the revocations still in force. Fails when the database
  // cannot answer; the instance would otherwise accept revoked tokens.
  base::Status Load();
  // Starts the watch; period is how often it reads.
  void Start(std::chrono::milliseconds period = std::chrono::seconds(1));
  // Ends the watch and waits for it; later calls do nothing.
  void Stop();

 private:
  void run(std::stop_token stop, std::chrono::milliseconds period);

  domain::repositories::LifecycleRepository& repo_;
  interfaces::rest::controllers::Controllers& ctl_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::optional<std::jthread> thread_;
};

}  // namespace quillmesh::app
