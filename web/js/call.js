// One RTCPeerConnection per other participant, negotiated over the room's
// signalling connection, with a data channel of its own for chat and for each
// person's state (microphone, camera, screen sharing).
//
// Who offers: the participant who joined last. On our own join broadcast we
// offer to everyone listed that we have no working connection with; when
// someone else joins we keep a working connection and drop a broken one,
// waiting for their offer. Two participants that join at the same moment can
// both offer; the one with the greater user id then yields and answers.
//
// The signalling connection and the peer connections fail independently: a
// server outage leaves media flowing, and a rejoin afterwards must not tear
// down a connection that still works. So a participant missing from a list,
// or one that left signalling, keeps its peer connection for as long as it is
// connected and its data channel is open. A deliberate leave says "bye" over
// the data channel; a closed page closes the channel. Either ends the peer.
//
// Events: peer-added, peer-state, peer-media, peer-removed, peer-stats (all
// with the peer), peer-error, chat ({from, username, text}).
// All methods run on the page's main thread.

import { settings } from './config.js';
import { iceServers, onIceServers } from './ice.js';

const MAX_RESTARTS = 5;
// An offer that has not led to a connection by then is tried again.
const CONNECT_TIMEOUT_MS = 20_000;
// A dropped connection that ICE does not recover by then is rebuilt.
const DISCONNECTED_GRACE_MS = 8_000;
// After dropping a broken connection for someone who joined, their offer is
// expected; without one by then we offer ourselves.
const AWAIT_OFFER_MS = 6_000;
const STATS_INTERVAL_MS = 1_000;
const SPEAKING_LEVEL = 0.02;
const MAX_CHAT_CHARS = 1000;

let nextPcId = 1;

export class CallManager extends EventTarget {
  constructor({ myId, signalling }) {
    super();
    this.myId = myId;
    this.signalling = signalling;
    this.localStream = null;
    this.peers = new Map(); // user id -> Peer
    this.names = new Map(); // user id -> user name, from the participant lists
    this.localState = { mic: true, cam: true, sharing: false };
    this.awaitTimers = new Map();
    this.statsTimer = setInterval(() => this.pollStats(), STATS_INTERVAL_MS);
    // Relay allocations are refreshed with the credentials the connection
    // holds; hand it the new ones before the old ones expire.
    this.unsubscribeIce = onIceServers((list) => {
      for (const peer of this.peers.values()) {
        try {
          peer.pc.setConfiguration({ ...peer.pc.getConfiguration(), iceServers: list });
        } catch (e) {
          console.warn('new ICE servers not applied', e?.message);
        }
      }
    });
  }

