// The trial after a self-update: a new version that ends, crashes or hangs
// before it is healthy is replaced by the previous one, which serves the same
// data again; a healthy one passes and only then loses the way back. Each
// outcome reaches the home server once, and a rolled-back version is never
// offered again. (Trials last 3 s in these tests; see lib/program.mjs.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, session, api, startGroup, until } from './lib/program.mjs';
import { startReleaseHome, updateKey } from '../support/release_home.mjs';

const { QA_BINARY: binary, QA_NEXT_BINARY: nextBinary, QA_FAULTY_BINARY: faultyBinary, QA_NEXT_VERSION: nextVersion } = process.env;
if (!nextBinary || !faultyBinary || !nextVersion) throw new Error('QA_NEXT_BINARY, QA_FAULTY_BINARY and QA_NEXT_VERSION must name the newer builds');

const readJson = (file) => JSON.parse(readFileSync(file, 'utf8'));

// The installed program with some data of its own, offered `bytes` as the
// next version by a home server that records the check-ins; the update is
// accepted, and the copy that accepted it has ended.
async function updated(t, bytes, env = {}) {
  const home = await startReleaseHome({ bytes, version: nextVersion });
  t.after(home.close);
  const dirs = makeHome({ settings: { homeBase: home.base, updateKey }, env });
  t.after(dirs.remove);
  const run = startGroup(dirs);
  t.after(run.stop);

  const first = await run.serving(1);
  const cookie = await session(first.port, first.token);
  const call = (method, path, body) => api(first.port, cookie, method, path, body ?? (method === 'GET' ? undefined : {}));
  assert.equal((await call('POST', '/api/business', { name: 'Boutique Amina', sells: 'robes', targetCost: 300 })).status, 200);
  const version = (await call('GET', '/api/status')).body.version;
  assert.equal((await call('POST', '/api/check-update')).body.update.version, nextVersion);
  assert.deepEqual(await call('POST', '/api/update'), { status: 200, body: { ok: true } });
  // The copy that started the update ends at once, whatever the trial does.
  assert.deepEqual(await run.exited, { code: 0, signal: null });
  const saved = { config: readJson(join(dirs.dataDir, 'config.json')), state: readJson(join(dirs.dataDir, 'state.json')) };
  return { home, dirs, run, version, saved };
}

// The page's session with the n-th copy that printed its address.
async function pageOf(run, n) {
  const { port, token } = await run.serving(n);
  const cookie = await session(port, token);
  return (method, path, body) => api(port, cookie, method, path, body ?? (method === 'GET' ? undefined : {}));
}

test('a new version that fails its trial is rolled back: the previous one serves the same data, reports once, and is not offered that version again', async (t) => {
  const cases = [
    // fault, copies that print an address line before the roll back, reason;
    // the crash must come before the trial is over however slowly the copy
    // starts, so its trial is longer.
    { fault: 'exit', printed: 0, reason: 'exited with status 3 before it was healthy' },
    { fault: 'crash', printed: 1, reason: 'crashed (signal 11) before it was healthy', trialMs: '10000' },
    { fault: 'hang', printed: 0, reason: 'did not serve in time' },
  ];
  for (const c of cases) {
    await t.test(c.fault, async (t) => {
      const u = await updated(t, readFileSync(faultyBinary), { QA_FAULT: c.fault, ...(c.trialMs && { QA_TEST_UPDATE_TRIAL_MS: c.trialMs }) });
      if (c.printed) {
        // The faulty copy serves the page's first request, then crashes.
        const faulty = await pageOf(u.run, 2);
        assert.equal((await faulty('GET', '/api/status')).body.version, nextVersion);
      }
      const call = await pageOf(u.run, 2 + c.printed);
      const status = (await call('GET', '/api/status')).body;
      assert.equal(status.version, u.version);
      assert.equal(status.business.name, 'Boutique Amina');

      assert.ok(readFileSync(u.dirs.exe).equals(readFileSync(binary)), 'the previous build is back under its name');
      assert.deepEqual(readdirSync(u.dirs.installDir), ['QalveroAds']);
      assert.deepEqual(readJson(join(u.dirs.dataDir, 'config.json')), u.saved.config);
      assert.deepEqual(readJson(join(u.dirs.dataDir, 'state.json')), u.saved.state);
      assert.match(readFileSync(join(u.dirs.dataDir, 'qalvero.log'), 'utf8'),
        new RegExp(`update to ${nextVersion.replaceAll('.', '\\.')} rolled back: ${c.reason.replace(/[()]/g, '\\$&')}\\n`));

      // The home server still offers that version: it is not stored again.
      assert.deepEqual(await call('POST', '/api/check-update'), { status: 200, body: { update: null } });
      assert.equal((await call('POST', '/api/check-update')).status, 200);
      assert.deepEqual(u.home.reports(), [{ from: u.version, to: nextVersion, result: 'rolled_back', reason: c.reason }]);
    });
  }
});

test('a healthy new version passes its trial; only then is the previous file removed, and the outcome is reported once', async (t) => {
  const u = await updated(t, readFileSync(nextBinary));
  const { port, token } = await u.run.serving(2);
  // Nothing has asked the new copy for anything yet: it cannot be healthy,
  // so the way back is still there.
  assert.ok(existsSync(`${u.dirs.exe}.old`), 'the previous file stays during the trial');
  const cookie = await session(port, token);
  const call = (method, path) => api(port, cookie, method, path, method === 'GET' ? undefined : {});
  assert.equal((await call('GET', '/api/status')).body.version, nextVersion);

  await until('the previous version\'s file to be removed', () => !existsSync(`${u.dirs.exe}.old`));
  assert.deepEqual(readdirSync(u.dirs.installDir), ['QalveroAds']);
  assert.ok(readFileSync(u.dirs.exe).equals(readFileSync(nextBinary)));
  assert.equal((await call('POST', '/api/check-update')).status, 200);
  assert.equal((await call('POST', '/api/check-update')).status, 200);
  assert.deepEqual(u.home.reports(), [{ from: u.version, to: nextVersion, result: 'installed', reason: 'healthy' }]);
  assert.equal((await call('GET', '/api/status')).body.business.name, 'Boutique Amina');
});
