// How a Room reports the ends of a call: the server ending the session, and a
// later attempt refused because the room was closed or we were removed. The
// REST answers come from a scripted fetch, the sockets from a scripted
// WebSocket.

import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { Room } from '../quillmesh.js';
import { FakePC, settle } from './fake-rtc.mjs';

class FakeWebSocket extends EventTarget {
  static made = [];
  readyState = 0;
  constructor(url) {
    super();
    this.url = url;
    FakeWebSocket.made.push(this);
  }
  send() {}
  close() { this.readyState = 2; }
  open() { this.readyState = 1; this.dispatchEvent(new Event('open')); }
  receive(msg) { this.dispatchEvent(Object.assign(new Event('message'), { data: JSON.stringify(msg) })); }
  end(code) { this.readyState = 3; this.dispatchEvent(Object.assign(new Event('close'), { code })); }
}

const ROOM = '5f0c3c1e-8d3a-4b59-9a51-1c2d3e4f5a6b';
const ok = (data) => ({ status: 200, body: { success: true, code: '20000', data } });
const refused = (status, code) => ({ status, body: { success: false, code, error: { code, message: 'no' } } });

// The server's answers by path; `ws` is the plain request to the upgrade's address.
let answers;
const requested = [];
function serve(overrides = {}) {
  answers = {
    'api/ice-servers': ok({ ice_servers: [], ttl: 3600 }),
    'api/auth/me': ok({ id: 'u1', username: 'al' }),
    [`api/rooms/${ROOM}/validate`]: ok({ valid: true, room: { id: ROOM, creator_id: 'u0', status: 'active' } }),
    // Admitted: only the missing upgrade headers are refused, in plain text.
    [`api/ws/${ROOM}`]: { status: 426, text: 'Upgrade Required\n' },
    ...overrides,
  };
}

beforeEach(() => {
  FakeWebSocket.made = [];
  requested.length = 0;
  serve();
  globalThis.WebSocket = FakeWebSocket;
  globalThis.fetch = async (url) => {
    const path = new URL(url).pathname.slice(1);
    requested.push(path);
    const a = answers[path] ?? refused(404, 'NOT_FOUND');
    const text = a.text ?? JSON.stringify(a.body);
    return { status: a.status, json: async () => JSON.parse(text) };
  };
});
afterEach(() => {
  delete globalThis.WebSocket;
  delete globalThis.fetch;
});

function openRoom() {
  const room = new Room({
    roomId: ROOM, token: 't', baseUrl: 'http://test/', RTCPeerConnection: FakePC, backoff: { base: 5, cap: 5 },
  });
  const log = [];
  for (const type of ['connection', 'ended', 'error']) {
    room.addEventListener(type, ({ detail: d }) => log.push(type === 'connection' ? d.state : [type, d.reason, d.error?.code].filter(Boolean).join(':')));
  }
  const joined = room.join().then(() => 'joined', (err) => err.code);
  return { room, log, joined };
}

const sockets = async (n) => {
  for (let i = 0; i < 100 && FakeWebSocket.made.length < n; i++) await settle();
  assert.equal(FakeWebSocket.made.length, n);
  return FakeWebSocket.made.at(-1);
};

function joinedAs(ws, userId) {
  ws.open();
  ws.receive({ type: 'pong', user_id: userId, data: {} });
  ws.receive({ type: 'join', user_id: userId, data: { participants: [{ user_id: userId, username: 'al' }] } });
}

test('the server ending the call fires ended with the reason, once, and reconnects no more', { timeout: 10_000 }, async () => {
  const cases = [
    // [close code, last message, reason, code a pending join() rejects with]
    [4003, null, 'signed-out', 'SIGNED_OUT'],
    [4004, { type: 'room-closed', room_id: ROOM }, 'room-closed', 'ROOM_CLOSED'],
    [4005, { type: 'removed', room_id: ROOM }, 'removed', 'REMOVED_FROM_ROOM'],
  ];
  for (const [code, last, reason, errorCode] of cases) {
    FakeWebSocket.made = [];
    const { room, log } = openRoom();
    const ws = await sockets(1);
    joinedAs(ws, 'u1');
    if (last) ws.receive(last);
    ws.end(code);
    await settle();
    await new Promise((r) => setTimeout(r, 30));
    assert.equal(FakeWebSocket.made.length, 1, `${reason}: no new connection`);
    assert.deepEqual(log, ['connecting', 'connected', 'ended', `ended:${reason}:${errorCode}`, 'closed'], reason);
    assert.equal(room.connectionState, 'closed');
  }
});

test('a room full at our join rejects join() with ROOM_FULL and sends nothing more', { timeout: 10_000 }, async () => {
  const { log, joined } = openRoom();
  const ws = await sockets(1);
  ws.open();
  ws.receive({ type: 'pong', user_id: 'u1', data: {} });
  ws.receive({ type: 'error', data: { code: 'ROOM_FULL', message: 'full' } });
  assert.equal(await joined, 'ROOM_FULL');
  await new Promise((r) => setTimeout(r, 30));
  assert.equal(FakeWebSocket.made.length, 1);
  assert.deepEqual(log, ['connecting', 'ended', 'ended:room-full:ROOM_FULL', 'closed']);
});

test('a refused upgrade is told apart by what the server says when asked', { timeout: 10_000 }, async () => {
  const cases = [
    // [answers, what follows: a definite refusal's code, or a retry]
    [{ [`api/ws/${ROOM}`]: refused(403, 'REMOVED_FROM_ROOM') }, 'REMOVED_FROM_ROOM'],
    [{ [`api/ws/${ROOM}`]: refused(410, 'ROOM_CLOSED') }, 'ROOM_CLOSED'],
    // A server whose upgrades do not say why: the room's own record does.
    [{ [`api/rooms/${ROOM}/validate`]: ok({ valid: true, room: { id: ROOM, status: 'closed', closed_at: 'x' } }) }, 'ROOM_CLOSED'],
    [{ 'api/auth/me': refused(401, 'UNAUTHORIZED') }, 'UNAUTHORIZED'],
    // Admitted when asked (the upgrade failed on the way), or the server busy: an outage.
    [{}, 'retry'],
    [{ [`api/ws/${ROOM}`]: refused(503, 'SERVER_BUSY') }, 'retry'],
    [{ [`api/ws/${ROOM}`]: refused(403, 'FORBIDDEN') }, 'retry'],
  ];
  for (const [overrides, want] of cases) {
    FakeWebSocket.made = [];
    serve(overrides);
    const { room, log, joined } = openRoom();
    const ws = await sockets(1);
    ws.end(1006);
    if (want === 'retry') {
      await sockets(2);
      assert.deepEqual(log.slice(0, 3), ['connecting', 'waiting', 'connecting'], JSON.stringify(overrides));
      room.close();
      assert.equal(await joined, 'CLOSED');
      continue;
    }
    assert.equal(await joined, want, JSON.stringify(overrides));
    await new Promise((r) => setTimeout(r, 30));
    assert.equal(FakeWebSocket.made.length, 1, `${want}: one attempt`);
    assert.deepEqual(log, ['connecting', 'failed', `error:${want}`], want);
    room.close();
  }
  assert.ok(requested.includes(`api/ws/${ROOM}`));
});