  setLocalStream(stream) {
    this.localStream = stream;
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  // ---- signalling events ----------------------------------------------------

  handleMessage(msg) {
    const from = typeof msg.user_id === 'string' ? msg.user_id : '';
    const data = msg.data && typeof msg.data === 'object' ? msg.data : {};
    for (const p of participantsOf(data)) {
      if (p.username) this.names.set(p.user_id, p.username);
    }
    switch (msg.type) {
      case 'join':
        if (from === this.myId) this.onOwnJoin(participantsOf(data));
        else if (from) this.onOtherJoin(from, data.username);
        break;
      case 'leave':
        // Only the leaver's own entry matters; the list may already be stale.
        if (from && from !== this.myId && !participantsOf(data).some((p) => p.user_id === from)) {
          this.onOtherGone(from);
        }
        break;
      case 'offer':
        if (from) this.onOffer(from, data.sdp).catch((e) => this.fail(from, 'offer', e));
        break;
      case 'answer':
        if (from) this.onAnswer(from, data.sdp).catch((e) => this.fail(from, 'answer', e));
        break;
      case 'ice-candidate':
        if (from) this.onCandidate(from, data.candidate).catch((e) => this.fail(from, 'candidate', e));
        break;
      default:
        break;
    }
  }

  onOwnJoin(participants) {
    const listed = new Set(participants.map((p) => p.user_id));
    for (const peer of [...this.peers.values()]) {
      if (listed.has(peer.userId)) continue;
      // Not back yet (or gone): keep what still works until it stops working.
      peer.present = false;
      if (!healthy(peer)) this.closePeer(peer.userId);
    }
    for (const p of participants) {
      if (!p.user_id || p.user_id === this.myId) continue;
      const peer = this.peers.get(p.user_id);
      if (peer && (healthy(peer) || peer.pc.connectionState === 'connecting')) {
        peer.present = true;
        continue;
      }
      this.offerTo(p.user_id, p.username);
    }
  }

  onOtherJoin(userId, username) {
    if (username) this.names.set(userId, username);
    const peer = this.peers.get(userId);
    if (peer) {
      peer.present = true;
      if (username) peer.username = username;
      if (healthy(peer)) return;
      // Just created from our own join (both joined at once): keep the offer.
      if (peer.offerer && Date.now() - peer.createdAt < AWAIT_OFFER_MS) return;
      this.closePeer(userId);
    }
    // They offer to whoever they have no working connection with.
    this.awaitOffer(userId, username);
  }

  onOtherGone(userId) {
    const peer = this.peers.get(userId);
    this.cancelAwait(userId);
    if (!peer) return;
    peer.present = false;
    if (!healthy(peer)) this.closePeer(userId);
  }

  awaitOffer(userId, username) {
    this.cancelAwait(userId);
    this.awaitTimers.set(userId, setTimeout(() => {
      this.awaitTimers.delete(userId);
      if (!this.peers.has(userId)) this.offerTo(userId, username);
    }, AWAIT_OFFER_MS));
  }

  cancelAwait(userId) {
    clearTimeout(this.awaitTimers.get(userId));
    this.awaitTimers.delete(userId);
  }

  offerTo(userId, username, restarts = 0) {
    this.cancelAwait(userId);
    const old = this.peers.get(userId);
    if (old) this.closePeer(userId);
    const peer = this.createPeer(userId, username || old?.username, true);
    peer.restarts = restarts;
    this.startOffer(peer);
    return peer;
  }

  async onOffer(from, sdp) {
    if (!sdp || typeof sdp.sdp !== 'string' || !sdp.sdp) return;
    this.cancelAwait(from);
    let peer = this.peers.get(from);
    if (peer && (peer.makingOffer || peer.pc.signalingState === 'have-local-offer')) {
      // Both sides offered. The greater user id yields.
      if (this.myId < from) return;
    }
    const username = peer?.username;
    const restarts = peer?.restarts || 0;
    if (peer) this.closePeer(from);
    peer = this.createPeer(from, username, false);
    peer.restarts = restarts;
    const pc = peer.pc;
    await pc.setRemoteDescription({ type: 'offer', sdp: sdp.sdp });
    this.addLocalTracks(pc);
    await pc.setLocalDescription(await pc.createAnswer());
    if (peer.closed) return;
    this.signalling.sendTo('answer', from, { sdp: { type: 'answer', sdp: pc.localDescription.sdp } });
    await this.flushCandidates(peer);
  }

  async onAnswer(from, sdp) {
    const peer = this.peers.get(from);
    if (!peer || !sdp || typeof sdp.sdp !== 'string') return;
    if (peer.pc.signalingState !== 'have-local-offer') return; // stale or duplicate
    await peer.pc.setRemoteDescription({ type: 'answer', sdp: sdp.sdp });
    await this.flushCandidates(peer);
  }

  async onCandidate(from, cand) {
    const peer = this.peers.get(from);
    if (!peer || !cand || typeof cand.candidate !== 'string' || !cand.candidate) return;
    // The relay turns a missing sdpMid into "" and a missing index into 0;
    // let the browser match by index in that case.
    const init = {
      candidate: cand.candidate,
      sdpMid: cand.sdpMid ? String(cand.sdpMid) : null,
      sdpMLineIndex: Number.isInteger(cand.sdpMLineIndex) ? cand.sdpMLineIndex : 0,
    };
    if (!peer.pc.remoteDescription) {
      peer.pendingCandidates.push(init);
      return;
    }
    try {
      await peer.pc.addIceCandidate(init);
    } catch {
      // A late candidate of an earlier negotiation; nothing to do.
    }
  }

  async flushCandidates(peer) {
    const pending = peer.pendingCandidates.splice(0);
    for (const init of pending) {
      try { await peer.pc.addIceCandidate(init); } catch { /* stale */ }
    }
  }

  // ---- peers ----------------------------------------------------------------

  createPeer(userId, username, offerer) {
    const pc = new RTCPeerConnection({
      iceServers: iceServers(),
      iceTransportPolicy: settings.iceTransportPolicy,
    });
    const peer = {
      userId,
      pcId: nextPcId++,
      username: username || this.names.get(userId) || '',
      offerer,
      pc,
      channel: null,
      remoteStream: new MediaStream(),
      pendingCandidates: [],
      makingOffer: false,
      present: true,
      restarts: 0,
      closed: false,
      createdAt: Date.now(),
      watchdog: null,
      graceTimer: null,
      // What the other side told us over the data channel.
      remote: { mic: true, cam: true, sharing: false },
      stats: { framesDecoded: 0, speaking: false, quality: 'good', route: '', lost: 0, received: 0 },
    };
    this.peers.set(userId, peer);
    if (offerer) {
      // Covers an offer that went to a connection of theirs that has since
      // gone, and an offer both sides ignored in a glare.
      peer.watchdog = setTimeout(() => {
        if (!peer.closed && pc.connectionState !== 'connected') this.restart(peer);
      }, CONNECT_TIMEOUT_MS);
    }

    pc.addEventListener('icecandidate', (ev) => {
      if (peer.closed || !ev.candidate || !ev.candidate.candidate) return;
      this.signalling.sendTo('ice-candidate', userId, {
        candidate: {
          candidate: ev.candidate.candidate,
          sdpMLineIndex: ev.candidate.sdpMLineIndex ?? 0,
          sdpMid: ev.candidate.sdpMid ?? '',
        },
      });
    });
    pc.addEventListener('track', (ev) => {
      if (!peer.remoteStream.getTracks().includes(ev.track)) peer.remoteStream.addTrack(ev.track);
      ev.track.addEventListener('unmute', () => { if (!peer.closed) this.emit('peer-media', peer); });
      this.emit('peer-media', peer);
    });
    pc.addEventListener('connectionstatechange', () => this.onPcState(peer));
    pc.addEventListener('datachannel', (ev) => this.attachChannel(peer, ev.channel));

    if (offerer) {
      this.addLocalTracks(pc);
      // Always ask to receive audio and video, so a participant with a camera
      // can send to one without.
      for (const kind of ['audio', 'video']) {
        if (!pc.getTransceivers().some((t) => t.receiver.track.kind === kind)) {
          pc.addTransceiver(kind, { direction: 'recvonly' });
        }
      }
      this.attachChannel(peer, pc.createDataChannel('chat', { ordered: true }));
    }
    this.emit('peer-added', peer);
    return peer;
  }

  onPcState(peer) {
    if (peer.closed) return;
    const state = peer.pc.connectionState;
    clearTimeout(peer.graceTimer);
    peer.graceTimer = null;
    if (state === 'connected') peer.restarts = 0;
    this.emit('peer-state', peer);
    if (state === 'failed') {
      this.lost(peer);
    } else if (state === 'disconnected') {
      // ICE often recovers by itself within a few seconds.
      peer.graceTimer = setTimeout(() => {
        if (!peer.closed && peer.pc.connectionState === 'disconnected') this.lost(peer);
      }, DISCONNECTED_GRACE_MS);
    }
  }

  // A connection that stopped working: rebuilt while they are in the room,
  // dropped when they are not.
  lost(peer) {
    if (peer.closed) return;
    if (peer.present) this.restart(peer);
    else this.closePeer(peer.userId);
  }

  addLocalTracks(pc) {
    if (!this.localStream) return;
    for (const track of this.localStream.getTracks()) {
      if (!pc.getSenders().some((s) => s.track === track)) pc.addTrack(track, this.localStream);
    }
  }

  attachChannel(peer, channel) {
    peer.channel = channel;
    channel.addEventListener('open', () => {
      if (peer.closed) return;
      this.sendState(peer);
      this.emit('peer-state', peer);
    });
    channel.addEventListener('close', () => {
      if (peer.closed || peer.channel !== channel) return;
      this.emit('peer-state', peer);
      // Their page closed the connection (left or went away).
      if (peer.pc.connectionState === 'connected' || !peer.present) this.lost(peer);
    });
    channel.addEventListener('message', (ev) => {
      if (peer.closed || typeof ev.data !== 'string' || ev.data.length > 4 * MAX_CHAT_CHARS + 100) return;
      let msg;
      try { msg = JSON.parse(ev.data); } catch { return; }
      if (!msg || typeof msg !== 'object') return;
      this.onChannelMessage(peer, msg);
    });
    this.emit('peer-state', peer);
  }

  onChannelMessage(peer, msg) {
    const type = typeof msg.type === 'string' ? msg.type : 'chat';
    if (type === 'chat' && typeof msg.text === 'string') {
      const username = peer.username || this.names.get(peer.userId) || '';
      this.emit('chat', { from: peer.userId, username, text: msg.text.slice(0, MAX_CHAT_CHARS) });
    } else if (type === 'state') {
      peer.remote = {
        mic: msg.mic !== false,
        cam: msg.cam !== false,
        sharing: msg.sharing === true,
      };
      this.emit('peer-state', peer);
    } else if (type === 'bye') {
      this.closePeer(peer.userId);
    }
  }

  async startOffer(peer) {
    const pc = peer.pc;
    try {
      peer.makingOffer = true;
      await pc.setLocalDescription(await pc.createOffer());
      if (peer.closed) return;
      this.signalling.sendTo('offer', peer.userId, { sdp: { type: 'offer', sdp: pc.localDescription.sdp } });
    } catch (e) {
      this.fail(peer.userId, 'offer', e);
    } finally {
      peer.makingOffer = false;
    }
  }

  // A connection that failed (network change, a peer that vanished without a
  // leave) is rebuilt from scratch; the other side treats the new offer as a
  // fresh session. Both sides may do this at once; the glare rule settles it.
  restart(peer) {
    if (peer.closed) return;
    if (peer.restarts >= MAX_RESTARTS) {
      this.emit('peer-state', peer);
      return;
    }
    this.offerTo(peer.userId, peer.username, peer.restarts + 1);
  }

  closePeer(userId) {
    const peer = this.peers.get(userId);
    if (!peer) return;
    peer.closed = true;
    clearTimeout(peer.watchdog);
    clearTimeout(peer.graceTimer);
    this.peers.delete(userId);
    try { peer.channel?.close(); } catch { /* ignore */ }
    try { peer.pc.close(); } catch { /* ignore */ }
    this.emit('peer-removed', peer);
  }

  // Leaving on purpose: tell everyone first, so they drop us at once.
  closeAll({ sayBye = false } = {}) {
    if (sayBye) this.broadcast({ type: 'bye' });
    for (const id of [...this.awaitTimers.keys()]) this.cancelAwait(id);
    for (const id of [...this.peers.keys()]) this.closePeer(id);
    clearInterval(this.statsTimer);
    this.unsubscribeIce();
  }

  fail(userId, step, err) {
    this.emit('peer-error', { userId, step, message: err?.message || String(err) });
  }

  // ---- state, chat and media --------------------------------------------------

  broadcast(obj) {
    const payload = JSON.stringify(obj);
    let sent = 0;
    for (const peer of this.peers.values()) {
      if (peer.channel && peer.channel.readyState === 'open') {
        try {
          peer.channel.send(payload);
          sent += 1;
        } catch { /* closing under us */ }
      }
    }
    return sent;
  }

  sendState(peer) {
    if (peer.channel?.readyState !== 'open') return;
    try { peer.channel.send(JSON.stringify({ type: 'state', ...this.localState })); } catch { /* closing */ }
  }

  setLocalState(patch) {
    this.localState = { ...this.localState, ...patch };
    this.broadcast({ type: 'state', ...this.localState });
  }

  // Sends to every open data channel; returns how many peers got it.
  sendChat(text) {
    return this.broadcast({ type: 'chat', text });
  }

  // Swaps what we send as video (camera or screen) without renegotiating.
  async replaceVideoTrack(track) {
    for (const peer of this.peers.values()) {
      for (const sender of peer.pc.getSenders()) {
        if (sender.track?.kind === 'video' || (sender.track === null && track && senderKind(peer.pc, sender) === 'video')) {
          try { await sender.replaceTrack(track); } catch { /* closed meanwhile */ }
        }
      }
    }
  }

  async pollStats() {
    for (const peer of [...this.peers.values()]) {
      if (peer.closed || peer.pc.connectionState === 'closed') continue;
      let report;
      try { report = await peer.pc.getStats(); } catch { continue; }
      if (peer.closed) continue;
      const s = readStats(report, peer.stats);
      const changed = s.framesDecoded !== peer.stats.framesDecoded || s.speaking !== peer.stats.speaking
        || s.quality !== peer.stats.quality || s.route !== peer.stats.route;
      peer.stats = s;
      if (changed) this.emit('peer-stats', peer);
    }
  }
}

function healthy(peer) {
  return peer.pc.connectionState === 'connected' && peer.channel?.readyState === 'open';
}

function senderKind(pc, sender) {
  const t = pc.getTransceivers().find((x) => x.sender === sender);
  return t?.receiver.track.kind;
}

// Frames decoded, whether they are speaking, how good the link is and which
// route it takes (host, srflx, relay), from one getStats report.
function readStats(report, prev) {
  let framesDecoded = 0;
  let level = 0;
  let lost = 0;
  let received = 0;
  let rtt = 0;
  let route = '';
  const byId = new Map();
  report.forEach((r) => byId.set(r.id, r));
  report.forEach((r) => {
    if (r.type === 'inbound-rtp') {
      if (r.kind === 'video') framesDecoded += r.framesDecoded || 0;
      if (r.kind === 'audio' && typeof r.audioLevel === 'number') level = Math.max(level, r.audioLevel);
      lost += r.packetsLost || 0;
      received += r.packetsReceived || 0;
    } else if (r.type === 'transport' && r.selectedCandidatePairId) {
      const pair = byId.get(r.selectedCandidatePairId);
      if (pair) {
        rtt = pair.currentRoundTripTime || 0;
        route = byId.get(pair.localCandidateId)?.candidateType || '';
      }
    }
  });
  const dLost = Math.max(0, lost - prev.lost);
  const dReceived = Math.max(0, received - prev.received);
  const lossy = dLost + dReceived > 20 && dLost / (dLost + dReceived) > 0.05;
  return {
    framesDecoded,
    speaking: level > SPEAKING_LEVEL,
    quality: lossy || rtt > 0.6 ? 'poor' : 'good',
    route,
    lost,
    received,
  };
}

function participantsOf(data) {
  return Array.isArray(data.participants)
    ? data.participants.filter((p) => p && typeof p.user_id === 'string')
    : [];
}
