// The Windows program's window under Wine, on a virtual display: the runtime
// is the test's mock (mock_webview2.cpp), found through the registry as the
// real one is, and it plays the page by the steps in QA_MOCK_STEPS and
// journals what it saw. Run by tests/windows/run.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, until, repeatUntil } from '../support/wait.mjs';

const { QA_WINE: wine, QA_EXE: exe, QA_MOCK_RUNTIME: mockRuntime, QA_SCREENS: screens, WINEPREFIX: prefix,
  QA_DISPLAY: display } = process.env;
if (!wine || !exe || !mockRuntime || !prefix || !screens || !process.env.QA_FAKES_HTTP) {
  throw new Error('run through tests/windows/run');
}
const fakes = JSON.parse(process.env.QA_FAKES_HTTP);
const skip = !display && 'no virtual display';

const winPath = (p) => `Z:${p.replaceAll('/', '\\')}`;
const usersDir = join(prefix, 'drive_c', 'users');
const profile = join(usersDir, readdirSync(usersDir).find((u) => u !== 'Public'));
const dataDir = join(profile, 'AppData', 'Roaming', 'QalveroAds');
const installDir = join(profile, 'AppData', 'Local', 'Programs', 'QalveroAds');
const installed = join(installDir, 'QalveroAds.exe');
// Wine's %TEMP% (older prefixes keep it under AppData\Local).
const tempDir = () => [join(profile, 'Temp'), join(profile, 'AppData', 'Local', 'Temp')].find((d) => existsSync(d));
const work = join(prefix, '..', 'window-test');
const journalFile = join(work, 'journal.txt');
// The mock holds the page at a step until the test writes this file.
const releaseFile = join(work, 'go-on');
const release = () => writeFileSync(releaseFile, '');
const browserFile = join(work, 'browser.txt');

const runtimeId = '{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';
function reg(...args) {
  const r = spawnSync(wine, ['reg', ...args, '/f'], { env: process.env, encoding: 'utf8' });
  return r.status === 0;
}
function setRuntime(version) {
  const key = `HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\${runtimeId}`;
  if (version === null) reg('delete', key);
  else reg('add', key, '/v', 'pv', '/t', 'REG_SZ', '/d', version);
}

function endAll() {
  spawnSync('wineserver', ['-k'], { env: process.env });
  spawnSync('wineserver', ['-w'], { env: process.env });
}
after(endAll);

async function setUp(settings = {}) {
  endAll();
  // The ended copies' windows may stay on the display a moment.
  if (display) await until('the last windows gone', () => windows(0).length === 0, { seen: () => windows(0).join(', ') });
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
  mkdirSync(dataDir, { recursive: true });
  mkdirSync(installDir, { recursive: true });
  mkdirSync(work, { recursive: true });
  mkdirSync(screens, { recursive: true });
  copyFileSync(exe, installed);
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ ...fakes, ...settings, ui: 'window' }));
  // The runtime's folder, where the updater records it (32-bit view).
  reg('add', `HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\${runtimeId}`, '/v', 'EBWebView', '/t', 'REG_SZ',
    '/d', winPath(mockRuntime), '/reg:32');
  setRuntime('131.0.2903.70');
  // The default browser is a script that notes what it was asked to open.
  const browser = join(work, 'browser.sh');
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${browserFile}'\n`);
  chmodSync(browser, 0o755);
  reg('add', 'HKCU\\Software\\Wine\\WineBrowser', '/v', 'Browsers', '/t', 'REG_SZ', '/d', browser);
}

function start(steps, env = {}) {
  const child = spawn(wine, [installed], {
    cwd: installDir,
    env: { ...process.env, DISPLAY: display, QA_MOCK_JOURNAL: winPath(journalFile), QA_MOCK_STEPS: steps.join(';'), ...env },
    stdio: 'ignore',
  });
  // A copy that never ends fails its test instead of holding the whole run.
  const limit = setTimeout(() => child.kill('SIGKILL'), 240000);
  return new Promise((resolve) => child.on('exit', (code, signal) => {
    clearTimeout(limit);
    resolve(signal ?? code);
  }));
}

