#pragma once
// Open connections per peer, for the server's limit at accept. An IPv6 peer
// is counted with the rest of its /64 (base::clientGroup). Entries exist
// only while their peer has a connection open, so the table is as large as
// the connection count at most. Any thread may call admit, and drop what it
// returns, on any thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/cidr.hpp"

namespace quillmesh::http {

class PeerCounts : public std::enable_shared_from_this<PeerCounts> {
 public:
  // limit 0: no limit. unlimited, when given, exempts a peer (by its own
  // address, not its group).
  PeerCounts(std::size_t limit, std::function<bool(std::string_view)> unlimited)
      : limit_(limit), unlimited_(std::move(unlimited)) {}

  // Counts one more connection from peer; the result uncounts it when the
  // last copy goes. Null when the peer's group is at its limit.
  std::shared_ptr<void> admit(const std::string& peer) {
    if (limit_ == 0 || (unlimited_ && unlimited_(peer))) return std::make_shared<int>(0);
    std::string group = base::clientGroup(peer);
    {
      std::lock_guard lock(mu_);
      std::size_t& n = open_[group];
      if (n >= limit_) return nullptr;
      ++n;
    }
    return std::make_shared<Slot>(shared_from_this(), std::move(group));
  }

 private:
  struct Slot {
    Slot(std::shared_ptr<PeerCounts> counts, std::string group) : counts(std::move(counts)), group(std::move(group)) {}
    ~Slot() { counts->release(group); }
    std::shared_ptr<PeerCounts> counts;
    std::string group;
  };

  void release(const std::string& group) {
    std::lock_guard lock(mu_);
    const auto it = open_.find(group);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
  }

  const std::size_t limit_;
  const std::function<bool(std::string_view)> unlimited_;
  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> open_;
};

}  // namespace quillmesh::http
