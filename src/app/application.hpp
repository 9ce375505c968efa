#pragma once
// The root object: builds every component in order, serves, and shuts down
// in order.
#include <memory>

#include "app/config.hpp"
#include "base/error.hpp"

namespace quillmesh::app {

class Application {
 public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const AppConfig& Config() const;

  // Starts serving on the I/O threads. A listen failure is logged as
  // "http server listen error: ..." and ends the process with status 1
  // unless exitOnListenError is false (tests), when it is returned instead.
  base::Status Start(bool exitOnListenError = true);
  // Waits for SIGINT or SIGTERM, then Stop; each SIGUSR1 meanwhile logs the
  // number of hubs in use. The signals must already be blocked in every
  // thread (see blockShutdownSignals).
  base::Status Run();
  // HTTP shutdown bounded by 5 seconds, then the token manager, then the
  // database.
  base::Status Stop();

  // The bound port once started (tests listen on port 0).
  unsigned short Port() const;
  // The metrics listener's bound port; 0 when metrics are off.
  unsigned short MetricsPort() const;

  struct Parts;

 private:
  friend base::Result<std::unique_ptr<Application>> NewApplication(const AppConfig& config);
  explicit Application(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

base::Result<std::unique_ptr<Application>> NewApplication(const AppConfig& config);
base::Result<std::unique_ptr<Application>> BuildApplication(int argc, char** argv);

// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread and every thread it starts
// afterwards, so that Run receives them synchronously.
void blockShutdownSignals();

// The process entry point; returns the exit status.
int Main(int argc, char** argv);

}  // namespace quillmesh::app