const journal = () => (existsSync(journalFile) ? readFileSync(journalFile, 'utf8').split('\n').filter(Boolean) : []);
const reports = () => journal().filter((l) => l.startsWith('window '));
const log = () => readFileSync(join(dataDir, 'qalvero.log'), 'utf8');
// A call that hangs (a window that never activates) ends after ten seconds.
const x = (...args) =>
  (spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 10000 }).stdout ?? '').trim();

// Top-level windows titled "Qalvero Ads" larger than `least` pixels across.
function windows(least = 10) {
  return x('search', '--name', '^Qalvero Ads$').split('\n').filter(Boolean).filter((id) => {
    const m = x('getwindowgeometry', id).match(/Geometry: (\d+)x(\d+)/);
    return m && Number(m[1]) > least;
  });
}
function geometry(id) {
  const m = x('getwindowgeometry', id).match(/Geometry: (\d+)x(\d+)/);
  return m ? [Number(m[1]), Number(m[2])] : null;
}
function screenshot(id, name) {
  const file = join(screens, name);
  spawnSync('import', ['-display', display, '-window', id, file]);
  return readFileSync(file);
}
// Presses `key` on a message box until it goes: a key sent the moment the
// box appears can come before it takes keys.
async function answer(id, key) {
  await repeatUntil(`the message box ${id} to take ${key} and close`, () => x('key', '--window', id, key),
    () => !windows().includes(id), { againMs: 3000, seen: () => `windows: ${windows().join(', ') || 'none'}` });
  // A press whose release found the box gone stays down for Wine, and
  // would answer the next box at once.
  x('keyup', key);
}
// The splash is 440 × 270 at this display's DPI. A message box closes the
// splash as it opens, so each window is measured once: a window listed a
// moment ago may be gone by the next look.
const isSplash = (g) => g[0] === 440 && g[1] === 270;
const splash = () => windows().find((id) => { const g = geometry(id); return g && isSplash(g); });
const messageBox = () => windows().find((id) => { const g = geometry(id); return g && !isSplash(g); });

test('the window opens on the registry\'s runtime, reveals once, sends only https out, and closing ends with 0', { skip }, async () => {
  await setUp();
  const exited = start([
    `block:${winPath(releaseFile)}`, 'report',
    'openExternal:https://example.test/a', 'openExternal:http://example.test/b', 'newWindow:https://example.test/n',
    'newWindow:http://example.test/m', 'appReady', 'wait:1500', 'report', 'appReady', 'report', 'wait:1000', 'close',
  ]);

  // While the window's thread sleeps, the splash (its own thread) moves on.
  await until('the window\'s thread blocked', () => journal().includes('blocking'));
  const id = await until('the splash', splash, { seen: () => `windows: ${windows().join(', ') || 'none'}` });
  const first = screenshot(id, 'splash.png');
  await sleep(300);
  const second = screenshot(id, 'splash-later.png');
  release();
  assert.notDeepEqual(first, second, 'the splash stood still');

  await until('the reveal', () => reports().length >= 2);
  const main = windows(1).find((w) => (geometry(w) ?? [0])[0] > 1000);
  if (main) screenshot('root', 'window.png');  // with the window manager's frame
  assert.equal(await exited, 0);

  const lines = journal();
  assert.match(lines[0], /^environment C:\\users\\.*\\AppData\\Roaming\\QalveroAds\\WebView2$/);
  assert.equal(lines[1], 'controller webview Qalvero Ads');
  assert.ok(lines.some((l) => l.startsWith('script ') && l.includes('"appReady","openExternal"')));
  assert.ok(lines.some((l) => /^navigate http:\/\/127\.0\.0\.1:\d+\/\?once=[0-9a-f]{64}$/.test(l)));
  const [hidden, revealed, again] = reports();
  // Made 1 × 1; a window manager may add what its frame needs.
  const [, w, h] = hidden.match(/^window (\d+)x(\d+) zoomed=0 iconic=0 bounds=1$/) ?? [];
  assert.ok(Number(w) < 40 && Number(h) < 40, hidden);
  assert.match(revealed, /zoomed=1 iconic=0 bounds=1$/);
  assert.equal(again, revealed);
  assert.deepEqual(lines.filter((l) => l.startsWith('new-window')), ['new-window handled=1', 'new-window handled=1']);
  assert.ok(lines.includes('closed handlers-left=0,0,0'), lines.join('\n'));
  assert.equal(lines.at(-1), 'released environment-handler=0 objects=1');
  assert.match(log(), /WebView2 131\.0\.2903\.70/);
  const opened = () => (existsSync(browserFile) ? readFileSync(browserFile, 'utf8').split('\n').filter(Boolean) : []);
  await until('the browser', () => opened().length >= 2, { seen: () => JSON.stringify(opened()) });
  await sleep(1000);
  assert.deepEqual(readFileSync(browserFile, 'utf8').split('\n').filter(Boolean).sort(),
    ['https://example.test/a', 'https://example.test/n']);
});

