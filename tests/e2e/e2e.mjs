// Browser end-to-end scenarios: headless Chromium users with fake cameras
// meet through the reverse proxy. Each scenario is a short script with its
// own users; checks look at frames decoded (the page's getStats figures on
// each tile), DOM state and chat lines.
//
//   node tests/e2e/e2e.mjs http://127.0.0.1:PORT/
//
// Environment:
//   CHROMIUM          browser binary (default /usr/bin/chromium)
//   E2E_SCREENSHOTS   directory for screenshots of the main screens (and of
//                     every page when a scenario fails)
//   E2E_SERVER_PID, E2E_SERVER_ARGV (JSON array)
//                     the running server and how to start it again; needed by
//                     the scenarios that take the server away
//   E2E_SERVER2_PID, E2E_SERVER2_ARGV
//                     likewise for the second instance, when there are two
//   E2E_POOL_BASE     a site with both instances behind one upstream
//                     (deploy/nginx-instances.conf), for the rolling restart
//   E2E_RESTARTED_PIDS
//                     a file the pid of every server started again is added
//                     to, so that the caller can stop it whatever happens
//   E2E_TURN=1        also run the call through the TURN relay only
//   E2E_LOGS          directory for the log of a server the test restarted
//   E2E_ONLY          comma-separated scenario names (substrings) to run

import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync, openSync, appendFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { spawn } from 'node:child_process';

const base = process.argv[2];
if (!base || !/^https?:\/\//.test(base)) {
  console.error('usage: node e2e.mjs http://127.0.0.1:PORT/');
  process.exit(2);
}
const baseUrl = new URL(base);
// With several instances, the second user's pages come from a second
// address that reaches another instance than the first user's.
const secondBase = process.env.E2E_SECOND_BASE ? new URL(process.env.E2E_SECOND_BASE) : null;
const forB = (link) => (secondBase ? new URL(new URL(link).pathname + new URL(link).search, secondBase).href : link);
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--use-fake-device-for-media-stream',
  // The test may run with nothing but the loopback interface.
  '--allow-loopback-in-peer-connection',
];
// Grants camera and microphone without a prompt.
const FAKE_UI = '--use-fake-ui-for-media-stream';

const STEP_MS = 15_000;
const PASSWORD = 'secret123';
const DESKTOP = { width: 1100, height: 760 };
const PHONE = { width: 390, height: 844 };

// ---- bookkeeping ------------------------------------------------------------

const problems = []; // failed requests and page errors, reported at the end
const userDirs = [];
const contexts = new Set();
// What a step provokes on purpose: HTTP statuses (a wrong password answers
// 401) and, while the server is away, failed requests and sockets.
const tolerated = { statuses: new Set(), outage: false };

function tolerate(statuses) {
  tolerated.statuses = new Set(statuses);
}

function watch(page, who) {
  page.on('console', (msg) => {
    if (process.env.E2E_DEBUG) console.log(`  [${who} ${msg.type()}] ${msg.text()}`);
    if (msg.type() !== 'error') return;
    const text = msg.text();
    // A failed request, or a refused WebSocket upgrade.
    const status = /(?:status of|response code:) (\d{3})/.exec(text);
    if (status && tolerated.statuses.has(Number(status[1]))) return;
    if (tolerated.outage && /(50[234])|WebSocket|ERR_/.test(text)) return;
    problems.push(`${who} console: ${text}`);
  });
  page.on('pageerror', (err) => problems.push(`${who} uncaught: ${err.message}`));
  page.on('requestfailed', (req) => {
    const why = req.failure()?.errorText || 'failed';
    // Leaving a page aborts what it still had in flight; that is not a fault.
    if (page.isClosed() || why === 'net::ERR_ABORTED' || tolerated.outage) return;
    problems.push(`${who} request failed: ${req.method()} ${req.url()} (${why})`);
  });
  page.on('response', (res) => {
    const s = res.status();
    if (s < 400 || tolerated.statuses.has(s) || (tolerated.outage && s >= 502 && s <= 504)) return;
    problems.push(`${who} HTTP ${s}: ${res.request().method()} ${res.url()}`);
  });
  page.on('websocket', (ws) => {
    ws.on('socketerror', (err) => {
      const status = /response code: (\d{3})/.exec(String(err));
      if (tolerated.outage || (status && tolerated.statuses.has(Number(status[1])))) return;
      problems.push(`${who} websocket error: ${err}`);
    });
  });
}

