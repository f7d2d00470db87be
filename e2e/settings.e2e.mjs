// The settings tab: business and limits, accounts, the update line, and a
// forced rerun of the setup.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { sharedSetup, startProgram, openPage, recordApi, skipReason, FAKE, screenshot, checkAccess } from './lib/harness.mjs';
import { until, seen } from './lib/wait.mjs';

describe('settings', { skip: skipReason }, () => {
  const shared = sharedSetup();

  // A configured program on the settings tab, its update line showing the
  // version; the home fake's scripts are cleared afterwards.
  const openUpdateLine = async (t) => {
    const { browser, fakes } = shared;
    const prog = await startProgram(fakes, { configured: true });
    t.after(() => prog.stop());
    t.after(() => fakes.clear('home'));
    const page = await openPage(browser, prog);
    t.after(() => page.close());
    await until(async () => assert.notEqual(await seen(page, '#tabs'), null));
    await page.click('#tabs [data-tab=settings]');
    await until(async () => assert.equal(await seen(page, '#updLine'), 'نسختك: 1.0.0'));
    return { fakes, page };
  };

  // Version 1.0.1 offered with the test release key's signature; with
  // `critical`, in the second signature's form.
  const signedOffer = (fakes, notes, { critical } = {}) => {
    const bytes = Buffer.from('QalveroAds fake update executable\n');
    const latest = { version: '1.0.1', url: `${fakes.settings.homeBase}/download/QalveroAds-1.0.1`,
      sha256: createHash('sha256').update(bytes).digest('hex'), size: bytes.length, notes };
    latest.signature = fakes.signOffer(latest);
    if (critical === undefined) return latest;
    Object.assign(latest, { critical, keyId: fakes.keyId });
    latest.signature2 = fakes.signOffer2(latest);
    return latest;
  };

  test('saves the business and limits; empty amounts bring back the currency defaults', async (t) => {
    const { browser, fakes } = shared;
    const prog = await startProgram(fakes, { configured: true });
    t.after(() => prog.stop());
    const page = await openPage(browser, prog);
    t.after(() => page.close());
    const saves = recordApi(page, '/api/business');
    await until(async () => assert.notEqual(await seen(page, '#tabs'), null));
    await page.click('#tabs [data-tab=settings]');
    const st = (await prog.call('GET', '/api/status')).body;

    await until(async () => assert.equal(await page.inputValue('#sName'), 'بوتيك أمينة'));
    assert.equal(await page.inputValue('#sSells'), st.business.sells);
    assert.equal(await page.inputValue('#sTarget'), '');
    assert.equal(await page.getAttribute('#sTarget', 'placeholder'), String(st.target));
    assert.equal(await page.getAttribute('#sCap', 'placeholder'), String(st.cap));
    assert.equal(await page.locator('label[for=sCap]').innerText(), 'أقصى ميزانية في اليوم (DZD)');
    assert.equal(await seen(page, '#sPage'), FAKE.pageName);
    assert.equal(await seen(page, '#sAd'), FAKE.adAccountName);
    assert.equal(await seen(page, '#sCur'), 'DZD');
    assert.equal(await page.locator('#sDir').textContent(), st.dataDir);
    assert.equal(await page.locator('#sDir').evaluate((e) => e.parentElement.textContent),
      `بياناتك في: ${st.dataDir}. مفاتيحك مشفّرة لمستخدم ويندوز هذا فقط.`);
    assert.equal(await seen(page, '#updLine'), `نسختك: ${st.version}`);
    assert.equal(await seen(page, '#updNow'), null);
    assert.equal(await seen(page, '#updCheck'), 'ابحث عن تحديث');
    await screenshot(page, 'settings-1280');
    await checkAccess(page, 'settings');

    await page.fill('#sName', '');
    await page.click('#sSave');
    await until(async () => assert.equal(await seen(page, '#sErr'), 'اكتب اسم نشاطك'));
    assert.equal(await seen(page, '#sSaved'), null);

    await page.fill('#sName', 'بوتيك أمينة للأطفال');
    await page.fill('#sTarget', '150.5');
    await page.fill('#sCap', '2500');
    await page.click('#sSave');
    await until(async () => assert.equal(await seen(page, '#sSaved'), 'تم الحفظ'));
    assert.equal(await seen(page, '#sErr'), null);
    assert.deepEqual(saves.at(-1).body, { name: 'بوتيك أمينة للأطفال', sells: st.business.sells, targetCost: 150.5, dailyCap: 2500 });
    let now = (await prog.call('GET', '/api/status')).body;
    assert.equal(now.target, 150.5);

    await page.fill('#sTarget', '');
    await page.fill('#sCap', '');
    await page.click('#sSave');
    await until(async () => assert.equal(saves.length, 3));
    assert.equal(saves.at(-1).body.targetCost, 0);
    assert.equal(saves.at(-1).body.dailyCap, 0);
    await until(async () => assert.equal(await seen(page, '#sSaved'), 'تم الحفظ'));
    now = (await prog.call('GET', '/api/status')).body;
    await page.click('#tabs [data-tab=dash]');
    await page.click('#tabs [data-tab=settings]');
    await until(async () => assert.equal(await page.getAttribute('#sTarget', 'placeholder'), String(now.target)));
    assert.equal(now.target, st.target, 'the default is back');
    assert.equal(await page.inputValue('#sCap'), '');
    await page.setViewportSize({ width: 400, height: 800 });
    await screenshot(page, 'settings-400');
    assert.deepEqual(page.errors, []);
  });

  test('the update line: the version, the result of a check, an offered update', async (t) => {
    const { fakes, page } = await openUpdateLine(t);

    await page.click('#updCheck');
    await until(async () => assert.equal(await seen(page, '#updLine'), 'عندك آخر نسخة: 1.0.0'));

    // The home server refuses: the line shows the server's sentence.
    await fakes.script('home', { method: 'POST', path: '/api/ping', status: 500, body: { error: 'down' }, times: 1 });
    await page.click('#updCheck');
    await until(async () => assert.equal(await seen(page, '#updLine'), 'تعذّر التحقق من وجود تحديث. تحقق من الإنترنت وأعد المحاولة.'));

    const latest = signedOffer(fakes, 'تصليحات صغيرة');
    await fakes.script('home', { method: 'POST', path: '/api/ping', body: { latest }, times: -1 });
    await page.click('#updCheck');
    await until(async () => assert.equal(await seen(page, '#updLine'), 'نسخة جديدة: 1.0.1. تصليحات صغيرة'));
    assert.equal(await seen(page, '#updCheck'), null);
    assert.equal(await seen(page, '#updNow'), 'حدّث الآن');

    // The update itself is not run here (it would replace this program); a
    // refusal shows in the update line and the button comes back.
    await page.route('**/api/update', (route) => route.fulfill({ status: 502, contentType: 'application/json',
      body: JSON.stringify({ error: 'تعذّر التحديث. تحقق من الإنترنت وأعد المحاولة، والبرنامج يعمل كما هو.' }) }));
    await page.click('#updNow');
    await until(async () => assert.equal(await seen(page, '#updLine'), 'تعذّر التحديث. تحقق من الإنترنت وأعد المحاولة، والبرنامج يعمل كما هو.'));
    assert.equal(await page.locator('#updNow').isDisabled(), false);
    assert.equal(await seen(page, '#updNow'), 'حدّث الآن');
  });

  test('a critical update: the settings tab says beforehand that it installs by itself', async (t) => {
    const { fakes, page } = await openUpdateLine(t);
    assert.equal(await seen(page, '#updCritical'), null);

    const latest = signedOffer(fakes, 'تصليح أمان', { critical: true });
    await fakes.script('home', { method: 'POST', path: '/api/ping', body: { latest }, times: -1 });
    await page.click('#updCheck');
    await until(async () => assert.equal(await seen(page, '#updLine'), 'نسخة جديدة: 1.0.1. تصليح أمان'));
    await until(async () => assert.equal(await seen(page, '#updCritical'),
      'هاد التحديث ضروري: البرنامج يركّبو وحدو كي تحلّو المرة الجاية، ولا بعد 24 ساعة على الأكثر. تقدر تضغط «حدّث الآن» باش يتركّب دُرك.'));
    assert.equal(await seen(page, '#updNow'), 'حدّث الآن');
    await checkAccess(page, 'settings-critical');
    assert.deepEqual(page.errors, []);
  });

  test('rerunning the setup starts at step 1 and keeps the saved keys and accounts', async (t) => {
    const { browser, fakes } = shared;
    const prog = await startProgram(fakes, { configured: true });
    t.after(() => prog.stop());
    const page = await openPage(browser, prog);
    t.after(() => page.close());
    const checks = recordApi(page, '/api/check-key');
    const keys = recordApi(page, '/api/keys');
    await until(async () => assert.notEqual(await seen(page, '#tabs'), null));
    await page.click('#tabs [data-tab=settings]');
    await page.getByRole('button', { name: 'غيّر المفاتيح أو الحسابات' }).click();

    await until(async () => assert.equal(await seen(page, '#wHead'), 'مفتاح Zernio'));
    assert.equal(await seen(page, '#tabs'), null);
    assert.equal(await seen(page, '#tab-settings'), null);
    assert.equal(await page.getAttribute('#zKey', 'placeholder'), 'محفوظ. اتركه فارغًا للإبقاء عليه');
    await page.click('#wNext');
    await until(async () => assert.equal(await seen(page, '#wHead'), 'مفتاح Gemini'));
    assert.equal(checks.length, 0, 'an empty field moves on without a test');
    await page.click('#wNext');
    await until(async () => assert.equal(await seen(page, '#wHead'), 'صفحة فيسبوك'));
    assert.deepEqual(keys[0].body, { zernioKey: '', geminiKey: '' });
    await until(async () => assert.equal(await page.getByRole('radio', { name: FAKE.pageName }).isChecked(), true));
    await page.click('#wNext');
    await until(async () => assert.equal(await seen(page, '#wHead'), 'الحساب الإعلاني'));
    await page.click('#wBack');
    await until(async () => assert.equal(await seen(page, '#wHead'), 'صفحة فيسبوك'));
    await page.click('#wNext');
    await until(async () => assert.equal(await seen(page, '#wHead'), 'الحساب الإعلاني'));
    await page.click('#wNext');
    await until(async () => assert.equal(await seen(page, '#wHead'), 'نشاطك وحدودك'));
    assert.equal(await page.inputValue('#bName'), 'بوتيك أمينة');
    await page.click('#wNext');
    await until(async () => assert.notEqual(await seen(page, '#tabs'), null));
    assert.equal(await page.locator('#tabs button.on').innerText(), 'الرئيسية');
    assert.notEqual(await seen(page, '#tab-dash'), null);
    assert.equal(await seen(page, '#wizard'), null);
  });
});
