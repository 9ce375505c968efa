// Settings of the page that do not come from the server. The STUN and TURN
// servers are not here: the client library asks the server for them when a
// call starts, and again before the TURN credentials expire.
//
// A browser test may set window.QUILLMESH_TEST_SETTINGS before the page loads
// to shorten waits or to force calls through the relay; nothing else sets it.

const test = (typeof globalThis.QUILLMESH_TEST_SETTINGS === 'object' && globalThis.QUILLMESH_TEST_SETTINGS) || {};

const positive = (v, fallback) => (Number.isFinite(v) && v > 0 ? v : fallback);

export const settings = Object.freeze({
  // Longest wait between two attempts to reach the server again.
  reconnectMaxDelayMs: positive(test.reconnectMaxDelayMs, 10_000),
  // "relay" sends every call through the TURN server, to prove it works.
  iceTransportPolicy: test.iceTransportPolicy === 'relay' ? 'relay' : 'all',
  // How long a status message ("Link copied.") stays on screen.
  statusMessageMs: positive(test.statusMessageMs, 4_000),
  // What to ask of the camera; a test with many fake cameras on one machine
  // asks for less.
  video: typeof test.video === 'object' && test.video ? test.video : true,
});
