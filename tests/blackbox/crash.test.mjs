// The program killed (kill -9) at random moments while it saves: after every
// kill each saved file is whole and readable, holds either what it held before
// or the change in flight, no answered save is lost, and the next start reads
// it all. QA_CRASH_SECONDS sets how long to keep killing (30 by default; the
// longer run is in docs/fuzzing.md).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, start, session, startFakes, api, request } from './lib/program.mjs';

const seconds = Number(process.env.QA_CRASH_SECONDS || 30);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const keys = { zernioKey: 'zk-crash-5e1f', geminiKey: 'gk-crash-90ab' };

test(`kill -9 during saves for ${seconds} s: files whole, old or new, no answered save lost`, { timeout: (seconds + 90) * 1000 }, async (t) => {
  const fakes = await startFakes();
  t.after(fakes.stop);
  const home = makeHome({ settings: fakes.settings });
  t.after(home.remove);

  let run = start(home);
  let { port, token } = await run.ready;
  let cookie = await session(port, token);
  const call = (method, path, body) => api(port, cookie, method, path, body);
  assert.equal((await call('POST', '/api/keys', keys)).status, 200);
  const connections = (await call('GET', '/api/connections')).body;
  assert.equal((await call('POST', '/api/choose-page', { accountId: connections.pages[0].id })).status, 200);
  assert.equal((await call('POST', '/api/choose-ad-account',
    { adsAccountId: connections.adsAccountId, adAccountId: connections.adAccounts[0].id })).status, 200);

  // What the program answered for: the last business name it saved (names
  // are numbered in sending order, one at a time) and every photo it added.
  let business = { acked: -1, sent: -1 };
  const photos = new Set();
  const photo = Buffer.alloc(256 * 1024, 3);
  photo.set([0xff, 0xd8, 0xff], 0);
  let rounds = 0;
  let answered = 0;

  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline || rounds < 3) {
    rounds++;
    const where = `round ${rounds}`;
    let killed = false;
    const loop = async (step) => {
      while (!killed) {
        try {
          if (await step()) answered++;
        } catch {
          return;  // the connection died with the program
        }
      }
    };
    const saveBusiness = async () => {
      const n = business.sent + 1;
      business.sent = n;
      const res = await call('POST', '/api/business', { name: `shop ${n}`, sells: 'x'.repeat(n % 3000), targetCost: n % 500 });
      if (res.status !== 200) throw new Error(`business ${res.status}`);
      business.acked = n;
      return true;
    };
    const addPhoto = async () => {
      const res = await request(port, {
        method: 'POST', path: '/api/media/upload?kind=image&name=p', body: photo,
        headers: { Cookie: cookie, Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/octet-stream' },
      });
      if (res.status !== 201) throw new Error(`upload ${res.status}`);
      photos.add(JSON.parse(res.body).media.id);
      return true;
    };
    const saveKeys = async () => (await call('POST', '/api/keys', keys)).status === 200;
    const loops = [loop(saveBusiness), loop(addPhoto), loop(saveKeys)];
    await sleep(50 + Math.random() * 600);
    killed = true;
    run.child.kill('SIGKILL');
    assert.deepEqual(await run.exited, { code: null, signal: 'SIGKILL' }, where);
    await Promise.all(loops);

    // Every file whole and readable as it lies on disk.
    const config = JSON.parse(readFileSync(join(home.dataDir, 'config.json'), 'utf8'));
    const state = JSON.parse(readFileSync(join(home.dataDir, 'state.json'), 'utf8'));
    assert.equal(readFileSync(join(home.dataDir, 'seal.key')).length, 32, where);
    // Old or new: the last answered name, or the one in flight.
    const m = /^shop (\d+)$/.exec(config.business?.name ?? '');
    if (business.acked >= 0 || m) {
      assert.ok(m, `${where}: ${JSON.stringify(config.business)}`);
      assert.ok([business.acked, business.sent].includes(Number(m[1])), `${where}: ${m[1]} of ${JSON.stringify(business)}`);
    }
    const stored = new Set((state.media ?? []).map((p) => p.id));
    for (const id of photos) assert.ok(stored.has(id), `${where}: answered photo ${id} lost`);
    assert.ok(stored.size <= photos.size + 1, `${where}: ${stored.size} stored, ${photos.size} answered`);
    for (const id of stored) photos.add(id);  // one in flight may have landed

    // The next start reads it all, the keys still open, and nothing of the
    // cut-off uploads is left.
    run = start(home);
    ({ port, token } = await run.ready);
    cookie = await session(port, token);
    assert.deepEqual(readdirSync(home.dataDir).filter((n) => n.startsWith('upload-')), [], where);
    const status = (await call('GET', '/api/status')).body;
    assert.equal(status.business.name, config.business?.name ?? '', where);
    assert.equal(status.adsReady, true, where);
    if (m) business = { acked: Number(m[1]), sent: Number(m[1]) };
    assert.equal((await call('POST', '/api/keys', {})).status, 200, `${where}: the stored keys no longer open`);
    const listed = new Set((await call('GET', '/api/media')).body.media.map((p) => p.id));
    assert.deepEqual(listed, stored, where);
  }
  assert.deepEqual(await run.stop(), { code: 0, signal: null });
  assert.ok(existsSync(join(home.dataDir, 'config.json')));
  t.diagnostic(`${rounds} kills, ${answered} answered saves`);
});
