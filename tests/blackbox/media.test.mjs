import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import https from 'node:https';
import { makeHome, startWithApi, startFakes, request, connectShop } from './lib/program.mjs';

const MiB = 1024 * 1024;

test('uploads stream through the real server: photo kept owner-only, video handed over whole, nothing left behind', async (t) => {
  const fakes = await startFakes({ https: true });  // upload addresses are always https
  t.after(fakes.stop);
  const home = makeHome({ settings: fakes.settings });
  t.after(home.remove);
  const { run, port, cookie, call } = await startWithApi(home);
  t.after(run.stop);
  await connectShop(call, 'zk-media');

  const upload = async (query, bytes) => {
    const res = await request(port, {
      method: 'POST', path: `/api/media/upload?${query}`, body: bytes,
      headers: { Cookie: cookie, Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/octet-stream', 'Content-Length': String(bytes.length) },
    });
    return { status: res.status, body: JSON.parse(res.body.toString()) };
  };

  const photo = Buffer.alloc(8 * MiB, 7);
  photo.set([0xff, 0xd8, 0xff], 0);
  const added = await upload('kind=image&name=Dress', photo);
  assert.equal(added.status, 201, JSON.stringify(added.body));
  const file = join(home.dataDir, 'media', `${added.body.media.id}.jpg`);
  assert.ok(readFileSync(file).equals(photo));
  assert.equal(statSync(file).mode & 0o777, 0o600);

  const tooBig = await upload('kind=image', Buffer.concat([photo, Buffer.from([0])]));
  assert.equal(tooBig.status, 413);
  assert.equal(tooBig.body.error, 'الملف كبير بزاف: الحد 8 ميغا.');

  const video = Buffer.alloc(20 * MiB + 3);
  for (let i = 0; i < video.length; i += 4096) video[i] = i % 251;
  const clip = await upload('kind=video&type=video%2Fmp4&name=Clip', video);
  assert.equal(clip.status, 201, JSON.stringify(clip.body));
  const sink = await new Promise((resolve, reject) => {
    https.get(`${new URL(fakes.settings.zernioBase).origin}/__fake/upload`, { ca: readFileSync(fakes.settings.caFile) }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve(JSON.parse(text)));
    }).on('error', reject);
  });
  assert.equal(sink.size, video.length, JSON.stringify(sink));
  assert.equal(sink.sha256, createHash('sha256').update(video).digest('hex'));

  const listed = (await call('GET', '/api/media')).body.media;
  assert.deepEqual(listed.map((m) => m.name), ['Clip', 'Dress']);
  assert.deepEqual(readdirSync(home.dataDir).filter((n) => n.startsWith('upload-')), []);

  assert.equal((await call('POST', '/api/media/delete', { id: added.body.media.id })).status, 200);
  assert.deepEqual(readdirSync(join(home.dataDir, 'media')), []);
});
