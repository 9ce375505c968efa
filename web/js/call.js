// One RTCPeerConnection per other participant, negotiated over the room's
// signalling connection.
//
// Who offers: the participant who joined last. On our own join broadcast we
// offer to everyone already listed; when someone else joins we drop whatever
// we had with them (it belonged to their previous connection) and wait for
// their offer. Two participants that join at the same moment can both see each
// other in their own join broadcast and both offer; the one with the greater
// user id then yields and answers (see onOffer).

import { ICE_SERVERS } from './config.js';

const MAX_RESTARTS = 3;
// Two joins this close together are one simultaneous join, not a reconnect.
const SIMULTANEOUS_JOIN_MS = 5_000;
// An offer that has not led to a connection by then is tried again.
const CONNECT_TIMEOUT_MS = 20_000;

export class CallManager extends EventTarget {
  constructor({ myId, signalling }) {
    super();
    this.myId = myId;
    this.signalling = signalling;
    this.localStream = null;
    this.peers = new Map(); // user id -> Peer
    this.names = new Map(); // user id -> user name, from the participant lists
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
          this.closePeer(from);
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
    // A new connection of ours: every earlier session is gone on both sides.
    for (const id of [...this.peers.keys()]) this.closePeer(id);
    for (const p of participants) {
      if (!p.user_id || p.user_id === this.myId) continue;
      const peer = this.createPeer(p.user_id, p.username, true);
      peer.fromOwnJoin = true;
      this.startOffer(peer);
    }
  }

  onOtherJoin(userId, username) {
    const peer = this.peers.get(userId);
    if (peer && peer.fromOwnJoin && !peer.sawTheirJoin
        && Date.now() - peer.createdAt < SIMULTANEOUS_JOIN_MS) {
      // We both joined at once: their join is the same connection our own
      // join broadcast already listed. Keep the offer in flight.
      peer.sawTheirJoin = true;
      if (username) peer.username = username;
      return;
    }
    if (peer) this.closePeer(userId);
  }

  async onOffer(from, sdp) {
    if (!sdp || typeof sdp.sdp !== 'string' || !sdp.sdp) return;
    let peer = this.peers.get(from);
    if (peer && (peer.makingOffer || peer.pc.signalingState === 'have-local-offer')) {
      // Both sides offered. The greater user id yields.
      if (this.myId < from) return;
    }
    const username = peer?.username;
    if (peer) this.closePeer(from);
    peer = this.createPeer(from, username, false);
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
    const pc = new RTCPeerConnection({ iceServers: ICE_SERVERS });
    const peer = {
      userId,
      username: username || this.names.get(userId) || '',
      offerer,
      pc,
      channel: null,
      remoteStream: new MediaStream(),
      pendingCandidates: [],
      makingOffer: false,
      fromOwnJoin: false,
      sawTheirJoin: false,
      restarts: 0,
      closed: false,
      createdAt: Date.now(),
      watchdog: null,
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
      this.emit('peer-media', peer);
    });
    pc.addEventListener('connectionstatechange', () => {
      if (peer.closed) return;
      this.emit('peer-state', peer);
      if (pc.connectionState === 'failed') this.restart(peer);
    });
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

  addLocalTracks(pc) {
    if (!this.localStream) return;
    for (const track of this.localStream.getTracks()) {
      if (!pc.getSenders().some((s) => s.track === track)) pc.addTrack(track, this.localStream);
    }
  }

  attachChannel(peer, channel) {
    peer.channel = channel;
    const update = () => { if (!peer.closed) this.emit('peer-state', peer); };
    channel.addEventListener('open', update);
    channel.addEventListener('close', update);
    channel.addEventListener('message', (ev) => {
      if (peer.closed || typeof ev.data !== 'string') return;
      let msg;
      try { msg = JSON.parse(ev.data); } catch { return; }
      if (!msg || typeof msg.text !== 'string') return;
      const username = peer.username || this.names.get(peer.userId) || '';
      this.emit('chat', { from: peer.userId, username, text: msg.text.slice(0, 1000) });
    });
    update();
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
  // leave) is rebuilt from scratch by the side that offered it; the other side
  // treats the new offer as a fresh session.
  restart(peer) {
    if (!peer.offerer || peer.restarts >= MAX_RESTARTS) return;
    const { userId, username, restarts } = peer;
    this.closePeer(userId);
    const next = this.createPeer(userId, username, true);
    next.restarts = restarts + 1;
    this.startOffer(next);
  }

  closePeer(userId) {
    const peer = this.peers.get(userId);
    if (!peer) return;
    peer.closed = true;
    clearTimeout(peer.watchdog);
    this.peers.delete(userId);
    try { peer.channel?.close(); } catch { /* ignore */ }
    try { peer.pc.close(); } catch { /* ignore */ }
    this.emit('peer-removed', peer);
  }

  closeAll() {
    for (const id of [...this.peers.keys()]) this.closePeer(id);
  }

  fail(userId, step, err) {
    this.emit('peer-error', { userId, step, message: err?.message || String(err) });
  }

  // ---- chat -----------------------------------------------------------------

  // Sends to every open data channel; returns how many peers got it.
  sendChat(text) {
    const payload = JSON.stringify({ text });
    let sent = 0;
    for (const peer of this.peers.values()) {
      if (peer.channel && peer.channel.readyState === 'open') {
        peer.channel.send(payload);
        sent += 1;
      }
    }
    return sent;
  }
}

function participantsOf(data) {
  return Array.isArray(data.participants)
    ? data.participants.filter((p) => p && typeof p.user_id === 'string')
    : [];
}