test('a page that never calls appReady is revealed after 20 seconds', { skip }, async () => {
  await setUp();
  assert.equal(await start(['wait:22000', 'report', 'close']), 0);
  assert.match(reports()[0], /zoomed=1 iconic=0 bounds=1$/);
});

test('a second start restores the minimised window and ends', { skip }, async () => {
  await setUp();
  const exited = start(['appReady', 'wait:1000', 'minimize', `until:${winPath(releaseFile)}`, 'report', 'close']);
  await until('the window minimised', () => journal().includes('minimized'), { seen: () => journal().join(' | ') });
  // The second copy restores the window with a synchronous call before it
  // ends, so once it has ended the window can report.
  const second = spawnSync(wine, [installed], { cwd: installDir, env: { ...process.env, DISPLAY: display } });
  release();
  assert.equal(second.status, 0);
  assert.equal(await exited, 0);
  assert.match(reports()[0], /iconic=0/);
});

test('a runtime that cannot make the control: the message with the log\'s path, then the end', { skip }, async () => {
  for (const failing of ['environment', 'controller']) {
    await setUp();
    const exited = start([], { QA_MOCK_FAIL: failing });
    const box = await until('the message', messageBox);
    if (failing === 'environment') screenshot(box, 'window-failure.png');
    await answer(box, 'Return');
    assert.equal(await exited, 0);
    const name = failing === 'environment' ? 'Creating environment' : 'Creating controller';
    assert.match(log(), new RegExp(`${name} failed`));
  }
});

test('no runtime: the question; No ends quietly, Yes downloads from the setting and refuses an unsigned installer', { skip }, async () => {
  await setUp({ webView2Download: `${fakes.homeBase}/download/webview2-setup.exe` });
  setRuntime('0.0.0.0');
  let exited = start(['close']);
  let box = await until('the question', messageBox);
  screenshot(box, 'question.png');
  await answer(box, 'n');
  assert.equal(await exited, 0);
  assert.deepEqual(journal(), [], 'no window was made');
  assert.match(log(), /WebView2 is missing/);

  exited = start(['close']);
  box = await until('the question', messageBox);
  await answer(box, 'Return');  // Yes is preselected
  box = await until('the message that it did not finish', messageBox);
  screenshot(box, 'install-failed.png');
  await answer(box, 'Return');
  assert.equal(await exited, 0);
  assert.match(log(), /WebView2 install: signature/);
  assert.deepEqual(journal(), []);
  assert.deepEqual(readdirSync(tempDir()).filter((f) => f.startsWith('qalvero-webview2-')), [], 'the refused file is gone');
});
