// What every browser test needs: the real program in a throw-away home wired
// to the fake services, Debian's Chromium driven by playwright-core, and a
// few ways to look at what reached the fakes.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import https from 'node:https';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { createRequire } from 'node:module';
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { makeHome, start, session, startFakes, api } from '../../tests/blackbox/lib/program.mjs';

export const chromiumPath = process.env.QA_CHROMIUM || '/usr/bin/chromium';
function havePlaywright() {
  try {
    createRequire(import.meta.url).resolve('playwright-core');
    createRequire(import.meta.url).resolve('axe-core');
    return true;
  } catch {
    return false;
  }
}

// Without a browser the tests are skipped, saying why (ctest reports them
// as skipped on the marker).
export const skipReason = !existsSync(chromiumPath)
  ? `QA-E2E-SKIP: no Chromium at ${chromiumPath}; install Debian's chromium package to run the browser tests`
  : !havePlaywright()
    ? 'QA-E2E-SKIP: playwright-core is not installed; run npm ci in e2e/ (scripts/setup does)'
    : false;
if (skipReason) console.log(skipReason);

// Screenshots and other output of the run (not committed).
export const outDir = process.env.QA_E2E_OUT || join(tmpdir(), 'qalvero-e2e-out');

// The fixed parts of the fakes' default data that the tests look for.
export const FAKE = {
  pageName: 'Boutique Amina Oran',
  adAccountName: 'Boutique Amina',
  currency: 'DZD',
  campaigns: {
    good: { id: '120210000000000101', name: 'Tapis salon - prix' },
    poor: { id: '120210000000000102', name: 'Robe ete - WhatsApp' },
    issue: { id: '120210000000000103', name: 'Chaussures sport - question' },
    paused: { id: '120210000000000104', name: 'Promo Ramadan - Messenger' },
  },
};

// A stand-in for Facebook's preview frames, so nothing leaves the machine.
const FRAME_STUB = '<!doctype html><meta charset="utf-8"><body style="margin:0;font:14px sans-serif;display:grid;place-items:center;height:100vh;background:#f0f2f5">Facebook preview</body>';

// One Chromium for the whole run (starting it is the slowest part), with a
// fresh profile folder. Every request a page makes outside the loopback
// address is noted; Facebook frames are answered by a stub.
let shared = null;
let users = 0;

async function startChromium() {
  const { chromium } = await import('playwright-core');
  const profile = mkdtempSync(join(tmpdir(), 'qa-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    ignoreHTTPSErrors: true,
    viewport: { width: 1280, height: 800 },
    locale: 'ar-DZ',
    timezoneId: 'Africa/Algiers',
  });
  // Every breach of a page's content-security policy, in any page or frame
  // of the run: the document's own report and Chromium's console line.
  const violations = [];
  await context.exposeBinding('__qaPolicyViolation', ({ page }, text) => { violations.push({ page, text }); });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__qaPolicyViolation(`${e.effectiveDirective} refused ${e.blockedURI || 'inline code'} (${e.sourceFile}:${e.lineNumber})`);
    }, true);
  });
  context.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) violations.push({ page: m.page(), text: m.text() });
  });
  const outside = [];
  await context.route((url) => url.hostname !== '127.0.0.1' && url.hostname !== 'localhost', (route) => {
    const url = new URL(route.request().url());
    outside.push(url.href);
    if (url.protocol === 'https:' && (url.hostname === 'www.facebook.com' || url.hostname === 'facebook.com')) {
      return route.fulfill({ status: 200, contentType: 'text/html', body: FRAME_STUB });
    }
    return route.abort();
  });
  return {
    context,
    outside,
    violations,
    async shutdown() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

async function release() {
  if (--users > 0 || !shared) return;
  const s = shared;
  shared = null;
  await (await s).shutdown();
}

export async function launchBrowser() {
  users++;
  shared ||= startChromium();
  const b = await shared;
  return { context: b.context, outside: b.outside, violations: b.violations, close: release };
}

// Keeps the browser open across the test files that one process runs.
export function holdBrowser() {
  users++;
  return release;
}

// The fakes over https with their test CA, plus their control routes. The
// program is given a release key of this run's own, so a test can sign the
// offers it scripts (signOffer).
export async function fakeServices() {
  const f = await startFakes({ https: true });
  const releaseKey = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const keyId = createHash('sha256').update(releaseKey.publicKey.export({ type: 'spki', format: 'der' })).digest('hex');
  const ca = readFileSync(f.settings.caFile);
  const origin = (service) => new URL(f.settings[`${service}Base`]).origin;
  const call = (service, method, path, body) => new Promise((resolve, reject) => {
    const req = https.request(`${origin(service)}${path}`, { method, ca, headers: { 'Content-Type': 'application/json' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        if (res.statusCode >= 300) reject(new Error(`${service} ${path}: ${res.statusCode} ${text}`));
        else resolve(text ? JSON.parse(text) : null);
      });
    });
    req.on('error', reject);
    if (body !== undefined) req.write(JSON.stringify(body));
    req.end();
  });
  return {
    settings: { ...f.settings, updateKey: releaseKey.publicKey.export({ type: 'spki', format: 'pem' }) },
    stop: f.stop,
    // The "signature" of an offer of {version, size, sha256} for Linux.
    signOffer: ({ version, size, sha256 }) => sign('sha256',
      Buffer.from(`qalvero-update\nlinux\n${version}\n${size}\n${sha256}`), releaseKey.privateKey).toString('base64'),
    // The release key's id, and the "signature2" of an offer that also
    // carries "critical" and "keyId".
    keyId,
    signOffer2: ({ version, size, sha256, critical }) => sign('sha256',
      Buffer.from(`qalvero-update-2\nqalvero-update\nlinux\n${version}\n${size}\n${sha256}\ncritical=${critical}\nkey=${keyId}`),
      releaseKey.privateKey).toString('base64'),
    // service: "zernio", "gemini" or "home"; the answer's body may be an object.
    script: (service, spec) => call(service, 'POST', '/__fake/script', spec),
    requests: (service) => call(service, 'GET', '/__fake/requests'),
    clear: (service) => call(service, 'POST', '/__fake/clear', {}),
  };
}

