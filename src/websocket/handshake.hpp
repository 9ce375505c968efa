#pragma once
// The server side of the opening handshake: checks on the client's request,
// the plain-text refusal and the 101 answer.
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace quillmesh::websocket {

// True when some header line of that name holds value as one of its
// comma-separated tokens (ASCII case-insensitive). A line whose list does not
// parse is skipped from the first bad token on.
bool headerHasToken(const http::Request& req, std::string_view name, std::string_view value);

// Standard base64 (with padding) of exactly 16 bytes.
bool isValidChallengeKey(std::string_view key);

// Sec-WebSocket-Accept value for a client key.
std::string acceptKey(std::string_view key);

// 0 when the request is a usable handshake, otherwise the HTTP status to refuse it with.
int checkHandshake(const http::Request& req);

// Writes the refusal for a failed handshake through the context.
void refuseHandshake(http::Context& c, int status);

// The complete 101 answer, ready to go on the wire.
std::string switchingProtocols(std::string_view key);

}  // namespace quillmesh::websocket
