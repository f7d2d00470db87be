// The new-ad tab: writing, provinces, checking with previews, creating with
// the request key rules, and starting the new campaign.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedSetup, openPage, recordApi, addPhoto, skipReason, money, screenshot, checkAccess } from './lib/harness.mjs';
import { until, seen, seenAll } from './lib/wait.mjs';

describe('new ad', { skip: skipReason }, () => {
  const shared = sharedSetup({ configured: true });

  test('write, edit, check with previews, create (key kept after a failure, renewed after success) and start', async (t) => {
    const { browser, fakes, prog } = shared;
    t.after(() => fakes.clear('zernio'));
    const page = await openPage(browser, prog);
    t.after(() => page.close());
    const writes = recordApi(page, '/api/write');
    const checks = recordApi(page, '/api/check');
    const creates = recordApi(page, '/api/create');
    await until(async () => assert.notEqual(await seen(page, '#tabs'), null));

    // Writing needs a picked photo first, and asks nothing of the server.
    await page.getByRole('button', { name: '+ إعلان جديد' }).click();
    await until(async () => assert.notEqual(await seen(page, '#tab-create'), null));
    assert.equal(await page.locator('#tabs button.on').innerText(), 'إعلان جديد');
    assert.equal(await page.locator('#budgetCur').textContent(), '(DZD)');
    await page.click('#writeBtn');
    await until(async () => assert.equal(await seen(page, '#writeErr'), 'اختار صورة ولا فيديو أولًا.'));
    assert.equal(writes.length, 0);
    assert.equal(await seen(page, '#card3'), null);

    await page.getByRole('button', { name: '+ زيد صورة ولا فيديو' }).click();
    await addPhoto(page, 'Rf mafatih');
    await page.click('#tabs [data-tab=create]');
    await page.locator('#pGrid button.tface', { hasText: 'Rf mafatih' }).click();
    const mediaId = (await prog.call('GET', '/api/media')).body.media[0].id;

    await page.fill('#fProduct', 'رف جداري خشب للمفاتيح');
    await page.fill('#fPrice', '2900 دج');
    await page.getByRole('button', { name: 'واتساب' }).click();
    // The key the form holds, read from the page's shared state.
    const requestKey = () => page.evaluate(async () => (await import('/js/state.js')).draft.requestKey);
    const keyAtLoad = await requestKey();
    assert.match(keyAtLoad, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    const written = page.waitForResponse((r) => r.url().endsWith('/api/write'));
    await page.click('#writeBtn');
    const w = await (await written).json();
    await until(async () => assert.notEqual(await seen(page, '#card3'), null));
    assert.deepEqual(writes[0].body, { mediaId, product: 'رف جداري خشب للمفاتيح', price: '2900 دج', extra: '', goal: 'whatsapp' });
    assert.equal(w.drafts.length, 3);
    assert.equal(await seen(page, '#writeBtn'), '✨ اكتبلي الإعلان');
    assert.notEqual(await requestKey(), keyAtLoad, 'a writing takes a new key');

    // The first text is chosen and fills the four fields.
    assert.deepEqual(await page.locator('#choices .choice').evaluateAll((bs) => bs.map((b) => b.classList.contains('on'))), [true, false, false]);
    assert.equal(await page.locator('#choices .choice b').first().innerText(), w.drafts[0].headline);
    const fields = async () => ({
      headline: await page.inputValue('#fHeadline'), body: await page.inputValue('#fBody'),
      welcome: await page.inputValue('#fWelcome'), prefill: await page.inputValue('#fPrefill'),
    });
    const pick = (d) => ({ headline: d.headline, body: d.body, welcome: d.welcome, prefill: d.prefill });
    assert.deepEqual(await fields(), pick(w.drafts[0]));
    await page.fill('#fHeadline', 'عنوان بدلتو أنا');
    await page.locator('#choices .choice').nth(1).click();
    assert.deepEqual(await fields(), pick(w.drafts[1]), 'another text overwrites edited fields');

    // Tips, audience, name and budget from the answer.
    assert.equal(await seen(page, '#tips'), w.tips.map((s) => `💡 ${s}`).join('\n'));
    assert.equal(await page.inputValue('#fName'), w.name);
    assert.equal(Number(await page.inputValue('#fBudget')), w.budget);
    assert.equal(Number(await page.inputValue('#fAgeMin')), w.audience.ageMin);
    assert.equal(Number(await page.inputValue('#fAgeMax')), w.audience.ageMax);
    assert.equal(await page.inputValue('#fGender'), w.audience.gender);
    if (w.audience.why) assert.equal(await seen(page, '#why'), `🎯 ${w.audience.why}`);
    assert.equal((await seenAll(page, '#wChips .chip[aria-pressed=true]')).length, w.audience.wilayaIds.length);
    await screenshot(page, 'newad-written-1280');
    await checkAccess(page, 'new ad with its texts');

    // Provinces: by number exactly, by French name in lower case.
    const chips = () => seenAll(page, '#wChips .chip');
    await page.fill('#wSearch', '16');
    await until(async () => assert.deepEqual(await chips(), ['16 الجزائر']));
    await page.fill('#wSearch', 'oran');
    await until(async () => assert.deepEqual(await chips(), ['31 وهران']));
    await page.getByRole('button', { name: '31 وهران' }).click();
    await page.fill('#wSearch', 'تلمسان');
    await until(async () => assert.deepEqual(await chips(), ['13 تلمسان']));
    await page.getByRole('button', { name: '13 تلمسان' }).click();
    await page.fill('#wSearch', '');
    const chosen = [...new Set([...w.audience.wilayaIds, 31, 13])].sort((a, b) => a - b);
    await until(async () => assert.equal(await seen(page, '#wCount'), `(${chosen.length} مختارة)`));
    assert.equal((await chips()).length, 58);

    // A refused check: Facebook's reason, no previews.
    await fakes.script('zernio', { method: 'POST', path: '/ads/messaging', status: 400,
      body: { error: { message: 'Ad text is too long for this placement', param: 'body' } }, times: 1 });
    await page.click('#checkBtn');
    await until(async () => assert.match(await seen(page, '#checkErr') || '', /^❌ فيسبوك رفض: /));
    assert.equal(await seen(page, '#card5'), null);

    // An accepted check: the preview frames, sandboxed, from Facebook only.
    await page.click('#checkBtn');
    await until(async () => assert.notEqual(await seen(page, '#card5'), null));
    assert.equal(await seen(page, '#checkErr'), null);
    const frames = await page.locator('#previews iframe').evaluateAll((fs) => fs.map((f) => ({
      src: f.src, sandbox: f.getAttribute('sandbox'), referrer: f.referrerPolicy, loading: f.loading, w: f.width, h: f.height,
    })));
    assert.ok(frames.length >= 1);
    for (const f of frames) {
      assert.match(f.src, /^https:\/\/www\.facebook\.com\/ads\/api\/preview_iframe\.php\?/);
      assert.ok(!f.src.includes('&amp;'));
      assert.deepEqual([f.sandbox, f.referrer, f.loading, f.w, f.h], ['allow-scripts allow-same-origin', 'no-referrer', 'lazy', '340', '560']);
    }
    assert.equal(await seen(page, '#noPreview'), null);
    assert.equal(await seen(page, '#createBtn'), 'أنشئ الإعلان (موقوف)');
    const sent = checks.at(-1).body;
    assert.equal(sent.requestKey, checks[0].body.requestKey, 'a check keeps the key');
    assert.deepEqual({ ...sent, requestKey: undefined }, {
      requestKey: undefined, name: w.name, destination: 'whatsapp', mediaId, headline: w.drafts[1].headline, body: w.drafts[1].body,
      welcome: w.drafts[1].welcome, prefill: w.drafts[1].prefill, budget: w.budget, budgetType: 'daily', startDate: '', endDate: '',
      wilayaIds: chosen, ageMin: w.audience.ageMin, ageMax: w.audience.ageMax, gender: w.audience.gender,
    });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.locator('#card4').scrollIntoViewIfNeeded();
    await screenshot(page, 'newad-1280');
    await page.locator('#card5').scrollIntoViewIfNeeded();
    await screenshot(page, 'newad-preview-1280');
    await page.setViewportSize({ width: 400, height: 800 });
    await screenshot(page, 'newad-400');
    await page.setViewportSize({ width: 1280, height: 800 });
    await checkAccess(page, 'new ad with its previews');

    // A failed creation keeps the key; the next attempt sends the same one.
    await fakes.script('zernio', { method: 'POST', path: '/ads/messaging', status: 500, body: { error: { message: 'Temporary failure' } }, times: 1 });
    await page.click('#createBtn');
    await until(async () => assert.equal(await seen(page, '#crErr'), 'Temporary failure'));
    assert.notEqual(await seen(page, '#createBtn'), null);
    await page.click('#createBtn');
    await until(async () => assert.notEqual(await seen(page, '#result'), null));
    assert.equal(creates.length, 2);
    assert.equal(creates[1].body.requestKey, creates[0].body.requestKey);
    assert.equal(creates[0].body.requestKey, sent.requestKey);
    assert.equal(await seen(page, '#createBtn'), null);
    assert.equal(await seen(page, '#crErr'), null);
    assert.match(await seen(page, '#result'), /^✅ الإعلان تسجّل في حسابك وهو موقوف\. ما يصرف والو حتى تطلقو\./);
    const newKey = await requestKey();
    assert.notEqual(newKey, sent.requestKey, 'a success takes a new key');

    // Starting from the result box: the confirmation, then the dashboard.
    await page.getByRole('button', { name: '▶ أطلقو دروك' }).click();
    await until(async () => assert.equal(await seen(page, '#dlgText'), `الإعلان يبدا يصرف من حسابك: ${money(w.budget)} في اليوم.\nتقدر توقفو وقتما حبيت.`));
    assert.equal(await seen(page, '#dlgTitle'), `تطلق «${w.name}»؟`);
    await page.click('#dlgYes');
    await until(async () => assert.notEqual(await seen(page, '#tab-dash'), null));
    const row = page.locator('#cRows tr', { hasText: w.name });
    await until(async () => assert.equal(await row.locator('.pill').innerText(), 'شغّال'));

    // The form outlives the tab change; a second ad goes out with the new key.
    await page.click('#tabs [data-tab=create]');
    assert.equal(await page.inputValue('#fHeadline'), w.drafts[1].headline);
    await page.click('#checkBtn');
    await until(async () => assert.notEqual(await seen(page, '#createBtn'), null));
    assert.equal(await seen(page, '#result'), null);
    await page.click('#createBtn');
    await until(async () => assert.notEqual(await seen(page, '#result'), null));
    assert.equal(creates.at(-1).body.requestKey, newKey);
    assert.deepEqual(page.errors, []);
    assert.deepEqual(page.outside().filter((u) => !/^https:\/\/www\.facebook\.com\/ads\/api\/preview_iframe\.php\?/.test(u)), [],
      'nothing but Facebook preview frames is loaded from outside');
  });

  test('preview frames are built only from https Facebook frame addresses', async (t) => {
    const { browser, prog } = shared;
    const page = await openPage(browser, prog);
    t.after(() => page.close());
    await until(async () => assert.notEqual(await seen(page, '#tabs'), null));
    const cases = [
      ['<iframe src="https://www.facebook.com/ads/api/preview_iframe.php?d=AQ1&amp;t=AQ2" width="274"></iframe>', 'https://www.facebook.com/ads/api/preview_iframe.php?d=AQ1&t=AQ2'],
      ["<iframe src='https://facebook.com/ads/api/preview_iframe.php?d=1'></iframe>", 'https://facebook.com/ads/api/preview_iframe.php?d=1'],
      ['<img src="https://evil.example/x.png"><iframe src="https://www.facebook.com/p"></iframe>', 'https://www.facebook.com/p'],
      ['<iframe src="http://www.facebook.com/p"></iframe>', null],
      ['<iframe src="https://www.facebook.com.evil.example/p"></iframe>', null],
      ['<iframe src="https://www.facebook.com@evil.example/p"></iframe>', null],
      ['<iframe src="https://www.facebook.com:8443/p"></iframe>', null],
      ['<iframe src="https://m.facebook.com/p"></iframe>', null],
      ['<iframe data-src="https://www.facebook.com/p"></iframe>', null],
      ['<iframe src="javascript:alert(1)"></iframe>', null],
      ['<p>no frame</p>', null],
      [null, null],
    ];
    const got = await page.evaluate(async (list) => {
      const { previewFrame } = await import('/js/newad.js');
      return list.map(([html]) => {
        const f = previewFrame(html);
        return f ? f.src : null;
      });
    }, cases);
    assert.deepEqual(got, cases.map(([, want]) => want));
  });

  // How many preview frames have not yet shown their page.
  const previewsLoaded = async (page) => {
    let loading = 0;
    for (const frame of await page.$$('#previews iframe')) {
      const doc = await frame.contentFrame();
      const ready = doc && doc.url().startsWith('https://www.facebook.com/') &&
        (await doc.evaluate(() => document.readyState).catch(() => '')) === 'complete';
      if (!ready) loading++;
    }
    return { loading };
  };

  test('the keyboard alone, with a focus ring at every stop, goes from the tab bar to a created ad', async (t) => {
    const { browser, prog } = shared;
    const setup = await openPage(browser, prog);
    await until(async () => assert.notEqual(await seen(setup, '#tabs'), null));
    await addPhoto(setup, 'Keyboard photo');
    await setup.close();

    const page = await openPage(browser, prog);
    t.after(() => page.close());
    const creates = recordApi(page, '/api/create');
    await until(async () => assert.notEqual(await seen(page, '#tab-dash'), null));
    const ringless = [];
    // Presses Tab until the focus is on an element that matches; every
    // element passed on the way must show its focus ring.
    const tabTo = async (selector, text = '', max = 150) => {
      const stops = [];
      for (let i = 0; i < max; i++) {
        await page.keyboard.press('Tab');
        const at = await page.evaluate(([sel, txt]) => {
          const e = document.activeElement;
          if (!e || e === document.body || e.tagName === 'IFRAME') return { match: false, ring: true };
          const style = getComputedStyle(e);
          // The last stop of a date field is its calendar button, inside the
          // field: the field no longer matches :focus, and the button's own
          // ring (the stylesheet's rule for it) cannot be read from here.
          const calendar = e.type === 'date' && !e.matches(':focus');
          const ring = calendar || (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2);
          return { match: e.matches(sel) && e.textContent.includes(txt), ring, name: e.id || e.textContent.trim().slice(0, 30) };
        }, [selector, text]);
        if (!at.ring) ringless.push(at.name);
        if (at.match) return;
        stops.push(at.name ?? '(body or frame)');
      }
      throw new Error(`the keyboard never reached ${selector}; its last stops: ${stops.slice(-40).join(' | ')}`);
    };
    const key = (k) => page.keyboard.press(k);

    await tabTo('#tabs [data-tab=create]');
    await key('Enter');
    await until(async () => assert.notEqual(await seen(page, '#tab-create'), null));
    await tabTo('#pGrid button.tface', 'Keyboard photo');
    await key('Space');
    await until(async () => assert.deepEqual(await seenAll(page, '#pGrid .tface.picked .cap'), ['Keyboard photo']));
    await tabTo('#fProduct');
    await page.keyboard.type('رف جداري خشب');
    await tabTo('#destSeg [data-dest=whatsapp]');
    await key('Space');
    assert.equal(await page.getAttribute('#destSeg [data-dest=whatsapp]', 'aria-pressed'), 'true');
    await tabTo('#writeBtn');
    await key('Enter');
    await until(async () => assert.notEqual(await seen(page, '#card3'), null));
    await tabTo('#choices .choice:nth-child(2)');
    await key('Space');
    assert.equal(await page.getAttribute('#choices .choice:nth-child(2)', 'aria-pressed'), 'true');
    await tabTo('#fGender');
    const gender = await page.inputValue('#fGender');
    await key(gender === 'female' ? 'ArrowUp' : 'ArrowDown');
    assert.notEqual(await page.inputValue('#fGender'), gender, 'the arrows change the choice');
    await tabTo('#wSearch');
    await page.keyboard.type('تلمسان');
    await tabTo('#wChips .chip');
    const wasOn = await page.evaluate(() => document.activeElement.getAttribute('aria-pressed'));
    await key('Enter');
    await until(async () => assert.notEqual(await page.evaluate(() => document.activeElement.getAttribute('aria-pressed')), wasOn));
    await tabTo('#checkBtn');
    await key('Enter');
    await until(async () => assert.notEqual(await seen(page, '#createBtn'), null));
    // The previews load lazily while the card scrolls in; a Tab that enters
    // a frame while it swaps documents is lost, so the frames are let finish.
    await until(async () => assert.deepEqual(await previewsLoaded(page), { loading: 0 }));
    await tabTo('#createBtn');
    await key('Enter');
    await until(async () => assert.notEqual(await seen(page, '#result'), null));
    assert.equal(creates.length, 1);
    assert.equal(creates[0].body.destination, 'whatsapp');
    assert.equal(creates[0].body.wilayaIds.includes(13), wasOn !== 'true');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '▶ أطلقو دروك', 'the focus waits on the next step');
    assert.deepEqual(ringless, [], 'every stop shows its focus ring');
    assert.deepEqual(page.errors, []);
  });

  test('a check without any Facebook frame still lets the ad be created, with the hint', async (t) => {
    const { browser, prog } = shared;
    const page = await openPage(browser, prog);
    t.after(() => page.close());
    await until(async () => assert.notEqual(await seen(page, '#tabs'), null));
    await page.route('**/api/check', (route) => route.fulfill({ contentType: 'application/json',
      body: JSON.stringify({ check: { ok: true, message: '' }, previews: [{ format: 'MOBILE_FEED_STANDARD', html: '<iframe src="https://cdn.example/x"></iframe><script>window.__owned=1</script>' }] }) }));
    await page.route('**/api/write', (route) => route.fulfill({ contentType: 'application/json',
      body: JSON.stringify({ drafts: [{ angle: '<b>x</b>', headline: '<img src=x onerror="window.__owned=1">', body: 'سطر\nسطر', welcome: '', prefill: '' }],
        audience: { ageMin: 25, ageMax: 45, gender: 'female', wilayaIds: [16, 31], why: '' }, name: 'Test', budget: 500, tips: null }) }));
    await page.click('#tabs [data-tab=create]');
    await page.evaluate(async () => { (await import('/js/state.js')).draft.mediaId = 'aaaaaaaaaaaaaaaaaaaaaaaa'; });
    await page.fill('#fProduct', 'x');
    await page.click('#writeBtn');
    await until(async () => assert.notEqual(await seen(page, '#card3'), null));
    assert.equal(await seen(page, '#tips'), null, 'no tips, no box');
    assert.equal(await seen(page, '#why'), null);
    assert.equal(await page.locator('#choices .choice b').innerText(), '<img src=x onerror="window.__owned=1">', 'answers are shown as text');
    assert.equal(await seen(page, '#wCount'), '(2 مختارة)');
    await page.click('#checkBtn');
    await until(async () => assert.equal(await seen(page, '#noPreview'), 'فيسبوك قبل الإعلان، بصح ما بعثش المعاينة. تقدر تكمّل.'));
    assert.equal(await page.locator('#previews iframe').count(), 0);
    assert.notEqual(await seen(page, '#createBtn'), null);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
  });
});
