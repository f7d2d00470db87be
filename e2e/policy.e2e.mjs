// The page runs under the program's content-security policy: scripts and
// styles that did not come from the program's own files are refused, and the
// browser tests hear of every refusal (so a flow that breaks the policy
// fails instead of passing on a page that silently lost a script or style).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedSetup, openPage, skipReason } from './lib/harness.mjs';
import { until, seen } from './lib/wait.mjs';

describe('content-security policy', { skip: skipReason }, () => {
  const shared = sharedSetup({ configured: true });

  test('inline code, inline styles and outside scripts are refused, and each refusal is reported', async (t) => {
    const { browser, prog } = shared;
    const page = await openPage(browser, prog);
    t.after(() => page.close());
    await until(async () => assert.notEqual(await seen(page, '#tabs'), null));
    assert.deepEqual(page.violations(), [], 'the page itself keeps to the policy');

    const ran = await page.evaluate(async () => {
      const add = (tag, attrs, text) => {
        const e = document.createElement(tag);
        for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
        if (text) e.textContent = text;
        document.body.append(e);
        return e;
      };
      add('script', {}, 'window.__inline = 1;');
      add('script', { src: 'https://cdn.example/x.js' });
      add('button', { onclick: 'window.__handler = 1;', id: 'xHandler' }).click();
      const styled = add('p', { style: 'color: rgb(1, 2, 3)' }, 'x');
      add('style', {}, '#xHandler { color: rgb(4, 5, 6); }');
      await new Promise((r) => setTimeout(r, 200));
      return {
        inline: window.__inline ?? null,
        handler: window.__handler ?? null,
        attribute: getComputedStyle(styled).color === 'rgb(1, 2, 3)',
        sheet: getComputedStyle(document.getElementById('xHandler')).color === 'rgb(4, 5, 6)',
      };
    });
    assert.deepEqual(ran, { inline: null, handler: null, attribute: false, sheet: false });

    const directive = /^(script-src-elem|script-src-attr|style-src-attr|style-src-elem) refused (\S+)/;
    let reported = [];
    await until(async () => {
      reported = page.violations().map((v) => v.match(directive)).filter(Boolean).map((m) => `${m[1]} ${m[2]}`).sort();
      assert.equal(reported.length, 5);
    });
    assert.deepEqual(reported, [
      'script-src-attr inline',
      'script-src-elem https://cdn.example/x.js',
      'script-src-elem inline',
      'style-src-attr inline',
      'style-src-elem inline',
    ]);
    assert.deepEqual(page.outside(), [], 'the outside script was never asked for');
    page.takeViolations();
  });
});
