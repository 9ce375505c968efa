// End-to-end call between two headless Chromium users through the reverse
// proxy: accounts, a shared room, a WebRTC connection, chat over the data
// channel both ways, and the participant list shrinking when one side leaves.
//
//   node tests/e2e/e2e.mjs http://127.0.0.1:PORT/
//
// Environment: CHROMIUM (default /usr/bin/chromium), E2E_SCREENSHOTS (a
// directory; when set, a screenshot of each page is saved there on failure).

import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';

const base = process.argv[2];
if (!base || !/^https?:\/\//.test(base)) {
  console.error('usage: node e2e.mjs http://127.0.0.1:PORT/');
  process.exit(2);
}
const baseUrl = new URL(base);
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
// With several instances, user B's pages come from a second address that
// reaches another instance than A's.
const secondBase = process.env.E2E_SECOND_BASE ? new URL(process.env.E2E_SECOND_BASE) : null;
const forB = (link) => (secondBase ? new URL(new URL(link).pathname + new URL(link).search, secondBase).href : link);

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
  // The test may run with nothing but the loopback interface.
  '--allow-loopback-in-peer-connection',
];

const STEP_MS = 15_000;
const PASSWORD = 'secret123';

// ---- bookkeeping ------------------------------------------------------------

const problems = []; // failed requests and page errors, reported at the end
const consoleErrors = [];
const userDirs = [];
const contexts = [];
// HTTP statuses a step provokes on purpose (a wrong password answers 401).
let tolerated = new Set();

