#pragma once
// The handler object: one method per endpoint. Blocking service calls run on
// the blocking pool; registration and sign-in, which spend most of their time
// in a 64 MiB password hash, run on a pool of their own (when given) so that
// a burst of sign-ins never holds up the database work of other requests.
// The line in front of each pool is bounded: past it a request is answered
// 503 at once, and one whose client has gone by its turn is dropped.
#include <boost/asio/awaitable.hpp>

#include "base/line.hpp"
#include "http/context.hpp"
#include "interfaces/rest/controllers/instruments.hpp"
#include "interfaces/rest/controllers/sessions.hpp"
#include "jwt/token_manager.hpp"
#include "domain/repositories/lifecycle_repository.hpp"
#include "usecase/room/contract.hpp"
#include "usecase/user/contract.hpp"
#include "usecase/user/password.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <type_traits>
#include <vector>

namespace boost::asio {
class thread_pool;
class io_context;
}

namespace quillmesh::usecase::ice {
class Service;
}
namespace quillmesh::usecase::lifecycle {
class Service;
}

namespace quillmesh::interfaces::rest {
namespace middlewares {
class ClientLimits;
}
}  // namespace quillmesh::interfaces::rest

namespace quillmesh::signalling {
class RoomBus;
}

namespace quillmesh::interfaces::rest::controllers {

class Readiness;

class Controllers {
 public:
  // Requests in the blocking pool at once, running or waiting. A statement
  // takes well under a millisecond, so a full line still answers its last
  // within a fraction of a second; when the database stalls, the line fills
  // and later requests are answered 503 at once instead of queueing without
  // bound.
  static constexpr std::size_t kDatabaseLine = 4096;

  Controllers(usecase::user::Contract& userService, usecase::room::Contract& roomService,
              jwt::TokenManager& tokenManager, boost::asio::thread_pool& blockingPool, signalling::RoomBus& hubs,
              boost::asio::thread_pool* passwordPool = nullptr,
              std::vector<boost::asio::io_context*> sessionLoops = {},
              std::size_t passwordLine = usecase::user::HashLine::defaultCapacity(),
              std::size_t databaseLine = kDatabaseLine)
      : userService_(userService),
        roomService_(roomService),
        tokenManager_(tokenManager),
        blocking_(blockingPool),
        passwords_(passwordPool ? *passwordPool : blockingPool),
        hubs_(hubs),
        passwordLine_(passwordLine),
        databaseLine_(databaseLine),
        sessionLoops_(std::move(sessionLoops)) {}

  // Failed sign-ins and room creations are counted per client against these
  // limits from now on; without it nothing is limited.
  void limitClients(middlewares::ClientLimits* limits) { limits_ = limits; }
  // The ICE servers handed to signed-in users; without it the list is empty.
  void serveIceServers(const usecase::ice::Service* ice) { ice_ = ice; }
  // Start-up only: registers what the handlers count (sessions, rooms,
  // signalling messages, sign-ins, password hashes, rejected requests) and
  // counts from now on.
  void instrument(base::metrics::Registry& registry);
  // Start-up only: what GET /ready reports; without it the instance always
  // reports ready.
  void reportReadiness(Readiness* readiness) { readiness_ = readiness; }
  // Shutdown only, from a thread that runs no event loop: closes every
  // signalling session, and any that opens later, with close code `code`,
  // then waits up to `limit` for them to end. False when some had not.
  bool closeSessions(int code, std::chrono::milliseconds limit);
  // Start-up only: serves sign-out, password change, room close and member
  // removal; a removed user stays barred from the room for removeBan.
  // Without it those endpoints answer 500.
  void manageLifecycle(usecase::lifecycle::Service* service, std::chrono::nanoseconds removeBan) {
    lifecycle_ = service;
    removeBan_ = removeBan;
  }
  // Any thread: applies life-cycle changes, this instance's own or another's
  // (read back from the shared database): revoked tokens stop validating,
  // and the signalling sessions they end are closed here.
  void applyLifecycle(const domain::repositories::LifecycleChanges& changes);

  boost::asio::awaitable<void> Register(http::Context& c);
  boost::asio::awaitable<void> Login(http::Context& c);
  boost::asio::awaitable<void> GetCurrentUser(http::Context& c);
  boost::asio::awaitable<void> Logout(http::Context& c);
  boost::asio::awaitable<void> ChangePassword(http::Context& c);

  boost::asio::awaitable<void> CreateRoom(http::Context& c);
  boost::asio::awaitable<void> ValidateRoom(http::Context& c);
  boost::asio::awaitable<void> ListMyRooms(http::Context& c);
  boost::asio::awaitable<void> CloseRoom(http::Context& c);
  boost::asio::awaitable<void> RemoveMember(http::Context& c);

  boost::asio::awaitable<void> GetIceServers(http::Context& c);

  boost::asio::awaitable<void> HandleWS(http::Context& c);

  boost::asio::awaitable<void> Ready(http::Context& c);

 private:
  // A fresh access token for userID and its seconds left; issuedAt as in
  // jwt::TokenOptions (now when empty).
  struct Issued {
    std::string token;
    int64_t expiresIn = 0;
  };
  base::Result<Issued> issueToken(const std::string& userID, std::optional<base::Time> issuedAt = std::nullopt);

  // Runs work on the blocking pool through its line (line_work.hpp). Empty
  // when the request was answered instead.
  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> databaseWork(http::Context& c, F work);
  // The same on the password pool through its line, for the requests that
  // spend most of their time in a password hash.
  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> passwordWork(http::Context& c, F work);

  usecase::user::Contract& userService_;
  usecase::room::Contract& roomService_;
  jwt::TokenManager& tokenManager_;
  boost::asio::thread_pool& blocking_;
  boost::asio::thread_pool& passwords_;
  signalling::RoomBus& hubs_;
  // Sign-ups, sign-ins and password changes inside the password pool,
  // hashing or waiting.
  usecase::user::HashLine passwordLine_;
  // Requests inside the blocking pool, running or waiting.
  base::Line databaseLine_;
  // Event loops that WebSocket sessions are moved to, one per room id, so the
  // members of a room relay to each other without crossing threads. Each must
  // be run by exactly one thread. Empty: sessions stay where their
  // connection was accepted, on its strand.
  std::vector<boost::asio::io_context*> sessionLoops_;
  middlewares::ClientLimits* limits_ = nullptr;
  const usecase::ice::Service* ice_ = nullptr;
  Readiness* readiness_ = nullptr;
  usecase::lifecycle::Service* lifecycle_ = nullptr;
  std::chrono::nanoseconds removeBan_{0};
  OpenSessions sessions_;
  Instruments instruments_;
  // Password hashes computing now; the rest of the line is waiting.
  std::atomic<std::size_t> hashing_{0};
};

}  // namespace quillmesh::interfaces::rest::controllers