// Starts the program in a fresh home. With `configured`, the keys, the page,
// the ad account and the business are set through the API first, the way
// the wizard leaves them.
export async function startProgram(fakes, { configured = false } = {}) {
  const home = makeHome({ settings: fakes.settings });
  const run = start(home);
  let info;
  try {
    info = await run.ready;
  } catch (e) {
    home.remove();
    throw e;
  }
  const cookie = await session(info.port, info.token);
  const call = (method, path, body) => api(info.port, cookie, method, path, body);
  const prog = {
    ...info,
    home,
    cookie,
    call,
    async stop() {
      await run.stop();
      home.remove();
    },
  };
  if (configured) {
    const must = async (method, path, body) => {
      const r = await call(method, path, body);
      if (r.status !== 200) throw new Error(`${path}: ${r.status} ${JSON.stringify(r.body)}`);
      return r.body;
    };
    await must('POST', '/api/keys', { zernioKey: 'zk-e2e-live-1', geminiKey: 'gk-e2e-live-1' });
    const c = await must('GET', '/api/connections');
    await must('POST', '/api/choose-page', { accountId: c.pages[0].id });
    await must('POST', '/api/choose-ad-account', { adsAccountId: c.adsAccountId, adAccountId: c.adAccounts[0].id });
    await must('POST', '/api/business', { name: 'بوتيك أمينة', sells: 'ملابس نساء في وهران، توصيل لـ 58 ولاية.', targetCost: 0, dailyCap: 0 });
  }
  return prog;
}

// Whether the running program serves a path yet (routes still being built
// answer 404 like any unknown path). Asked with a GET, which a POST route
// answers 405 without running its handler.
// What the tests of one flow file share: the fakes and the browser and, with
// `configured`, one program already through the setup. Made before the first
// test and ended after the last; its fields are read inside the tests.
export function sharedSetup({ configured = false } = {}) {
  const shared = {};
  let from = 0;
  before(async () => {
    shared.fakes = await fakeServices();
    shared.browser = await launchBrowser();
    from = shared.browser.violations.length;
    if (configured) shared.prog = await startProgram(shared.fakes, { configured: true });
  });
  after(async () => {
    // Pages the flows opened by other means than openPage (popups, bare
    // pages) are held to the policy here.
    const breaches = shared.browser ? shared.browser.violations.slice(from).map((v) => v.text) : [];
    await shared.prog?.stop();
    await shared.browser?.close();
    await shared.fakes?.stop();
    assert.deepEqual(breaches, [], 'no page broke its content-security policy');
  });
  return shared;
}