let stepsPassed = 0;
let scenarioName = '';
async function step(name, fn, ms = STEP_MS) {
  const label = `${scenarioName} / ${name}`;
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
    const e = new Error(`step "${label}" failed: ${err.message.split('\n')[0]}`);
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Options: viewport, media ('fake' grants the fake camera, 'denied' refuses),
// settings (the page's test-only settings).
// Small pictures: several browsers encode and decode on one machine.
const TEST_VIDEO = { width: 320, height: 240, frameRate: 15 };

async function openUser(who, { viewport = DESKTOP, media = 'fake', settings: extra = {}, mobile = false } = {}) {
  const settings = { video: TEST_VIDEO, ...extra };
  const dir = mkdtempSync(join(tmpdir(), `qm-e2e-${who}-`));
  userDirs.push(dir);
  const context = await chromium.launchPersistentContext(dir, {
    executablePath,
    headless: true,
    args: media === 'fake' ? [...CHROMIUM_ARGS, FAKE_UI] : CHROMIUM_ARGS,
    // A refused camera: Chromium lists a machine's network addresses to a
    // page only once it holds some media permission, and the test network has
    // nothing but loopback, so the microphone stays allowed.
    permissions: media === 'fake' ? ['camera', 'microphone', 'clipboard-read', 'clipboard-write'] : ['microphone'],
    viewport,
    isMobile: mobile,
    hasTouch: mobile,
  });
  contexts.add(context);
  await context.addInitScript((s) => {
    window.QUILLMESH_TEST_SETTINGS = s;
    // Keep every camera stream the page opens, to see whether any is live.
    const md = navigator.mediaDevices;
    if (md?.getUserMedia) {
      const orig = md.getUserMedia.bind(md);
      window.__streams = [];
      md.getUserMedia = async (c) => {
        const stream = await orig(c);
        window.__streams.push(stream);
        return stream;
      };
    }
  }, settings);
  const page = context.pages()[0] || await context.newPage();
  // Actions wait longer than one step on a busy machine; the steps bound them.
  page.setDefaultTimeout(2 * STEP_MS);
  watch(page, who);
  return { who, context, page, name: `${who.toLowerCase()}_${randomBytes(3).toString('hex')}` };
}

// ---- the servers, for the scenarios that take them away ---------------------

// One server process: the one the caller started (pid), then whichever this
// test starts again with the same command line (argv).
function serverProcess(pidVar, argvVar, logName) {
  const argv = process.env[argvVar] ? JSON.parse(process.env[argvVar]) : null;
  const addr = Array.isArray(argv) && argv.includes('-addr') ? argv[argv.indexOf('-addr') + 1] : null;
  return {
    pid: Number(process.env[pidVar]) || 0,
    argv,
    child: null,
    available() { return this.pid > 0 && Array.isArray(this.argv) && this.argv.length > 0 && !!addr; },
    alive(pid) {
      try { process.kill(pid, 0); return true; } catch { return false; }
    },
    // SIGTERM and the wait for the exit. The pages report the outage's
    // failed requests, which the caller may tolerate.
    async stop({ tolerate = true } = {}) {
      const pid = this.child ? this.child.pid : this.pid;
      if (tolerate) tolerated.outage = true;
      try { process.kill(pid, 'SIGTERM'); } catch { /* gone already */ }
      for (let i = 0; i < 150 && this.alive(pid); i++) await sleep(100);
      if (this.alive(pid)) process.kill(pid, 'SIGKILL');
      if (this.child) await new Promise((r) => (this.child.exitCode !== null ? r() : this.child.once('exit', r)));
      this.child = null;
    },
    // Starts it again and waits until it is ready to serve.
    async start() {
      const log = process.env.E2E_LOGS ? openSync(join(process.env.E2E_LOGS, logName), 'a') : 'ignore';
      this.child = spawn(this.argv[0], this.argv.slice(1), { stdio: ['ignore', 'ignore', log] });
      if (process.env.E2E_RESTARTED_PIDS) appendFileSync(process.env.E2E_RESTARTED_PIDS, `${this.child.pid}\n`);
      for (let i = 0; i < 100; i++) {
        try {
          const res = await fetch(`http://${addr}/ready`);
          if (res.ok) break;
        } catch { /* not yet */ }
        await sleep(100);
      }
      // Pages may still report the last failed attempts for a moment.
      setTimeout(() => { tolerated.outage = false; }, 3000);
    },
    kill() {
      if (this.child && this.child.exitCode === null) this.child.kill('SIGKILL');
    },
  };
}

const server = serverProcess('E2E_SERVER_PID', 'E2E_SERVER_ARGV', 'server-restarted.err');
const server2 = serverProcess('E2E_SERVER2_PID', 'E2E_SERVER2_ARGV', 'server2-restarted.err');
const poolBase = process.env.E2E_POOL_BASE ? new URL(process.env.E2E_POOL_BASE) : null;

// ---- page helpers -----------------------------------------------------------

const visible = (page, sel) => page.locator(sel).waitFor({ state: 'visible' });
const tid = (id) => `[data-testid="${id}"]`;

async function fillAuth(page, username, password) {
  await page.fill(tid('auth-username'), username);
  await page.fill(tid('auth-password'), password);
}

async function signUp(u) {
  await visible(u.page, '#auth-view');
  await u.page.click(tid('mode-register'));
  await fillAuth(u.page, u.name, PASSWORD);
  await u.page.press(tid('auth-password'), 'Enter');
  await u.page.waitForFunction(() => !document.querySelector('#auth-view') || document.querySelector('#auth-view').hidden);
  u.id = await u.page.evaluate(() => JSON.parse(sessionStorage.getItem('quillmesh.session')).userId);
}

async function waitPrejoinReady(page) {
  await visible(page, '#prejoin-view');
  await page.waitForFunction(() => !document.querySelector('[data-testid="join"]').disabled);
}

async function pressJoin(page) {
  await waitPrejoinReady(page);
  await page.click(tid('join'));
  await waitJoined(page);
}

async function waitJoined(page) {
  await page.locator(`${tid('ws-state')}[data-state="joined"]`).waitFor();
}

// A registers and starts a call; returns the room link.
async function startCall(a) {
  await a.page.goto(baseUrl.href);
  await signUp(a);
  await visible(a.page, '#lobby-view');
  await a.page.click(tid('create-room'));
  await pressJoin(a.page);
  return a.page.inputValue(tid('room-link'));
}

async function joinByLink(u, link) {
  await u.page.goto(link);
  await visible(u.page, tid('auth-room-hint'));
  await signUp(u);
  await pressJoin(u.page);
}

async function participantIds(page) {
  return page.$$eval(tid('participant'), (els) => els.map((e) => e.dataset.userId).sort());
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

const peerSel = (id) => `[data-testid="peer"][data-peer-id="${id}"]`;

async function tileData(page, peerId) {
  return page.$eval(peerSel(peerId), (el) => ({ ...el.dataset, cls: el.className })).catch(() => null);
}

async function waitPeerConnected(page, peerId) {
  await page.waitForFunction(
    (s) => {
      const el = document.querySelector(s);
      return el && el.dataset.pcState === 'connected' && el.dataset.dcState === 'open';
    },
    peerSel(peerId),
  ).catch(async (err) => {
    const d = await tileData(page, peerId);
    throw new Error(`${err.message.split('\n')[0]}; ${d ? `pc=${d.pcState} dc=${d.dcState}` : 'no peer tile'}`);
  });
}

// Frames keep arriving from that peer: the count the page reads from getStats
// grows, and the video element has a picture.
async function waitFramesFlowing(page, peerId) {
  const first = await page.waitForFunction(
    (s) => Number(document.querySelector(s)?.dataset.framesDecoded || 0) > 0 && document.querySelector(s),
    peerSel(peerId),
  ).then(() => tileData(page, peerId));
  await page.waitForFunction(
    ([s, n]) => Number(document.querySelector(s)?.dataset.framesDecoded || 0) > n,
    [peerSel(peerId), Number(first.framesDecoded)],
  );
  await page.waitForFunction(
    (s) => { const v = document.querySelector(`${s} video`); return v && v.videoWidth > 0 && v.readyState >= 2; },
    peerSel(peerId),
  );
}

async function inCall(users) {
  await Promise.all(users.map(async (u) => {
    await waitParticipants(u.page, users.map((x) => x.id));
    for (const other of users) {
      if (other === u) continue;
      await waitPeerConnected(u.page, other.id);
      await waitFramesFlowing(u.page, other.id);
    }
  }));
}

async function openChat(page) {
  if (await page.locator(tid('side-panel')).isHidden()) await page.click(tid('toggle-chat'));
  await visible(page, tid('chat-input'));
}

async function sendChat(page, text) {
  await openChat(page);
  await page.fill(tid('chat-input'), text);
  await page.click(tid('chat-send'));
}

async function waitChat(page, fromId, text) {
  await page.waitForFunction(
    ([from, t]) => [...document.querySelectorAll('[data-testid="chat-message"]')]
      .some((li) => li.dataset.from === from && li.textContent.includes(t)),
    [fromId, text],
  );
}

async function systemLines(page, text) {
  return page.$$eval(tid('chat-system'), (els, t) => els.filter((e) => e.textContent.includes(t)).length, text);
}

async function liveCameraTracks(page) {
  return page.evaluate(() => (window.__streams || [])
    .flatMap((s) => s.getTracks()).filter((t) => t.readyState === 'live').length);
}

async function snapshot(page, name) {
  const dir = process.env.E2E_SCREENSHOTS;
  if (dir) await page.screenshot({ path: join(dir, `${name}.png`) }).catch(() => {});
}

// ---- scenarios --------------------------------------------------------------

const users = (...people) => Promise.all(people.map(([who, opts]) => openUser(who, opts)));

const inView = (page, sel) => page.$eval(sel, (el) => {
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0
    && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
});

async function signInAndLinks() {
  const [u] = await step('open a browser', () => users(['Ann']), 30_000);

  await step('a link that is no room id is refused before signing in', async () => {
    await u.page.goto(new URL('/?room=not-a-room', baseUrl).href);
    await u.page.waitForFunction(() => document.querySelector('[data-testid="auth-link-error"]')?.textContent.includes('does not lead to a room'));
    if (await u.page.isVisible(tid('auth-room-hint'))) throw new Error('still invites to the room');
  });
  await step('a well-formed link to no room is checked before signing in', async () => {
    await u.page.goto(new URL('/?room=00000000-0000-4000-8000-000000000000', baseUrl).href);
    await u.page.waitForFunction(() => document.querySelector('[data-testid="auth-link-error"]')?.textContent.includes('does not exist'));
  });

  await step('the sign-in form comes first, in sign-in mode', async () => {
    await u.page.goto(baseUrl.href);
    await visible(u.page, '#auth-view');
    const title = await u.page.textContent('#auth-title');
    if (title !== 'Sign in') throw new Error(`heading "${title}"`);
  });
  await snapshot(u.page, 'sign-in');

  await step('sign-up errors sit next to their field and are announced with it', async () => {
    await u.page.click(tid('mode-register'));
    await fillAuth(u.page, '1bad', PASSWORD);
    await u.page.press(tid('auth-username'), 'Enter');
    const err = await u.page.waitForSelector(`${tid('auth-username-error')}:not([hidden])`);
    if (!(await err.textContent()).includes('start with a letter')) throw new Error('wrong user name message');
    const described = await u.page.getAttribute(tid('auth-username'), 'aria-describedby');
    if (!described.split(' ').includes('auth-username-error')) throw new Error('error not linked to the field');
    if (await u.page.getAttribute(tid('auth-username'), 'aria-invalid') !== 'true') throw new Error('field not marked invalid');
    await fillAuth(u.page, u.name, 'short');
    await u.page.press(tid('auth-password'), 'Enter');
    await u.page.waitForSelector(`${tid('auth-password-error')}:not([hidden])`);
    if (!(await u.page.isHidden(tid('auth-username-error')))) throw new Error('stale user name error');
  });

  await step('Enter in sign-up mode creates the account', async () => {
    await signUp(u);
    await visible(u.page, '#lobby-view');
    const shown = await u.page.textContent(tid('whoami-name'));
    if (shown !== u.name) throw new Error(`signed in as "${shown}"`);
    await u.page.locator(`${tid('my-rooms')} li`).first().waitFor();
  }, 30_000);

  // Straight after signing up, with no reload in between to reset the form.
  await step('signing out leaves an empty Sign in form, and Enter signs in', async () => {
    await u.page.click(tid('signout'));
    await visible(u.page, '#auth-view');
    const title = await u.page.textContent('#auth-title');
    if (title !== 'Sign in') throw new Error(`heading "${title}" after signing out`);
    if (await u.page.getAttribute(tid('mode-signin'), 'aria-pressed') !== 'true') throw new Error('not in sign-in mode');
    const name = await u.page.inputValue(tid('auth-username'));
    if (name !== '') throw new Error(`user name "${name}" left in the form`);
    await fillAuth(u.page, u.name, PASSWORD);
    await u.page.press(tid('auth-password'), 'Enter');
    await visible(u.page, '#lobby-view');
  }, 30_000);

  await step('signed in, a link to no room lands in the lobby with the reason, camera untouched', async () => {
    await u.page.goto(new URL('/?room=00000000-0000-4000-8000-000000000000', baseUrl).href);
    await visible(u.page, '#lobby-view');
    await u.page.waitForFunction(() => document.querySelector('[data-testid="lobby-error"]')?.textContent.includes('does not exist'));
    if ((await liveCameraTracks(u.page)) !== 0) throw new Error('camera started for a bad link');
  }, 30_000);
  await step('a pasted bad link is refused in place', async () => {
    await u.page.fill(tid('open-room-input'), 'https://example.org/?room=abc');
    await u.page.click(tid('open-room'));
    await u.page.waitForFunction(() => document.querySelector('[data-testid="lobby-error"]')?.textContent.includes('does not lead to a room'));
  });

  await step('a taken name and a wrong password get clear answers', async () => {
    tolerate([401, 403]);
    await u.page.click(tid('signout'));
    await visible(u.page, '#auth-view');
    await u.page.click(tid('mode-register'));
    await fillAuth(u.page, u.name, PASSWORD);
    await u.page.press(tid('auth-password'), 'Enter');
    await u.page.waitForFunction(() => document.querySelector('[data-testid="auth-username-error"]').textContent.includes('already taken'));
    await u.page.click(tid('mode-signin'));
    await fillAuth(u.page, u.name, 'wrong123');
    await u.page.press(tid('auth-password'), 'Enter');
    await u.page.waitForFunction(() => document.querySelector('[data-testid="auth-error"]').textContent.includes('Wrong user name or password.'));
    // The server does not tell an unknown name from a wrong password: a
    // newcomer is offered an account, with the name kept.
    await u.page.click(tid('auth-offer-register'));
    if (await u.page.textContent('#auth-title') !== 'Create an account') throw new Error('the offer does not switch to sign-up');
    if (await u.page.inputValue(tid('auth-username')) !== u.name) throw new Error('the offer lost the name');
    await u.page.click(tid('mode-signin'));
    await fillAuth(u.page, u.name, PASSWORD);
    await u.page.press(tid('auth-password'), 'Enter');
    await visible(u.page, '#lobby-view');
    tolerate([]);
  }, 30_000);
}

// Text whose contrast with what is behind it is below WCAG AA (4.5:1; 3:1
// for large text), among the visible text of the page.
async function lowContrast(page) {
  return page.evaluate(() => {
    const rgb = (c) => {
      const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(c);
      return m ? { r: +m[1], g: +m[2], b: +m[3], a: m[4] === undefined ? 1 : +m[4] } : null;
    };
    const lum = ({ r, g, b }) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const blend = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a),
      g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a),
      a: 1,
    });
    const background = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c && c.a > 0) layers.push(c);
        if (c && c.a === 1) break;
      }
      let bg = { r: 255, g: 255, b: 255, a: 1 };
      for (const c of layers.reverse()) bg = blend(c, bg);
      return bg;
    };
    const bad = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!n.textContent.trim() || !el || !el.checkVisibility?.() || el.closest('.visually-hidden, video')) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || r.right <= 0 || r.bottom <= 0) continue;
      const st = getComputedStyle(el);
      const fg = blend(rgb(st.color), background(el));
      const bg = background(el);
      const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x);
      const ratio = (hi + 0.05) / (lo + 0.05);
      const size = parseFloat(st.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(st.fontWeight) >= 700);
      const need = large ? 3 : 4.5;
      // Disabled controls are exempt.
      if (ratio < need && !el.closest('button:disabled')) bad.push(`"${n.textContent.trim().slice(0, 30)}" ${ratio.toFixed(2)}:1`);
    }
    return [...new Set(bad)];
  });
}

