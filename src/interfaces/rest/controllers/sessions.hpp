#pragma once
// The signalling sessions open on this instance, so that a draining
// instance can close them all with one close code and wait for them to end.
// Only their start and end touch it: nothing on the path of a message.
// Any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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
  // tokenID and issuedAt (Unix seconds) are those of the token that admitted
  // it, so that revoking the token ends the session too.
  void add(const std::shared_ptr<signalling::wsClient>& client, std::string tokenID = {}, int64_t issuedAt = 0);
  // The session has ended.
  void remove(const signalling::wsClient& client);
  // Closes every open session, and every one that begins later, with code.
  void closeAll(int code);
  // A session as a life-cycle change sees it.
  struct Held {
    std::shared_ptr<signalling::wsClient> client;
    std::string tokenID;
    int64_t issuedAt = 0;
  };
  // Closes every open session that `which` picks, with notice (none when
  // empty) as its last message, then code and reason. Scans every session:
  // for the rare changes (a sign-out, a room closed), never for messages.
  void closeWhere(const std::function<bool(const Held&)>& which, std::string_view notice, int code,
                  std::string_view reason);
  // Blocks until no session is open; false when the deadline came first.
  bool waitUntilNone(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  std::unordered_map<const signalling::wsClient*, Held> open_;
  int closedWith_ = 0;  // 0 until closeAll
};

}  // namespace quillmesh::interfaces::rest::controllers
