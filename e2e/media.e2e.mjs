// The media library: photos shrunk in the page and sent with progress,
// videos followed while Facebook prepares them, removal.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedSetup, startProgram, openPage, skipReason, screenshot, makePng, jpegSize, checkAccess } from './lib/harness.mjs';
import { until, seen, seenAll } from './lib/wait.mjs';

describe('media library', { skip: skipReason }, () => {
  const shared = sharedSetup();

  // Bodies the page sent to the upload route, in order.
  function recordUploads(page) {
    const seenUploads = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname === '/api/media/upload') seenUploads.push({ query: Object.fromEntries(u.searchParams), body: r.postDataBuffer(), type: r.headers()['content-type'] });
    });
    return seenUploads;
  }

  // Every text the upload line showed, as it changed.
  async function watchUploadText(page) {
    await page.evaluate(() => {
      window.__upTexts = [];
      new MutationObserver(() => window.__upTexts.push(document.getElementById('upText').textContent))
        .observe(document.getElementById('upText'), { childList: true, characterData: true, subtree: true });
    });
    return () => page.evaluate(() => window.__upTexts);
  }

  test('a large photo is shrunk to a JPEG on white, sent with progress and shown as a tile', async (t) => {
    const { browser, fakes } = shared;
    const prog = await startProgram(fakes, { configured: true });
    t.after(() => prog.stop());
    // On loopback the whole body is sent at once, so Chromium reports only
    // 100 %; a progress report part way is added before each upload starts,
    // and what the page shows for it is noted.
    const init = () => {
      window.__midway = [];
      const send = XMLHttpRequest.prototype.send;
      XMLHttpRequest.prototype.send = function (body) {
        const total = body && body.size;
        if (total) {
          this.upload.dispatchEvent(new ProgressEvent('progress', { lengthComputable: true, loaded: Math.round(total * 0.426), total }));
          window.__midway.push([document.getElementById('upText').textContent, document.getElementById('upBar').style.width,
            document.getElementById('upProg').getAttribute('aria-valuenow'), !document.getElementById('upBox').hidden]);
        }
        return send.call(this, body);
      };
    };
    let uploads;
    const page = await openPage(browser, prog, { init, setup: (p) => { uploads = recordUploads(p); } });
    t.after(() => page.close());
    await until(async () => assert.notEqual(await seen(page, '#tabs'), null));
    await page.click('#tabs [data-tab=media]');
    await until(async () => assert.equal(await seen(page, '#mGrid'), 'ما كاين حتى صورة ولا فيديو بعد.'));
    const texts = await watchUploadText(page);

    const png = await makePng(page, 3000, 2000);
    await page.setInputFiles('#photoFile', { name: 'Table salon.final.png', mimeType: 'image/png', buffer: png });
    await until(async () => assert.deepEqual(await seenAll(page, '#mGrid .cap'), ['Table salon.final']), { timeout: 60000 });

    assert.equal(uploads.length, 1);
    const up = uploads[0];
    assert.deepEqual(up.query, { kind: 'image', type: 'image/jpeg', name: 'Table salon.final' });
    assert.equal(up.type, 'application/octet-stream');
    assert.deepEqual(jpegSize(up.body), { width: 1600, height: 1067 });
    // The transparent band became white; the drawn parts kept their colour.
    const [corner, inside] = await page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const img = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
      const c = new OffscreenCanvas(img.width, img.height);
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return [[...g.getImageData(10, 10, 1, 1).data], [...g.getImageData(1500, 10, 1, 1).data]];
    }, up.body.toString('base64'));
    assert.ok(corner.slice(0, 3).every((v) => v > 245), `white where transparent: ${corner}`);
    assert.ok(inside[0] < 40 && inside[1] > 100, `green kept: ${inside}`);

    assert.deepEqual(await page.evaluate(() => window.__midway), [['جاري الرفع 42%', '42%', '42', true]]);
    const shown = await texts();
    assert.ok(shown.includes('نبعثوه لفيسبوك…'), `hand-over shown at 100 %: ${shown.join(' | ')}`);
    assert.equal(await seen(page, '#upBox'), null, 'the upload box hides at the end');
    assert.equal(await page.locator('#mGrid img').getAttribute('referrerpolicy'), 'no-referrer');
    await screenshot(page, 'media-1280');
    await checkAccess(page, 'media');

    // A photo already small keeps its size.
    await page.setInputFiles('#photoFile', { name: 'small.png', mimeType: 'image/png', buffer: await makePng(page, 1200, 800) });
    await until(async () => assert.equal(uploads.length, 2));
    await until(async () => assert.deepEqual(await seenAll(page, '#mGrid .cap'), ['small', 'Table salon.final']));
    assert.deepEqual(jpegSize(uploads[1].body), { width: 1200, height: 800 });

    // Removal asks first, then the tile goes.
    await page.getByRole('button', { name: 'نحّي small' }).click();
    await until(async () => assert.equal(await seen(page, '#dlgTitle'), 'تنحّيها من القائمة؟'));
    assert.equal(await seen(page, '#dlgText'), 'تبقى في مكتبة فيسبوك، والإعلانات لي فيها ما يتبدلوش.');
    await page.getByRole('button', { name: 'نحّيها' }).click();
    await until(async () => assert.deepEqual(await seenAll(page, '#mGrid .cap'), ['Table salon.final']));

    await page.setViewportSize({ width: 400, height: 800 });
    await screenshot(page, 'media-400');
    assert.deepEqual(page.errors, []);
  });

  test('three photos: the second fails, the third is not sent, the list is read again', async (t) => {
    const { browser, fakes } = shared;
    const prog = await startProgram(fakes, { configured: true });
    t.after(() => prog.stop());
    t.after(() => fakes.clear('zernio'));
    const page = await openPage(browser, prog);
    t.after(() => page.close());
    await until(async () => assert.notEqual(await seen(page, '#tabs'), null));
    await page.click('#tabs [data-tab=media]');
    const uploads = recordUploads(page);
    let lists = 0;
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/media') lists++; });
    const png = await makePng(page, 300, 200);
    // Scripts are taken newest first: the first upload goes through, the
    // second is refused by the fake.
    await fakes.script('zernio', { method: 'POST', path: '/ads/images', status: 400, body: { error: { message: 'Image too small' } }, times: 1 });
    await fakes.script('zernio', { method: 'POST', path: '/ads/images', status: 201,
      body: { image: { hash: 'abc123', url: new URL(fakes.settings.zernioBase).origin + '/files/images/abc123.jpg' } }, times: 1 });
    await page.setInputFiles('#photoFile', ['one', 'two', 'three'].map((n) => ({ name: `${n}.png`, mimeType: 'image/png', buffer: png })));
    await until(async () => assert.match(await seen(page, '#mErr') || '', /^ما قدرناش نبعثو الصورة لفيسبوك: /));
    assert.deepEqual(uploads.map((u) => u.query.name), ['one', 'two']);
    await until(async () => assert.deepEqual(await seenAll(page, '#mGrid .cap'), ['one']));
    assert.ok(lists >= 1);
    assert.equal(await seen(page, '#upBox'), null);
  });

  test("a video shows as being prepared, is read again every 15 s and becomes pickable; the page's own size limit", async (t) => {
    const { browser, fakes } = shared;
    const prog = await startProgram(fakes, { configured: true });
    t.after(() => prog.stop());
    const page = await openPage(browser, prog, { clock: true });
    t.after(() => page.close());
    await until(async () => assert.notEqual(await seen(page, '#tabs'), null));
    await page.click('#tabs [data-tab=media]');
    const uploads = recordUploads(page);
    let lists = 0;
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/media') lists++; });
    // How often the page has drawn a media grid (the tab's or the new-ad
    // picker's): it plans its next re-read in the same step as a drawing.
    await page.evaluate(() => {
      window.__draws = 0;
      for (const id of ['mGrid', 'pGrid']) {
        new MutationObserver(() => { window.__draws++; }).observe(document.getElementById(id), { childList: true });
      }
    });
    const draws = () => page.evaluate(() => window.__draws);

    const mp4 = Buffer.concat([Buffer.from([0, 0, 0, 0x18]), Buffer.from('ftypmp42'), Buffer.alloc(4096, 7)]);
    // Moves the clock by 15 s and waits until the page has drawn the list
    // it read then and planned its next re-read (if any).
    const reread = async () => {
      const before = lists;
      const drawn = await draws();
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/media');
      await page.clock.runFor(15000);
      await answered;
      await until(async () => assert.ok(await draws() > drawn));
      assert.equal(lists, before + 1);
    };
    // The fake reports a video ready on its third status check, and every
    // listing checks each video still being prepared once.
    await page.setInputFiles('#videoFile', { name: 'demo clip.mp4', mimeType: 'video/mp4', buffer: mp4 });
    await until(async () => assert.deepEqual(await seenAll(page, '#mGrid .cap'), ['🎬 ⏳ يتجهّز… demo clip']));
    assert.deepEqual(uploads[0].query, { kind: 'video', type: 'video/mp4', name: 'demo clip' });
    await screenshot(page, 'media-video-1280');
    await reread();
    await until(async () => assert.deepEqual(await seenAll(page, '#mGrid .cap'), ['🎬 ⏳ يتجهّز… demo clip']));
    await reread();
    await until(async () => assert.deepEqual(await seenAll(page, '#mGrid .cap'), ['🎬 demo clip']));
    // Nothing is being prepared any more: no further re-reads.
    const settled = lists;
    await page.clock.runFor(60000);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(lists, settled);

    // A second video, followed from the new-ad tab, where it cannot be
    // picked until a re-read finds it ready.
    await page.setInputFiles('#videoFile', { name: 'second.mov', mimeType: 'video/quicktime', buffer: mp4 });
    await until(async () => assert.deepEqual(await seenAll(page, '#mGrid .cap'), ['🎬 ⏳ يتجهّز… second', '🎬 demo clip']));
    assert.deepEqual(uploads[1].query, { kind: 'video', type: 'video/quicktime', name: 'second' });
    await page.click('#tabs [data-tab=create]');
    const second = page.locator('#pGrid button.tface', { hasText: 'second' });
    await until(async () => assert.equal(await second.locator('.cap').innerText(), '🎬 ⏳ يتجهّز… second'));
    assert.equal(await second.isDisabled(), true);
    await second.click({ force: true });
    assert.equal(await second.getAttribute('aria-pressed'), 'false');
    await reread();
    await until(async () => assert.equal(await second.isDisabled(), false));
    await second.click();
    assert.equal(await second.getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('#pGrid .tdel').count(), 0, 'no removal in the picker');

    // The size test of the page: 250 MiB passes, one byte more never leaves.
    await page.click('#tabs [data-tab=media]');
    await page.route('**/api/media/upload*', (route) => route.fulfill({ status: 201, contentType: 'application/json', body: '{"media":{}}' }));
    const sizes = [250 * 1024 * 1024 + 1, 250 * 1024 * 1024];
    const results = [];
    for (const size of sizes) {
      const before = uploads.length;
      // A file of that size chosen in the video field, without the bytes: the
      // page reads only its name, size and type before deciding. Done once
      // the page has drawn the list it reads after sending.
      await page.evaluate((n) => new Promise((resolve) => {
        const input = document.getElementById('videoFile');
        Object.defineProperty(input, 'files', { configurable: true, get: () => [{ name: 'big.mp4', size: n, type: '' }] });
        new MutationObserver((_, grid) => { grid.disconnect(); resolve(); })
          .observe(document.getElementById('mGrid'), { childList: true });
        input.dispatchEvent(new Event('change'));
      }), size);
      results.push({ sent: uploads.length - before, error: await seen(page, '#mErr') });
    }
    assert.deepEqual(results, [
      { sent: 0, error: 'الفيديو كبير بزاف: الحد 250 ميغا.' },
      { sent: 1, error: null },
    ]);
    assert.deepEqual(uploads.at(-1).query, { kind: 'video', type: 'video/mp4', name: 'big' });
  });
});
