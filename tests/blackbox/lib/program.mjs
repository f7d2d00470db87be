// Starts the real program in a throw-away home, the way a user's machine runs
// it without a display, and speaks HTTP to it the way the page does.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, copyFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import { sleep, until } from '../../support/wait.mjs';

export { sleep, until };

export const binary = process.env.QA_BINARY;
if (!binary) throw new Error('QA_BINARY must name the built program');

// A temporary home with the XDG folders and the program copied to its
// install path, so it runs as an installed copy. With `installed: false` the
// program is put in the home's Downloads folder instead, as a user who just
// downloaded it would start it. `name` names the home folder (inside a fresh
// temporary folder); `desktop` makes a Desktop folder; `env` adds variables.
// An update's trial lasts 3 s here instead of a minute, so that a test waits
// for its outcome, never for the minute.
export function makeHome({ settings, installed = true, name, desktop = false, env: extraEnv = {} } = {}) {
  const base = mkdtempSync(join(tmpdir(), 'qa-home-'));
  const root = name ? join(base, name) : base;
  mkdirSync(root, { recursive: true });
  const env = {
    PATH: process.env.PATH,
    HOME: root,
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_HOME: join(root, 'data'),
    TZ: 'Africa/Algiers',
    QA_TEST_UPDATE_TRIAL_MS: '3000',
    ...extraEnv,
  };
  const dataDir = join(env.XDG_CONFIG_HOME, 'QalveroAds');
  const installDir = join(env.XDG_DATA_HOME, 'QalveroAds');
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const exe = join(installDir, 'QalveroAds');
  const downloaded = join(root, 'Downloads', 'QalveroAds');
  if (installed) {
    mkdirSync(installDir, { recursive: true });
    copyFileSync(binary, exe);
  } else {
    mkdirSync(join(root, 'Downloads'));
    copyFileSync(binary, downloaded);
  }
  if (desktop) mkdirSync(join(root, 'Desktop'));
  if (settings) writeFileSync(join(dataDir, 'settings.json'), JSON.stringify(settings));
  return {
    root, env, dataDir, installDir, exe, downloaded,
    remove: () => rmSync(base, { recursive: true, force: true }),
  };
}

// Starts the program; resolves once it printed its address line. `exe`
// starts another file than the installed one, `env` adds variables (a
// display), and `headless: false` expects no address line at all.
export function start(home, args = [], { timeoutMs = 15000, exe = home.exe, env = {}, headless = true } = {}) {
  const child = spawn(exe, args, { env: { ...home.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.on('data', (d) => { stdout += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const ready = !headless ? Promise.resolve(null) : new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address line within ${timeoutMs} ms; stderr: ${stderr}`)), timeoutMs);
    child.stdout.on('data', () => {
      const m = stdout.match(/^Qalvero Ads is running at (http:\/\/127\.0\.0\.1:(\d+)\/\?t=([0-9a-f]{64}))\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ address: m[1], port: Number(m[2]), token: m[3] });
      }
    });
    exited.then(({ code }) => { clearTimeout(timer); reject(new Error(`exited with ${code} before serving; stderr: ${stderr}`)); });
  });
  return {
    child, exited, ready,
    output: () => ({ stdout, stderr }),
    stop: async () => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM'); return exited; },
  };
}

// One HTTP exchange with full control of the headers (Host, Origin, Cookie).
export function request(port, { method = 'GET', path = '/', headers = {}, body, agent } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers: { Host: `127.0.0.1:${port}`, ...headers }, agent, setHost: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Exchanges the token for the session cookie, as the window's first load does.
export async function session(port, token) {
  const res = await request(port, { path: `/?t=${token}` });
  if (res.status !== 302) throw new Error(`token link answered ${res.status}`);
  return res.headers['set-cookie'][0].split(';')[0];
}

// Starts the program and opens a page session; `call` makes the page's JSON
// calls. A program that never becomes ready is stopped before the error
// goes on.
export async function startWithApi(home, options) {
  const run = start(home, [], options);
  try {
    const { port, token } = await run.ready;
    const cookie = await session(port, token);
    return { run, port, token, cookie, call: (method, path, body) => api(port, cookie, method, path, body) };
  } catch (e) {
    await run.stop();
    throw e;
  }
}

// Starts the fake Zernio, Gemini and home server; resolves with their base
// addresses (the settings.json the program needs) and a stop function.
export function startFakes({ https = false } = {}) {
  const program = process.env.QA_FAKES;
  if (!program) throw new Error('QA_FAKES must name the fake services program');
  const child = spawn(program, https ? ['--https'] : [], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        resolve({
          settings: JSON.parse(out.slice(0, nl)),
          stop: () => new Promise((r) => { child.on('exit', r); child.kill('SIGTERM'); }),
        });
      }
    });
    child.on('exit', (code) => reject(new Error(`fake services exited with ${code}`)));
  });
}

// A JSON call from the page: cookie, same-origin Origin and JSON content type.
export async function api(port, cookie, method, path, body) {
  const res = await request(port, {
    method, path,
    headers: { Cookie: cookie, ...(method === 'GET' ? {} : { Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: JSON.parse(res.body.toString() || 'null') };
}

// Keys saved and the first page and ad account chosen through the local API:
// the program as a shop that has finished connecting uses it.
export async function connectShop(call, zernioKey = 'zk-test') {
  await call('POST', '/api/keys', { zernioKey, geminiKey: 'gk-test' });
  const connections = (await call('GET', '/api/connections')).body;
  await call('POST', '/api/choose-page', { accountId: connections.pages[0].id });
  const chosen = await call('POST', '/api/choose-ad-account',
    { adsAccountId: connections.adsAccountId, adAccountId: connections.adAccounts[0].id });
  if (chosen.status !== 200) throw new Error(`choosing the ad account answered ${chosen.status}`);
}


// Starts the installed program in a process group of its own, so that the copy
// it starts later (which shares its output) can be stopped with it.
export function startGroup(home) {
  const child = spawn(home.exe, [], { env: home.env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const alive = () => { try { process.kill(-child.pid, 0); return true; } catch { return false; } };
  return {
    exited,
    // The n-th address line (1 for this copy, 2 for the copy that replaced it).
    serving: (n) => until(`address line ${n}; stderr: ${stderr}`, () => {
      const lines = [...stdout.matchAll(/^Qalvero Ads is running at http:\/\/127\.0\.0\.1:(\d+)\/\?t=([0-9a-f]{64})$/gm)];
      return lines.length >= n && { port: Number(lines[n - 1][1]), token: lines[n - 1][2] };
    }),
    stop: async () => {
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* already gone */ }
      await until('the program to end', () => !alive(), { timeoutMs: 10000 });
    },
  };
}
