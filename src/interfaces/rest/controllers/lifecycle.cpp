// Sign-out, password change, closing a room and removing a member: the
// requests that end other things (tokens, sessions, a room's life), and the
// sessions those changes end on this instance.
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "base/uuid.hpp"
#include "interfaces/rest/controllers/common.hpp"
#include "interfaces/rest/controllers/controllers.hpp"
#include "interfaces/rest/controllers/line_work.hpp"
#include "interfaces/rest/dto/requests/lifecycle.hpp"
#include "interfaces/rest/dto/responses/envelope.hpp"
#include "interfaces/rest/dto/responses/rooms.hpp"
#include "interfaces/rest/middlewares/client_limits.hpp"
#include "json/writer.hpp"
#include "signalling/client.hpp"
#include "usecase/lifecycle/service.hpp"

namespace quillmesh::interfaces::rest::controllers {

namespace resp = dto::responses;
using domain::repositories::LifecycleChanges;

namespace {

constexpr std::string_view kBadBody = "请求体格式错误";
constexpr std::string_view kRoomMissing = "房间不存在";
constexpr std::string_view kNotCreator = "只有房间创建者可以执行此操作";

// The room id of a room request, answered 400 here when malformed.
std::optional<std::string> roomParam(http::Context& c) {
  std::string roomID(c.param("roomId"));
  if (roomID.empty() || !base::isLenientUUID(roomID)) {
    resp::BadRequest(c, "INVALID_ROOM_ID", "房间ID格式不正确");
    return std::nullopt;
  }
  return roomID;
}

// The whole seconds of a revocation instant, rounded up: "iat" counts whole
// seconds, so a token issued earlier in the same second must fall before it.
base::Time nextWholeSecond(base::Time t) {
  t.offset = 0;
  // With unix 100 and nanos 1 the result is second 101; an instant exactly on second 100 stays
  // there.
  if (t.nanos > 0) {
    ++t.unix;
    t.nanos = 0;
  }
  return t;
}

// The last message a session gets before it is closed, such as {"type":"removed","room_id":"..."}.
std::string notice(std::string_view type, std::string_view roomID) {
  std::string out;
  json::Writer(out).beginObject().key("type").string(type).key("room_id").string(roomID).endObject();
  return out;
}

}  // namespace

// Carries out changes that are already stored: handlers call it after the database work has
// succeeded. Tokens are revoked before the matching sessions are closed, so a client that
// reconnects at once with the old token meets the revocation. An empty list in changes does
// nothing, so callers fill in just the part they need.
void Controllers::applyLifecycle(const LifecycleChanges& changes) {
  for (const auto& r : changes.revocations) {
    tokenManager_.RevokeTokenID(r.tokenID, r.expiresAt);
    // The empty second argument means no notice is sent first; the close code and reason alone
    // tell the client.
    sessions_.closeWhere([&](const OpenSessions::Held& h) { return h.tokenID == r.tokenID; }, {},
                         signalling::closeCodeSignedOut, "signed out");
  }
  for (const auto& v : changes.validFrom) {
    tokenManager_.RevokeIssuedBefore(v.userID, v.since);
    // Strictly earlier tokens only: with since at second 101, a session whose token was issued at
    // 100 is closed and one issued at 101 stays open.
    sessions_.closeWhere(
        [&](const OpenSessions::Held& h) { return h.client->userID == v.userID && h.issuedAt < v.since.unix; }, {},
        signalling::closeCodeSignedOut, "signed out");
  }
  for (const auto& closed : changes.closedRooms) {
    const std::string& roomID = closed.roomID;
    sessions_.closeWhere([&](const OpenSessions::Held& h) { return h.client->roomID == roomID; },
                         notice("room-closed", roomID), signalling::closeCodeRoomClosed, "room closed");
  }
  const int64_t now = base::Time::nowUTC().unixNanos();
  for (const auto& b : changes.bars) {
    // A bar that has already ended is skipped, since the user may be back in the room by right
    // when the change is read late.
    if (b.until.unixNanos() <= now) continue;
    // Both room and user must match, so the user's sessions in other rooms stay open.
    sessions_.closeWhere(
        [&](const OpenSessions::Held& h) { return h.client->roomID == b.roomID && h.client->userID == b.userID; },
        notice("removed", b.roomID), signalling::closeCodeRemoved, "removed");
  }
}

boost::asio::awaitable<void> Controllers::Logout(http::Context& c) {
  const auto user = authenticatedUser(c);
  if (!user) co_return;
  const auto claims = tokenClaims(c);
  // Without claims there is no token id to revoke, and without the service nowhere to store the
  // revocation, so both end as internal errors.
  if (!claims || !lifecycle_) co_return internalError(c, "sign out", base::Error("no token state"));
  // A token from before ids were given (no "jti") can only go with every
  // token of its user that is as old.
  LifecycleChanges change;
  if (!claims->TokenID.empty()) {
    // A token without an expiry is revoked until the latest instant that 64-bit nanoseconds can
    // hold, in the year 2262, so that the revocation does not lapse before the token.
    change.revocations.push_back(
        {claims->TokenID, *user, claims->ExpiresAt.value_or(base::Time::fromUnixNanos(INT64_MAX)), {}});
  }
  auto done = co_await databaseWork(c, [&]() -> base::Status {
    if (change.revocations.empty()) return base::fail("token without an id");
    return lifecycle_->Revoke(change.revocations.front());
  });
  if (!done) co_return;
  auto& stored = *done;
  if (!stored) co_return internalError(c, "sign out", stored.error());
  // Applied only once the revocation is stored. A failed write therefore leaves the token working
  // here too, in step with the error the client sees.
  applyLifecycle(change);
  resp::Success(c, "{}");
}

// Checks the current password and stores the new one in a single service call on the password
// line, then ends the user's older tokens and sessions and answers with a new token. That includes
// signalling sessions the caller opened with the token used for this very request.
boost::asio::awaitable<void> Controllers::ChangePassword(http::Context& c) {
  const auto user = authenticatedUser(c);
  if (!user) co_return;
  if (!lifecycle_) co_return internalError(c, "change password", base::Error("not served"));
  auto body = dto::requests::DecodePasswordChange(c.request().body);
  if (!body) co_return resp::BadRequest(c, "INVALID_REQUEST_BODY", kBadBody);
  if (body->CurrentPassword.empty() || body->NewPassword.empty()) {
    co_return resp::BadRequest(c, "INVALID_REQUEST_BODY",
                               "请求体格式错误: current_password/new_password field is required");
  }
  // A wrong current password counts as a failed sign-in of this user, so the
  // endpoint is no way around the sign-in limits.
  const std::string client = limits_ ? limits_->clientOf(c.request()) : std::string();
  if (limits_) {
    if (auto wait = limits_->loginRefused(client, *user)) {
      // Counted among the rejected requests but not among the sign-in results, because this is not
      // a sign-in.
      count(instruments_.rejected[Instruments::RejectedThrottled]);
      co_return resp::TooManyAttempts(c, *wait);
    }
  }
  // Taken once, before the hash, and used three times: for the stored change, the local revocation
  // and the new token's issue time. If these differed, the new token could fall before the
  // revocation and be refused. At 100.4 seconds, since is 101: tokens from second 100 end and the
  // new one counts.
  const base::Time since = nextWholeSecond(base::Time::nowUTC());
  usecase::lifecycle::PasswordChange change{*user, body->CurrentPassword, body->NewPassword};
  auto hashed = co_await passwordWork(c, [&] { return lifecycle_->ChangePassword(change, since); });
  if (!hashed) co_return;
  auto& done = *hashed;
  if (!done) {
    const std::string& code = done.error().message;
    if (code == "INVALID_CREDENTIALS") {
      // Only a wrong current password counts against the client; a new password of the wrong form
      // does not.
      if (limits_) limits_->loginFailed(client, *user);
      co_return resp::Unauthorized(c, code, "当前密码错误");
    }
    if (code == "INVALID_PASSWORD") {
      co_return resp::BadRequest(c, code, "密码格式不正确，必须为6-50个字符，且至少包含一个字母和一个数字");
    }
    if (code == "USER_NOT_FOUND") co_return resp::NotFound(c, code, "用户不存在");
    co_return internalError(c, "change password", done.error());
  }
  if (limits_) limits_->loginSucceeded(client, *user);
  LifecycleChanges applied;
  applied.validFrom.push_back({*user, since});
  applyLifecycle(applied);

  // The new token is issued at the revocation's own second, so it is the
  // first token that counts.
  auto issued = issueToken(*user, since);
  if (!issued) {
    // The password change stands at this point and the older tokens are revoked, so after this
    // answer the client has to sign in with the new password.
    logInternalError("change password: issuing a token", issued.error());
    co_return resp::InternalServerError(c, "TOKEN_GENERATION_ERROR", "Token生成失败");
  }
  std::string data;
  json::Writer(data)
      .beginObject()
      .key("token")
      .string(issued->token)
      .key("expires_in")
      .int64(issued->expiresIn)
      .endObject();
  resp::Success(c, data);
}

// Whether the caller may close the room is decided by the service, whose codes are mapped here.
// Sessions in the room are closed only after the service has succeeded.
boost::asio::awaitable<void> Controllers::CloseRoom(http::Context& c) {
  const auto user = authenticatedUser(c);
  if (!user) co_return;
  const auto roomID = roomParam(c);
  if (!roomID) co_return;
  if (!lifecycle_) co_return internalError(c, "close room", base::Error("not served"));
  auto done = co_await databaseWork(c, [&] { return lifecycle_->CloseRoom(*user, *roomID); });
  if (!done) co_return;
  auto& closed = *done;
  if (!closed) {
    const std::string& code = closed.error().message;
    if (code == "NOT_FOUND") co_return resp::NotFound(c, code, kRoomMissing);
    if (code == "FORBIDDEN") co_return resp::Forbidden(c, code, kNotCreator);
    co_return internalError(c, "close room", closed.error());
  }
  LifecycleChanges applied;
  // The second field is left at its default because applyLifecycle reads only the room id.
  applied.closedRooms.push_back({*roomID, {}});
  applyLifecycle(applied);
  // The room returned by the service is moved into the answer, so closed must not be used after
  // this.
  resp::Success(c, resp::CreateRoomData(resp::NewRoomFromEntity(std::move(*closed))));
}

boost::asio::awaitable<void> Controllers::RemoveMember(http::Context& c) {
  const auto user = authenticatedUser(c);
  if (!user) co_return;
  const auto roomID = roomParam(c);
  if (!roomID) co_return;
  auto body = dto::requests::DecodeRemoveMember(c.request().body);
  if (!body) co_return resp::BadRequest(c, "INVALID_REQUEST_BODY", kBadBody);
  // A malformed id is answered here, without taking a place in the database line.
  if (body->UserID.empty() || !base::isLenientUUID(body->UserID)) {
    co_return resp::BadRequest(c, "INVALID_USER_ID", "用户ID格式不正确");
  }
  if (!lifecycle_) co_return internalError(c, "remove member", base::Error("not served"));
  // The same instant goes to the store, to applyLifecycle and into the answer, so all three agree
  // on when the bar ends. The ban must outlast the database work: applyLifecycle skips a bar that
  // is over by the time it runs, and would then leave the member's sessions open.
  const base::Time until = base::Time::fromUnixNanos(base::Time::nowUTC().unixNanos() + removeBan_.count());
  auto removed = co_await databaseWork(c, [&] { return lifecycle_->RemoveMember(*user, *roomID, body->UserID, until); });
  if (!removed) co_return;
  auto& done = *removed;
  if (!done) {
    const std::string& code = done.error().message;
    if (code == "NOT_FOUND") co_return resp::NotFound(c, code, kRoomMissing);
    if (code == "FORBIDDEN") co_return resp::Forbidden(c, code, kNotCreator);
    // The same code as for a malformed id above, but with a text of its own: here the id is well
    // formed and the service refuses it as a target.
    if (code == "INVALID_USER_ID") co_return resp::BadRequest(c, code, "不能移除房间创建者或自己");
    co_return internalError(c, "remove member", done.error());
  }
  LifecycleChanges applied;
  applied.bars.push_back({*roomID, body->UserID, until, {}});
  applyLifecycle(applied);
  std::string data;
  json::Writer(data)
      .beginObject()
      .key("room_id")
      .string(*roomID)
      .key("user_id")
      .string(body->UserID)
      .key("until")
      .time(until)
      .endObject();
  resp::Success(c, data);
}

}  // namespace quillmesh::interfaces::rest::controllers
