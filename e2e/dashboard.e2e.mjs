// The dashboard: the fake account's figures, starting and pausing, and the
// page's own rules for what it draws.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedSetup, openPage, recordApi, skipReason, FAKE, money, screenshot, checkAccess, screenshotOf } from './lib/harness.mjs';
import { until, seen, seenAll } from './lib/wait.mjs';

describe('dashboard', { skip: skipReason }, () => {
  const shared = sharedSetup({ configured: true });

  test('shows the fake account, starts a paused campaign after confirming and pauses one without asking', async (t) => {
    const { browser, fakes, prog } = shared;
    let dash;
    let switches;
    const page = await openPage(browser, prog, { setup: (p) => {
      dash = recordApi(p, '/api/dashboard');
      switches = recordApi(p, '/api/campaign/status');
    } });
    t.after(() => page.close());

    await until(async () => assert.equal((await seenAll(page, '#cRows tr')).length, 4));
    const d = (await prog.call('GET', '/api/dashboard?days=30')).body; // the same cached answer
    const spend = d.campaigns.reduce((s, c) => s + c.spend, 0);
    const conv = d.campaigns.reduce((s, c) => s + c.conversations, 0);
    assert.equal(await seen(page, '#tab-dash h2'), `حسابك الإعلاني · ${FAKE.adAccountName}`);
    assert.equal(await seen(page, '#sSpend'), money(spend));
    assert.equal(await seen(page, '#sConv'), String(conv));
    assert.equal(await seen(page, '#sCpc'), money(spend / conv));
    assert.equal(await seen(page, '#sBal'), money(12500));
    assert.equal(await seen(page, '#dWarn'), null);
    assert.equal(await page.locator('#bars div').count(), d.timeline.length);
    const last = d.timeline.at(-1);
    const lastDay = await page.evaluate(async (d) => (await import('/js/format.js')).dayText(d), last.date);
    assert.equal(await page.locator('#bars div').last().getAttribute('aria-label'), `${lastDay}: ${money(last.spend)} · ${last.conversations} محادثة`);
    assert.equal(dash[0].url.searchParams.get('days'), '30');

    const row = (name) => page.locator('#cRows tr', { hasText: name });
    const { good, paused, issue } = FAKE.campaigns;
    assert.equal(await row(paused.name).locator('.pill').innerText(), 'موقوف');
    assert.equal(await row(good.name).locator('.pill').innerText(), 'شغّال');
    assert.equal(await row(good.name).locator('td').nth(2).innerText(), `${money(1000)} / يوم`);
    assert.equal(await row(paused.name).locator('td').nth(2).innerText(), `${money(30000)} كلية`);
    const issueCampaign = d.campaigns.find((c) => c.id === issue.id);
    assert.equal(await row(issue.name).locator('.issues').innerText(), issueCampaign.issues.join(' · '));
    await screenshot(page, 'dashboard-1280');
    await checkAccess(page, 'dashboard');

    // Starting asks first; "لا" sends nothing and gives the focus back.
    // The buttons' signs are not read out: their names are Arabic and name the campaign.
    const start = row(paused.name).getByRole('button', { name: `أطلق «${paused.name}»`, exact: true });
    await start.click();
    await until(async () => assert.equal(await seen(page, '#dlgTitle'), `تطلق «${paused.name}»؟`));
    assert.equal(await seen(page, '#dlgText'), `الإعلان يبدا يصرف من حسابك: ${money(30000)} لكل المدة.\nتقدر توقفو وقتما حبيت.`);
    assert.equal(await seen(page, '#dlgYes'), 'أطلق');
    await checkAccess(page, 'dashboard with the confirmation');
    // Pressed again while the dialog stays: a key before it has the focus is lost.
    await until(async () => {
      if (await seen(page, '#confirmDlg')) await page.keyboard.press('Escape');
      assert.equal(await seen(page, '#confirmDlg'), null);
    });
    assert.equal(await start.evaluate((b) => b === document.activeElement), true);
    assert.equal(switches.length, 0);

    await start.click();
    await page.click('#dlgYes');
    await until(async () => assert.equal(await row(paused.name).locator('.pill').innerText(), 'شغّال'));
    assert.deepEqual(switches[0].body, { id: paused.id, status: 'active', name: paused.name });
    assert.equal(dash.at(-1).url.searchParams.get('fresh'), '1', 'a switch reloads a fresh answer');
    const sent = (await fakes.requests('zernio')).filter((r) => r.method === 'PUT' && r.target.includes(`/ads/campaigns/${paused.id}/status`));
    assert.equal(sent.length, 1);

    // Pausing needs no confirmation.
    await row(good.name).getByRole('button', { name: `وقّف «${good.name}»`, exact: true }).click();
    await until(async () => assert.equal(await row(good.name).locator('.pill').innerText(), 'موقوف'));
    assert.equal(await seen(page, '#confirmDlg'), null);
    assert.deepEqual(switches[1].body, { id: good.id, status: 'paused', name: good.name });

    // Day choice and refresh.
    await page.getByRole('button', { name: '7 أيام' }).click();
    await until(async () => assert.equal(await page.locator('#bars div').count(), 7));
    assert.equal(dash.at(-1).url.searchParams.get('days'), '7');
    assert.equal(dash.at(-1).url.searchParams.get('fresh'), null);
    assert.equal(await page.getByRole('button', { name: '7 أيام' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await page.getByRole('button', { name: '30 يوم' }).getAttribute('aria-pressed'), 'false');
    const before = dash.length;
    await page.click('#dRefresh');
    await until(async () => assert.equal(await page.locator('#dRefresh').isDisabled(), false));
    assert.equal(dash.length, before + 1);
    assert.equal(dash.at(-1).url.searchParams.get('fresh'), '1');
    assert.equal(dash.at(-1).url.searchParams.get('days'), '7');
    assert.equal(await page.locator('#bars div').count(), 7);

    await page.setViewportSize({ width: 400, height: 800 });
    await screenshot(page, 'dashboard-400');

    // At 400 px the campaigns table needs no sideways scrolling: every cell
    // is read whole inside the window and the table's box, and a cell whose
    // column heading is out of sight is labelled with it.
    const layout = await page.locator('#cRows').evaluate((body) => {
      const box = body.closest('.tablewrap').getBoundingClientRect();
      const heads = [...body.closest('table').tHead.rows[0].cells];
      const headsShown = heads.some((th) => th.getBoundingClientRect().width > 1);
      const inside = (r, o) => r.left >= o.left - 0.5 && r.right <= o.right + 0.5;
      const view = { left: 0, right: document.documentElement.clientWidth };
      const problems = [];
      const shown = heads.map(() => 0);
      for (const tr of body.rows) {
        const name = tr.cells[0].querySelector('b').textContent;
        [...tr.cells].forEach((td, i) => {
          if (!td.getClientRects().length) return;
          shown[i]++;
          const r = td.getBoundingClientRect();
          if (!inside(r, view) || !inside(r, box)) problems.push(`${name}, column ${i + 1}: outside`);
          if (td.scrollWidth > td.clientWidth + 1) problems.push(`${name}, column ${i + 1}: cut inside its cell`);
          const label = getComputedStyle(td, '::before').content;
          if (!headsShown && i > 0 && heads[i].textContent && label !== JSON.stringify(heads[i].textContent)) {
            problems.push(`${name}, column ${i + 1}: labelled ${label}`);
          }
        });
      }
      return { problems, shown, pageWide: document.documentElement.scrollWidth > view.right };
    });
    assert.deepEqual(layout.problems, []);
    assert.deepEqual(layout.shown.slice(0, 6), [4, 4, 4, 4, 4, 4], 'every column of every campaign is shown');
    assert.equal(layout.pageWide, false, 'the page itself does not scroll sideways');
    await page.locator('#cRows').evaluate((body) => body.closest('.card').scrollIntoView());
    await screenshot(page, 'dashboard-campaigns-400');
    assert.deepEqual(page.errors, []);
    assert.deepEqual(page.outside(), []);
  });

  test('the spend chart: named days, the largest day, a tooltip by pointer and keyboard, and a table of the same numbers', async (t) => {
    const { browser, prog } = shared;
    const page = await openPage(browser, prog);
    t.after(() => page.close());
    const dayText = (date) => page.evaluate(async (d) => (await import('/js/format.js')).dayText(d), date);
    const tip = () => page.locator('#barTip').evaluate((e) => (e.hidden ? null : [...e.children].map((c) => c.textContent)));
    const chartCard = page.locator('#tab-dash .card').first();
    await until(async () => assert.equal(await page.locator('#bars .bar').count(), 30));

    for (const [days, button, step] of [[7, '7 أيام', 1], [30, '30 يوم', 5], [90, '90 يوم', 15]]) {
      await page.getByRole('button', { name: button }).click();
      await until(async () => assert.equal(await page.locator('#bars .bar').count(), days));
      const { timeline } = (await prog.call('GET', `/api/dashboard?days=${days}`)).body; // the answer the page drew, kept
      assert.equal(timeline.length, days);

      // The text alternative: every day with its spend and conversations.
      const table = await page.locator('#dayRows tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
      const want = [];
      for (const r of timeline) want.push([await dayText(r.date), money(r.spend), String(r.conversations)]);
      assert.deepEqual(table, want, `${days} days`);

      // Time runs right to left: each later day stands further left.
      const xs = await page.locator('#bars .bar').evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().left));
      assert.ok(xs.every((x, i) => i === 0 || x < xs[i - 1]), `${days} days: later days to the left`);

      // The largest day is marked with its amount.
      const spends = timeline.map((r) => r.spend);
      const peak = spends.indexOf(Math.max(...spends));
      assert.deepEqual(await page.locator('#bars .bar').evaluateAll((bs) => bs.flatMap((b, i) => (b.classList.contains('peak') ? [i] : []))), [peak]);
      assert.equal(await seen(page, '#bars .peakval'), money(spends[peak]));
      assert.equal(await seen(page, '#barTop'), ` · الأعلى: ${await dayText(timeline[peak].date)}: ${money(spends[peak])}`);

      // The days named under the bars, counted back from the latest, and at
      // both widths they neither overlap nor leave the window.
      const named = timeline.map((r, i) => ((days - 1 - i) % step === 0 ? `${Number(r.date.slice(8))}/${Number(r.date.slice(5, 7))}` : ''));
      assert.deepEqual(await page.locator('#barDays span').evaluateAll((ss) => ss.map((s) => s.textContent)), named);
      for (const width of [1280, 400]) {
        await page.setViewportSize({ width, height: 800 });
        const boxes = await page.locator('#barDays span').evaluateAll((ss) => ss.filter((s) => s.textContent).map((s) => {
          const r = document.createRange();
          r.selectNodeContents(s);
          const b = r.getBoundingClientRect();
          return { left: b.left, right: b.right, view: document.documentElement.clientWidth };
        }));
        assert.ok(boxes.every((b, i) => b.left >= 0 && b.right <= b.view && (i === 0 || b.right + 4 <= boxes[i - 1].left)),
          `${days} days at ${width} px: ${JSON.stringify(boxes)}`);
        if (width === 400 && days !== 7) await screenshotOf(chartCard, days === 30 ? 'chart-400' : 'chart-90-400');
      }
      await page.setViewportSize({ width: 1280, height: 800 });
      if (days === 30) {
        // The keyboard: one stop on the latest day, the arrows walk the days
        // right to left, the tooltip follows.
        await page.focus('#dRefresh');
        await page.keyboard.press('Tab');
        const focusedDay = () => page.evaluate(() => [...document.querySelectorAll('#bars .bar')].indexOf(document.activeElement));
        assert.equal(await focusedDay(), days - 1);
        const tipOf = async (i) => [await dayText(timeline[i].date), `${money(timeline[i].spend)} · ${timeline[i].conversations} محادثة`];
        await until(async () => assert.deepEqual(await tip(), await tipOf(days - 1)));
        await page.keyboard.press('ArrowRight');
        assert.equal(await focusedDay(), days - 2, 'the right arrow goes back a day');
        await until(async () => assert.deepEqual(await tip(), await tipOf(days - 2)));
        await page.keyboard.press('Home');
        assert.equal(await focusedDay(), 0);
        await page.keyboard.press('ArrowLeft');
        assert.equal(await focusedDay(), 1, 'the left arrow goes on to the next day');
        await page.keyboard.press('ArrowRight');
        for (let i = 0; i < peak; i++) await page.keyboard.press('ArrowLeft');
        assert.equal(await focusedDay(), peak);
        await until(async () => assert.deepEqual(await tip(), await tipOf(peak)));
        await screenshotOf(chartCard, 'chart-30');
        // The chart stays one stop: Tab leaves it.
        await page.keyboard.press('Tab');
        assert.equal(await focusedDay(), -1);
        await until(async () => assert.equal(await tip(), null));
        // The pointer.
        await page.locator('#bars .bar').nth(3).hover();
        await until(async () => assert.deepEqual(await tip(), await tipOf(3)));
        await page.mouse.move(0, 0);
        await until(async () => assert.equal(await tip(), null));
      } else {
        await screenshotOf(chartCard, `chart-${days}`);
      }
    }
    assert.deepEqual(page.errors, []);
  });

  test("the page's own drawing rules", async (t) => {
    const { browser, prog } = shared;
    const page = await openPage(browser, prog);
    t.after(() => page.close());
    let answer = null;
    await page.route('**/api/dashboard*', (route) => (answer
      ? route.fulfill({ status: answer.status || 200, contentType: 'application/json', body: JSON.stringify(answer.body) })
      : route.continue()).catch(() => {}));
    const camp = (over) => ({ id: '120210000000000555', name: 'Test', status: 'paused', platformStatus: 'PAUSED', issues: null,
      budget: null, ads: 1, spend: 0, impressions: 0, reach: 0, clicks: 0, conversations: 0, fromApp: false, ...over });
    const dash = (over) => ({ days: 30, currency: 'DZD', campaigns: [], timeline: [], finance: null, target: 120, cap: 2000, ...over });
    const fin = (over) => ({ currency: 'DZD', balance: 0, amountSpent: 0, spendCap: null, funding: '', ...over });
    const show = async (body, status) => {
      answer = { body, status };
      await page.click('#dRefresh');
      await until(async () => assert.equal(await page.locator('#dRefresh').isDisabled(), false));
    };
    await until(async () => assert.notEqual(await seen(page, '#tab-dash'), null));

    const cases = [
      { what: 'balance 0, nothing active: no warning', body: dash({ finance: fin({ balance: 0 }), campaigns: [camp({})] }),
        balance: money(0), warn: null },
      { what: 'balance 0 with an active campaign: warning', body: dash({ finance: fin({ balance: 0 }), campaigns: [camp({ status: 'active' })] }),
        balance: money(0), warn: '⚠️ رصيد حسابك الإعلاني وصل للصفر: الإعلانات ما تبانش حتى تعبّي من Ads Manager › Billing.' },
      { what: 'no balance, a funding text', body: dash({ finance: fin({ balance: null, funding: 'Visa •••• 4242' }) }), balance: 'Visa •••• 4242', warn: null },
      { what: 'no finance at all', body: dash({ finance: null }), balance: '–', warn: null },
    ];
    for (const c of cases) {
      await show(c.body);
      assert.equal(await seen(page, '#sBal'), c.balance, c.what);
      assert.equal(await seen(page, '#dWarn'), c.warn, c.what);
    }

    // No campaign: one row across the seven columns; no conversations: "–".
    await show(dash({}));
    assert.deepEqual(await seenAll(page, '#cRows td'), ['ما كاين حتى حملة بعد. اضغط «إعلان جديد».']);
    assert.equal(await page.locator('#cRows td').getAttribute('colspan'), '7');
    assert.equal(await seen(page, '#sCpc'), '–');
    assert.equal(await seen(page, '#sSpend'), money(0));

    // All-zero spends draw 2 % bars; the tallest sets the scale otherwise.
    await show(dash({ timeline: [0, 0, 0].map((s, i) => ({ date: `2025-03-0${i + 1}`, spend: s, impressions: 0, clicks: 0, conversations: 0 })) }));
    assert.deepEqual(await page.locator('#bars div').evaluateAll((bs) => bs.map((b) => b.style.height)), ['2%', '2%', '2%']);
    await show(dash({ timeline: [400, 100, 1].map((s, i) => ({ date: `2025-03-0${i + 1}`, spend: s, impressions: 0, clicks: 0, conversations: 2 })) }));
    assert.deepEqual(await page.locator('#bars div').evaluateAll((bs) => bs.map((b) => b.style.height)), ['100%', '25%', '2%']);

    // Status pills and the action column.
    await show(dash({ campaigns: [
      camp({ name: 'A', status: 'in_review' }), camp({ name: 'B', status: 'weird_state' }), camp({ name: 'C', status: '' }),
      camp({ name: 'D', status: 'rejected', spend: 300, conversations: 2, costPerConversation: 150 }), camp({ name: 'E', status: 'paused' }),
    ] }));
    assert.deepEqual(await seenAll(page, '#cRows .pill'), ['في المراجعة', 'weird_state', '–', 'مرفوض', 'موقوف']);
    assert.deepEqual(await page.locator('#cRows .pill').evaluateAll((ps) => ps.map((p) => p.className.trim())), ['pill', 'pill', 'pill', 'pill bad', 'pill paused']);
    assert.deepEqual(await seenAll(page, '#cRows td:nth-child(6)'), ['–', '–', '–', money(150), '–']);
    assert.deepEqual(await seenAll(page, '#cRows button'), ['▶ أطلق'], 'only paused and active campaigns get a button');
    assert.equal(await seen(page, '#sCpc'), money(150));

    // Starting a campaign whose budget is unknown: no amount in the question.
    await page.getByRole('button', { name: 'أطلق «E»', exact: true }).click();
    await until(async () => assert.equal(await seen(page, '#dlgText'), 'الإعلان يبدا يصرف من حسابك.\nتقدر توقفو وقتما حبيت.'));
    await page.click('#dlgNo');

    // A failed reload keeps the figures and shows the server's sentence.
    await show({ error: 'تعذّر الاتصال بـ Zernio. تحقق من الإنترنت وأعد المحاولة.' }, 502);
    assert.equal(await seen(page, '#dErr'), 'تعذّر الاتصال بـ Zernio. تحقق من الإنترنت وأعد المحاولة.');
    assert.equal((await seenAll(page, '#cRows tr')).length, 5);
    assert.deepEqual(page.errors, []);
  });

  test('the last numbers while Zernio cannot be reached, fresh ones once it answers, and a refused key', async (t) => {
    const { browser, fakes, prog } = shared;
    let dash;
    const page = await openPage(browser, prog, { clock: true, setup: (p) => { dash = recordApi(p, '/api/dashboard'); } });
    t.after(async () => {
      await page.close();
      await fakes.clear('zernio');
    });
    const idle = () => until(async () => assert.equal(await page.locator('#dRefresh').isDisabled(), false));
    const figures = () => Promise.all(['#sSpend', '#sConv', '#sCpc', '#sBal'].map((s) => seen(page, s)));
    const rows = () => page.locator('#cRows tr').evaluateAll((trs) => trs.map((tr) => tr.cells[0].innerText));
    const buttons = () => page.locator('#dNew, #cRows button').evaluateAll((bs) => bs.map((b) => b.disabled));

    // One good read, kept by the program.
    await until(async () => assert.ok((await seenAll(page, '#cRows tr')).length > 1));
    await page.click('#dRefresh');
    await idle();
    const good = { figures: await figures(), rows: await rows() };
    assert.ok(good.rows.length > 1);
    assert.ok((await buttons()).every((disabled) => !disabled));

    // Zernio stops answering: the old numbers, greyed, with their time.
    await fakes.script('zernio', { method: 'GET', path: '/ads/tree', drop: true, times: -1 });
    await page.click('#dRefresh');
    await until(async () => assert.notEqual(await seen(page, '#dOld'), null));
    const failed = await prog.call('GET', '/api/dashboard?days=30&fresh=1');
    assert.equal(failed.status, 502);
    const at = await page.evaluate(async (iso) => (await import('/js/format.js')).when(iso), failed.body.last.at);
    assert.equal(await seen(page, '#dOld'), `ما قدرناش نجيبو الأرقام الجديدة من Zernio. هادي آخر أرقام وصلتنا، تاع ${at}. البرنامج يعاود يجرّب وحدو كل دقيقة.`);
    assert.equal(await seen(page, '#dErr'), failed.body.error);
    assert.deepEqual(await figures(), good.figures);
    assert.deepEqual(await rows(), good.rows);
    assert.equal(await page.locator('#tab-dash').evaluate((s) => s.classList.contains('stale')), true);
    assert.equal(await page.locator('#sSpend').evaluate((b) => getComputedStyle(b).color), 'rgb(85, 100, 93)', 'greyed');
    const held = await buttons();
    assert.ok(held.length > 1 && held.every((disabled) => disabled), 'the switches and the new-ad button wait for a good read');
    await screenshot(page, 'dashboard-offline-1280');
    await checkAccess(page, 'dashboard with the last numbers');

    // Every minute it tries again by itself.
    const tries = dash.length;
    await page.clock.runFor(60000);
    await until(async () => assert.equal(dash.length, tries + 1));
    assert.equal(dash.at(-1).url.searchParams.get('fresh'), '1');
    await until(async () => assert.notEqual(await seen(page, '#dOld'), null));

    // Zernio answers again, with other numbers: they replace the old ones.
    await fakes.script('zernio', { method: 'GET', path: '/ads/tree', times: -1, body: { campaigns: [
      { platformCampaignId: '120210000000000777', campaignName: 'Fresh after the outage', status: 'paused', metrics: { spend: 640, funnel: { messagingConversationsStarted: 8 } } }] } });
    await page.clock.runFor(60000);
    await until(async () => assert.deepEqual(await rows(), ['Fresh after the outage']));
    assert.equal(await seen(page, '#dOld'), null);
    assert.equal(await seen(page, '#dErr'), null);
    assert.equal(await seen(page, '#sSpend'), money(640));
    assert.equal(await page.locator('#tab-dash').evaluate((s) => s.classList.contains('stale')), false);
    assert.ok((await buttons()).every((disabled) => !disabled));
    // A read by hand after a minute is the only one: none was made by itself.
    const noMoreTries = async (what) => {
      const before = dash.length;
      await page.clock.runFor(60000);
      await page.click('#dRefresh');
      await idle();
      assert.equal(dash.length, before + 1, what);
    };
    await noMoreTries('no more tries once a read succeeded');

    // A refused key is not an outage: only its sentence, no old numbers.
    await fakes.script('zernio', { method: 'GET', path: '/ads/tree', status: 401, body: { error: 'Invalid API key' }, times: -1 });
    await page.click('#dRefresh');
    await until(async () => assert.equal(await seen(page, '#dErr'), 'المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Zernio.'));
    assert.equal(await seen(page, '#dOld'), null);
    assert.deepEqual(await rows(), ['Fresh after the outage']);
    assert.ok((await buttons()).every((disabled) => !disabled));
    await noMoreTries('a refusal is not tried again by itself');
    assert.deepEqual(page.errors, []);
  });
});
