// The self-update end to end: the installed program downloads a newer build
// of itself from a home server, swaps its file, and the new copy takes over.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, session, api, request, startGroup, until } from './lib/program.mjs';
import { startReleaseHome, updateKey } from '../support/release_home.mjs';

const nextBinary = process.env.QA_NEXT_BINARY;
const nextVersion = process.env.QA_NEXT_VERSION;
if (!nextBinary || !nextVersion) throw new Error('QA_NEXT_BINARY and QA_NEXT_VERSION must name the newer build');

test('an update replaces the installed program with the newer build, which takes over', async (t) => {
  const bytes = readFileSync(nextBinary);
  const homeServer = await startReleaseHome({ bytes, version: nextVersion, notes: 'أسرع' });
  t.after(homeServer.close);
  const home = makeHome({ settings: { homeBase: homeServer.base, updateKey } });
  t.after(home.remove);
  const run = startGroup(home);
  t.after(run.stop);

  const first = await run.serving(1);
  const cookie = await session(first.port, first.token);
  const before = (await api(first.port, cookie, 'GET', '/api/status')).body;
  assert.notEqual(before.version, nextVersion);

  const check = await api(first.port, cookie, 'POST', '/api/check-update', {});
  assert.equal(check.status, 200);
  assert.equal(check.body.update.version, nextVersion);
  // The program's own check-in, ten seconds after its start, may come first.
  const ping = homeServer.pings.at(-1);
  assert.equal(ping.contentType, 'application/json');
  assert.deepEqual(Object.keys(ping.body), ['id', 'platform', 'version', 'configured', 'campaigns', 'media', 'advice']);
  assert.match(ping.body.id, /^[0-9a-f]{32}$/);
  assert.equal(ping.body.platform, 'linux');
  assert.equal(ping.body.version, before.version);

  const update = await api(first.port, cookie, 'POST', '/api/update', {});
  assert.deepEqual(update, { status: 200, body: { ok: true } });
  assert.deepEqual(await run.exited, { code: 0, signal: null });

  // The new copy was started with "--updated": it waited for the old one's
  // lock instead of giving up, and serves now.
  const second = await run.serving(2);
  const cookie2 = await session(second.port, second.token);
  const after = (await api(second.port, cookie2, 'GET', '/api/status')).body;
  assert.equal(after.version, nextVersion);
  assert.equal(after.update, null);
  assert.equal(after.updating, false);
  const page = await request(second.port, { path: '/', headers: { Cookie: cookie2 } });
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);

  assert.ok(readFileSync(home.exe).equals(bytes), 'the installed file is the new build');
  await until('the previous version\'s file to be removed', () => !existsSync(`${home.exe}.old`));
  assert.deepEqual(readdirSync(home.installDir), ['QalveroAds']);
  // The installed-programs entry (the menu entry) follows the new file's size.
  const menu = readFileSync(join(home.env.XDG_DATA_HOME, 'applications', 'qalvero-ads.desktop'), 'utf8');
  assert.match(menu, new RegExp(`^X-QalveroAds-EstimatedSize=${Math.floor(bytes.length / 1024)}$`, 'm'));
  assert.match(menu, /^Exec="(.*)"$/m);
  assert.equal(menu.match(/^Exec="(.*)"$/m)[1], home.exe);
  const log = readFileSync(join(home.dataDir, 'qalvero.log'), 'utf8');
  assert.ok(log.split('\n')[0].endsWith(`Qalvero Ads ${nextVersion} started from ${home.exe}`), log);
  // The installation keeps its id across the update.
  assert.equal(JSON.parse(readFileSync(join(home.dataDir, 'config.json'), 'utf8')).installId, ping.body.id);
});
