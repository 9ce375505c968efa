// A WebSocket client connection on the loop: non-blocking connect from a
// chosen source address, the upgrade, then text messages both ways. The
// objects are owned by their mode and live until the process ends, so a
// callback never meets a freed connection.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "loop.hpp"

namespace scale {

class WsConn;

struct WsEvents {
  virtual ~WsEvents() = default;
  virtual void opened(WsConn&) {}
  virtual void message(WsConn&, std::string_view) {}
  // The connection ended, before the upgrade (see WsConn::failure) or after it.
  virtual void ended(WsConn&) {}
};

class WsConn : public Watcher {
 public:
  enum class State { idle, connecting, upgrading, open, ended };
  enum class Failure { none, connect, refused, closed, http, local };

  WsConn(Loop& loop, WsEvents& events, uint32_t index) : index(index), loop_(loop), events_(events) {}
  ~WsConn() override;

  // Starts the connect; `from` is a source address in network order (0: any).
  void start(const sockaddr_in& to, in_addr_t from, std::string upgradeRequest);
  void send(std::string_view payload);
  void close();

  State state() const { return state_; }
  Failure failure() const { return failure_; }
  int httpStatus() const { return status_; }
  int connectErrno() const { return errno_; }

  const uint32_t index;

 private:
  void onEvents(uint32_t events) override;
  void onWritable();
  void onReadable();
  bool readHead(std::string_view data, std::size_t* used);
  void readFrames(std::string_view data);
  void flush();
  void end(Failure why);

  Loop& loop_;
  WsEvents& events_;
  int fd_ = -1;
  State state_ = State::idle;
  Failure failure_ = Failure::none;
  int status_ = 0;
  int errno_ = 0;
  bool wantWrite_ = false;
  std::string out_;   // not yet written: the request, then frames
  std::string in_;    // the unread part of a frame or of the response head
};

}  // namespace scale