async function keyboardAndLeave() {
  const [u] = await step('open a browser', () => users(['Ann']), 30_000);
  const { page } = u;
  const contrast = async (where) => {
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      const bad = await lowContrast(page);
      if (bad.length) throw new Error(`${where}, ${colorScheme}: ${bad.join(', ')}`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
  };
  const focusedHeading = async (id) => {
    await page.waitForFunction((i) => document.activeElement?.id === i, id)
      .catch(async () => { throw new Error(`focus is on ${await page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName)}, want #${id}`); });
  };

  await step('sign up with the keyboard alone; text is readable in light and dark', async () => {
    await page.goto(baseUrl.href);
    await visible(page, '#auth-view');
    await contrast('sign-in');
    await page.locator(tid('mode-signin')).focus();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter'); // "Create account" mode
    await page.keyboard.press('Tab');
    await page.keyboard.type(u.name);
    await page.keyboard.press('Tab');
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press('Enter');
    await visible(page, '#lobby-view');
    await focusedHeading('lobby-title');
    await contrast('lobby');
  }, 30_000);

  await step('start a call with the keyboard; focus follows each view', async () => {
    await page.keyboard.press('Tab');
    if (await page.evaluate(() => document.activeElement?.id) !== 'new-room-name') throw new Error('Tab from the heading does not reach the call\'s name');
    await page.keyboard.press('Tab');
    if (await page.evaluate(() => document.activeElement?.id) !== 'create-room') throw new Error('Tab from the call\'s name does not reach "New call"');
    await page.keyboard.press('Enter');
    await waitPrejoinReady(page);
    await focusedHeading('prejoin-title');
    await contrast('pre-join');
    await page.locator(tid('join')).focus();
    await page.keyboard.press('Enter');
    await waitJoined(page);
    await focusedHeading('room-title');
    await contrast('call');
  }, 30_000);

  await step('the focus ring in the call bar stands out from the bar (3:1) in light and dark', async () => {
    await page.locator(tid('copy-link')).focus();
    await page.keyboard.press('Shift+Tab');
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      const { ratio, id, visible: ring } = await page.evaluate(() => {
        const rgb = (c) => (/rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)/.exec(c) || []).slice(1).map(Number);
        const lum = ([r, g, b]) => {
          const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        const el = document.activeElement;
        const st = getComputedStyle(el);
        const [hi, lo] = [lum(rgb(st.outlineColor)), lum(rgb(getComputedStyle(el.closest('.controls')).backgroundColor))]
          .sort((x, y) => y - x);
        return { ratio: (hi + 0.05) / (lo + 0.05), id: el.id, visible: st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) >= 2 };
      });
      if (!ring) throw new Error(`${colorScheme}: no focus ring on #${id}`);
      if (ratio < 3) throw new Error(`${colorScheme}: the focus ring on #${id} is ${ratio.toFixed(2)}:1 against the bar`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
  });

  await step('alone, the link to share is offered; a chat line nobody got is marked', async () => {
    await visible(page, tid('alone'));
    const shared = await page.inputValue(tid('room-link'));
    if (!/\?room=[0-9a-f-]{36}#name=[^#]+$/.test(shared)) throw new Error(`odd room link ${shared}`);
    const title = await page.textContent('#room-title');
    if (/[0-9a-f]{8}/.test(title) || !title.includes(u.name)) throw new Error(`the call is titled "${title}"`);
    await page.waitForFunction(() => document.querySelector('[data-testid="announcer"]').getAttribute('aria-live') === 'polite');
    await page.keyboard.press('c');
    await page.waitForFunction(() => document.activeElement?.id === 'chat-input');
    await page.keyboard.type('anyone here?');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-message"]')]
      .some((li) => li.dataset.undelivered === 'true' && li.textContent.includes('not delivered')));
    await page.keyboard.press('Escape');
    await page.locator(tid('side-panel')).waitFor({ state: 'hidden' });
  });

  await step('"Link copied." goes away by itself', async () => {
    await page.click(tid('copy-link'));
    await page.waitForFunction(() => document.querySelector('[data-testid="notice"]').textContent === 'Link copied.');
    await page.locator(tid('notice')).waitFor({ state: 'hidden', timeout: 10_000 });
  });

  await step('the same user opening the call in a second tab: one tab says so and stops competing', async () => {
    // The server keeps one connection per user and room, so two tabs of one
    // user push each other out at every join.
    const second = await u.context.newPage();
    watch(second, 'Ann, second tab');
    await second.goto(baseUrl.href);
    await second.evaluate(([session, room]) => {
      sessionStorage.setItem('quillmesh.session', session);
      sessionStorage.setItem('quillmesh.inCall', JSON.stringify({ roomId: room, mic: true, cam: true, media: true }));
    }, [await page.evaluate(() => sessionStorage.getItem('quillmesh.session')),
      await page.evaluate(() => new URLSearchParams(location.search).get('room'))]);
    await second.goto(page.url());
    const states = async () => Promise.all([page, second].map((p) => p.getAttribute(tid('ws-state'), 'data-state')));
    for (let i = 0; i < 100; i++) {
      const now = await states();
      if (now.includes('replaced') && now.includes('joined')) break;
      await sleep(200);
    }
    const now = await states();
    if (!(now.includes('replaced') && now.includes('joined'))) throw new Error(`tabs are ${now.join(' and ')}`);
    const [loser, winner] = now[0] === 'replaced' ? [page, second] : [second, page];
    if (!(await loser.textContent(tid('conn-banner-text'))).includes('another window or tab')) throw new Error('no explanation');
    if (await winner.isVisible(tid('conn-banner'))) throw new Error('the tab in use shows a banner');
    // Taking the call back into the first tab.
    await second.close();
    if (loser === page) await page.click(tid('retry-now'));
    await waitJoined(page);
  }, 45_000);

  await step('Leave, then Back: the lobby, with the camera off', async () => {
    await page.click(tid('leave-room'));
    await visible(page, '#lobby-view');
    if ((await page.textContent(tid('notice'))).includes('Link copied')) throw new Error('stale "Link copied."');
    await page.goBack();
    await sleep(2000);
    for (const v of ['#room-view', '#prejoin-view']) {
      if (await page.isVisible(v)) throw new Error(`Back showed ${v}`);
    }
    const state = await page.getAttribute(tid('ws-state'), 'data-state');
    if (state !== 'idle' && state !== 'closed') throw new Error(`signalling ${state}`);
    const live = await liveCameraTracks(page);
    if (live !== 0) throw new Error(`${live} camera or microphone tracks still live`);
  });
}

// Ann and Ben on desktops, Cy on a phone.
async function callOfThree() {
  const all = await step('open two desktop browsers and a phone', () => users(
    ['Ann'], ['Ben'], ['Cy', { viewport: PHONE, mobile: true }]), 60_000);
  const [ann, ben, cy] = all;
  const link = await step('Ann starts a call from the pre-join screen', async () => {
    await ann.page.goto(baseUrl.href);
    await signUp(ann);
    await ann.page.click(tid('create-room'));
    await waitPrejoinReady(ann.page);
    await ann.page.waitForFunction(() => document.querySelector('[data-testid="preview-video"]').videoWidth > 0);
    await snapshot(ann.page, 'pre-join');
    await ann.page.click(tid('join'));
    await waitJoined(ann.page);
    return ann.page.inputValue(tid('room-link'));
  }, 30_000);

  await step('Ben and Cy follow the link, sign up and join', async () => {
    await joinByLink(ben, link);
    await joinByLink(cy, link);
  }, 60_000);

  await step('everyone sees and hears the two others', async () => {
    await inCall(all);
    await ann.page.locator(tid('alone')).waitFor({ state: 'hidden' });
    const count = await ann.page.getAttribute(tid('videos'), 'data-count');
    if (count !== '2') throw new Error(`grid for ${count} people`);
  }, 90_000);
  await snapshot(ann.page, 'call-three-people');

  await step('each "joined" line appears once; Ben sees Ann speaking', async () => {
    for (const who of [ben, cy]) {
      const n = await systemLines(ann.page, `${who.name} joined.`);
      if (n !== 1) throw new Error(`"${who.name} joined." shown ${n} times`);
    }
    await ben.page.waitForFunction((s) => document.querySelector(s)?.classList.contains('speaking'), peerSel(ann.id));
    const outline = await ben.page.$eval(peerSel(ann.id), (el) => getComputedStyle(el).outlineWidth);
    if (parseFloat(outline) < 4) throw new Error(`the speaking outline is ${outline}`);
  });

  await step('the phone: one screen, no sideways scroll; controls, both videos and the chat button in view', async () => {
    const { sw, iw, sh, ih } = await cy.page.evaluate(() => ({
      sw: document.documentElement.scrollWidth, iw: window.innerWidth,
      sh: document.documentElement.scrollHeight, ih: window.innerHeight,
    }));
    if (sw > iw) throw new Error(`page is ${sw} px wide in a ${iw} px screen`);
    if (sh > ih) throw new Error(`page is ${sh} px tall in a ${ih} px screen`);
    for (const sel of [tid('controls'), `${peerSel(ann.id)} video`, `${peerSel(ben.id)} video`,
      tid('toggle-chat'), tid('leave-room'), tid('toggle-audio')]) {
      if (!(await inView(cy.page, sel))) throw new Error(`${sel} is not fully on screen`);
    }
  });
  await snapshot(cy.page, 'phone-call');

  await step('chat from the phone opens as a panel in view and reaches both', async () => {
    await cy.page.click(tid('toggle-chat'));
    for (const sel of [tid('chat-input'), tid('chat-send')]) {
      if (!(await inView(cy.page, sel))) throw new Error(`${sel} is not on screen`);
    }
    const text = `hello <all> & more ${randomBytes(2).toString('hex')}`;
    await cy.page.fill(tid('chat-input'), text);
    await cy.page.click(tid('chat-send'));
    await waitChat(ann.page, cy.id, text);
    await waitChat(ben.page, cy.id, text);
  }, 30_000);
  await snapshot(cy.page, 'phone-chat');

  await step('Ann mutes with the M key: the others see the muted icon', async () => {
    await ann.page.locator('#room-title').focus();
    await ann.page.keyboard.press('m');
    for (const u of [ben, cy]) {
      await u.page.waitForFunction((s) => document.querySelector(s)?.dataset.mic === 'false', peerSel(ann.id));
    }
    // A drawn badge, not a character that needs an emoji font; on her own
    // tile too.
    for (const [u, sel] of [[ben, peerSel(ann.id)], [cy, peerSel(ann.id)], [ann, tid('local-tile')]]) {
      const badge = `${sel} ${tid('mic-off')}`;
      if (!(await u.page.isVisible(badge))) throw new Error(`${u.who} shows no mic-off badge on ${sel}`);
      const { svg, text } = await u.page.$eval(badge, (el) => ({ svg: !!el.querySelector('svg path'), text: el.textContent.trim() }));
      if (!svg || text) throw new Error(`${u.who}'s mic-off badge is ${svg ? '' : 'no drawing'} ${text ? `the text "${text}"` : ''}`);
    }
    if (await ann.page.isVisible(`${peerSel(ben.id)} ${tid('mic-off')}`)) throw new Error('Ben shown muted');
    if ((await ann.page.textContent(`${tid('toggle-audio')} .label`)) !== 'Unmute') throw new Error('button not showing Unmute');
    if (await ben.page.$eval(peerSel(ann.id), (el) => el.classList.contains('speaking'))) throw new Error('a muted person is shown as speaking');
  });

  await step('Ann turns her camera off: the others see her initials instead of a black picture', async () => {
    await ann.page.click(tid('toggle-video'));
    for (const u of [ben, cy]) {
      await u.page.waitForFunction((s) => {
        const el = document.querySelector(s);
        return el?.dataset.cam === 'false' && el.classList.contains('no-video');
      }, peerSel(ann.id));
      const initials = await u.page.textContent(`${peerSel(ann.id)} .avatar`);
      if (!/^A[A-Z0-9]$/.test(initials)) throw new Error(`initials "${initials}" for ${ann.name}`);
      if (!(await u.page.isVisible(`${peerSel(ann.id)} .avatar`))) throw new Error('initials not shown');
    }
  });
  await snapshot(ben.page, 'camera-off-seen');

  await step('both back on: Ben sees and hears Ann again', async () => {
    await ann.page.click(tid('toggle-video'));
    await ann.page.click(tid('toggle-audio'));
    await ben.page.waitForFunction((s) => {
      const el = document.querySelector(s);
      return el?.dataset.cam === 'true' && el?.dataset.mic === 'true' && !el.classList.contains('no-video');
    }, peerSel(ann.id));
    await waitFramesFlowing(ben.page, ann.id);
  }, 30_000);

  await step('another connection of Ann takes the call over: her page says so and stops; it takes it back', async () => {
    // The server keeps one connection per user and room and closes the one
    // it replaces with 4001: another tab took over, so the page must not
    // fight for the room.
    await ann.page.evaluate(async () => {
      const { token } = JSON.parse(sessionStorage.getItem('quillmesh.session'));
      const roomId = new URLSearchParams(location.search).get('room');
      const ws = new WebSocket(`ws://${location.host}/api/ws/${roomId}?access_token=${encodeURIComponent(token)}`);
      await new Promise((ok, fail) => { ws.onopen = ok; ws.onerror = () => fail(new Error('intruder could not connect')); });
      ws.send(JSON.stringify({ type: 'join' }));
      const state = () => document.querySelector('[data-testid="ws-state"]').dataset.state;
      for (let i = 0; i < 200 && state() !== 'replaced'; i++) await new Promise((r) => setTimeout(r, 50));
      if (state() !== 'replaced') throw new Error(`the page is ${state()}, not replaced`);
      // Long enough for a retry to show.
      await new Promise((r) => setTimeout(r, 3000));
      if (state() !== 'replaced') throw new Error(`the replaced page went ${state()}`);
      ws.close();
    });
    if (!(await ann.page.textContent(tid('conn-banner-text'))).includes('another window or tab')) throw new Error('no explanation');
    await ann.page.click(tid('retry-now'));
    await waitJoined(ann.page);
    await inCall(all);
    const text = `back again ${randomBytes(2).toString('hex')}`;
    await sendChat(ann.page, text);
    await waitChat(ben.page, ann.id, text);
  }, 60_000);

  await step('Cy closes the page: the others drop Cy at once', async () => {
    await cy.page.close();
    await waitParticipants(ann.page, [ann.id, ben.id]);
    await ann.page.locator(peerSel(cy.id)).waitFor({ state: 'detached' });
    await ben.page.locator(peerSel(cy.id)).waitFor({ state: 'detached' });
    await ann.page.waitForFunction((n) => [...document.querySelectorAll('[data-testid="chat-system"]')]
      .some((e) => e.textContent.includes(`${n} left.`)), cy.name);
    await waitJoined(ann.page);
  });
}

async function permissionRefused() {
  const [ann, ben] = await step('open a browser that refuses the camera, and one that allows it',
    () => users(['Ann', { media: 'denied' }], ['Ben']), 30_000);
  await step('Ann is told the camera is blocked and how to allow it', async () => {
    await ann.page.goto(baseUrl.href);
    await signUp(ann);
    await ann.page.click(tid('create-room'));
    await visible(ann.page, tid('media-problem'));
    const text = await ann.page.textContent(tid('media-problem'));
    if (!/blocked/.test(text) || !/Allow/.test(text)) throw new Error(`says "${text}"`);
    const status = await ann.page.textContent(tid('media-status'));
    if (/no camera/i.test(status)) throw new Error(`says "${status}"`);
  }, 30_000);
  await snapshot(ann.page, 'permission-refused');

  await step('Ann joins with chat only, Ben joins with his camera, and Ann sees him', async () => {
    const label = await ann.page.textContent(tid('join'));
    if (label !== 'Join with chat only') throw new Error(`button says "${label}"`);
    await ann.page.click(tid('join'));
    await waitJoined(ann.page);
    await joinByLink(ben, await ann.page.inputValue(tid('room-link')));
    await waitPeerConnected(ann.page, ben.id);
    await waitFramesFlowing(ann.page, ben.id);
    await waitPeerConnected(ben.page, ann.id);
    const text = `chat only ${randomBytes(2).toString('hex')}`;
    await sendChat(ann.page, text);
    await waitChat(ben.page, ann.id, text);
  }, 60_000);
}

// Ann and Ben ride out a 95 s outage; Cy reloads the page during it.
async function outage() {
  const all = await step('open three browsers', () => users(['Ann'], ['Ben'], ['Cy']), 60_000);
  const [ann, ben, cy] = all;
  const text = `before the outage ${randomBytes(2).toString('hex')}`;
  await step('the three are in a call, and Ben says hello', async () => {
    const link = await startCall(ann);
    await joinByLink(ben, link);
    await joinByLink(cy, link);
    await inCall(all);
    await sendChat(ben.page, text);
    await waitChat(cy.page, ben.id, text);
  }, 120_000);
  const pcBefore = [await tileData(ann.page, ben.id), await tileData(ben.page, ann.id)].map((d) => d.pcId);

  const stoppedAt = await step('the server stops; the pages say so and count down', async () => {
    await server.stop();
    const t = Date.now();
    for (const u of all) {
      await u.page.waitForFunction(() => /Can’t reach the server, retrying in \d+ s…/
        .test(document.querySelector('[data-testid="conn-banner-text"]')?.textContent || ''));
    }
    return t;
  }, 30_000);
  await snapshot(ann.page, 'outage-banner');

  await step('Cy reloads: the call view stays, retrying, with the chat kept', async () => {
    await cy.page.reload();
    await visible(cy.page, '#room-view');
    await cy.page.waitForFunction(() => /retrying in/.test(document.querySelector('[data-testid="conn-banner-text"]')?.textContent || ''));
    await waitChat(cy.page, ben.id, text);
    await sleep(3000);
    if (!(await cy.page.isVisible('#room-view'))) throw new Error('left the call view');
  }, 30_000);

  await step('nobody vanishes: Cy stays a "reconnecting" tile and list entry, and the call goes on', async () => {
    const reconnecting = async (u, other) => {
      await u.page.waitForFunction((s) => /reconnecting/.test(document.querySelector(s)?.textContent || ''), peerSel(other.id))
        .catch(() => { throw new Error(`${u.who} shows no reconnecting tile for ${other.who}`); });
      const entry = await u.page.$eval(`${tid('participant')}[data-user-id="${other.id}"]`, (el) => el.textContent).catch(() => '');
      if (!/reconnecting/.test(entry)) throw new Error(`${u.who} lists ${other.who} as "${entry}"`);
    };
    // Those still connected keep Cy's place, and are told their call goes on.
    for (const u of [ann, ben]) {
      await reconnecting(u, cy);
      const banner = await u.page.textContent(tid('conn-banner-text'));
      if (!/call goes on/.test(banner) || !/new people/.test(banner)) throw new Error(`${u.who}'s banner says "${banner}"`);
    }
    // Cy's reloaded page shows who the call was with, not a black stage,
    // and does not claim a call it is no longer in.
    for (const other of [ann, ben]) await reconnecting(cy, other);
    const cyBanner = await cy.page.textContent(tid('conn-banner-text'));
    if (/call goes on/.test(cyBanner)) throw new Error(`Cy's banner says "${cyBanner}"`);
  }, 30_000);
  await snapshot(ann.page, 'outage-reconnecting-tile');

  await step('media keeps flowing between Ann and Ben while the server is away', async () => {
    await waitFramesFlowing(ann.page, ben.id);
    await waitFramesFlowing(ben.page, ann.id);
  }, 30_000);

  const attempts = async () => Promise.all(all.map((u) => u.page.getAttribute(tid('ws-state'), 'data-attempt').then(Number)));
  await step('after 83 s the pages are still trying', async () => {
    await sleep(Math.max(0, stoppedAt + 83_000 - Date.now()));
  }, 100_000);
  const at83 = await attempts();
  await step('past 90 s every page has tried again, and none claims another window', async () => {
    await sleep(Math.max(0, stoppedAt + 95_000 - Date.now()));
    const at95 = await attempts();
    for (let i = 0; i < all.length; i++) {
      if (!(at95[i] > at83[i])) throw new Error(`${all[i].who}: attempts ${at83[i]} at 83 s, ${at95[i]} at 95 s`);
      const banner = await all[i].page.textContent(tid('conn-banner-text'));
      if (!banner.includes('retrying')) throw new Error(`${all[i].who} shows "${banner}"`);
    }
  }, 30_000);

  await step('the server is back: everyone rejoins by themselves within the backoff cap', async () => {
    await server.start();
    for (const u of all) await waitJoined(u.page);
    for (const u of all) await waitParticipants(u.page, all.map((x) => x.id));
    for (const u of all) await u.page.locator(tid('conn-banner')).waitFor({ state: 'hidden' });
  }, 45_000);

  await step('the connection Ann and Ben kept was not replaced; Cy is back in the call', async () => {
    const pcAfter = [await tileData(ann.page, ben.id), await tileData(ben.page, ann.id)].map((d) => d?.pcId);
    if (JSON.stringify(pcAfter) !== JSON.stringify(pcBefore)) {
      throw new Error(`peer connections replaced: ${JSON.stringify(pcBefore)} -> ${JSON.stringify(pcAfter)}`);
    }
    await inCall(all);
  }, 90_000);

  await step('no duplicate "joined" lines, and chat works', async () => {
    // Whoever rejoined second was announced to the other once more.
    for (const [u, other] of [[ann, ben], [ben, ann]]) {
      const n = await systemLines(u.page, `${other.name} joined.`);
      const want = other === ann ? 0 : 1; // Ann started the call, Ben joined her
      if (n !== want) throw new Error(`${u.who} shows "${other.name} joined." ${n} times`);
    }
    const after = `after the outage ${randomBytes(2).toString('hex')}`;
    await sendChat(ben.page, after);
    await waitChat(ann.page, ben.id, after);
    await waitChat(cy.page, ben.id, after);
  }, 30_000);
}

// The whole picture in every tile, and our own picture on nobody's: a tile
// is copied on Ann's page to make up 1 to 6 others, on a desktop (with the
// chat open too) and on a phone held both ways.
async function tileLayouts() {
  const [ann, ben] = await step('open two browsers', () => users(['Ann'], ['Ben']), 30_000);
  await step('Ann and Ben are in a call', async () => {
    const link = await startCall(ann);
    await joinByLink(ben, link);
    await inCall([ann, ben]);
  }, 90_000);
  const layouts = [
    { name: 'desktop', viewport: DESKTOP, chat: false },
    { name: 'desktop with the chat open', viewport: DESKTOP, chat: true },
    { name: 'phone upright', viewport: PHONE, chat: false },
    { name: 'phone on its side', viewport: { width: PHONE.height, height: PHONE.width }, chat: false },
  ];
  for (const { name, viewport, chat } of layouts) {
    await step(`${name}: 1 to 6 people, whole pictures, our own covering nobody`, async () => {
      const { page } = ann;
      await page.setViewportSize(viewport);
      if (chat) await openChat(page);
      else if (await page.isVisible(tid('side-panel'))) await page.click('#close-panel');
      for (let n = 1; n <= 6; n++) {
        const faults = await page.evaluate(async ([want, sel]) => {
          const grid = document.querySelector('[data-testid="videos"]');
          grid.querySelectorAll('.layout-copy').forEach((e) => e.remove());
          const real = grid.querySelector(sel);
          for (let i = grid.children.length; i < want; i++) {
            const copy = real.cloneNode(true);
            copy.classList.add('layout-copy');
            copy.dataset.peerId = `copy-${i}`;
            grid.append(copy);
          }
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const bad = [];
          const box = (el) => el.getBoundingClientRect();
          const self = box(document.querySelector('[data-testid="local-tile"]'));
          const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1
            && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
          const onScreen = (r) => r.width > 0 && r.height > 0 && r.left >= -1 && r.top >= -1
            && r.right <= innerWidth + 1 && r.bottom <= innerHeight + 1;
          if (!onScreen(self)) bad.push('our own picture is off screen');
          for (const tile of grid.querySelectorAll('[data-testid="peer"]')) {
            const r = box(tile);
            if (!onScreen(r)) bad.push(`a tile is off screen (${Math.round(r.width)}×${Math.round(r.height)})`);
            if (overlap(r, self)) bad.push('our own picture covers a tile');
            const fit = getComputedStyle(tile.querySelector('video')).objectFit;
            if (fit !== 'contain') bad.push(`a picture is shown with object-fit ${fit}`);
          }
          if (grid.querySelectorAll('[data-testid="peer"]').length !== want) bad.push('tiles missing');
          return [...new Set(bad)];
        }, [n, peerSel(ben.id)]);
        if (faults.length) throw new Error(`${n} ${n === 1 ? 'person' : 'people'}: ${faults.join('; ')}`);
        if (n === 3) await snapshot(ann.page, `layout-${name.replace(/\W+/g, '-')}-3`);
      }
      await page.evaluate(() => document.querySelectorAll('.layout-copy').forEach((e) => e.remove()));
    });
  }
  await ann.page.setViewportSize(DESKTOP);
}

async function relayOnly() {
  const settings = { iceTransportPolicy: 'relay' };
  const [ann, ben] = await step('open two browsers that may only use the relay',
    () => users(['Ann', { settings }], ['Ben', { settings }]), 30_000);
  await step('they call each other through the TURN server', async () => {
    const link = await startCall(ann);
    await joinByLink(ben, link);
    await inCall([ann, ben]);
  }, 60_000);
  await step('the selected candidate pair goes through the relay', async () => {
    for (const [u, other] of [[ann, ben], [ben, ann]]) {
      await u.page.waitForFunction((s) => document.querySelector(s)?.dataset.route, peerSel(other.id));
      const route = (await tileData(u.page, other.id)).route;
      if (route !== 'relay') throw new Error(`${u.who} uses a ${route} candidate`);
    }
  });
}

// The host removes one participant, who is told so and cannot come back, and
// then ends the meeting for the other and themself. Cy is on a phone.
async function hostEndsAndRemoves() {
  const all = await step('open two desktop browsers and a phone', () => users(
    ['Ann'], ['Ben'], ['Cy', { viewport: PHONE, mobile: true }]), 60_000);
  const [ann, ben, cy] = all;
  const link = await step('Ann starts a call; Ben and Cy join it', async () => {
    const l = await startCall(ann);
    await joinByLink(ben, forB(l));
    await joinByLink(cy, l);
    for (const u of all) await waitParticipants(u.page, all.map((x) => x.id));
    return l;
  }, 120_000);
  const openPeople = async (page) => {
    await openChat(page);
    const people = page.locator('details.people');
    if (!(await people.evaluate((d) => d.open))) await people.locator('summary').click();
  };

  await step('only the host has "End for everyone" and "Remove"', async () => {
    await visible(ann.page, tid('end-call'));
    await openPeople(ann.page);
    await ann.page.locator(`${tid('participant')}[data-user-id="${ben.id}"] ${tid('remove-participant')}`).waitFor();
    const mine = await ann.page.locator(`${tid('participant')}[data-user-id="${ann.id}"] ${tid('remove-participant')}`).count();
    if (mine !== 0) throw new Error('the host is offered to remove themself');
    await openPeople(ben.page);
    if (await ben.page.isVisible(tid('end-call'))) throw new Error('a participant may end the meeting');
    if (await ben.page.locator(tid('remove-participant')).count()) throw new Error('a participant may remove people');
  });

  await step('Ann removes Ben after confirming; Ben is told plainly and the others see him leave', async () => {
    await ann.page.click(`${tid('participant')}[data-user-id="${ben.id}"] ${tid('remove-participant')}`);
    await visible(ann.page, tid('confirm-dialog'));
    const text = await ann.page.textContent(tid('confirm-dialog'));
    if (!text.includes(ben.name)) throw new Error(`the question does not name Ben: "${text}"`);
    await ann.page.click(tid('confirm-ok'));
    await ben.page.locator(tid('ended-title')).filter({ hasText: 'You were removed' }).waitFor();
    if (await ben.page.isVisible(tid('room-error'))) throw new Error('shown as a connection error');
    await focusOn(ben.page, 'ended-title');
    await waitParticipants(ann.page, [ann.id, cy.id]);
    await waitParticipants(cy.page, [ann.id, cy.id]);
    if ((await liveCameraTracks(ben.page)) !== 0) throw new Error('Ben\'s camera is still on');
  }, 30_000);
  await snapshot(ben.page, 'removed');

  await step('Ben follows the link again and is refused with the same message', async () => {
    tolerate([403]);
    await ben.page.goto(forB(link));
    await pressJoinExpectingEnd(ben.page);
    await ben.page.locator(tid('ended-title')).filter({ hasText: 'You were removed' }).waitFor();
    await waitParticipants(ann.page, [ann.id, cy.id]);
    tolerate([]);
  }, 30_000);

  await step('Escape keeps the meeting going; confirming ends it for Ann and Cy', async () => {
    await ann.page.click(tid('end-call'));
    await visible(ann.page, tid('confirm-dialog'));
    await focusOn(ann.page, 'confirm-cancel');
    await ann.page.keyboard.press('Escape');
    await ann.page.locator(tid('confirm-dialog')).waitFor({ state: 'hidden' });
    await waitJoined(ann.page);
    await ann.page.click(tid('end-call'));
    await ann.page.click(tid('confirm-ok'));
    await ann.page.locator(tid('ended-title')).filter({ hasText: 'You ended the meeting' }).waitFor();
    await cy.page.locator(tid('ended-title')).filter({ hasText: 'The host ended the meeting' }).waitFor();
    for (const u of [ann, cy]) {
      if ((await liveCameraTracks(u.page)) !== 0) throw new Error(`${u.who}'s camera is still on`);
      if (await u.page.isVisible(tid('room-error'))) throw new Error(`${u.who}: shown as a connection error`);
    }
    const over = await inView(cy.page, tid('ended-lobby'));
    if (!over) throw new Error('the phone does not show "Back to start"');
  }, 30_000);
  await snapshot(cy.page, 'ended-phone');

  await step('the link of an ended meeting leads to the lobby with the reason', async () => {
    await cy.page.goto(link);
    await visible(cy.page, '#lobby-view');
    await cy.page.waitForFunction(() => document.querySelector('[data-testid="lobby-error"]')?.textContent.includes('ended this meeting'));
    if ((await liveCameraTracks(cy.page)) !== 0) throw new Error('camera started for an ended meeting');
  }, 30_000);
}

async function focusOn(page, id) {
  await page.waitForFunction((i) => document.activeElement?.id === i, id)
    .catch(async () => { throw new Error(`focus is on ${await page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName)}, want #${id}`); });
}

async function pressJoinExpectingEnd(page) {
  await waitPrejoinReady(page);
  await page.click(tid('join'));
  await visible(page, tid('ended-view'));
}

// Change the password, then sign out: each leaves the tokens before it
// refused by the server, and the page keeps working with the fresh one.
async function passwordAndSignOut() {
  const [u] = await step('open a browser', () => users(['Ann', { media: 'denied' }]), 30_000);
  const { page } = u;
  const meWith = (token) => page.evaluate(async (t) => (await fetch('/api/auth/me', { headers: { Authorization: `Bearer ${t}` } })).status, token);
  const token = () => page.evaluate(() => JSON.parse(sessionStorage.getItem('quillmesh.session')).token);
  const NEW = 'another456';

  await step('sign up', async () => {
    await page.goto(baseUrl.href);
    await signUp(u);
    await visible(page, '#lobby-view');
  }, 30_000);

  const before = await token();
  await step('the form answers a wrong current password and a weak new one next to their fields', async () => {
    tolerate([401]);
    await page.click(tid('change-password'));
    await visible(page, tid('password-dialog'));
    await focusOn(page, 'pw-current');
    await page.fill(tid('pw-current'), 'wrong123');
    await page.fill(tid('pw-new'), NEW);
    await page.press(tid('pw-new'), 'Enter');
    await page.locator(tid('pw-current-error')).filter({ hasText: 'not your current password' }).waitFor();
    if (await page.getAttribute(tid('pw-current'), 'aria-invalid') !== 'true') throw new Error('field not marked invalid');
    await page.fill(tid('pw-current'), PASSWORD);
    await page.fill(tid('pw-new'), 'short');
    await page.press(tid('pw-new'), 'Enter');
    await page.locator(tid('pw-new-error')).filter({ hasText: 'at least one letter and one digit' }).waitFor();
    if (!(await page.isHidden(tid('pw-current-error')))) throw new Error('stale error on the current password');
    tolerate([]);
  }, 30_000);

  await step('a good change keeps the user signed in with a fresh token; the old one is refused', async () => {
    tolerate([401]);
    await page.fill(tid('pw-new'), NEW);
    await page.press(tid('pw-new'), 'Enter');
    await page.locator(tid('password-dialog')).waitFor({ state: 'hidden' });
    await page.locator(tid('notice')).filter({ hasText: 'Password changed' }).waitFor();
    const after = await token();
    if (after === before) throw new Error('the token was not replaced');
    if ((await meWith(after)) !== 200) throw new Error('the fresh token does not work');
    // The server takes up to about a second to refuse tokens everywhere.
    await page.waitForFunction(async (t) => (await fetch('/api/auth/me', { headers: { Authorization: `Bearer ${t}` } })).status === 401, before, { polling: 250 });
    await page.reload();
    await visible(page, '#lobby-view');
    tolerate([]);
  }, 30_000);

  await step('Sign out revokes the token and leaves the Sign in form; the new password signs in', async () => {
    tolerate([401]);
    const last = await token();
    await page.click(tid('signout'));
    await visible(page, '#auth-view');
    await page.waitForFunction(async (t) => (await fetch('/api/auth/me', { headers: { Authorization: `Bearer ${t}` } })).status === 401, last, { polling: 250 });
    await fillAuth(page, u.name, NEW);
    await page.press(tid('auth-password'), 'Enter');
    await visible(page, '#lobby-view');
    tolerate([]);
  }, 30_000);
}

async function acrossInstances() {
  const [ann, ben] = await step('open two browsers, one for each instance', () => users(['Ann'], ['Ben']), 30_000);
  await step('Ann calls from the first instance and Ben joins through the second', async () => {
    const link = await startCall(ann);
    await joinByLink(ben, forB(link));
    await inCall([ann, ben]);
  }, 90_000);
}

// A call of two through the site that has both instances behind one
// upstream (deploy/nginx-instances.conf), across a rolling restart: each
// instance in turn is stopped with SIGTERM and waited for, started again and
// waited for until ready. The instance holding the room closes the
// signalling connections with 1012 and the pages come back on the other one;
// the peer connection stays "connected" throughout, since media never
// touched the server. Nothing the pages report is tolerated.
async function rollingRestart() {
  const [ann, ben] = await step('open two browsers', () => users(['Ann'], ['Ben']), 30_000);
  const pair = [[ann, ben], [ben, ann]];
  // The close code of every WebSocket the page opens.
  for (const u of [ann, ben]) {
    await u.context.addInitScript(() => {
      const Native = window.WebSocket;
      window.__wsCloses = [];
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          this.addEventListener('close', (e) => window.__wsCloses.push(e.code));
        }
      };
    });
  }
  await step('Ann and Ben are in a call through the shared upstream', async () => {
    await ann.page.goto(poolBase.href);
    await signUp(ann);
    await visible(ann.page, '#lobby-view');
    await ann.page.click(tid('create-room'));
    await pressJoin(ann.page);
    const link = new URL(await ann.page.inputValue(tid('room-link')));
    await joinByLink(ben, new URL(link.pathname + link.search, poolBase).href);
    await inCall([ann, ben]);
  }, 90_000);
  const pcBefore = await Promise.all(pair.map(([u, other]) => tileData(u.page, other.id).then((d) => d.pcId)));
  // Every change of the peer connection's state and of the signalling
  // connection's, as it happens.
  for (const [u, other] of pair) {
    await u.page.evaluate((sel) => {
      window.__pcStates = [];
      window.__wsStates = [];
      window.__wsCloses = [];
      const ws = document.querySelector('[data-testid="ws-state"]');
      new MutationObserver(() => window.__wsStates.push(ws.dataset.state))
        .observe(ws, { attributes: true, attributeFilter: ['data-state'] });
      new MutationObserver(() => window.__pcStates.push(document.querySelector(sel)?.dataset.pcState ?? 'no tile'))
        .observe(document.body, { attributes: true, subtree: true, attributeFilter: ['data-pc-state'] });
    }, peerSel(other.id));
  }

  for (const [which, srv] of [['first', server], ['second', server2]]) {
    await step(`the ${which} instance restarts; both are back in the room`, async () => {
      await srv.stop({ tolerate: false });
      await srv.start();
      for (const u of [ann, ben]) {
        await waitJoined(u.page);
        await waitParticipants(u.page, [ann.id, ben.id]);
      }
    }, 60_000);
  }

  await step('the peer connection never left "connected" and media flows both ways', async () => {
    for (const [i, [u, other]] of pair.entries()) {
      const { pc, ws, closes } = await u.page.evaluate(
        () => ({ pc: window.__pcStates, ws: window.__wsStates, closes: window.__wsCloses }),
      );
      if (pc.some((st) => st !== 'connected')) throw new Error(`${u.who}'s peer connection went ${pc.join(' -> ')}`);
      if (!ws.some((st) => st !== 'joined')) throw new Error(`${u.who}'s signalling was never closed by a restart`);
      // The instance said it was restarting (1012), rather than vanishing (1006).
      if (!closes.length || closes.some((code) => code !== 1012)) {
        throw new Error(`${u.who}'s signalling closed with ${JSON.stringify(closes)}, want 1012`);
      }
      const after = await tileData(u.page, other.id);
      if (after?.pcId !== pcBefore[i]) throw new Error(`${u.who}'s peer connection was replaced`);
      await waitFramesFlowing(u.page, other.id);
    }
    const text = `after the restarts ${randomBytes(2).toString('hex')}`;
    await sendChat(ann.page, text);
    await waitChat(ben.page, ann.id, text);
  }, 45_000);
}

