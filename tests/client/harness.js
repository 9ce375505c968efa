// The page side of the browser tests: one Room per page, every event it
// fires written to a log, and hooks on the page's WebSockets through which a
// scenario breaks the network the way it needs:
//   deafen()       the open sockets stop carrying anything either way, and
//                  closing them does nothing: a path that died silently while
//                  the server still holds the connection;
//   cut()          the open sockets are closed at once, as by a network drop;
//   holdOffers     outgoing relays from the first offer on are held until
//                  release(), so that two pages can be made to offer at once;
//   breakFirstIce  candidates of the first ICE generation (in candidate
//                  messages and inside descriptions) point at a closed port,
//                  so the first attempt fails and only a restart can connect.
// The library reads the global WebSocket when it connects, so replacing it
// here, before any Room exists, is enough.

import * as quillmesh from '/client/quillmesh.js';

const DEAD_PORT = 49999;
const log = [];
const RealWebSocket = window.WebSocket;
const hooks = { sockets: new Set(), made: 0, holdOffers: false, held: [], breakFirstIce: false, generations: new Set() };

const breakCandidate = (c) => (/ generation 0\b/.test(c) ? c.replace(/ \d+ typ /, ` ${DEAD_PORT} typ `) : c);

class TestWebSocket extends RealWebSocket {
  constructor(url, protocols) {
    super(url, protocols);
    hooks.made += 1;
    hooks.sockets.add(this);
    this.deaf = false;
    // Registered before any listener of the library's, so it can swallow.
    this.addEventListener('message', (ev) => { if (this.deaf) ev.stopImmediatePropagation(); });
    this.addEventListener('close', () => hooks.sockets.delete(this));
  }

  send(text) {
    if (this.deaf) return;
    let msg = null;
    try { msg = JSON.parse(text); } catch { /* not ours to judge */ }
    const relay = msg && ['offer', 'answer', 'ice-candidate'].includes(msg.type);
    if (relay) {
      log.push({ type: 'sent', what: msg.type, to: msg.target_id, at: Date.now(), sdp: msg.data?.sdp?.sdp?.match(/^o=.*$/m)?.[0] });
      const cand = msg.data?.candidate?.candidate;
      if (cand) hooks.generations.add(/ generation (\d+)/.exec(cand)?.[1]);
      if (hooks.breakFirstIce) {
        if (cand) msg.data.candidate.candidate = breakCandidate(cand);
        if (msg.data?.sdp?.sdp) {
          msg.data.sdp.sdp = msg.data.sdp.sdp.replace(/^a=candidate:.*$/gm, (line) => breakCandidate(line));
        }
        text = JSON.stringify(msg);
      }
      if (hooks.holdOffers && (msg.type === 'offer' || hooks.held.length)) {
        hooks.held.push(() => super.send(text));
        return;
      }
    }
    super.send(text);
  }

  close(...args) {
    if (!this.deaf) super.close(...args);
  }
}
window.WebSocket = TestWebSocket;

let room = null;
const pcIds = new WeakMap();
let nextPcId = 1;
const pcId = (pc) => {
  if (!pcIds.has(pc)) pcIds.set(pc, nextPcId++);
  return pcIds.get(pc);
};

// Each connection's own state changes, for the log of a failed scenario.
const watched = new WeakSet();
function watchPc(peer) {
  const { pc, id } = peer;
  if (watched.has(pc)) return;
  watched.add(pc);
  const n = pcId(pc);
  for (const [ev, prop] of [['iceconnectionstatechange', 'iceConnectionState'], ['signalingstatechange', 'signalingState'],
    ['icegatheringstatechange', 'iceGatheringState']]) {
    pc.addEventListener(ev, () => log.push({ type: 'pc', id, pcId: n, [prop]: pc[prop], at: Date.now() }));
  }
}

