// The Windows program as a user's machine runs it, under Wine, in its headless
// form ("ui": "none"): first start from a download folder, the installed copy
// serving, keys saved against the fakes, a second copy, and the self-update.
// Run by tests/windows/run, which makes the Wine prefix and starts the fakes.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { until, repeatUntil } from '../support/wait.mjs';
import { startReleaseHome, updateKey } from '../support/release_home.mjs';

const { QA_WINE: wine, QA_EXE: exe, QA_NEXT_EXE: nextExe, QA_NEXT_VERSION: nextVersion, WINEPREFIX: prefix,
  QA_DISPLAY: display } = process.env;
if (!wine || !exe || !nextExe || !nextVersion || !prefix || !process.env.QA_FAKES_HTTP) {
  throw new Error('run through tests/windows/run');
}
const fakes = JSON.parse(process.env.QA_FAKES_HTTP);


// The Wine user's profile folder as the build machine sees it.
const usersDir = join(prefix, 'drive_c', 'users');
const profile = join(usersDir, readdirSync(usersDir).find((u) => u !== 'Public'));
const dataDir = join(profile, 'AppData', 'Roaming', 'QalveroAds');
const installDir = join(profile, 'AppData', 'Local', 'Programs', 'QalveroAds');
const installed = join(installDir, 'QalveroAds.exe');
const downloads = join(profile, 'Downloads');

// Every process of the prefix ends with the Wine server.
function endAll() {
  spawnSync('wineserver', ['-k'], { env: process.env });
  spawnSync('wineserver', ['-w'], { env: process.env });
}
after(endAll);

function fresh(settings, ui = 'none') {
  endAll();
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(installDir, { recursive: true, force: true });
  mkdirSync(dataDir, { recursive: true });
  mkdirSync(downloads, { recursive: true });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ ...settings, ui }));
}

