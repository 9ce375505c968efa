/*
 * Keeps the open signalling sessions in a table under one mutex and closes them with that mutex
 * released. Closing a session does not take it out of the table; only remove does, and the last
 * removal wakes waitUntilNone. A drain therefore calls closeAll first and waits afterwards.
 */
#include "interfaces/rest/controllers/sessions.hpp"

#include <string_view>
#include <vector>

#include "signalling/client.hpp"

namespace quillmesh::interfaces::rest::controllers {

void OpenSessions::add(const std::shared_ptr<signalling::wsClient>& client, std::string tokenID, int64_t issuedAt) {
  int code = 0;
  {
    std::lock_guard lock(mu_);
    open_.emplace(client.get(), Held{client, std::move(tokenID), issuedAt});
    // Read under the same lock as the insertion: either closeAll finds this session in the table,
    // or its code is seen here.
    code = closedWith_;
  }
  if (code != 0) client->closeWith(code);
}

void OpenSessions::remove(const signalling::wsClient& client) {
  std::shared_ptr<signalling::wsClient> gone;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = open_.find(&client);
  if (it == open_.end()) return;
  gone = std::move(it->second.client);
  open_.erase(it);
  if (open_.empty()) ended_.notify_all();
}

void OpenSessions::closeAll(int code) {
  std::vector<std::shared_ptr<signalling::wsClient>> closing;
  {
    std::lock_guard lock(mu_);
    closedWith_ = code;
    closing.reserve(open_.size());
    for (const auto& [key, held] : open_) closing.push_back(held.client);
  }
  // Each close only schedules the close frame on the session's own loop.
  for (const auto& client : closing) client->closeWith(code);
}

void OpenSessions::closeWhere(const std::function<bool(const Held&)>& which, std::string_view notice, int code,
                              std::string_view reason) {
  std::vector<std::shared_ptr<signalling::wsClient>> closing;
  {
    std::lock_guard lock(mu_);
    // The predicate runs with mu_ held, so it must not call back into this object.
    for (const auto& [key, held] : open_)
      if (which(held)) closing.push_back(held.client);
  }
  for (const auto& client : closing) client->closeWithNotice(notice, code, reason);
}

bool OpenSessions::waitUntilNone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The condition is tested before waiting, so an empty table gives true even when the deadline
  // has passed.
  return ended_.wait_until(lock, deadline, [this] { return open_.empty(); });
}

}  // namespace quillmesh::interfaces::rest::controllers
