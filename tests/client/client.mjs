// Browser tests of the client library alone: headless Chromium pages (fake
// camera and microphone), each running one Room through tests/client/harness.js,
// against a real server behind nginx. Accounts and rooms are made from Node
// with the library's own REST helpers.
//
//   node tests/client/client.mjs http://127.0.0.1:PORT/
//
// Environment:
//   CHROMIUM              browser binary (default /usr/bin/chromium)
//   CLIENT_SERVER_PID, CLIENT_SERVER_ARGV (JSON array)
//                         the running server and how to start it again, for
//                         the restart scenario
//   CLIENT_TURN=1         a TURN relay is configured: run the relay-only call
//   JWT_SECRET            the server's secret, to make a token that expires soon
//   CLIENT_LOGS           directory for the log of a server the test restarted
//   CLIENT_ONLY           comma-separated scenario names (substrings) to run
//   CLIENT_EXPECT_FAIL    comma-separated scenario names that are known to fail
//                         against this server: reported, not counted
//   CLIENT_DEBUG=1        print the pages' consoles, and each page's event log
//                         when a scenario ends

import { chromium } from 'playwright-core';
import { createHmac, randomBytes } from 'node:crypto';
import { spawn } from 'node:child_process';
import { openSync } from 'node:fs';
import { join as pathJoin } from 'node:path';
import { signUp, signIn, createRoom } from '../../client/quillmesh.js';

const base = process.argv[2];
if (!base || !/^https?:\/\//.test(base)) {
  console.error('usage: node client.mjs http://127.0.0.1:PORT/');
  process.exit(2);
}
const api = { baseUrl: base };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PASSWORD = 'secret123';

// ---- steps ---------------------------------------------------------------------

