/*
 * Serves the creation, validation and listing of rooms. Each handler checks what it needs from the
 * request, runs the room service on a pool thread through databaseWork and answers once the result
 * is back. That result has two layers: an empty optional means the request was already answered,
 * so the handler returns without writing; otherwise the value inside holds either the data or the
 * service's error.
 */
#include <charconv>

#include <boost/asio/thread_pool.hpp>

#include "base/uuid.hpp"
#include "interfaces/rest/controllers/common.hpp"
#include "interfaces/rest/controllers/controllers.hpp"
#include "interfaces/rest/controllers/line_work.hpp"
#include "interfaces/rest/dto/responses/envelope.hpp"
#include "interfaces/rest/dto/responses/rooms.hpp"
#include "interfaces/rest/middlewares/client_limits.hpp"

namespace quillmesh::interfaces::rest::controllers {

namespace resp = dto::responses;

namespace {


// A decimal integer with an optional sign that fits 64 bits; the default for
// anything else, an empty value included.
int64_t queryInt(const http::Context& c, std::string_view name, int64_t fallback) {
  const auto value = c.request().query(name);
  if (!value || value->empty()) return fallback;
  std::string_view text = *value;
  // std::from_chars takes a minus sign but no plus, so the plus is removed here. A digit must
  // follow it, or "+-5" would be read as -5.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return fallback;
  }
  int64_t n = 0;
  const auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Both tests are needed: "12a" parses as 12 but stops before the end, and a number beyond 64
  // bits sets err.
  if (err != std::errc() || ptr != text.data() + text.size()) return fallback;
  return n;
}

}  // namespace

boost::asio::awaitable<void> Controllers::CreateRoom(http::Context& c) {
  const auto user = authenticatedUser(c);
  if (!user) co_return;
  const std::string& userID = *user;
  if (limits_) {
    // Asked before the database work, so a throttled request takes no place in the database line.
    if (auto wait = limits_->roomCreation(limits_->clientOf(c.request()), userID)) {
      count(instruments_.rejected[Instruments::RejectedThrottled]);
      co_return resp::TooManyAttempts(c, *wait);
    }
  }
  usecase::room::CreateParams params{userID};
  // The lambda may borrow params because this coroutine's frame keeps it alive until the work is
  // done.
  auto done = co_await databaseWork(c, [&] { return roomService_.Create(params); });
  if (!done) co_return;
  auto& created = *done;
  if (!created) {
    logInternalError("create room", created.error());
    co_return resp::InternalServerError(c, "INTERNAL_SERVER_ERROR", "创建房间失败");
  }
  resp::Success(c, resp::CreateRoomData(resp::NewRoomFromEntity(std::move(created->Room))));
}

boost::asio::awaitable<void> Controllers::ValidateRoom(http::Context& c) {
  const std::string roomID(c.param("roomId"));
  if (roomID.empty() || !base::isLenientUUID(roomID)) {
    co_return resp::BadRequest(c, "INVALID_ROOM_ID", "房间ID格式不正确");
  }
  usecase::room::ValidateParams params{roomID};
  auto done = co_await databaseWork(c, [&] { return roomService_.Validate(params); });
  if (!done) co_return;
  auto& result = *done;
  if (!result) co_return internalError(c, "validate room", result.error());
  std::optional<resp::Room> room;
  // An invalid room is not an error: the answer is still a success, with Valid false and no room.
  if (result->Valid && result->Room) room = resp::NewRoomFromEntity(std::move(*result->Room));
  resp::Success(c, resp::ValidateRoomData(result->Valid, room));
}

boost::asio::awaitable<void> Controllers::ListMyRooms(http::Context& c) {
  const auto user = authenticatedUser(c);
  if (!user) co_return;
  const std::string& userID = *user;
  // Only unparsable values get the default: limit=abc gives 10, while limit=0 goes to the service
  // as 0.
  usecase::room::ListMyParams params{userID, queryInt(c, "page", 1), queryInt(c, "limit", 10)};
  // The rooms are turned into text on the pool thread that read them, so
  // their many small strings are freed where they were allocated and only
  // the text comes back.
  auto done = co_await databaseWork(c, [&]() -> base::Result<std::string> {
    auto result = roomService_.ListMy(params);
    if (!result) return std::unexpected(result.error());
    std::vector<resp::Room> rooms;
    rooms.reserve(result->Rooms.size());
    for (auto& r : result->Rooms) rooms.push_back(resp::NewRoomFromEntity(std::move(r)));
    const auto& p = result->Pagination;
    return resp::RoomsListData(rooms, {p.Page, p.Limit, p.Total, p.TotalPages});
  });
  if (!done) co_return;
  auto& data = *done;
  if (!data) co_return internalError(c, "list rooms", data.error());
  resp::Success(c, *data);
}

}  // namespace quillmesh::interfaces::rest::controllers