const SCENARIOS = [
  { name: 'sign-in, sign-up and bad links', run: signInAndLinks },
  { name: 'keyboard, contrast, and Back after Leave', run: keyboardAndLeave },
  { name: 'call of three with a phone', run: callOfThree },
  { name: 'permission refused', run: permissionRefused },
  { name: 'host removes a participant and ends the meeting', run: hostEndsAndRemoves },
  { name: 'password change and sign-out', run: passwordAndSignOut },
  { name: 'tile layouts', run: tileLayouts },
  { name: 'server outage of 95 s with a reload', run: outage, needsServer: true },
  { name: 'relay only', run: relayOnly, only: () => !!process.env.E2E_TURN },
  { name: 'call across two instances', run: acrossInstances, only: () => !!secondBase },
  {
    name: 'rolling restart of two instances',
    run: rollingRestart,
    only: () => !!poolBase && server.available() && server2.available(),
  },
];

async function screenshotsOfEverything(prefix) {
  const dir = process.env.E2E_SCREENSHOTS;
  if (!dir) return;
  let i = 0;
  for (const ctx of contexts) {
    for (const page of ctx.pages()) {
      await page.screenshot({ path: join(dir, `${prefix}-${i++}.png`), fullPage: true }).catch(() => {});
    }
  }
}