function watch(page, who) {
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const status = /status of (\d{3})/.exec(msg.text());
    if (status && tolerated.has(Number(status[1]))) return;
    consoleErrors.push(`${who} console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`${who} uncaught: ${err.message}`));
  page.on('requestfailed', (req) => {
    const why = req.failure()?.errorText || 'failed';
    // Leaving a page aborts what it still had in flight; that is not a fault.
    if (page.isClosed() || why === 'net::ERR_ABORTED') return;
    problems.push(`${who} request failed: ${req.method()} ${req.url()} (${why})`);
  });
  page.on('response', (res) => {
    if (res.status() >= 400 && !tolerated.has(res.status())) problems.push(`${who} HTTP ${res.status()}: ${res.request().method()} ${res.url()}`);
  });
  page.on('websocket', (ws) => {
    ws.on('socketerror', (err) => problems.push(`${who} websocket error: ${err}`));
  });
}

let stepNo = 0;
let stepsPassed = 0;
async function step(name, fn, ms = STEP_MS) {
  stepNo += 1;
  const label = `${stepNo}. ${name}`;
  const started = Date.now();
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms`)), ms);
  });
  try {
    const result = await Promise.race([fn(), timeout]);
    console.log(`ok   ${label} (${Date.now() - started} ms)`);
    stepsPassed += 1;
    return result;
  } catch (err) {
    console.log(`FAIL ${label}`);
    const e = new Error(`step "${name}" failed: ${err.message.split('\n')[0]}`);
    e.step = name;
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

async function openUser(who) {
  const dir = mkdtempSync(join(tmpdir(), `qm-e2e-${who}-`));
  userDirs.push(dir);
  const context = await chromium.launchPersistentContext(dir, {
    executablePath,
    headless: true,
    args: CHROMIUM_ARGS,
    permissions: ['camera', 'microphone'],
    viewport: { width: 1100, height: 800 },
  });
  contexts.push(context);
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  watch(page, who);
  return { who, context, page };
}

// ---- page helpers -----------------------------------------------------------

const visible = (page, sel) => page.locator(sel).waitFor({ state: 'visible' });

async function fillAuth(page, username, password) {
  await page.fill('[data-testid="auth-username"]', username);
  await page.fill('[data-testid="auth-password"]', password);
}

async function expectAuthError(page, text) {
  await page.waitForFunction(
    (t) => document.querySelector('[data-testid="auth-error"]')?.textContent.includes(t),
    text,
  );
}

async function myUserId(page) {
  return page.evaluate(() => JSON.parse(sessionStorage.getItem('quillmesh.session')).userId);
}

async function waitJoined(page) {
  await page.locator('[data-testid="ws-state"][data-state="joined"]').waitFor();
}

async function participantIds(page) {
  return page.$$eval('[data-testid="participant"]', (els) => els.map((e) => e.dataset.userId).sort());
}

async function waitParticipants(page, ids) {
  const want = [...ids].sort();
  await page.waitForFunction(
    (w) => JSON.stringify([...document.querySelectorAll('[data-testid="participant"]')]
      .map((e) => e.dataset.userId).sort()) === JSON.stringify(w),
    want,
  ).catch(async (err) => {
    throw new Error(`${err.message.split('\n')[0]}; participants are ${JSON.stringify(await participantIds(page))}, `
      + `want ${JSON.stringify(want)}`);
  });
}

async function waitPeerConnected(page, peerId) {
  const sel = `[data-testid="peer"][data-peer-id="${peerId}"]`;
  await page.waitForFunction(
    (s) => {
      const el = document.querySelector(s);
      return el && el.dataset.pcState === 'connected' && el.dataset.dcState === 'open';
    },
    sel,
  ).catch(async (err) => {
    const state = await page.$eval(sel, (el) => `pc=${el.dataset.pcState} dc=${el.dataset.dcState}`)
      .catch(() => 'no peer tile');
    throw new Error(`${err.message.split('\n')[0]}; ${state}`);
  });
}

async function waitRemoteVideo(page, peerId) {
  await page.waitForFunction(
    (id) => {
      const v = document.querySelector(`[data-testid="peer"][data-peer-id="${id}"] video`);
      return v && v.videoWidth > 0 && v.readyState >= 2;
    },
    peerId,
  );
}

async function sendChat(page, text) {
  await page.fill('[data-testid="chat-input"]', text);
  await page.click('[data-testid="chat-send"]');
}

async function waitChat(page, fromId, text) {
  await page.waitForFunction(
    ([from, t]) => [...document.querySelectorAll('[data-testid="chat-message"]')]
      .some((li) => li.dataset.from === from && li.textContent.includes(t)),
    [fromId, text],
  );
}

// ---- the scenario -----------------------------------------------------------

async function run() {
  const suffix = randomBytes(4).toString('hex');
  const nameA = `alice_${suffix}`;
  const nameB = `bob_${suffix}`;

  const a = await step('start browser A', () => openUser('A'), 30_000);
  const b = await step('start browser B', () => openUser('B'), 30_000);

  await step('A opens the page and sees the sign-in form', async () => {
    await a.page.goto(baseUrl.href);
    await visible(a.page, '#auth-view');
  });

  await step('A registers and lands in the lobby', async () => {
    await fillAuth(a.page, nameA, PASSWORD);
    await a.page.click('[data-testid="register"]');
    await visible(a.page, '#lobby-view');
    const shown = await a.page.textContent('[data-testid="whoami-name"]');
    if (shown !== nameA) throw new Error(`signed in as "${shown}", want "${nameA}"`);
    await a.page.locator('[data-testid="my-rooms"] li').first().waitFor();
  }, 30_000);
  await snapshot(a.page, 'lobby-A');

  const roomLink = await step('A creates a room and joins it', async () => {
    await a.page.click('[data-testid="create-room"]');
    await visible(a.page, '#room-view');
    await waitJoined(a.page);
    const link = await a.page.inputValue('[data-testid="room-link"]');
    const url = new URL(link);
    if (!/^[0-9a-f-]{36}$/.test(url.searchParams.get('room') || '')) throw new Error(`odd room link ${link}`);
    return link;
  });
  const idA = await myUserId(a.page);

  await step('B opens the shared link and is asked to sign in', async () => {
    await b.page.goto(forB(roomLink));
    await visible(b.page, '#auth-view');
    await visible(b.page, '#auth-room-hint');
  });

  await step('B gets clear messages for a wrong password and a taken name', async () => {
    tolerated = new Set([401, 403]);
    await fillAuth(b.page, nameA, 'wrong123');
    await b.page.click('[data-testid="signin"]');
    await expectAuthError(b.page, 'Wrong user name or password.');
    await b.page.click('[data-testid="register"]');
    await expectAuthError(b.page, 'already taken');
    await fillAuth(b.page, '1bad', PASSWORD);
    await b.page.click('[data-testid="register"]');
    await expectAuthError(b.page, 'start with a letter');
    tolerated = new Set();
  }, 30_000);

  await step('B registers and lands in the shared room', async () => {
    await fillAuth(b.page, nameB, PASSWORD);
    await b.page.click('[data-testid="register"]');
    await visible(b.page, '#room-view');
    await waitJoined(b.page);
  }, 30_000);
  const idB = await myUserId(b.page);
  if (idA === idB) throw new Error('A and B share a user id');

  await step('both see both participants', async () => {
    await waitParticipants(a.page, [idA, idB]);
    await waitParticipants(b.page, [idA, idB]);
  });

  await step('the peer connection reaches "connected" on both sides', async () => {
    await waitPeerConnected(a.page, idB);
    await waitPeerConnected(b.page, idA);
  }, 30_000);

  await step('each side plays the other one\'s camera', async () => {
    await waitRemoteVideo(a.page, idB);
    await waitRemoteVideo(b.page, idA);
  });

  await step('chat from A reaches B over the data channel', async () => {
    const text = `hello from A <${suffix}> & more`;
    await sendChat(a.page, text);
    await waitChat(b.page, idA, text);
  });

  await step('chat from B reaches A over the data channel', async () => {
    const text = `hi A, B here ${suffix}`;
    await sendChat(b.page, text);
    await waitChat(a.page, idB, text);
  });

  await snapshot(a.page, 'call-A');
  await snapshot(b.page, 'call-B');

  await step('a second connection of A pushes A\'s page out, and the page reconnects by itself', async () => {
    // The server keeps one connection per user and room: a second "join" of
    // A closes the page's connection. The intruder leaves as soon as the page
    // has noticed, so the page's own reconnect (a second later) wins.
    await a.page.evaluate(async () => {
      const { token } = JSON.parse(sessionStorage.getItem('quillmesh.session'));
      const roomId = new URLSearchParams(location.search).get('room');
      const ws = new WebSocket(`ws://${location.host}/api/ws/${roomId}?access_token=${encodeURIComponent(token)}`);
      await new Promise((ok, fail) => { ws.onopen = ok; ws.onerror = () => fail(new Error('intruder could not connect')); });
      ws.send(JSON.stringify({ type: 'join' }));
      const state = () => document.querySelector('[data-testid="ws-state"]').dataset.state;
      for (let i = 0; i < 200 && state() === 'joined'; i++) await new Promise((r) => setTimeout(r, 50));
      ws.close();
      if (state() === 'joined') throw new Error('the page never noticed it was pushed out');
    });
    await waitJoined(a.page);
    await waitParticipants(a.page, [idA, idB]);
    await waitParticipants(b.page, [idA, idB]);
    await waitPeerConnected(a.page, idB);
    await waitPeerConnected(b.page, idA);
  }, 30_000);

  await step('chat works again after the reconnect', async () => {
    const text = `back again ${suffix}`;
    await sendChat(a.page, text);
    await waitChat(b.page, idA, text);
  });

  await step('B closes its page and A\'s participant list drops B', async () => {
    await b.page.close();
    await waitParticipants(a.page, [idA]);
    await a.page.locator(`[data-testid="peer"][data-peer-id="${idB}"]`).waitFor({ state: 'detached' });
  });

  await step('A is still connected to the room', async () => {
    await waitJoined(a.page);
  });
}

// With E2E_SCREENSHOTS set, keep a picture of the call for a human to look at.
async function snapshot(page, name) {
  const dir = process.env.E2E_SCREENSHOTS;
  if (dir) await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true }).catch(() => {});
}

