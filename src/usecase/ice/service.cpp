/*
 * Builds a user's ICE server list from the settings and the time passed in. The TURN username is
 * made first because the credential is a MAC over that exact text.
 */
#include "usecase/ice/service.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.hpp"

namespace quillmesh::usecase::ice {

base::Result<std::string> turnCredential(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &len)) {
    return base::fail("HMAC-SHA1 is not available");
  }
  // A SHA-1 MAC has 20 bytes, which make 27 base64 characters, so one '=' completes the 28.
  std::string text = base::base64Encode(std::string_view(reinterpret_cast<const char*>(mac), len),
                                        base::Base64Alphabet::Standard);
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

base::Result<IceServers> Service::ForUser(std::string_view userID, int64_t nowUnix) const {
  IceServers out;
  out.ttlSeconds = settings_.ttl.count();
  // Without both relay addresses and a secret, TURN is left out and no error is raised.
  if (!settings_.turnURIs.empty() && !settings_.turnSecret.empty()) {
    IceServer turn;
    turn.urls = settings_.turnURIs;
    // With nowUnix 1000 and a ttl of 43200, user "u1" gets "44200:u1".
    turn.username = std::to_string(nowUnix + out.ttlSeconds) + ":" + std::string(userID);
    auto credential = turnCredential(settings_.turnSecret, turn.username);
    if (!credential) return std::unexpected(credential.error());
    turn.credential = std::move(*credential);
    out.servers.push_back(std::move(turn));
  }
  if (!settings_.stunURIs.empty()) out.servers.push_back(IceServer{settings_.stunURIs, {}, {}});
  return out;
}

}  // namespace quillmesh::usecase::ice
