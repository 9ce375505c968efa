#include "base/time.hpp"
#include "interfaces/rest/controllers/common.hpp"
#include "interfaces/rest/controllers/controllers.hpp"
#include "interfaces/rest/dto/responses/envelope.hpp"
#include "json/writer.hpp"
#include "usecase/ice/service.hpp"

namespace quillmesh::interfaces::rest::controllers {

namespace resp = dto::responses;

namespace {

// A server that was given no ICE settings hands out an empty list.
const usecase::ice::Service& noIceServers() {
  static const usecase::ice::Service none{usecase::ice::Settings{}};
  return none;
}

// One entry as RTCPeerConnection takes it: {"urls":[...]} plus the
// credential pair when the server needs one.
void writeServer(json::Writer& w, const usecase::ice::IceServer& server) {
  w.beginObject().key("urls").beginArray();
  for (const auto& url : server.urls) w.string(url);
  w.endArray();
  if (!server.username.empty()) w.key("username").string(server.username).key("credential").string(server.credential);
  w.endObject();
}

}  // namespace

boost::asio::awaitable<void> Controllers::GetIceServers(http::Context& c) {
  const auto user = authenticatedUser(c);
  if (!user) co_return;
  const auto& service = ice_ ? *ice_ : noIceServers();
  auto list = service.ForUser(*user, base::Time::nowUTC().unix);
  if (!list) co_return internalError(c, "ice servers", list.error());
  std::string data;
  json::Writer w(data);
  w.beginObject().key("ice_servers").beginArray();
  for (const auto& server : list->servers) writeServer(w, server);
  w.endArray().key("ttl").int64(list->ttlSeconds).endObject();
  resp::Success(c, data);
}

}  // namespace quillmesh::interfaces::rest::controllers