async function cleanup() {
  for (const ctx of [...contexts]) {
    contexts.delete(ctx);
    await Promise.race([ctx.close().catch(() => {}), sleep(10_000)]);
  }
  for (const dir of userDirs) rmSync(dir, { recursive: true, force: true });
  server.kill();
  server2.kill();
}

process.on('SIGTERM', async () => {
  await cleanup();
  process.exit(143);
});

const only = (process.env.E2E_ONLY || '').split(',').map((s) => s.trim()).filter(Boolean);
const failures = [];
for (const sc of SCENARIOS) {
  if (only.length && !only.some((o) => sc.name.includes(o))) continue;
  if (sc.only && !sc.only()) continue;
  if (sc.needsServer && !server.available()) {
    console.log(`skip ${sc.name}: E2E_SERVER_PID and E2E_SERVER_ARGV are not set`);
    continue;
  }
  scenarioName = sc.name;
  const before = problems.length;
  try {
    await sc.run();
    if (problems.length > before) throw new Error(`the pages reported: ${problems.slice(before).join('; ')}`);
  } catch (err) {
    failures.push(`${sc.name}: ${err.message}`);
    console.log(`FAIL ${sc.name}: ${err.message}`);
    await screenshotsOfEverything(sc.name.replace(/\W+/g, '-'));
  }
  for (const ctx of [...contexts]) {
    contexts.delete(ctx);
    await Promise.race([ctx.close().catch(() => {}), sleep(10_000)]);
  }
  tolerate([]);
  // A scenario that failed while a server was away leaves it stopped.
  for (const srv of [server, server2]) {
    if (srv.available() && !srv.child && !srv.alive(srv.pid)) await srv.start();
  }
  tolerated.outage = false;
}
await cleanup();

if (failures.length) {
  for (const f of failures) console.error(`e2e: ${f}`);
  console.log(`e2e: ${stepsPassed} steps passed, ${failures.length} scenarios failed`);
  process.exit(1);
}
console.log(`e2e: ${stepsPassed} steps passed, 0 failed`);
