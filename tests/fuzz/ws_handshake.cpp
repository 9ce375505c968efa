// The opening-handshake checks over a request whose method, target and
// header lines come from the input ("name: value" per line). An accepted
// handshake must carry a valid key and get a well-formed 101 answer.
#include <string>

#include "base/strings.hpp"
#include "fuzz_check.hpp"
#include "http/context.hpp"
#include "websocket/handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quillmesh::http::Request req;
  const auto eol = text.find('\n');
  const std::string_view first = text.substr(0, eol);
  const auto space = first.find(' ');
  req.method = std::string(first.substr(0, space));
  req.target = space == std::string_view::npos ? "/" : std::string(first.substr(space + 1));
  text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      req.headers.push_back({line.substr(0, colon), quillmesh::base::trimSpace(line.substr(colon + 1))});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }

  (void)quillmesh::websocket::headerHasToken(req, "Connection", "upgrade");
  const int status = quillmesh::websocket::checkHandshake(req);
  if (status == 0) {
    const auto key = req.header("Sec-WebSocket-Key");
    FUZZ_CHECK(key && quillmesh::websocket::isValidChallengeKey(quillmesh::base::trimSpace(*key)));
    const std::string answer = quillmesh::websocket::switchingProtocols(quillmesh::base::trimSpace(*key));
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 101 "));
    FUZZ_CHECK(answer.ends_with("\r\n\r\n"));
  } else {
    FUZZ_CHECK(status >= 400 && status < 600);
  }
  // The key check alone, on the raw input.
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (quillmesh::websocket::isValidChallengeKey(raw)) FUZZ_CHECK(quillmesh::websocket::acceptKey(raw).size() == 28);
  return 0;
}