async function screenshots() {
  const dir = process.env.E2E_SCREENSHOTS;
  if (!dir) return;
  for (const [i, ctx] of contexts.entries()) {
    for (const [j, page] of ctx.pages().entries()) {
      await page.screenshot({ path: join(dir, `e2e-${i}-${j}.png`), fullPage: true }).catch(() => {});
    }
  }
}

async function cleanup() {
  for (const ctx of contexts) {
    let timer;
    await Promise.race([
      ctx.close().catch(() => {}),
      new Promise((r) => { timer = setTimeout(r, 10_000); }),
    ]);
    clearTimeout(timer);
  }
  for (const dir of userDirs) rmSync(dir, { recursive: true, force: true });
}

let failure = null;
try {
  await run();
} catch (err) {
  failure = err;
  await screenshots();
}
await cleanup();

if (consoleErrors.length) {
  console.log(`console errors (${consoleErrors.length}):`);
  for (const line of consoleErrors) console.log(`  ${line}`);
}
if (problems.length) {
  console.log(`request and page failures (${problems.length}):`);
  for (const line of problems) console.log(`  ${line}`);
}
if (failure) {
  console.error(`e2e: ${failure.message}`);
  console.log(`e2e: ${stepsPassed} passed, 1 failed`);
  process.exit(1);
}
if (problems.length || consoleErrors.length) {
  console.error('e2e: the scenario passed, but the pages reported the failures above');
  console.log(`e2e: ${stepsPassed} passed, 1 failed`);
  process.exit(1);
}
console.log(`e2e: ${stepsPassed} passed, 0 failed`);
