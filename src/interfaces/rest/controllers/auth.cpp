/*
 * Serves sign-up, sign-in and the lookup of the signed-in user, and makes the access tokens handed
 * out after a sign-in. Each handler checks its input first, then gives the blocking service call
 * to the password or database line and resumes with the result. An empty result from a line means
 * the request has been answered there, so the handler returns without writing anything. Service
 * failures arrive as code strings in the error message: known codes become client answers,
 * anything else is logged and answered as an internal error.
 */
#include <optional>
#include <type_traits>

#include <boost/asio/thread_pool.hpp>

#include "base/uuid.hpp"
#include "interfaces/rest/controllers/common.hpp"
#include "interfaces/rest/controllers/controllers.hpp"
#include "interfaces/rest/controllers/line_work.hpp"
#include "interfaces/rest/dto/requests/auth.hpp"
#include "interfaces/rest/dto/responses/envelope.hpp"
#include "interfaces/rest/middlewares/client_limits.hpp"
#include "json/writer.hpp"

namespace quillmesh::interfaces::rest::controllers {

namespace resp = dto::responses;

namespace {

constexpr std::string_view kBadBody = "请求体格式错误";
constexpr std::string_view kFieldRequired = "请求体格式错误: username/password field is required";

// Writes one complete object, so the writer must stand where a value may go: at the root of the
// data or right after a key. created_at is left out when unset, not written as null.
void writeMe(json::Writer& w, const usecase::user::MeResult& me) {
  w.beginObject().key("id").string(me.ID).key("username").string(me.Username);
  if (me.CreatedAt) w.key("created_at").time(*me.CreatedAt);
  w.endObject();
}

}  // namespace

boost::asio::awaitable<void> Controllers::Register(http::Context& c) {
  auto params = dto::requests::DecodeCredentials(c.request().body);
  if (!params) co_return resp::BadRequest(c, "INVALID_REQUEST_BODY", kBadBody);
  if (params->Username.empty() || params->Password.empty()) {
    co_return resp::BadRequest(c, "INVALID_REQUEST_BODY", kFieldRequired);
  }
  // The lambda refers to params, which lives in the coroutine frame and so outlasts the suspension
  // while another thread does the hashing.
  auto done = co_await passwordWork(c, [&] { return userService_.Register(*params); });
  if (!done) co_return;
  auto& result = *done;
  if (!result) {
    // The code is matched as text, so a code renamed in the service would fall through to the
    // internal error answer.
    const std::string& code = result.error().message;
    if (code == "INVALID_USERNAME") {
      resp::BadRequest(c, code, "用户名格式不正确，必须为3-20个字符，仅包含字母、数字、下划线，且以字母开头");
    } else if (code == "INVALID_PASSWORD") {
      resp::BadRequest(c, code, "密码格式不正确，必须为6-50个字符，且至少包含一个字母和一个数字");
    } else if (code == "USERNAME_EXISTS") {
      resp::Forbidden(c, code, "该用户名已被注册");
    } else {
      internalError(c, "register", result.error());
    }
    co_return;
  }
  std::string data;
  json::Writer(data).beginObject().key("message").string(result->Message).endObject();
  resp::Success(c, data);
}

// The order matters: the limits are asked before the hash, the outcome is reported to them after
// it, and a token is made only once the password has been accepted.
boost::asio::awaitable<void> Controllers::Login(http::Context& c) {
  auto params = dto::requests::DecodeCredentials(c.request().body);
  if (!params) co_return resp::BadRequest(c, "INVALID_REQUEST_BODY", kBadBody);
  if (params->Username.empty() || params->Password.empty()) {
    co_return resp::BadRequest(c, "INVALID_REQUEST_BODY", kFieldRequired);
  }
  // Refused before the hash, so that guessing costs the guesser and not us.
  const std::string client = limits_ ? limits_->clientOf(c.request()) : std::string();
  if (limits_) {
    if (auto wait = limits_->loginRefused(client, params->Username)) {
      // A throttled sign-in counts twice on purpose of the two metrics: once as a sign-in result
      // and once among all rejected requests.
      count(instruments_.logins[Instruments::LoginThrottled]);
      count(instruments_.rejected[Instruments::RejectedThrottled]);
      co_return resp::TooManyAttempts(c, *wait);
    }
  }
  auto done = co_await passwordWork(c, [&] { return userService_.Login(*params); });
  if (!done) co_return;
  auto& result = *done;
  if (!result) {
    if (result.error().message == "INVALID_CREDENTIALS") {
      // Only wrong credentials count as a failure against the client. A full line or an internal
      // error returns without touching the limits.
      if (limits_) limits_->loginFailed(client, params->Username);
      count(instruments_.logins[Instruments::LoginBadCredentials]);
      co_return resp::Unauthorized(c, "INVALID_CREDENTIALS", "用户名或密码错误");
    }
    co_return internalError(c, "login", result.error());
  }
  // Reported before the token is made, so a failure to issue one still leaves this counted as a
  // good sign-in.
  if (limits_) limits_->loginSucceeded(client, params->Username);
  count(instruments_.logins[Instruments::LoginOK]);

  auto issued = issueToken(result->User.ID);
  if (!issued) {
    // Logged separately because internalError would also write its own answer, and this case has a
    // code of its own.
    logInternalError("login: issuing a token", issued.error());
    co_return resp::InternalServerError(c, "TOKEN_GENERATION_ERROR", "Token生成失败");
  }
  result->Token = std::move(issued->token);
  result->ExpiresIn = issued->expiresIn;

  std::string data;
  json::Writer w(data);
  w.beginObject().key("token").string(result->Token).key("expires_in").int64(result->ExpiresIn).key("user");
  writeMe(w, result->User);
  w.endObject();
  resp::Success(c, data);
}

base::Result<Controllers::Issued> Controllers::issueToken(const std::string& userID,
                                                         std::optional<base::Time> issuedAt) {
  jwt::TokenOptions options;
  options.TokenType = jwt::AccessToken;
  // A random id, so that revoking this one token stores the id and never
  // the token itself.
  options.TokenID = base::newUUIDv4();
  options.IssuedAt = issuedAt;
  auto token = tokenManager_.GenerateToken(userID, &options);
  if (!token) return std::unexpected(token.error());
  Issued issued{std::move(*token), 0};
  // Measured from the freshly validated token, which also warms the cache
  // for the requests that follow with it.
  if (auto claims = tokenManager_.ValidateToken(issued.token); claims && (*claims)->ExpiresAt) {
    const int64_t left = (*claims)->ExpiresAt->unixNanos() - base::Time::nowUTC().unixNanos();
    // Rounded down to whole seconds and never negative: 3599.9 seconds left gives 3599, and an
    // expiry already past gives 0.
    issued.expiresIn = left > 0 ? left / 1'000'000'000 : 0;
  }
  return issued;
}

boost::asio::awaitable<void> Controllers::GetCurrentUser(http::Context& c) {
  const auto user = authenticatedUser(c);
  if (!user) co_return;
  const std::string& userID = *user;
  auto done = co_await databaseWork(c, [&] { return userService_.GetCurrentUser(userID); });
  if (!done) co_return;
  auto& me = *done;
  if (!me) {
    // The token can be valid while its user is not found, which is answered 404 and not 401.
    if (me.error().message == "USER_NOT_FOUND") co_return resp::NotFound(c, "USER_NOT_FOUND", "用户不存在");
    co_return internalError(c, "current user", me.error());
  }
  std::string data;
  json::Writer w(data);
  writeMe(w, *me);
  resp::Success(c, data);
}

}  // namespace quillmesh::interfaces::rest::controllers