// Starts a Windows program; `line` resolves with the headless address line,
// which may come from a copy it starts (the standard handles are inherited).
function run(file, args = [], cwd = downloads, env = {}) {
  const child = spawn(wine, [file, ...args], { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const addresses = () => [...stdout.matchAll(/Qalvero Ads is running at (http:\/\/127\.0\.0\.1:(\d+)\/\?t=([0-9a-f]{64}))\n/g)]
    .map((m) => ({ address: m[1], port: Number(m[2]), token: m[3] }));
  return { exited, addresses, output: () => ({ stdout, stderr }) };
}

function request(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers: { Host: `127.0.0.1:${port}`, ...headers }, setHost: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The page's session: the token exchanged for the cookie, then JSON calls.
async function session({ port, token }) {
  const first = await request(port, { path: `/?t=${token}` });
  assert.equal(first.status, 302);
  const cookie = first.headers['set-cookie'][0].split(';')[0];
  const origin = `http://127.0.0.1:${port}`;
  return async (method, path, json) => {
    const headers = { Cookie: cookie };
    if (method !== 'GET') Object.assign(headers, { Origin: origin, 'Content-Type': 'application/json' });
    const res = await request(port, { method, path, headers, body: json === undefined ? undefined : JSON.stringify(json) });
    return { status: res.status, json: res.body ? JSON.parse(res.body) : null };
  };
}

// A value of the uninstall entry, read from an export of the key (UTF-16, so
// every letter survives; the tool's own printing would not keep them).
function registryValue(name) {
  const file = join(prefix, 'drive_c', 'qa-entry.reg');
  rmSync(file, { force: true });
  spawnSync(wine, ['reg', 'export', 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QalveroAds', 'C:\\qa-entry.reg', '/y'],
    { env: process.env });
  if (!existsSync(file)) return null;
  const line = readFileSync(file, 'utf16le').split(/\r?\n/).find((l) => l.startsWith(`"${name}"=`));
  if (!line) return null;
  const raw = line.slice(name.length + 3);
  if (raw.startsWith('dword:')) return { type: 'REG_DWORD', value: String(parseInt(raw.slice(6), 16)) };
  if (raw.startsWith('"')) return { type: 'REG_SZ', value: raw.slice(1, -1).replace(/\\(.)/g, '$1') };
  return { type: 'other', value: raw };
}

test('first start installs, relaunches and serves headless; keys are sealed; a second copy ends at once', async () => {
  fresh(fakes);
  copyFileSync(exe, join(downloads, 'QalveroAds.exe'));
  const first = run(join(downloads, 'QalveroAds.exe'));
  const [served] = await until('the headless line', () => first.addresses().length > 0 && first.addresses(), { seen: () => JSON.stringify(first.output()) });
  assert.equal(await first.exited, 0);
  assert.deepEqual(readFileSync(installed), readFileSync(exe));
  assert.deepEqual(registryValue('UninstallString'), { type: 'REG_SZ', value: `"C:\\users\\${profile.split('/').pop()}\\AppData\\Local\\Programs\\QalveroAds\\QalveroAds.exe" --uninstall` });
  assert.deepEqual(registryValue('EstimatedSize'), { type: 'REG_DWORD', value: String(Math.floor(readFileSync(exe).length / 1024)) });

  const api = await session(served);
  const status = await api('GET', '/api/status');
  assert.equal(status.status, 200);
  assert.equal(status.json.hasZernio, false);
  const keys = await api('POST', '/api/keys', { zernioKey: 'sk-zernio-blackbox', geminiKey: 'g-gemini-blackbox' });
  assert.equal(keys.status, 200, JSON.stringify(keys.json));
  const after = await api('GET', '/api/status');
  assert.equal(after.json.hasZernio, true);
  assert.equal(after.json.hasGemini, true);
  for (const file of ['config.json', 'state.json', 'qalvero.log']) {
    const text = existsSync(join(dataDir, file)) ? readFileSync(join(dataDir, file), 'utf8') : '';
    assert.ok(!text.includes('blackbox'), `${file} holds a key in clear`);
  }

  const second = run(installed, [], installDir);
  assert.equal(await second.exited, 0);
  assert.equal(second.addresses().length, 0);
  assert.equal((await api('GET', '/api/status')).status, 200);  // the first still serves
});

test('the self-update swaps the file, starts the new copy with --updated, and .old goes', async () => {
  const home = await startReleaseHome({ bytes: readFileSync(nextExe), version: nextVersion, platform: 'windows' });
  try {
    fresh({ ...fakes, homeBase: home.base, updateKey });
    mkdirSync(installDir, { recursive: true });
    copyFileSync(exe, installed);
    const program = run(installed, [], installDir);
    const [served] = await until('the headless line', () => program.addresses().length > 0 && program.addresses(), { seen: () => JSON.stringify(program.output()) });
    const api = await session(served);
    const offered = await api('POST', '/api/check-update');
    assert.equal(offered.status, 200);
    assert.equal(offered.json.update.version, nextVersion);
    assert.equal((await api('POST', '/api/update')).status, 200);

    // The new copy takes over the same output once the old one has ended.
    const [next] = await until('the new copy', () => program.addresses().length > 1 && program.addresses().slice(1), { seen: () => JSON.stringify(program.output()) });
    assert.deepEqual(readFileSync(installed), readFileSync(nextExe));
    const nextApi = await session(next);
    assert.equal((await nextApi('GET', '/api/status')).json.version, nextVersion);
    await until('.old removed', () => !existsSync(`${installed}.old`));
    assert.ok(!existsSync(`${installed}.new`));
    assert.match(readFileSync(join(dataDir, 'qalvero.log'), 'utf8'), new RegExp(`Qalvero Ads ${nextVersion.replaceAll('.', '\\.')} started`));
  } finally {
    await home.close();
  }
});

test('a new version that fails its trial is rolled back and the previous one serves the same data', async (t) => {
  const { QA_FAULTY_EXE: faultyExe } = process.env;
  assert.ok(faultyExe, 'QA_FAULTY_EXE names the failing build');
  const cases = [
    // fault, copies that print an address line before the roll back, reason;
    // the crash must come before the trial is over however slowly Wine
    // starts the copy, so its trial is longer.
    { fault: 'exit', printed: 0, reason: /^exited with status 3 before it was healthy$/ },
    { fault: 'crash', printed: 1, reason: /^crashed \(0x[0-9a-f]{8}\) before it was healthy$/, trialMs: '20000' },
    { fault: 'hang', printed: 0, reason: /^did not serve in time$/ },
  ];
  for (const c of cases) {
    await t.test(c.fault, async () => {
      const home = await startReleaseHome({ bytes: readFileSync(faultyExe), version: nextVersion, platform: 'windows' });
      try {
        fresh({ ...fakes, homeBase: home.base, updateKey });
        mkdirSync(installDir, { recursive: true });
        copyFileSync(exe, installed);
        const program = run(installed, [], installDir, { QA_FAULT: c.fault, ...(c.trialMs && { QA_TEST_UPDATE_TRIAL_MS: c.trialMs }) });
        const seen = { seen: () => JSON.stringify(program.output()) };
        const [served] = await until('the headless line', () => program.addresses().length > 0 && program.addresses(), seen);
        const api = await session(served);
        assert.equal((await api('POST', '/api/business', { name: 'Boutique Amina', sells: 'robes', targetCost: 300 })).status, 200);
        const version = (await api('GET', '/api/status')).json.version;
        assert.equal((await api('POST', '/api/check-update')).json.update.version, nextVersion);
        assert.equal((await api('POST', '/api/update')).status, 200);
        const config = readFileSync(join(dataDir, 'config.json'), 'utf8');
        if (c.printed) {
          const [faulty] = await until('the new copy', () => program.addresses().length > 1 && program.addresses().slice(1), seen);
          assert.equal((await (await session(faulty))('GET', '/api/status')).json.version, nextVersion);
        }
        const [back] = await until('the previous version again', () => program.addresses().length > 1 + c.printed && program.addresses().slice(1 + c.printed), seen);
        const backApi = await session(back);
        const status = (await backApi('GET', '/api/status')).json;
        assert.equal(status.version, version);
        assert.equal(status.business.name, 'Boutique Amina');
        assert.deepEqual(readFileSync(installed), readFileSync(exe));
        assert.ok(!existsSync(`${installed}.old`) && !existsSync(`${installed}.new`));
        assert.deepEqual(JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8')), JSON.parse(config));
        // Reported once, and that version is not offered again.
        assert.deepEqual(await backApi('POST', '/api/check-update'), { status: 200, json: { update: null } });
        assert.equal((await backApi('POST', '/api/check-update')).status, 200);
        const reports = home.reports();
        assert.equal(reports.length, 1, JSON.stringify(reports));
        assert.deepEqual({ ...reports[0], reason: '' }, { from: version, to: nextVersion, result: 'rolled_back', reason: '' });
        assert.match(reports[0].reason, c.reason);
      } finally {
        await home.close();
      }
    });
  }
});

// xdotool on the virtual display; a call that hangs (a window that never
// activates) ends after ten seconds and counts as failed.
const xdo = (...args) => spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 10000 });

function boxes() {
  return xdo('search', '--name', '^Qalvero Ads$').stdout?.trim().split('\n').filter(Boolean) ?? [];
}

// The message box on the virtual display, once it is shown.
const messageBox = () => until('a message box', () => boxes().pop(), { seen: () => 'no window titled Qalvero Ads' });

// Answers the box and waits for it to go. A key that arrives before the box
// takes input is lost (a first run on a new machine, a cold Wine), so it is
// pressed again until the box has gone, with pauses long enough that a box
// which took the key has closed before the next press.
async function answer(window, key) {
  await repeatUntil(`the message box ${window} to take ${key} and close`, () => xdo('key', '--window', window, key),
    () => !boxes().includes(window), { againMs: 5000, seen: () => `open windows: ${boxes().join(', ') || 'none'}` });
  // A press whose release found the box gone stays down for Wine, and
  // would answer the next box at once.
  xdo('keyup', key);
}

test('uninstall asks twice; Yes then No removes the program and keeps the data', { skip: !display && 'no virtual display' }, async () => {
  fresh(fakes);
  copyFileSync(exe, join(downloads, 'QalveroAds.exe'));
  // Installed by a first start, whose installed copy is ended before the
  // uninstall; the questions then come as message boxes.
  const first = run(join(downloads, 'QalveroAds.exe'));
  await until('the headless line', () => first.addresses().length > 0, { seen: () => JSON.stringify(first.output()) });
  endAll();
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ ...fakes, ui: 'window' }));

  // No to the first question changes nothing.
  let uninstall = run(installed, ['--uninstall'], installDir, { DISPLAY: display });
  await answer(await messageBox(), 'n');
  assert.equal(await uninstall.exited, 0);
  assert.ok(existsSync(installed));
  assert.ok(registryValue('DisplayName'));

  uninstall = run(installed, ['--uninstall'], installDir, { DISPLAY: display });
  await answer(await messageBox(), 'y');
  await answer(await messageBox(), 'n');
  assert.equal(await uninstall.exited, 0);
  assert.equal(registryValue('DisplayName'), null);
  await until('the install folder removed', () => !existsSync(installDir));
  assert.ok(existsSync(join(dataDir, 'settings.json')));  // the data folder stays
  assert.ok(existsSync(join(dataDir, 'media')));
});