let scenarioName = '';
async function step(name, fn, ms = 30_000) {
  const label = `${scenarioName} / ${name}`;
  const started = Date.now();
  let timer;
  try {
    const result = await Promise.race([
      fn(),
      new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms`)), ms); }),
    ]);
    console.log(`ok   ${label} (${Date.now() - started} ms)`);
    return result;
  } catch (err) {
    console.log(`FAIL ${label}`);
    throw new Error(`step "${label}": ${err.message.split('\n')[0]}`);
  } finally {
    clearTimeout(timer);
  }
}

// Polls fn in the page until it returns something truthy.
async function until(user, fn, arg, what) {
  try {
    return (await user.page.waitForFunction(fn, arg, { polling: 100, timeout: 25_000 })).jsonValue();
  } catch {
    const summary = await user.page.evaluate(() => qm.summary()).catch(() => null);
    throw new Error(`${user.who}: ${what}; now ${JSON.stringify(summary)}`);
  }
}

// ---- users and pages -----------------------------------------------------------

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    // The test may run with nothing but the loopback interface.
    '--allow-loopback-in-peer-connection',
  ],
});
const contexts = new Set();
const opened = []; // pages of the current scenario
const problems = [];

async function account(who) {
  const username = `${who.toLowerCase()}_${randomBytes(4).toString('hex')}`;
  await signUp(username, PASSWORD, api);
  const { token, user } = await signIn(username, PASSWORD, api);
  return { who, username, token, id: user.id };
}

// A page for an account (a new one unless given), not yet in any room.
async function open(who, acct) {
  const context = await browser.newContext({ permissions: ['camera', 'microphone'] });
  contexts.add(context);
  const page = await context.newPage();
  page.on('pageerror', (err) => problems.push(`${who}: uncaught ${err.message}`));
  if (process.env.CLIENT_DEBUG) page.on('console', (m) => console.log(`  [${who}] ${m.text()}`));
  await page.goto(new URL('index.html', base).href);
  await page.waitForFunction(() => window.qmReady === true);
  const user = { ...(acct ?? (await account(who))), who, page };
  opened.push(user);
  return user;
}

const users = (...names) => Promise.all(names.map((n) => open(n)));

const join = (u, roomId, options = {}, extra = {}) =>
  u.page.evaluate((a) => qm.join(a), { token: u.token, roomId, options, ...extra });

const summary = (u) => u.page.evaluate(() => qm.summary());
const log = (u) => u.page.evaluate(() => qm.log);

// Fast timings so that the scenarios take seconds; what each checks is the
// behaviour, not the default values.
const FAST = { backoff: { base: 300, cap: 2000 } };

async function connected(u, others) {
  const ids = others.map((o) => o.id);
  await until(u, (want) => {
    const s = qm.summary();
    return want.every((id) => s.peers.some((p) => p.id === id && p.state === 'connected'
      && p.kinds.includes('video') && p.signalingState === 'stable'));
  }, ids, `not connected to ${others.map((o) => o.who).join(', ')}`);
}

// Frames decoded from each other peer keep increasing.
async function mediaFlows(u, others) {
  for (const o of others) {
    const first = await u.page.evaluate((id) => qm.stats(id), o.id);
    await until(u, ([id, n]) => qm.stats(id).then((s) => s && s.frames > n + 5), [o.id, first?.frames ?? 0],
      `no video frames from ${o.who}`);
  }
}

// A data-channel message from each to each arrives.
async function messagesFlow(all) {
  const tag = randomBytes(3).toString('hex');
  for (const u of all) {
    for (const o of all) {
      if (o !== u) await u.page.evaluate(([id, data]) => qm.send(id, data), [o.id, { tag, from: u.who }]);
    }
  }
  for (const u of all) {
    await until(u, ([t, n]) => qm.log.filter((e) => e.type === 'message' && e.data?.tag === t).length === n,
      [tag, all.length - 1], 'not every message arrived');
  }
}

async function inCall(all) {
  await Promise.all(all.map((u) => connected(u, all.filter((o) => o !== u))));
}

async function newRoom(u) {
  return (await createRoom(u.token, api)).id;
}

// ---- the server, for the restart scenario ----------------------------------------

const server = {
  pid: Number(process.env.CLIENT_SERVER_PID) || 0,
  argv: process.env.CLIENT_SERVER_ARGV ? JSON.parse(process.env.CLIENT_SERVER_ARGV) : null,
  child: null,
  available() { return this.pid > 0 && Array.isArray(this.argv); },
  alive(pid) {
    try { process.kill(pid, 0); return true; } catch { return false; }
  },
  async stop() {
    const pid = this.child ? this.child.pid : this.pid;
    try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ }
    for (let i = 0; i < 100 && this.alive(pid); i++) await sleep(100);
    if (this.alive(pid)) process.kill(pid, 'SIGKILL');
    if (this.child && this.child.exitCode === null) await new Promise((r) => this.child.once('exit', r));
    this.child = null;
  },
  async start() {
    const logFile = process.env.CLIENT_LOGS ? openSync(pathJoin(process.env.CLIENT_LOGS, 'server-restarted.err'), 'a') : 'ignore';
    this.child = spawn(this.argv[0], this.argv.slice(1), { stdio: ['ignore', 'ignore', logFile] });
    for (let i = 0; i < 100; i++) {
      try {
        if ((await fetch(new URL('health', base))).ok) return;
      } catch { /* not yet */ }
      await sleep(100);
    }
    throw new Error('the restarted server did not answer within 10 s');
  },
  kill() {
    if (this.child && this.child.exitCode === null) this.child.kill('SIGKILL');
  },
};

// A token of our own making, signed with the server's secret, that expires
// `seconds` from now.
function shortToken(userId, seconds) {
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const now = Math.floor(Date.now() / 1000);
  const head = b64({ alg: 'HS256', typ: 'JWT' });
  const body = b64({ exp: now + seconds, nbf: now, iat: now, sub: userId, type: 'access', jti: `${Date.now()}000000` });
  const sig = createHmac('sha256', process.env.JWT_SECRET).update(`${head}.${body}`).digest('base64url');
  return { token: `${head}.${body}.${sig}`, expiresAt: (now + seconds) * 1000 };
}

// ---- scenarios -------------------------------------------------------------------

async function twoPeers() {
  const [ann, ben] = await step('two pages', () => users('Ann', 'Ben'));
  const roomId = await newRoom(ann);
  await step('both join and connect, media and messages flow', async () => {
    for (const u of [ann, ben]) {
      const r = await join(u, roomId, FAST);
      if (r !== 'joined') throw new Error(`${u.who} join: ${r}`);
    }
    await inCall([ann, ben]);
    await mediaFlows(ann, [ben]);
    await mediaFlows(ben, [ann]);
    await messagesFlow([ann, ben]);
    for (const u of [ann, ben]) await until(u, () => qm.summary().peers.every((p) => p.shown > 0), null, 'no picture in the tile');
  });
  await step('the media state reaches the other side', async () => {
    await ann.page.evaluate(() => qm.setMediaState({ muted: true, cameraOff: true }));
    await until(ben, (id) => qm.summary().peers.some((p) => p.id === id && p.muted && p.cameraOff), ann.id, 'Ann not seen muted');
  });
  await step('the events of a join come in order', async () => {
    const order = (await log(ben)).map((e) => e.type + (e.state ? `:${e.state}` : ''));
    const want = ['connection:connecting', 'connection:connected', 'participants', 'peer', 'track', 'peer-state:connected'];
    let i = 0;
    for (const e of order) if (e === want[i]) i += 1;
    if (i < want.length) throw new Error(`Ben's events ${JSON.stringify(order)} lack ${want[i]} in order`);
  });
  await step('Ben leaves: Ann drops him at once', async () => {
    await ben.page.evaluate(() => qm.leave());
    await until(ann, (id) => !qm.summary().peers.some((p) => p.id === id)
      && qm.log.some((e) => e.type === 'peer-state' && e.id === id && e.state === 'closed')
      && qm.log.some((e) => e.type === 'participants' && e.left === id), ben.id, 'Ben still there');
    const b = await summary(ben);
    if (b.connection !== 'closed' || b.peers.length) throw new Error(`Ben after leaving: ${JSON.stringify(b)}`);
  }, 10_000);
}

async function fourPeers() {
  const all = await step('four pages', () => users('Ann', 'Ben', 'Cy', 'Dee'));
  const roomId = await newRoom(all[0]);
  await step('all four join at once and each connects to the three others', async () => {
    const results = await Promise.all(all.map((u) => join(u, roomId, FAST)));
    if (results.some((r) => r !== 'joined')) throw new Error(`joins: ${results}`);
    await inCall(all);
    await messagesFlow(all);
  }, 60_000);
  await step('each page made exactly one connection per peer', async () => {
    for (const u of all) {
      const peers = (await log(u)).filter((e) => e.type === 'peer').map((e) => e.id).sort();
      const want = all.filter((o) => o !== u).map((o) => o.id).sort();
      if (JSON.stringify(peers) !== JSON.stringify(want)) throw new Error(`${u.who} made peers ${peers}`);
    }
  });
}

async function serverRestart() {
  const [ann, ben] = await step('two pages in a call', async () => {
    const both = await users('Ann', 'Ben');
    const roomId = await newRoom(both[0]);
    for (const u of both) await join(u, roomId, FAST);
    await inCall(both);
    return both;
  });
  const before = await Promise.all([ann, ben].map(summary));
  const seen = await Promise.all([ann, ben].map((u) => log(u).then((l) => l.length)));
  await step('the server stops: signalling waits to retry, media and messages still flow', async () => {
    await server.stop();
    for (const u of [ann, ben]) await until(u, () => qm.summary().connection === 'waiting', null, 'not waiting');
    await mediaFlows(ann, [ben]);
    await messagesFlow([ann, ben]);
  });
  let restartedAt;
  await step('the server is back: both rejoin within the back-off cap', async () => {
    await server.start();
    restartedAt = Date.now();
    for (const u of [ann, ben]) await until(u, () => qm.summary().connection === 'connected', null, 'not connected');
    const took = Date.now() - restartedAt;
    // The cap, plus one failed upgrade's diagnosis and a join's round trip.
    if (took > FAST.backoff.cap + 3000) throw new Error(`signalling came back after ${took} ms`);
  });
  await step('the peer connections were kept, and never left connected', async () => {
    await inCall([ann, ben]);
    const after = await Promise.all([ann, ben].map(summary));
    for (let i = 0; i < 2; i++) {
      if (after[i].peers[0].pcId !== before[i].peers[0].pcId) throw new Error(`${[ann, ben][i].who}'s connection was replaced`);
      const since = (await log([ann, ben][i])).slice(seen[i]);
      const bad = since.filter((e) => e.type === 'peer' || (e.type === 'peer-state' && e.state !== 'connected'));
      if (bad.length) throw new Error(`${[ann, ben][i].who}: ${JSON.stringify(bad)}`);
    }
    await messagesFlow([ann, ben]);
  });
}

async function blip() {
  const quick = { ...FAST, pingInterval: 1000, pongTimeout: 1500 };
  const [ann, ben] = await step('two pages in a call', async () => {
    const both = await users('Ann', 'Ben');
    const roomId = await newRoom(both[0]);
    for (const u of both) await join(u, roomId, quick);
    await inCall(both);
    return both;
  });
  const seenByBen = (await log(ben)).length;
  const annBefore = await summary(ann);
  await step('Ann\'s socket goes silent; she gives up on it and joins on a new one', async () => {
    await ann.page.evaluate(() => qm.deafen());
    await until(ann, () => qm.summary().socketsMade === 2 && qm.summary().connection === 'connected', null, 'no new connection');
  });
  await step('Ben saw no leave, and both kept their connection', async () => {
    await sleep(1500);
    const since = (await log(ben)).slice(seenByBen);
    const gone = since.filter((e) => (e.type === 'participants' && !e.ids.includes(ann.id)) || e.type === 'peer');
    if (gone.length) throw new Error(`Ben saw ${JSON.stringify(gone)}`);
    await inCall([ann, ben]);
    if ((await summary(ann)).peers[0].pcId !== annBefore.peers[0].pcId) throw new Error('Ann rebuilt her connection');
    await messagesFlow([ann, ben]);
  });
}

async function replaced() {
  const ann1 = await step('Ann joins in one tab, Ben with her', async () => {
    const a = await open('Ann');
    const b = await open('Ben');
    a.roomId = await newRoom(a);
    await join(a, a.roomId, FAST);
    await join(b, a.roomId, FAST);
    await inCall([a, b]);
    a.ben = b;
    return a;
  });
  const ann2 = await step('Ann opens the room in a second tab: the first gets "replaced"', async () => {
    const tab = await open('Ann (second tab)', ann1);
    const r = await join(tab, ann1.roomId, FAST);
    if (r !== 'joined') throw new Error(`second tab: ${r}`);
    await until(ann1, () => qm.log.some((e) => e.type === 'replaced') && qm.summary().connection === 'closed'
      && qm.summary().peers.length === 0, null, 'no "replaced"');
    return tab;
  });
  await step('the first tab stays away; the second is in the call', async () => {
    const made = (await summary(ann1)).socketsMade;
    await connected(ann2, [ann1.ben]);
    await until(ann1.ben, (id) => qm.summary().peers.some((p) => p.id === id && p.state === 'connected'), ann1.id, 'Ben lost Ann');
    await sleep(2000);
    if ((await summary(ann1)).socketsMade !== made) throw new Error('the replaced tab tried again');
    if ((await summary(ann2)).connection !== 'connected') throw new Error('the second tab lost its connection');
  });
}

async function glare() {
  const [ann, ben] = await step('two pages whose offers are held back', async () => {
    const both = await users('Ann', 'Ben');
    for (const u of both) await u.page.evaluate(() => { qm.hooks.holdOffers = true; });
    return both;
  });
  const roomId = await newRoom(ann);
  await step('both make an offer before seeing the other\'s; released together, they end on one connection', async () => {
    await join(ann, roomId, FAST);
    await join(ben, roomId, FAST);
    for (const u of [ann, ben]) await until(u, () => qm.heldCount() > 0, null, 'made no offer');
    // Offers crossing on a real network are some milliseconds old on arrival.
    await sleep(500);
    await Promise.all([ann, ben].map((u) => u.page.evaluate(() => qm.release())));
    await inCall([ann, ben]);
    for (const u of [ann, ben]) {
      const l = await log(u);
      const peers = l.filter((e) => e.type === 'peer').length;
      const pcs = new Set(l.filter((e) => e.type === 'peer-state').map((e) => e.pcId)).size;
      if (peers !== 1 || pcs !== 1) throw new Error(`${u.who}: ${peers} peers, ${pcs} connections`);
    }
    await messagesFlow([ann, ben]);
  });
}

async function iceRestart() {
  const [ann, ben] = await step('two pages whose first ICE candidates lead nowhere', async () => {
    const both = await users('Ann', 'Ben');
    for (const u of both) await u.page.evaluate(() => { qm.hooks.breakFirstIce = true; });
    return both;
  });
  const roomId = await newRoom(ann);
  await step('the first attempt fails; an ICE restart connects them', async () => {
    // The watchdog stays out of the way: the restart must come from the failure.
    const options = { ...FAST, connectTimeout: 120_000 };
    await join(ann, roomId, options);
    await join(ben, roomId, options);
    await inCall([ann, ben]);
    // The side whose checks give up first restarts; the other may still be
    // checking when the restart's offer or answer reaches it, and then goes
    // straight to connected. Neither may connect before the restart, and
    // both must have gathered for it.
    const states = new Map();
    for (const u of [ann, ben]) states.set(u, (await log(u)).filter((e) => e.type === 'peer-state'));
    const restarts = [...states.values()].flat().filter((e) => e.state === 'reconnecting').map((e) => e.at);
    if (!restarts.length) {
      const seen = [...states].map(([u, l]) => `${u.who}: ${l.map((e) => e.state)}`).join('; ');
      throw new Error(`connected without a restart (${seen})`);
    }
    for (const [u, l] of states) {
      const connected = l.find((e) => e.state === 'connected');
      if (connected.at < Math.min(...restarts)) throw new Error(`${u.who} connected before any restart`);
      const gens = await u.page.evaluate(() => [...qm.hooks.generations]);
      if (!gens.some((g) => g !== '0')) throw new Error(`${u.who} sent candidates of generations ${gens} only`);
    }
    await mediaFlows(ann, [ben]);
  }, 60_000);
}

async function relayOnly() {
  const [ann, ben] = await step('two pages that may only use the relay', () => users('Ann', 'Ben'));
  const roomId = await newRoom(ann);
  await step('they connect through the TURN server', async () => {
    const options = { ...FAST, iceTransportPolicy: 'relay' };
    await join(ann, roomId, options);
    await join(ben, roomId, options);
    await inCall([ann, ben]);
    for (const [u, o] of [[ann, ben], [ben, ann]]) {
      const { route } = await until(u, (id) => qm.stats(id).then((s) => s?.route && s), o.id, 'no selected pair');
      if (route !== 'relay') throw new Error(`${u.who} uses a ${route} candidate`);
    }
    await mediaFlows(ann, [ben]);
  });
}

async function tokenExpiry() {
  const ann = await step('a page with a token that expires in 4 s', () => open('Ann'));
  const roomId = await newRoom(ann);
  const { token, expiresAt } = shortToken(ann.id, 4);
  await step('it joins; once the token has expired, a dropped socket ends in UNAUTHORIZED, tried once', async () => {
    const r = await ann.page.evaluate((a) => qm.join(a), { token, roomId, options: FAST, media: false });
    if (r !== 'joined') throw new Error(`join: ${r}`);
    await sleep(Math.max(0, expiresAt - Date.now() + 1000));
    await ann.page.evaluate(() => qm.cut());
    await until(ann, () => qm.summary().connection === 'failed', null, 'not failed');
    await sleep(2500);
    const l = await log(ann);
    const errors = l.filter((e) => e.type === 'error');
    if (errors.length !== 1 || errors[0].code !== 'UNAUTHORIZED' || errors[0].status !== 401) {
      throw new Error(`errors: ${JSON.stringify(errors)}`);
    }
    const failed = l.find((e) => e.type === 'connection' && e.state === 'failed');
    if (failed.code !== 'UNAUTHORIZED') throw new Error(`failed with ${failed.code}`);
    const made = (await summary(ann)).socketsMade;
    if (made !== 2) throw new Error(`${made} sockets made; want the first and one retry`);
  });
  await step('joining with the expired token is refused before any socket', async () => {
    const page = await open('Ann again', ann);
    const r = await page.page.evaluate((a) => qm.join(a), { token, roomId, options: FAST, media: false });
    if (r !== 'UNAUTHORIZED') throw new Error(`join: ${r}`);
    if ((await summary(page)).socketsMade !== 0) throw new Error('a socket was opened');
  });
}

async function badRoom() {
  const ann = await step('a page', () => open('Ann'));
  const cases = [
    { room: '3b241101-e2bb-4255-8caf-4136c566a962', code: 'NOT_FOUND' },
    { room: 'not-a-room', code: 'INVALID_ROOM_ID' },
  ];
  for (const c of cases) {
    await step(`room "${c.room}": join fails with ${c.code} after one attempt`, async () => {
      const page = await open('Ann', ann);
      const r = await join(page, c.room, FAST, { media: false });
      if (r !== c.code) throw new Error(`join: ${r}`);
      await sleep(2500);
      const s = await summary(page);
      if (s.socketsMade !== 1 || s.connection !== 'failed') throw new Error(JSON.stringify(s));
    });
  }
}

const SCENARIOS = [
  { name: 'two peers', run: twoPeers },
  { name: 'four peers', run: fourPeers },
  { name: 'glare', run: glare },
  { name: 'server restart', run: serverRestart, needsServer: true },
  { name: 'network blip', run: blip },
  { name: 'replaced tab', run: replaced },
  { name: 'ICE restart', run: iceRestart },
  { name: 'relay only', run: relayOnly, only: () => !!process.env.CLIENT_TURN },
  { name: 'token expiry', run: tokenExpiry, only: () => !!process.env.JWT_SECRET },
  { name: 'bad room', run: badRoom },
];

// Every page's log, its own connections' states and relays included.
async function dumpLogs() {
  for (const u of opened) {
    const events = await u.page.evaluate(() => qm.log).catch(() => []);
    console.log(`---- ${u.who} (${u.id}):\n${events.map((e) => JSON.stringify(e)).join('\n')}`);
  }
}

async function cleanup() {
  for (const ctx of contexts) await ctx.close().catch(() => {});
  contexts.clear();
  await browser.close().catch(() => {});
  server.kill();
}
process.on('SIGTERM', async () => {
  await cleanup();
  process.exit(143);
});

const list = (v) => (v || '').split(',').map((s) => s.trim()).filter(Boolean);
const only = list(process.env.CLIENT_ONLY);
const expectFail = list(process.env.CLIENT_EXPECT_FAIL);
const failures = [];
const known = [];
for (const sc of SCENARIOS) {
  if (only.length && !only.some((o) => sc.name.includes(o))) continue;
  if (sc.only && !sc.only()) {
    console.log(`skip ${sc.name}: not configured`);
    continue;
  }
  if (sc.needsServer && !server.available()) {
    console.log(`skip ${sc.name}: CLIENT_SERVER_PID and CLIENT_SERVER_ARGV are not set`);
    continue;
  }
  scenarioName = sc.name;
  const before = problems.length;
  const started = Date.now();
  try {
    await sc.run();
    if (problems.length > before) throw new Error(problems.slice(before).join('; '));
    console.log(`pass ${sc.name} (${Math.round((Date.now() - started) / 1000)} s)`);
    if (expectFail.some((e) => sc.name.includes(e))) console.log(`note: ${sc.name} passes now: take it out of CLIENT_EXPECT_FAIL`);
  } catch (err) {
    const expected = expectFail.some((e) => sc.name.includes(e));
    (expected ? known : failures).push(`${sc.name}: ${err.message}`);
    console.log(`${expected ? 'known failure' : 'FAIL'} ${sc.name}: ${err.message}`);
  }
  if (process.env.CLIENT_DEBUG) await dumpLogs();
  for (const ctx of contexts) await ctx.close().catch(() => {});
  contexts.clear();
  opened.length = 0;
  if (server.available() && !server.child && !server.alive(server.pid)) await server.start();
}
await cleanup();
for (const k of known) console.log(`client: known failure (waits for a server change): ${k}`);
if (failures.length) {
  for (const f of failures) console.error(`client: ${f}`);
  process.exit(1);
}
console.log('client: all scenarios passed');
