// The negotiation state machine of peer.js against FakePC: crossing offers,
// late and stray messages, a reloaded other side, and the ICE restart triggers.

import { test, describe, mock, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { Peer } from '../peer.js';
import { FakePC, Wire, settle, sessionOf, ufragOf } from './fake-rtc.mjs';

// Peers of users `a` and `b` over one wire; `b` is the greater id, so the
// peer living at `a` is the polite one.
function pair(timing) {
  const wire = new Wire();
  const hostA = wire.host('a', timing);
  const hostB = wire.host('b', timing);
  const atA = new Peer(hostA, 'b');
  const atB = new Peer(hostB, 'a');
  wire.peers.set('a<-b', atA);
  wire.peers.set('b<-a', atB);
  return { wire, hostA, hostB, atA, atB };
}

function assertOneConnection(x, y) {
  for (const p of [x, y]) {
    assert.equal(p.pc.signalingState, 'stable');
    assert.equal(p.state, 'connected');
  }
  assert.equal(sessionOf(x.pc.remoteDescription.sdp), String(y.pc.session));
  assert.equal(sessionOf(y.pc.remoteDescription.sdp), String(x.pc.session));
  assert.equal(ufragOf(x.pc.remoteDescription.sdp), y.pc.ufrag);
  assert.equal(ufragOf(y.pc.remoteDescription.sdp), x.pc.ufrag);
}

// Peers arm timers; mocked, they never keep the process alive, and only the
// restart cases move the clock.
beforeEach(() => {
  FakePC.autoConnect = true;
  FakePC.all = [];
  mock.timers.enable({ apis: ['setTimeout'] });
});
afterEach(() => mock.timers.reset());

const offers = (wire) => wire.queue.map((m) => `${m.from}:${m.type}`).sort();

describe('who offers first', () => {
  test('the impolite side leads and the polite one answers: nothing crosses', async () => {
    const { wire, atA, atB } = pair();
    await settle();
    assert.deepEqual(offers(wire), ['b:offer']);
    await wire.deliver();
    assertOneConnection(atA, atB);
    assert.equal(wire.delivered.find((m) => m.from === 'a').type, 'answer');
    assert.ok(!atA.pc.log.includes('rollback') && !atB.pc.log.includes('rollback'));
  });

  test('a polite side that hears no offer makes its own after the delay', async () => {
    const wire = new Wire();
    new Peer(wire.host('a'), 'b');
    await settle();
    mock.timers.tick(2_499);
    await settle();
    assert.deepEqual(offers(wire), []);
    mock.timers.tick(1);
    await settle();
    assert.deepEqual(offers(wire), ['a:offer']);
  });
});

describe('crossing offers', () => {
  for (const order of ['polite first', 'impolite first']) {
    test(`both sides offer at once and end on one connection (${order} delivered)`, async () => {
      const { wire, hostA, hostB, atA, atB } = pair();
      await settle();
      // The polite side's wait runs out before the impolite side's offer arrives.
      mock.timers.tick(2_500);
      await settle();
      assert.deepEqual(offers(wire), ['a:offer', 'b:offer']);
      if (order === 'impolite first') wire.queue.reverse();
      const [pcA, pcB] = [atA.pc, atB.pc];
      await wire.deliver();

      assertOneConnection(atA, atB);
      assert.equal(atA.pc, pcA, 'the polite side kept its connection');
      assert.equal(atB.pc, pcB, 'the impolite side kept its connection');
      assert.equal(FakePC.all.length, 2);
      assert.ok(atA.pc.log.includes('rollback'), 'the polite side rolled its offer back');
      assert.ok(!atB.pc.log.includes('rollback'), 'the impolite side never rolls back');
      assert.deepEqual([...hostA.errors, ...hostB.errors], []);
    });
  }

  test('an offer crossing a renegotiation (a track added mid-call) ends stable on both sides', async () => {
    const { wire, atA, atB } = pair();
    await wire.deliver();
    atA.setTracks({ audio: { kind: 'audio' } });
    atB.setTracks({ video: { kind: 'video' } });
    await settle();
    assert.equal(wire.queue.filter((m) => m.type === 'offer').length, 2);
    await wire.deliver();
    assertOneConnection(atA, atB);
    assert.equal(atA.pc.getSenders().length, 1);
    assert.equal(atB.pc.getSenders().length, 1);
  });
});

describe('late and stray messages', () => {
  test('a repeated answer and a candidate before any description are ignored without error', async () => {
    const { wire, hostA, hostB, atA, atB } = pair();
    atA.receive({ type: 'ice-candidate', from: 'b', candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 50000 typ host', sdpMid: '0', sdpMLineIndex: 0 } });
    await wire.deliver();
    wire.queue.push(wire.delivered.findLast((m) => m.type === 'answer'));
    await wire.deliver();
    assertOneConnection(atA, atB);
    assert.deepEqual([...hostA.errors, ...hostB.errors], []);
  });

  test('an offer from a new session of theirs (a reload) rebuilds our side only once', async () => {
    const { wire, hostA, hostB, atA } = pair();
    await wire.deliver();
    const before = atA.pc;
    // b reloads: a new page, a new connection, the same user.
    const reloaded = new Peer(hostB, 'a');
    wire.peers.set('b<-a', reloaded);
    await wire.deliver();
    assert.notEqual(atA.pc, before);
    assert.equal(before.signalingState, 'closed');
    assertOneConnection(atA, reloaded);
    assert.equal(FakePC.all.length, 4, 'a rebuilt once, nothing else was made');
    assert.deepEqual(hostA.states, ['connected', 'reconnecting', 'connected']);
    assert.deepEqual([...hostA.errors, ...hostB.errors], []);
  });
});

describe('ICE restart', () => {
  const timing = { connectTimeout: 20_000, disconnectedTimeout: 5_000, maxRestarts: 2 };
  const restarts = (peer) => peer.pc.log.filter((l) => l === 'restartIce').length;

  // Each case drives one side's connection through `states`, advances the
  // clock by `wait` ms, and says whether a restart followed. The polite side
  // (a) waits 2.5 s longer, so that the impolite side's restart comes first.
  const cases = [
    { side: 'b', states: ['failed'], wait: 0, restarts: 1, state: 'reconnecting' },
    { side: 'a', states: ['failed'], wait: 2_499, restarts: 0, state: 'reconnecting' },
    { side: 'a', states: ['failed'], wait: 2_500, restarts: 1, state: 'reconnecting' },
    { side: 'b', states: ['disconnected'], wait: 4_999, restarts: 0, state: 'reconnecting' },
    { side: 'b', states: ['disconnected'], wait: 5_000, restarts: 1, state: 'reconnecting' },
    { side: 'a', states: ['disconnected'], wait: 7_499, restarts: 0, state: 'reconnecting' },
    { side: 'a', states: ['disconnected'], wait: 7_500, restarts: 1, state: 'reconnecting' },
    { side: 'b', states: ['disconnected', 'connected'], wait: 60_000, restarts: 0, state: 'connected' },
    { side: 'a', states: ['failed', 'connected'], wait: 60_000, restarts: 0, state: 'connected' },
  ];
  for (const c of cases) {
    test(`${c.side === 'a' ? 'polite' : 'impolite'}: ${c.states.join(' then ')}, ${c.wait} ms later: ${c.restarts ? 'restart' : 'none'}`, async () => {
      const { wire, atA, atB } = pair(timing);
      await wire.deliver();
      const [me, other] = c.side === 'a' ? [atA, atB] : [atB, atA];
      const oldUfrag = me.pc.ufrag;
      for (const s of c.states) me.pc.setConnectionState(s);
      mock.timers.tick(c.wait);
      await settle();
      assert.equal(restarts(me), c.restarts);
      assert.equal(me.state, c.state);
      if (c.restarts) {
        // The restart's offer carries new credentials and both sides take them.
        await wire.deliver();
        assert.notEqual(me.pc.ufrag, oldUfrag);
        assertOneConnection(atA, atB);
      }
    });
  }

  test('the polite side answering the impolite side\'s restart does not restart again', async () => {
    const { wire, atA, atB } = pair(timing);
    await wire.deliver();
    atA.pc.setConnectionState('failed');
    atB.pc.setConnectionState('failed');
    await wire.deliver();
    mock.timers.tick(60_000);
    await wire.deliver();
    assert.deepEqual([restarts(atA), restarts(atB)], [0, 1]);
    assert.ok(!atA.pc.log.includes('rollback'));
    assertOneConnection(atA, atB);
  });

  test('a connection that never connects is restarted after the connect timeout', async () => {
    FakePC.autoConnect = false;
    const { wire, atB } = pair(timing);
    await wire.deliver();
    mock.timers.tick(19_999);
    await settle();
    assert.equal(restarts(atB), 0);
    mock.timers.tick(1);
    await settle();
    assert.equal(restarts(atB), 1);
  });

  test('restarts stop after maxRestarts failures in a row, and the peer is failed', async () => {
    FakePC.autoConnect = false;
    const { wire, hostB, atB } = pair(timing);
    await wire.deliver();
    atB.pc.setConnectionState('connected');
    for (let i = 0; i < 2; i++) {
      atB.pc.setConnectionState('failed');
      await wire.deliver();
      // ICE does not recover: it goes from checking to failed again.
      atB.pc.setConnectionState('connecting');
    }
    atB.pc.setConnectionState('failed');
    await settle();
    assert.equal(restarts(atB), 2);
    assert.equal(atB.state, 'failed');
    assert.deepEqual(hostB.failedPeers, ['a']);
  });

  test('a restart takes back an offer of ours that never got its answer', async () => {
    const { wire, atA, atB } = pair(timing);
    await wire.deliver();
    atB.setTracks({ audio: { kind: 'audio' } });
    await settle();
    wire.queue.length = 0; // the renegotiation offer is lost
    assert.equal(atB.pc.signalingState, 'have-local-offer');
    atB.pc.setConnectionState('failed');
    await wire.deliver();
    assert.ok(atB.pc.log.includes('rollback'));
    assertOneConnection(atA, atB);
  });
});

describe('repair after either side joins again', () => {
  test('a lost offer is sent again, a failed peer is rebuilt, a working one is left alone', async () => {
    const { wire, atA, atB } = pair({ maxRestarts: 0 });
    await wire.deliver();
    const working = atB.pc;
    atB.repair();
    await wire.deliver();
    assert.equal(atB.pc, working);
    assert.equal(wire.queue.length, 0);

    atB.setTracks({ audio: { kind: 'audio' } });
    await settle();
    wire.queue.length = 0; // lost while a was away
    atB.repair();
    await wire.deliver();
    assertOneConnection(atA, atB);
    assert.equal(atB.pc, working);

    atB.pc.setConnectionState('failed');
    assert.equal(atB.state, 'failed');
    atB.repair();
    assert.notEqual(atB.pc, working);
    await wire.deliver();
    assertOneConnection(atA, atB);
  });
});
