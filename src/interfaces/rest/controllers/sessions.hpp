#pragma once
// The signalling sessions open on this instance, so that a draining
// instance can close them all with one close code and wait for them to end.
// Only their start and end touch it: nothing on the path of a message.
// Any thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quillmesh::signalling {
class wsClient;
}

namespace quillmesh::interfaces::rest::controllers {

class OpenSessions {
 public:
  // A session begins. Once closeAll has run, it is closed at once with the
  // same code: an upgrade that was still under way must not outlive it.
  void add(const std::shared_ptr<signalling::wsClient>& client);
  // The session has ended.
  void remove(const signalling::wsClient& client);
  // Closes every open session, and every one that begins later, with code.
  void closeAll(int code);
  // Blocks until no session is open; false when the deadline came first.
  bool waitUntilNone(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  std::unordered_map<const signalling::wsClient*, std::shared_ptr<signalling::wsClient>> open_;
  int closedWith_ = 0;  // 0 until closeAll
};

}  // namespace quillmesh::interfaces::rest::controllers