function record(type, detail) {
  if (detail.peer) watchPc(detail.peer);
  const entry = { type, at: Date.now() };
  if (detail.peer) entry.id = detail.peer.id;
  switch (type) {
    case 'connection':
      Object.assign(entry, { state: detail.state, attempt: detail.attempt, retryAt: detail.retryAt, code: detail.error?.code });
      break;
    case 'participants':
      Object.assign(entry, { ids: detail.participants.map((p) => p.id), joined: detail.joined, left: detail.left });
      break;
    case 'peer-state':
      Object.assign(entry, { state: detail.state, pcId: pcId(detail.peer.pc), muted: detail.peer.muted });
      break;
    case 'track':
      entry.kind = detail.track.kind;
      break;
    case 'message':
      entry.data = detail.data;
      break;
    case 'error':
      Object.assign(entry, { code: detail.error.code, status: detail.error.status, message: detail.error.message });
      break;
    default:
  }
  log.push(entry);
}

window.qm = {
  hooks,
  log,

  // Joins as the given user; resolves to "joined" or to the error's code.
  async join({ token, roomId, options = {}, media = true }) {
    room = new quillmesh.Room({ roomId, token, ...options });
    window.room = room;
    for (const type of ['connection', 'participants', 'peer', 'peer-state', 'track', 'message', 'replaced', 'error']) {
      room.addEventListener(type, (ev) => record(type, ev.detail));
    }
    // A tile per peer, as docs/client.md shows it: peer.stream as it fills.
    room.addEventListener('peer', ({ detail: { peer } }) => {
      const video = Object.assign(document.createElement('video'), { autoplay: true, playsInline: true, srcObject: peer.stream });
      video.dataset.peer = peer.id;
      document.body.append(video);
    });
    room.addEventListener('peer-state', ({ detail: { peer, state } }) => {
      if (state === 'closed') document.querySelector(`video[data-peer="${peer.id}"]`)?.remove();
    });
    if (media) {
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: true,
        video: { width: 160, height: 120, frameRate: 10 },
      });
      await room.setLocalStream(stream);
    }
    try {
      await room.join();
      return 'joined';
    } catch (err) {
      return err.code;
    }
  },

  summary() {
    return {
      userId: room?.userId,
      connection: room?.connectionState,
      participants: room?.participants.map((p) => p.id) ?? [],
      peers: [...(room?.peers.values() ?? [])].map((p) => ({
        id: p.id,
        state: p.state,
        pcId: pcId(p.pc),
        signalingState: p.pc.signalingState,
        kinds: p.tracks.map((t) => t.kind).sort(),
        muted: p.muted,
        cameraOff: p.cameraOff,
        shown: document.querySelector(`video[data-peer="${p.id}"]`)?.videoWidth ?? 0,
      })),
      socketsMade: hooks.made,
    };
  },

  // Video frames decoded from a peer, and the local candidate type of the
  // pair in use.
  async stats(id) {
    const peer = room.peers.get(id);
    if (!peer) return null;
    const report = await peer.pc.getStats();
    let frames = 0;
    let route = '';
    const byId = new Map();
    report.forEach((r) => byId.set(r.id, r));
    report.forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') frames += r.framesDecoded || 0;
      if (r.type === 'transport' && r.selectedCandidatePairId) {
        const pair = byId.get(r.selectedCandidatePairId);
        route = byId.get(pair?.localCandidateId)?.candidateType || '';
      }
    });
    return { frames, route };
  },

  send: (id, data) => room.send(id, data),
  setMediaState: (state) => room.setMediaState(state),
  leave: () => room.leave(),

  deafen() {
    for (const ws of hooks.sockets) ws.deaf = true;
  },
  cut() {
    for (const ws of hooks.sockets) RealWebSocket.prototype.close.call(ws);
  },
  heldCount: () => hooks.held.length,
  release() {
    hooks.holdOffers = false;
    for (const send of hooks.held.splice(0)) send();
  },
};
window.qmReady = true;
