// ICE servers handed to every RTCPeerConnection. Empty works when the
// participants can reach each other directly (same network, or hosts with
// public addresses). Across NATs add a STUN server, and a TURN server for
// networks that block direct UDP, for example:
//   { urls: 'stun:stun.example.org:3478' },
//   { urls: 'turn:turn.example.org:3478', username: 'user', credential: 'secret' },
export const ICE_SERVERS = [];
