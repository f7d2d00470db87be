// The page's frame and the setup wizard, as a new user meets them.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedSetup, startProgram, openPage, recordApi, skipReason, FAKE, screenshot, checkAccess } from './lib/harness.mjs';
import { until, seen, seenAll } from './lib/wait.mjs';

const ACCOUNTS_WITH_SECOND_PAGE = {
  accounts: [
    { _id: '66a0f0c1e4b0a1b2c3d4e601', platform: 'facebook', username: 'boutique.amina', displayName: 'Amina Benali',
      platformUserId: '104857600123456', isActive: true,
      metadata: { selectedPageId: '104857600123456', selectedPageName: FAKE.pageName } },
    { _id: '66a0f0c1e4b0a1b2c3d4e602', platform: 'metaads', username: '', displayName: 'Amina Meta Ads', isActive: true, metadata: {} },
    { _id: '66a0f0c1e4b0a1b2c3d4e603', platform: 'facebook', username: 'amina.kids', displayName: 'Amina Kids',
      platformUserId: '104857600999999', isActive: true,
      metadata: { selectedPageId: '104857600999999', selectedPageName: 'Amina Kids Tlemcen' } },
  ],
};

describe('setup wizard', { skip: skipReason }, () => {
  const shared = sharedSetup();

  test('a new user goes through the five steps to the tab bar', async (t) => {
    const { browser, fakes } = shared;
    const prog = await startProgram(fakes);
    t.after(() => prog.stop());
    t.after(() => fakes.clear('zernio'));
    const page = await openPage(browser, prog, { clock: true });
    t.after(() => page.close());
    const checks = recordApi(page, '/api/check-key');
    const keys = recordApi(page, '/api/keys');

    await until(async () => assert.equal(await seen(page, '#wHead'), 'مفتاح Zernio'));
    assert.equal(await seen(page, '#tabs'), null, 'the tab bar waits for the setup');
    assert.equal(await seen(page, '#wBack'), null, 'no way back from step 1');
    assert.equal(await seen(page, '#wNext'), 'التالي');
    assert.equal(await page.locator('#zKey').getAttribute('type'), 'password');
    await screenshot(page, 'wizard-1280');
    await checkAccess(page, 'wizard, step 1');

    // Nothing typed: the page's own sentence, no request.
    await page.click('#wNext');
    await until(async () => assert.equal(await seen(page, '#wErr'), 'الصق مفتاح Zernio'));
    assert.equal(checks.length, 0);

    // A refused key: the server's sentence, still step 1, nothing saved.
    await page.fill('#zKey', 'bad-key-123');
    await page.click('#wNext');
    await until(async () => assert.equal(await seen(page, '#wErr'), 'المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Zernio.'));
    assert.equal(await seen(page, '#wHead'), 'مفتاح Zernio');
    assert.equal((await prog.call('GET', '/api/status')).body.hasZernio, false);

    await page.fill('#zKey', '  zk-live-e2e-42  ');
    await page.click('#wNext');
    await until(async () => assert.equal(await seen(page, '#wHead'), 'مفتاح Gemini'));
    assert.deepEqual(checks.at(-1).body, { service: 'zernio', key: 'zk-live-e2e-42' });
    assert.equal(await seen(page, '#wErr'), null, 'a move forward clears the error line');
    assert.equal(await page.locator('#wSteps li').nth(0).locator('.dot').innerText(), '✓');
    assert.equal((await prog.call('GET', '/api/status')).body.hasZernio, false, 'the key test saves nothing');

    await checkAccess(page, 'wizard, step 2');
    await page.click('#wNext');
    await until(async () => assert.equal(await seen(page, '#wErr'), 'الصق مفتاح Gemini'));
    await page.fill('#gKey', 'gk-live-e2e-42');
    await page.click('#wNext');

    // Step 3: the one connected page is chosen without a click.
    await until(async () => assert.equal(await seen(page, '#wHead'), 'صفحة فيسبوك'));
    assert.deepEqual(keys.at(-1).body, { zernioKey: 'zk-live-e2e-42', geminiKey: 'gk-live-e2e-42' });
    assert.equal(await page.inputValue('#zKey'), '', 'the key fields are emptied once saved');
    await until(async () => assert.equal(await page.getByRole('radio', { name: FAKE.pageName }).isChecked(), true));
    assert.equal((await prog.call('GET', '/api/status')).body.pageName, FAKE.pageName);
    await checkAccess(page, 'wizard, step 3');

    // Connecting another page: the sign-in address opens in a new tab and
    // the watcher notices the new page.
    const popup = page.waitForEvent('popup');
    const connected = page.waitForResponse((r) => r.url().endsWith('/api/connect'));
    await page.click('#connPage');
    const { authUrl } = await (await connected).json();
    assert.match(authUrl, /^https:\/\/127\.0\.0\.1:\d+\/oauth\/authorize\?/);
    const signIn = await popup;
    await signIn.waitForLoadState();
    assert.equal(await signIn.evaluate(() => window.opener), null, 'opened without an opener');
    await signIn.close();
    await until(async () => assert.equal(await seen(page, '#waitPage'), 'ننتظر إكمال الربط في المتصفح...'));
    await fakes.script('zernio', { method: 'GET', path: '/accounts', body: ACCOUNTS_WITH_SECOND_PAGE, times: -1 });
    await page.clock.runFor(4000);
    await until(async () => assert.deepEqual(await seenAll(page, '#wPages .opt'), [FAKE.pageName, 'Amina Kids Tlemcen']));
    await until(async () => assert.equal(await seen(page, '#waitPage'), null, 'the watcher stops once the page showed up'));
    assert.equal(await page.getByRole('radio', { name: FAKE.pageName }).isChecked(), true, 'the choice stays');

    // Step 4: the one ad account is chosen without a click.
    await page.click('#wNext');
    await until(async () => assert.equal(await seen(page, '#wHead'), 'الحساب الإعلاني'));
    await until(async () => assert.equal(await page.getByRole('radio', { name: `${FAKE.adAccountName} · ${FAKE.currency}` }).isChecked(), true));
    await checkAccess(page, 'wizard, step 4');

    // Step 5: the business; the limits show the currency and its defaults.
    await page.click('#wNext');
    await until(async () => assert.equal(await seen(page, '#wHead'), 'نشاطك وحدودك'));
    assert.equal(await seen(page, '#wNext'), 'ابدأ');
    const status = (await prog.call('GET', '/api/status')).body;
    assert.equal(await page.locator('label[for=bTarget]').innerText(), `ثمن المحادثة لي يعجبك (${FAKE.currency})`);
    assert.equal(await page.getAttribute('#bTarget', 'placeholder'), String(status.target));
    assert.equal(await page.getAttribute('#bCap', 'placeholder'), String(status.cap));
    assert.equal(await page.inputValue('#bTarget'), '');

    await page.click('#wNext');
    await until(async () => assert.equal(await seen(page, '#wErr'), 'اكتب اسم نشاطك'));
    await checkAccess(page, 'wizard, step 5 with its error line');
    await page.fill('#bName', 'بوتيك أمينة');
    await page.fill('#bCap', '3000');
    await page.click('#wNext');

    await until(async () => assert.notEqual(await seen(page, '#tabs'), null));
    assert.equal(await seen(page, '#wizard'), null);
    assert.equal(await page.locator('#tabs button.on').innerText(), 'الرئيسية');
    await until(async () => assert.equal(await seen(page, '#tab-dash h2'), `حسابك الإعلاني · ${FAKE.adAccountName}`));
    const saved = (await prog.call('GET', '/api/status')).body;
    assert.equal(saved.configured, true);
    assert.equal(saved.dailyCap, 3000);
    assert.equal(saved.targetCost, 0);
    assert.deepEqual(page.errors, []);
  });

  test('the connection watcher: one at a time, a tick every 4 s, gives up after five minutes', async (t) => {
    const { browser, fakes } = shared;
    const prog = await startProgram(fakes);
    t.after(() => prog.stop());
    await prog.call('POST', '/api/keys', { zernioKey: 'zk-1', geminiKey: 'gk-1' });
    const c = (await prog.call('GET', '/api/connections')).body;
    await prog.call('POST', '/api/choose-page', { accountId: c.pages[0].id });
    // The listing is answered in the page: only its timing is under test.
    const listing = { pages: [{ id: c.pages[0].id, name: FAKE.pageName, pageId: c.pages[0].pageId }], adsConnections: c.adsConnections,
      adsAccountId: c.adsAccountId, adAccounts: c.adAccounts, adProblem: '', chosenPage: c.pages[0].pageId, chosenAdAccount: '' };
    let lists;
    const page = await openPage(browser, prog, { clock: true, setup: async (p) => {
      lists = recordApi(p, '/api/connections');
      await p.route('**/api/connections', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(listing) }).catch(() => {}));
    } });
    t.after(() => page.close());

    // Both keys and a page saved: the wizard opens at step 4.
    await until(async () => assert.equal(await seen(page, '#wHead'), 'الحساب الإعلاني'));
    await until(async () => assert.equal(lists.length, 1));
    for (let i = 0; i < 2; i++) {
      const popup = page.waitForEvent('popup');
      await page.click('#connAds');
      await (await popup).close();
    }
    await until(async () => assert.equal(await seen(page, '#waitAds'), 'ننتظر إكمال الربط في المتصفح...'));
    const afterConnects = lists.length; // the first list + one count per press
    assert.equal(afterConnects, 3);
    await page.clock.runFor(4000);
    await until(async () => assert.equal(lists.length, afterConnects + 1, 'the second press replaced the first watcher'));
    for (let ticks = 1; ticks < 75;) {
      const step = Math.min(10, 75 - ticks);
      await page.clock.runFor(4000 * step);
      ticks += step;
      await until(async () => assert.equal(lists.length, afterConnects + ticks));
    }
    await until(async () => assert.equal(await seen(page, '#waitAds'), null));
    await page.clock.runFor(12000);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(lists.length, afterConnects + 75, 'no reload after five minutes');
  });

  test('host bindings: appReady only after the first status that arrives, links go to openExternal', async (t) => {
    const { browser, fakes } = shared;
    const prog = await startProgram(fakes);
    t.after(() => prog.stop());
    const init = () => {
      window.__opened = [];
      window.__ready = 0;
      window.openExternal = (url) => window.__opened.push(url);
      window.appReady = () => { window.__ready++; };
    };
    const page = await browser.context.newPage();
    t.after(() => page.close());
    await page.clock.install();
    await page.addInitScript(init);
    let refused = 0;
    await page.route('**/api/status', (route) => (refused++ === 0 ? route.abort() : route.continue()));
    await page.goto(prog.address);
    await until(async () => assert.equal(refused, 1));
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await seen(page, '#wizard'), null, 'nothing is shown before a status arrived');
    assert.equal(await page.evaluate(() => window.__ready), 0);

    await page.clock.runFor(30000);
    await until(async () => assert.equal(await seen(page, '#wHead'), 'مفتاح Zernio'));
    assert.equal(await page.evaluate(() => window.__ready), 1);

    let popups = 0;
    page.on('popup', () => popups++);
    await page.getByRole('link', { name: 'صفحة API keys' }).click();
    await until(async () => assert.deepEqual(await page.evaluate(() => window.__opened), ['https://zernio.com/dashboard/api-keys']));

    // A later refresh does not call appReady again.
    await page.clock.runFor(30000);
    await until(async () => assert.equal(refused, 3));
    assert.equal(await page.evaluate(() => window.__ready), 1);

    // The connect button hands the sign-in address to the shell too.
    await prog.call('POST', '/api/keys', { zernioKey: 'zk-2', geminiKey: 'gk-2' });
    await page.reload();
    await until(async () => assert.equal(await seen(page, '#wHead'), 'صفحة فيسبوك'));
    await page.click('#connPage');
    await until(async () => assert.match((await page.evaluate(() => window.__opened)).at(-1) || '', /^https:\/\/127\.0\.0\.1:\d+\/oauth\/authorize\?/));
    assert.equal(popups, 0, 'no browser tab is opened when the shell opens links');
  });
});
