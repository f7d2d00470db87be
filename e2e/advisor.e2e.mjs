// The advisor tab: a review by hand against the fakes, a budget proposal
// applied, a question, and the page's own rules for drawing advice.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedSetup, openPage, recordApi, skipReason, FAKE, money, screenshot, checkAccess } from './lib/harness.mjs';
import { until, seen, seenAll } from './lib/wait.mjs';

describe('advisor', { skip: skipReason }, () => {
  const shared = sharedSetup({ configured: true });

  test('runs a review, shows the verdicts, applies a budget proposal and answers a question', async (t) => {
    const { browser, fakes, prog } = shared;
    const page = await openPage(browser, prog);
    t.after(() => page.close());
    const budgets = recordApi(page, '/api/campaign/budget');
    const asks = recordApi(page, '/api/advice/ask');
    await until(async () => assert.notEqual(await seen(page, '#tabs'), null));
    await page.click('#tabs [data-tab=expert]');
    await until(async () => assert.equal(await seen(page, '#adviceList'), 'ما كاين حتى تحليل بعد. اضغط «حلّل حملاتي دروك».'));

    await page.click('#runBtn');
    await until(async () => assert.equal((await seenAll(page, '#adviceList .advice')).length, 1), { timeout: 60000 });
    assert.equal(await seen(page, '#runBtn'), '🧠 حلّل حملاتي دروك');
    const card = page.locator('#adviceList .advice').first();
    assert.match(await card.locator('p').first().innerText(), /^🧠 تحليل · /);
    assert.equal(await card.getByRole('heading', { level: 3 }).innerText(), await card.locator('p').first().innerText(), 'the advice is headed by where it came from');
    const advice = (await prog.call('GET', '/api/advice')).body.advice[0];
    const shown = advice.items.filter((i) => i.verdict !== 'ended');
    assert.equal(await card.locator('.item').count(), shown.length);
    const item = (name) => card.locator('.item', { has: page.locator('h4', { hasText: name }) });

    const { good, paused } = FAKE.campaigns;
    const scale = advice.items.find((i) => i.id === good.id);
    assert.equal(scale.verdict, 'scale');
    assert.match(await item(good.name).locator('h4').innerText(), /^📈/);
    assert.equal(await item(paused.name).locator('h4 .pill').innerText(), advice.items.find((i) => i.id === paused.id).title || 'موقوف');
    const figs = await item(good.name).locator('p.muted').first().innerText();
    assert.ok(figs.startsWith(`صرف ${money(scale.spend)} · ${scale.conversations} محادثة · المحادثة بـ ${money(scale.cost_per_conversation)} · CTR ${scale.ctr}%`), figs);
    if (advice.plan?.length) assert.equal(await card.locator('h4.plan').innerText(), '🗺️ الخطة');
    await screenshot(page, 'advisor-1280');
    await checkAccess(page, 'advisor with a review');

    // The budget proposal, after the confirmation.
    const raise = item(good.name).getByRole('button', { name: `📈 زيد الميزانية من ${money(scale.action.from)} لـ ${money(scale.action.amount)}` });
    await raise.click();
    await until(async () => assert.equal(await seen(page, '#dlgTitle'), 'تزيد الميزانية؟'));
    assert.equal(await seen(page, '#dlgText'), `${good.name}: من ${money(1000)} لـ ${money(1200)} في اليوم (+20%).`);
    await page.getByRole('button', { name: 'زيد', exact: true }).click();
    await until(async () => assert.equal(await item(good.name).locator('.okline').innerText(), '✓ تزادت الميزانية'));
    assert.deepEqual(budgets[0].body, { adviceId: advice.id, campaignId: good.id });
    const put = (await fakes.requests('zernio')).filter((r) => r.method === 'PUT' && r.target.includes(`/ads/campaigns/${good.id}`) && !r.target.endsWith('/status'));
    assert.equal(put.length, 1);
    assert.deepEqual(JSON.parse(put[0].body).budget, { amount: 1200, type: 'daily' });

    // A question, sent by Enter, answered in a card of its own without buttons.
    await page.fill('#askField', '  علاش المحادثة غالية هاد السمانة؟ ');
    await page.press('#askField', 'Enter');
    await until(async () => assert.equal((await seenAll(page, '#adviceList .advice')).length, 2), { timeout: 60000 });
    assert.equal(asks[0].body.question, '  علاش المحادثة غالية هاد السمانة؟ ', 'sent as typed');
    assert.equal(await page.inputValue('#askField'), '');
    const answer = page.locator('#adviceList .advice').first();
    assert.match(await answer.locator('p').first().innerText(), /^❓ سؤالك · /);
    assert.equal(await answer.locator('h3').textContent(), '«  علاش المحادثة غالية هاد السمانة؟ »');
    assert.equal(await answer.locator('button').count(), 0);

    // A blank question sends nothing.
    await page.fill('#askField', '   ');
    await page.click('#askBtn');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(asks.length, 1);
    await page.setViewportSize({ width: 400, height: 800 });
    await screenshot(page, 'advisor-400');
    await checkAccess(page, 'advisor with a review and an answer');
    assert.deepEqual(page.errors, []);
  });

  test("the page's own rules: newest 15, mark as seen once, hidden ended items, figures, labels, no buttons on answers", async (t) => {
    const { browser, prog } = shared;
    const item = (over) => ({ id: '120210000000000777', name: 'Kas', status: 'active', verdict: 'continue', title: '', explanation: '', steps: null,
      done: false, action: null, spend: 0, conversations: 0, cost_per_conversation: null, ctr: null, frequency: null, ...over });
    const entry = (i, over) => ({ id: `a${String(i).padStart(23, '0')}`, at: `2025-03-${String(20 - (i % 19)).padStart(2, '0')}T10:05:00+01:00`,
      source: 'manual', summary: `ملخص ${i}`, items: [], plan: null, seen: true, ...over });
    const list = [
      entry(0, { source: 'daily', seen: false, items: [item({ verdict: 'ended', name: 'Khlas' })], plan: ['خطوة أولى', 'خطوة ثانية'] }),
      entry(1, { source: 'question', question: 'واش ندير؟', summary: 'جاوب', items: [item({ verdict: 'stop', action: { type: 'pause' } })] }),
      entry(2, { problem: 'Gemini rate limited for 30s', items: [
        item({ name: 'Zero', verdict: 'wait', spend: 0, conversations: 0, cost_per_conversation: 0, ctr: 0, frequency: 0 }),
        item({ name: 'Full', verdict: 'mystery', title: 'عنوان', spend: 1234.5, conversations: 3, cost_per_conversation: 411.5, ctr: 1.25, frequency: 2.1,
          explanation: 'شرح', steps: ['أ', 'ب'] }),
        item({ name: 'Stopper', verdict: 'stop', action: { type: 'pause' } }),
        item({ name: 'Grower', verdict: 'scale', action: { type: 'budget', from: 1000, amount: 1200, level: 'campaign', id: '1' } }),
        item({ name: 'Done', verdict: 'scale', done: true, action: { type: 'budget', from: 500, amount: 600 } }),
        item({ name: 'Creative', verdict: 'change_creative', action: { type: 'new_ad' } }),
      ] }),
      entry(3, { items: [] }),
      ...Array.from({ length: 16 }, (_, k) => entry(k + 4, { seen: k !== 3 })),
    ];
    let seenCalls;
    let switches;
    const page = await openPage(browser, prog, { setup: async (p) => {
      seenCalls = recordApi(p, '/api/advice/seen');
      switches = recordApi(p, '/api/campaign/status');
      await p.route('**/api/advice', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ advice: list, reviewing: false }) }));
      await p.route('**/api/advice/seen', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":true}' }));
      await p.route('**/api/campaign/status', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":true}' }));
      await p.route('**/api/campaign/budget', (route) => route.fulfill({ status: 400, contentType: 'application/json',
        body: JSON.stringify({ error: 'هذا الاقتراح لم يعد صالحًا. شغّل المستشار من جديد.' }) }));
      await p.route('**/api/status', async (route) => {
        const r = await route.fetch();
        const body = await r.json();
        await route.fulfill({ response: r, body: JSON.stringify({ ...body, unseenAdvice: list.filter((a) => !a.seen).length }) });
      });
    } });
    t.after(() => page.close());
    await until(async () => assert.equal(await seen(page, '#adviceBadge'), '2'));
    await checkAccess(page, 'dashboard with the unseen-advice badge');
    await page.click('#tabs [data-tab=expert]');
    await until(async () => assert.equal((await seenAll(page, '#adviceList .advice')).length, 15));
    await until(async () => assert.equal(seenCalls.length, 1));
    assert.equal(await seen(page, '#adviceBadge'), null);
    const cards = page.locator('#adviceList .advice');

    // An entry whose only item ended keeps its header, summary and plan.
    const first = cards.nth(0);
    assert.match(await first.locator('p').nth(0).innerText(), /^📅 التحليل اليومي · /);
    assert.equal(await first.locator('.item').count(), 0);
    assert.deepEqual(await first.locator('ol li').allInnerTexts(), ['خطوة أولى', 'خطوة ثانية']);
    assert.equal((await first.innerText()).includes('ما كاين حتى حملة تتحلل.'), false);

    // An answer to a question never carries buttons.
    assert.equal(await cards.nth(1).locator('h3').innerText(), '«واش ندير؟»');
    assert.equal(await cards.nth(1).locator('button').count(), 0);

    // Figures: CTR 0 is shown, a zero frequency and cost are left out.
    const third = cards.nth(2);
    assert.equal(await third.locator('.notice').innerText(), 'Gemini ما قدرش يكتب الشرح هاد المرة (الأحكام صحيحة): Gemini rate limited for 30s');
    const it = (name) => third.locator('.item', { has: page.locator('h4', { hasText: name }) });
    assert.equal(await it('Zero').locator('p.muted').innerText(), `صرف ${money(0)} · 0 محادثة · CTR 0%`);
    assert.deepEqual(await it('Zero').locator('h4 span').allInnerTexts(), ['⏳', 'Zero', 'خلّيه يتعلم'], 'an empty title shows the verdict label');
    assert.equal(await it('Full').locator('p.muted').innerText(), `صرف ${money(1234.5)} · 3 محادثة · المحادثة بـ ${money(411.5)} · CTR 1.25% · التكرار 2.1`);
    assert.deepEqual(await it('Full').locator('h4 span').allInnerTexts(), ['•', 'Full', 'عنوان']);
    assert.deepEqual(await it('Full').locator('ol li').allInnerTexts(), ['أ', 'ب']);
    assert.deepEqual(await it('Done').locator('button').count(), 0);
    assert.equal(await it('Done').locator('.okline').innerText(), '✓ تطبّق');
    assert.equal(await cards.nth(3).locator('p').nth(2).innerText(), 'ما كاين حتى حملة تتحلل.');

    // Pause after confirming; a refused budget shows the server's sentence.
    await it('Stopper').getByRole('button', { name: '⏸ وقّف هاد الحملة' }).click();
    await until(async () => assert.equal(await seen(page, '#dlgTitle'), 'توقف «Stopper»؟'));
    assert.equal(await seen(page, '#dlgText'), 'تقدر تعاود تطلقها من الرئيسية.');
    await page.getByRole('button', { name: 'وقّف', exact: true }).click();
    await until(async () => assert.equal(await it('Stopper').locator('.okline').innerText(), '✓ توقفت'));
    assert.deepEqual(switches[0].body, { id: '120210000000000777', status: 'paused', name: 'Stopper' });
    await it('Grower').getByRole('button', { name: `📈 زيد الميزانية من ${money(1000)} لـ ${money(1200)}` }).click();
    await page.getByRole('button', { name: 'زيد', exact: true }).click();
    await until(async () => assert.equal(await seen(page, '#aErr'), 'هذا الاقتراح لم يعد صالحًا. شغّل المستشار من جديد.'));
    assert.equal(await it('Grower').getByRole('button').count(), 1, 'the button stays after a failure');
    await it('Creative').getByRole('button', { name: '🎨 دير إعلان جديد' }).click();
    await until(async () => assert.notEqual(await seen(page, '#tab-create'), null));

    // Everything seen: opening again marks nothing.
    for (const a of list) a.seen = true;
    await page.click('#tabs [data-tab=expert]');
    await until(async () => assert.equal((await seenAll(page, '#adviceList .advice')).length, 15));
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(seenCalls.length, 1);
    assert.deepEqual(page.errors, []);
  });
});