// Opens the program's page the way its window does: the token link, which
// sets the session cookie and lands on "/". With `clock`, the page's timers
// run only when the test moves the clock.
// `setup` runs before the first load (to record requests from the start).
export async function openPage(browser, prog, { clock = false, init, viewport, setup, address = prog.address } = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  if (clock) await page.clock.install();
  if (init) await page.addInitScript(init);
  if (setup) await setup(page);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.errors = errors;
  // Addresses outside the machine that this page asked for.
  const from = browser.outside.length;
  page.outside = () => browser.outside.slice(from);
  // The page runs under the program's content-security policy: closing it
  // fails the test if it broke the policy at any time.
  page.violations = () => browser.violations.filter((v) => v.page === page).map((v) => v.text);
  // For a test that breaks the policy on purpose: hands over this page's
  // breaches and forgets them.
  page.takeViolations = () => {
    const taken = page.violations();
    for (let i = browser.violations.length - 1; i >= 0; i--) if (browser.violations[i].page === page) browser.violations.splice(i, 1);
    return taken;
  };
  const close = page.close.bind(page);
  page.close = async (...args) => {
    const breaches = page.violations();
    await close(...args);
    assert.deepEqual(breaches, [], 'the page broke its content-security policy');
  };
  await page.goto(address);
  return page;
}

// The page's own API requests of one path, with their JSON bodies.
export function recordApi(page, path) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === path) seen.push({ url: u, method: r.method(), body: r.postData() ? safeJSON(r.postData()) : undefined });
  });
  return seen;
}

function safeJSON(text) {
  try { return JSON.parse(text); } catch { return text; }
}

// axe-core's default rules on the page as it stands, at 1280 × 800 and at
// 400 × 800 (the window's size is given back afterwards). Any finding of any
// impact fails, each printed with the elements it concerns. Preview frames
// are Facebook's, not the page's, and are left out.
let axeSource = null;
export async function checkAccess(page, view) {
  axeSource ||= readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  const size = page.viewportSize();
  const findings = [];
  for (const viewport of [{ width: 1280, height: 800 }, { width: 400, height: 800 }]) {
    await page.setViewportSize(viewport);
    // Evaluated by the browser's debugger, so the page's policy (scripts
    // from its own files only) neither refuses nor reports it.
    if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
    const violations = await page.evaluate(async () => (await window.axe.run(document, { iframes: false, resultTypes: ['violations'] }))
      .violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary}`) })));
    for (const v of violations) {
      findings.push(`${view} at ${viewport.width}×${viewport.height}: ${v.id} (${v.impact}): ${v.help}\n    ${v.nodes.join('\n    ')}`);
    }
  }
  await page.setViewportSize(size);
  assert.ok(findings.length === 0, `accessibility findings:\n${findings.join('\n')}`);
}

export async function screenshot(page, name) {
  mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: join(outDir, `${name}.png`), fullPage: false });
}

// A picture of one part of the page.
export async function screenshotOf(locator, name) {
  mkdirSync(outDir, { recursive: true });
  await locator.screenshot({ path: join(outDir, `${name}.png`) });
}

// A photo made by the browser itself: width × height, PNG, with a
// transparent band, so shrinking and the white background can be checked.
export async function makePng(page, width, height) {
  const b64 = await page.evaluate(async ([w, h]) => {
    const c = new OffscreenCanvas(w, h);
    const g = c.getContext('2d');
    g.fillStyle = '#0d7a5f';
    g.fillRect(0, 0, w, h);
    g.clearRect(0, 0, Math.ceil(w / 4), h);
    g.fillStyle = '#c9f26b';
    g.fillRect(w / 2, h / 3, w / 4, h / 3);
    const blob = await c.convertToBlob({ type: 'image/png' });
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }, [width, height]);
  return Buffer.from(b64, 'base64');
}

// Width and height from a JPEG's frame header.
export function jpegSize(buf) {
  if (buf[0] !== 0xff || buf[1] !== 0xd8) throw new Error('not a JPEG');
  let i = 2;
  while (i < buf.length) {
    if (buf[i] !== 0xff) { i++; continue; }
    const marker = buf[i + 1];
    const len = buf.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { height: buf.readUInt16BE(i + 5), width: buf.readUInt16BE(i + 7) };
    }
    i += 2 + len;
  }
  throw new Error('no frame header');
}

// How the page writes an amount: US grouping, at most two decimals, the
// code, inside a left-to-right isolate.
export function money(v, cur = FAKE.currency) {
  return `\u2066${Number(v).toLocaleString('en-US', { maximumFractionDigits: 2 })} ${cur}\u2069`;
}

// Adds a photo to the library through the media tab, as a person does, and
// waits for its tile.
export async function addPhoto(page, name) {
  await page.click('#tabs [data-tab=media]');
  await page.setInputFiles('#photoFile', { name: `${name}.png`, mimeType: 'image/png', buffer: await makePng(page, 900, 900) });
  await page.locator('#mGrid .cap', { hasText: name }).waitFor({ timeout: 30000 });
}
