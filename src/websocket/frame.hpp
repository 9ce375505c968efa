#pragma once
// WebSocket framing without any I/O: parsing client frames into messages and
// control events, and encoding server frames. The socket code feeds bytes in
// (connection.cpp) and writes what comes out (connection_write.cpp); keeping the rules
// here lets them be tested byte by byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmesh::websocket {

enum Opcode : std::uint8_t {
  opContinuation = 0x0,
  opText = 0x1,
  opBinary = 0x2,
  opClose = 0x8,
  opPing = 0x9,
  opPong = 0xA,
};

inline constexpr int closeNormal = 1000;
inline constexpr int closeProtocolError = 1002;
inline constexpr int closeMessageTooBig = 1009;
// The server is restarting: the client should come back at once (elsewhere).
inline constexpr int closeServiceRestart = 1012;
inline constexpr std::size_t maxControlPayload = 125;
inline constexpr std::size_t defaultMessageLimit = std::size_t{1} << 20;

// Close codes a peer may send us.
bool validReceivedCloseCode(int code);

// Close frame payload: the code in network order, then the reason; cut to the
// 125 bytes a control frame may carry.
std::string closePayload(int code, std::string_view reason);

// Header of an unmasked server frame with FIN set. Returns its length (2, 4
// or 10 bytes).
std::size_t encodeFrameHeader(std::uint8_t out[10], Opcode opcode, std::uint64_t payloadLength);
// A whole unmasked server frame.
std::string encodeFrame(Opcode opcode, std::string_view payload);

// Turns the client's byte stream into events. One instance per connection.
class MessageReader {
 public:
  struct Event {
    enum Kind {
      NeedMore,  // the buffer holds no complete frame; read more and call again
      Message,   // a complete text or binary message in payload
      Ping,      // answer with a pong carrying payload
      Pong,      // nothing to do
      Close,     // peer closed: answer with a close frame carrying payload; the session is over
      Fail,      // peer broke the rules: send a close frame carrying payload; the session is over
    };
    Kind kind = NeedMore;
    // Message: the message; Ping: the ping's payload. Points into the
    // caller's buffer or the reader's own storage and stays valid until the
    // next call to next().
    std::string_view payload;
    // Close/Fail: the payload of the close frame to send back.
    std::string reply;
  };

  explicit MessageReader(std::size_t messageLimit = defaultMessageLimit) : limit_(messageLimit) {}

  // Examines buf from pos on and advances pos over every byte it consumed.
  // Frame payloads are unmasked in place, so buf must not change between a
  // Message event and the use of its payload. After Close or Fail the reader
  // only reports Fail again.
  Event next(std::string& buf, std::size_t& pos);

  // True while a fragmented message is being collected.
  bool inMessage() const { return !readFinal_; }

 private:
  Event finish(Event::Kind kind, std::string reply);

  std::size_t limit_;
  bool readFinal_ = true;         // the last data frame had FIN set
  std::uint64_t readLength_ = 0;  // bytes of the current message so far
  std::string fragments_;         // payload of a fragmented message so far
  bool fragmentsHandedOut_ = false;
  bool done_ = false;
};

}  // namespace quillmesh::websocket
