// The self-update through the real home server: a release published with
// `qalvero-home publish` and served by `qalvero-home serve` (SQLite) reaches
// the installed program, which checks the signature, size and digest before
// anything runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeHome, session, api, startGroup, until } from './lib/program.mjs';

const homeServer = process.env.QA_HOME_SERVER;
const nextBinary = process.env.QA_NEXT_BINARY;
const nextVersion = process.env.QA_NEXT_VERSION;
if (!homeServer || !nextBinary || !nextVersion) {
  throw new Error('QA_HOME_SERVER, QA_NEXT_BINARY and QA_NEXT_VERSION must name the home server and the newer build');
}

const homeCli = (...args) => execFileSync(homeServer, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

// A release store with a key pair and the newer build published as
// `QalveroAds` for Linux, signed with `signWith` (the store's own key unless
// another is given).
function releaseStore(t, { signWith } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'qa-releases-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const key = { private: join(dir, 'release.pem'), public: join(dir, 'release.pub.pem') };
  homeCli('keygen', key.private, key.public);
  const file = join(dir, 'QalveroAds');
  copyFileSync(nextBinary, file);
  const data = join(dir, 'data');
  homeCli('publish', '--data', data, '--platform', 'linux', '--version', nextVersion, '--key', signWith ?? key.private,
    '--notes', 'أسرع', file);
  return { dir, key, data, published: join(data, 'releases', 'linux', nextVersion, 'QalveroAds') };
}

const freePort = () => new Promise((resolve, reject) => {
  const probe = net.createServer();
  probe.on('error', reject);
  probe.listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});

// `qalvero-home serve` on loopback. Its public address must be known before
// it listens, so a free port is picked first (and picked again should another
// program take it in between).
async function serve(t, data) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    const child = spawn(homeServer, ['serve', '--data', data, '--listen', `127.0.0.1:${port}`, '--public-url', base],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const ended = new Promise((resolve) => child.on('exit', resolve));
    const up = await Promise.race([
      until('the home server', () => out.includes(`qalvero-home serving at ${base}\n`)).then(() => true),
      ended.then(() => false),
    ]);
    if (up) {
      t.after(() => { child.kill('SIGTERM'); return ended; });
      return base;
    }
    if (attempt === 3) throw new Error(`qalvero-home serve did not start: ${err}`);
  }
}

// The installed program, checking in with `base` and holding `updateKey`.
async function installedProgram(t, base, updateKey) {
  const home = makeHome({ settings: { homeBase: base, updateKey } });
  t.after(home.remove);
  const run = startGroup(home);
  t.after(run.stop);
  const first = await run.serving(1);
  const cookie = await session(first.port, first.token);
  return { home, run, call: (method, path) => api(first.port, cookie, method, path, method === 'GET' ? undefined : {}) };
}

const readLog = (home) => readFileSync(join(home.dataDir, 'qalvero.log'), 'utf8');

test('a release published to the home server is offered, checked, swapped in, and the new build takes over', async (t) => {
  const store = releaseStore(t);
  const base = await serve(t, store.data);
  // The key as a file beside settings.json, as an installation would name it.
  const program = await installedProgram(t, base, store.key.public);

  const check = await program.call('POST', '/api/check-update');
  assert.equal(check.status, 200);
  const bytes = readFileSync(nextBinary);
  assert.deepEqual(check.body.update, {
    version: nextVersion,
    url: `${base}/releases/linux/${nextVersion}/QalveroAds`,
    sha256: JSON.parse(readFileSync(join(store.data, 'releases', 'linux', nextVersion, 'release.json'), 'utf8')).sha256,
    size: bytes.length,
    notes: 'أسرع',
  });
  assert.deepEqual(await program.call('POST', '/api/update'), { status: 200, body: { ok: true } });
  assert.deepEqual(await program.run.exited, { code: 0, signal: null });

  const second = await program.run.serving(2);
  const cookie = await session(second.port, second.token);
  const status = (await api(second.port, cookie, 'GET', '/api/status')).body;
  assert.equal(status.version, nextVersion);
  assert.ok(readFileSync(program.home.exe).equals(bytes), 'the installed file is the published build');
  await until('the previous version\'s file to be removed', () => !existsSync(`${program.home.exe}.old`));
  assert.deepEqual(readdirSync(program.home.installDir), ['QalveroAds']);

  // The home server kept the installation's check-in.
  const stats = JSON.parse(homeCli('stats', '--data', store.data, '--json'));
  assert.equal(stats.installations, 1);
  assert.deepEqual(stats.versions.map((v) => v.platform), ['linux']);
  assert.equal(readLog(program.home).includes('refused'), false);
});

test('a release signed by another key is never offered, and a file changed after publishing never runs', async (t) => {
  await t.test('another key', async (t) => {
    const theirs = releaseStore(t);
    const store = releaseStore(t, { signWith: theirs.key.private });
    const base = await serve(t, store.data);
    // The key as PEM text in settings.json.
    const program = await installedProgram(t, base, readFileSync(store.key.public, 'utf8'));

    const check = await program.call('POST', '/api/check-update');
    assert.deepEqual(check, { status: 200, body: { update: null } });
    assert.equal((await program.call('POST', '/api/update')).status, 409);
    assert.match(readLog(program.home), new RegExp(`\\n\\S+ \\S+ update offer ${nextVersion.replaceAll('.', '\\.')} refused: signed by a key that is not trusted\\n`));
    assert.ok(readFileSync(program.home.exe).equals(readFileSync(process.env.QA_BINARY)), 'the installed file is unchanged');
  });

  await t.test('a changed file', async (t) => {
    const store = releaseStore(t);
    // One byte changed in place: the size the store checks still holds.
    const published = readFileSync(store.published);
    published[published.length >> 1] ^= 0xff;
    writeFileSync(store.published, published);
    const base = await serve(t, store.data);
    const program = await installedProgram(t, base, store.key.public);

    assert.equal((await program.call('POST', '/api/check-update')).body.update.version, nextVersion);
    const update = await program.call('POST', '/api/update');
    assert.equal(update.status, 502);
    assert.match(readLog(program.home), new RegExp(`update to ${nextVersion.replaceAll('.', '\\.')}: download: checksum mismatch\\n`));
    assert.ok(readFileSync(program.home.exe).equals(readFileSync(process.env.QA_BINARY)), 'the installed file is unchanged');
    assert.deepEqual(readdirSync(program.home.installDir), ['QalveroAds']);
    assert.equal((await program.call('GET', '/api/status')).status, 200, 'the program goes on');
  });
});
