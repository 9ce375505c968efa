// The socket's life against a scripted WebSocket: when it retries, when it
// stops for good, and what it does with a socket that went quiet.

import { test, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { Signalling } from '../signalling.js';
import { QuillMeshError } from '../rest.js';
import { settle } from './fake-rtc.mjs';

class FakeWebSocket extends EventTarget {
  static made = [];
  readyState = 0;
  sent = [];
  closedWith = null;
  constructor(url) {
    super();
    this.url = url;
    FakeWebSocket.made.push(this);
  }
  send(text) { this.sent.push(JSON.parse(text)); }
  close(code) { this.closedWith = code ?? 1005; this.readyState = 2; }
  // What the network does:
  open() { this.readyState = 1; this.dispatchEvent(new Event('open')); }
  receive(msg) { this.dispatchEvent(Object.assign(new Event('message'), { data: JSON.stringify(msg) })); }
  end(code) { this.readyState = 3; this.dispatchEvent(Object.assign(new Event('close'), { code })); }
}

let states;
function start({ diagnosis = null } = {}) {
  const s = new Signalling({
    url: () => 'ws://test/api/ws/r?access_token=t',
    diagnose: async () => diagnosis,
    backoff: { base: 1000, cap: 8000, random: () => 0 },
    pingInterval: 25_000,
    pongTimeout: 10_000,
  });
  states = [];
  s.addEventListener('state', (ev) => states.push(ev.detail));
  s.start();
  return s;
}
const last = () => FakeWebSocket.made.at(-1);
const joinedSocket = (s) => {
  last().open();
  last().receive({ type: 'pong', user_id: 'u', data: { timestamp: 1 } });
  s.joined();
};

beforeEach(() => {
  FakeWebSocket.made = [];
  globalThis.WebSocket = FakeWebSocket;
  mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'] });
});
afterEach(() => {
  mock.timers.reset();
  delete globalThis.WebSocket;
});

test('a refused upgrade that the API confirms (token, room) ends the attempts', async () => {
  for (const [status, code] of [[401, 'UNAUTHORIZED'], [404, 'NOT_FOUND'], [400, 'INVALID_ROOM_ID']]) {
    FakeWebSocket.made = [];
    const error = new QuillMeshError(code, 'refused', status);
    start({ diagnosis: error });
    last().end(1006);
    await settle();
    mock.timers.tick(10 * 60_000);
    await settle();
    assert.equal(FakeWebSocket.made.length, 1, `${code}: one attempt only`);
    assert.equal(states.at(-1).state, 'failed');
    assert.equal(states.at(-1).error, error);
  }
});

test('an outage is retried with growing delays, and the time of the next try is announced', async () => {
  start();
  for (const want of [500, 1000, 2000, 4000]) {
    last().end(1006);
    await settle();
    const waiting = states.at(-1);
    assert.equal(waiting.state, 'waiting');
    assert.equal(waiting.retryAt - Date.now(), want);
    const before = FakeWebSocket.made.length;
    mock.timers.tick(want - 1);
    assert.equal(FakeWebSocket.made.length, before);
    mock.timers.tick(1);
    assert.equal(FakeWebSocket.made.length, before + 1);
  }
});

test('close code 4001 means another connection of ours took over: no retry', async () => {
  const s = start();
  joinedSocket(s);
  last().end(4001);
  mock.timers.tick(60_000);
  await settle();
  assert.equal(FakeWebSocket.made.length, 1);
  assert.equal(s.state, 'replaced');
});

test('the server ending the session is an end, not an outage: no retry', async () => {
  const cases = [
    // [what the server does, reason]
    [(ws) => ws.end(4003), 'signed-out'],
    [(ws) => { ws.receive({ type: 'room-closed', room_id: 'r' }); ws.end(4004); }, 'room-closed'],
    [(ws) => { ws.receive({ type: 'removed', room_id: 'r' }); ws.end(4005); }, 'removed'],
    // The close code alone, or the message alone (a proxy that lost the close frame).
    [(ws) => ws.end(4004), 'room-closed'],
    [(ws) => ws.end(4005), 'removed'],
    [(ws) => { ws.receive({ type: 'removed', room_id: 'r' }); ws.end(1006); }, 'removed'],
  ];
  for (const [act, reason] of cases) {
    FakeWebSocket.made = [];
    const s = start();
    joinedSocket(s);
    act(last());
    await settle();
    mock.timers.tick(10 * 60_000);
    await settle();
    assert.equal(FakeWebSocket.made.length, 1, `${reason}: one connection only`);
    assert.equal(s.state, 'ended', reason);
    assert.deepEqual(states.filter((st) => st.state === 'ended').map((st) => st.reason), [reason]);
  }
});

test('a join refused as the room is full ends the attempts and closes the open socket', async () => {
  const s = start();
  const ws = last();
  ws.open();
  ws.receive({ type: 'pong', user_id: 'u', data: { timestamp: 1 } });
  ws.receive({ type: 'error', data: { code: 'ROOM_FULL', message: 'full' } });
  assert.equal(ws.closedWith, 1000);
  assert.deepEqual(states.at(-1), { state: 'ended', attempt: 1, reason: 'room-full' });
  ws.end(1000);
  mock.timers.tick(10 * 60_000);
  await settle();
  assert.equal(FakeWebSocket.made.length, 1);
  assert.equal(s.state, 'ended');
});

test('1012 after a good connection reconnects at once and joins again', async () => {
  const s = start();
  joinedSocket(s);
  last().end(1012);
  mock.timers.tick(0);
  assert.equal(FakeWebSocket.made.length, 2);
  last().open();
  assert.deepEqual(last().sent.map((m) => m.type), ['ping', 'join']);
});

test('a socket that stops answering is abandoned at the pong deadline and replaced', async () => {
  const s = start();
  const messages = [];
  s.addEventListener('message', (ev) => messages.push(ev.detail));
  joinedSocket(s);
  const quiet = last();
  mock.timers.tick(25_000); // ping
  mock.timers.tick(9_999);
  assert.equal(quiet.closedWith, null);
  mock.timers.tick(1);
  assert.notEqual(quiet.closedWith, null, 'abandoned');
  assert.equal(states.at(-1).state, 'waiting');
  mock.timers.tick(1000);
  assert.equal(FakeWebSocket.made.length, 2);
  // Whatever the old socket still says is not heard.
  quiet.receive({ type: 'leave', user_id: 'x', data: { participants: [] } });
  quiet.end(1006);
  assert.deepEqual(messages.map((m) => m.type), ['pong']);
  assert.equal(FakeWebSocket.made.length, 2);
});

test('any message keeps the socket alive; pings go out on their interval', async () => {
  const s = start();
  joinedSocket(s);
  for (let i = 0; i < 5; i++) {
    mock.timers.tick(25_000);
    last().receive({ type: 'pong', user_id: 'u', data: { timestamp: i } });
  }
  assert.equal(FakeWebSocket.made.length, 1);
  assert.equal(last().sent.filter((m) => m.type === 'ping').length, 6);
  assert.equal(s.state, 'connected');
});

test('stop says leave and closes normally, and nothing is retried', async () => {
  const s = start();
  joinedSocket(s);
  const ws = last();
  s.stop(true);
  assert.equal(ws.sent.at(-1).type, 'leave');
  assert.equal(ws.closedWith, 1000);
  ws.end(1000);
  mock.timers.tick(60_000);
  assert.equal(FakeWebSocket.made.length, 1);
  assert.equal(s.state, 'closed');
});
