// The desktop shell on a virtual display: splash, window, reveal, the page's
// two functions, raising from a second start, message boxes, and the forms
// the program takes when the window or its runtime cannot be had.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { readFileSync, readdirSync, mkdtempSync, writeFileSync, rmSync, existsSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeHome, start, request } from './lib/program.mjs';
import { haveXvfb, startDisplay, programWindows, windowOf, waitFor, screenshot, fakeBrowser, sleep } from './lib/display.mjs';
import { repeatUntil } from '../support/wait.mjs';

const skip = haveXvfb ? false : 'needs xvfb, openbox, xdotool, wmctrl and imagemagick';
const driver = process.env.QA_SHELL_DRIVER;

async function withDisplay(t) {
  const display = await startDisplay();
  t.after(display.stop);
  return display;
}

const readLog = (home) => readFileSync(join(home.dataDir, 'qalvero.log'), 'utf8');

// Requests to the window manager and keys to a box are repeated until their
// effect is seen: one that arrives before the window is framed or the box has
// the focus is lost. Each is harmless once it has worked.
const described = (display) => async () => JSON.stringify(await programWindows(display));

function minimise(display, id) {
  return repeatUntil('the minimised window', () => display.x('xdotool', ['windowminimize', id]),
    async () => (await programWindows(display)).every((w) => w.kind !== 'window' || w.hidden || !w.viewable),
    { seen: described(display) });
}

// Waits for the window revealed: maximised, and the splash gone.
function revealed(display, what, limits) {
  return waitFor(what, async () => {
    const w = await windowOf(display, 'window');
    return w && w.maximized && !(await windowOf(display, 'splash')) ? w : null;
  }, limits);
}

// Closes the window as its close button does and waits for the program's end.
async function closeWindow(display, id, run) {
  let ended = null;
  run.exited.then((e) => { ended = e; });
  await repeatUntil('the program ended by closing its window', () => display.x('wmctrl', ['-i', '-c', id]),
    () => ended, { seen: described(display) });
  return ended;
}

// Presses `key` on a box until the program that showed it has ended.
async function answerBox(display, box, key, run) {
  let ended = null;
  run.exited.then((e) => { ended = e; });
  await repeatUntil(`the box to take ${key}`, async () => {
    await display.x('xdotool', ['windowactivate', '--sync', box.id]);
    await display.x('xdotool', ['key', '--clearmodifiers', key]);
  }, () => ended, { seen: described(display) });
  return ended;
}

test('the program shows the splash, then its window, revealed once the page is ready; a second start raises it; closing ends with 0', { skip }, async (t) => {
  const display = await withDisplay(t);
  const home = makeHome();
  t.after(home.remove);
  const run = start(home, [], { env: display.env, headless: false });

  const splash = await waitFor('the splash', () => windowOf(display, 'splash'));
  assert.deepEqual([splash.width, splash.height], [440, 270]);
  assert.deepEqual([splash.x, splash.y], [(display.width - 440) / 2, (display.height - 270) / 2]);
  await screenshot(display, 'splash');

  // The page calls appReady once it has drawn its first view (the wizard
  // here), which may come before this test first sees the window, so the
  // tiny window of the load is checked with a page of the test's own below.
  // Revealed: maximised, with its minimum size, and the splash gone.
  const shown = await revealed(display, 'the reveal', { timeoutMs: 40000 });
  assert.deepEqual(shown.minSize, [480, 600]);
  assert.ok(shown.width >= display.width - 20, JSON.stringify(shown));
  await sleep(1000);  // let the page finish painting for the picture
  await screenshot(display, 'window');
  assert.match(readLog(home), /\n\S+ \S+ WebKitGTK 2\.\d+\.\d+\n/);
  assert.ok(existsSync(join(home.dataDir, 'WebView2')));

  // Minimised, then a second start: it ends at once and the window is back.
  await minimise(display, shown.id);
  const second = start(home, [], { env: display.env, headless: false });
  assert.deepEqual(await second.exited, { code: 0, signal: null });
  await waitFor('the raised window', async () => {
    const w = await windowOf(display, 'window');
    return w && !w.hidden;
  });

  // The web view's cache keeps the address the window opened (in the record
  // it writes once the page has loaded): a one-time link, never the token.
  const files = () => readdirSync(home.dataDir, { recursive: true }).map((name) => join(home.dataDir, name))
    .filter((p) => statSync(p).isFile()).map((p) => ({ p, text: readFileSync(p, 'latin1') }));
  await waitFor('the web view cache record', () => files().some((f) => /[?&]once=[0-9a-f]{64}/.test(f.text)), { timeoutMs: 40000 });
  assert.deepEqual(files().filter((f) => /[?&]t=[0-9a-f]{64}/.test(f.text)).map((f) => f.p), []);

  assert.deepEqual(await closeWindow(display, shown.id, run), { code: 0, signal: null });
});

// A page of the test's own that runs the commands the test hands it.
function scriptedPage() {
  const events = [];
  const commands = [];
  let waiting = null;
  const page = `<!doctype html><meta charset="utf-8"><title>test</title><body>
<script>
document.cookie = 'kept=1; max-age=3600';
const report = (m) => fetch('/event?m=' + encodeURIComponent(m));
(async () => {
  await report('loaded ' + typeof window.openExternal + ' ' + typeof window.appReady);
  for (;;) {
    const cmd = JSON.parse(await (await fetch('/next')).text());
    if (cmd.ready) window.appReady();
    if ('open' in cmd) window.openExternal(cmd.open);
    if (cmd.go) { await report('done ' + cmd.n); location.href = cmd.go; return; }
    await report('done ' + cmd.n);
  }
})();
</script>`;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/') { res.setHeader('Content-Type', 'text/html; charset=utf-8'); res.end(page); return; }
    // The same server by another name is another origin: a page the user
    // was led to, which calls the page functions and goes back.
    if (url.pathname === '/foreign') {
      res.setHeader('Content-Type', 'text/html; charset=utf-8');
      res.end(`<!doctype html><meta charset="utf-8"><body><script>
if (window.openExternal) window.openExternal('https://example.com/foreign');
if (window.appReady) window.appReady();
const back = () => { location.href = ${JSON.stringify(url.searchParams.get('back'))}; };
if (window.webkit) { window.webkit.messageHandlers.openExternal.postMessage('https://example.com/direct'); window.webkit.messageHandlers.appReady.postMessage(null); }
fetch('/event?m=foreign').then(back, back);
</script>`);
      return;
    }
    if (url.pathname === '/event') { events.push(url.searchParams.get('m')); res.end(); return; }
    if (url.pathname === '/next') {
      const send = () => res.end(JSON.stringify(commands.shift()));
      if (commands.length) send(); else waiting = send;
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  let n = 0;
  return {
    events,
    listen: () => new Promise((r) => server.listen(0, '127.0.0.1', () => r(`http://127.0.0.1:${server.address().port}/`))),
    // Runs one command in the page and waits until the page has done it.
    run: async (cmd) => {
      cmd.n = ++n;
      commands.push(cmd);
      if (waiting) { const w = waiting; waiting = null; w(); }
      await waitFor(`the page to run ${JSON.stringify(cmd)}`, () => events.includes(`done ${cmd.n}`));
    },
    close: () => { server.closeAllConnections(); server.close(); },
  };
}

test('the page gets openExternal (https only, to the browser) and appReady (reveals once)', { skip }, async (t) => {
  const display = await withDisplay(t);
  const home = makeHome();
  t.after(home.remove);
  const browser = fakeBrowser();
  t.after(browser.remove);
  const page = scriptedPage();
  t.after(page.close);
  const address = await page.listen();

  // The reveal timer is far away, so only appReady can show the window.
  const run = start(home, ['window', address, '600'], { exe: driver, env: { ...display.env, ...browser.env }, headless: false });
  t.after(() => run.stop());
  await waitFor('the page', () => page.events.includes('loaded function function'));
  const tiny = await windowOf(display, 'window');
  assert.ok(tiny && !tiny.maximized && tiny.width < 50, JSON.stringify(tiny));
  assert.ok(await windowOf(display, 'splash'), 'the splash stays until the reveal');

  for (const open of ['http://example.com/', 'HTTPS://example.com/', 'javascript:alert(1)', ' https://x/', 42, null]) {
    await page.run({ open });
  }
  // A document of another origin in the window reaches neither function.
  const foreign = address.replace('127.0.0.1', 'localhost') + 'foreign?back=' + encodeURIComponent(address);
  const loads = page.events.filter((e) => e.startsWith('loaded')).length;
  await page.run({ go: foreign });
  await waitFor('the foreign page', () => page.events.includes('foreign'));
  await waitFor('the page again', () => page.events.filter((e) => e.startsWith('loaded')).length > loads);
  const still = await windowOf(display, 'window');
  assert.ok(still && !still.maximized && still.width < 50, JSON.stringify(still));
  await page.run({ open: 'https://example.com/a b?c=1&d=é' });
  await waitFor('the browser', () => browser.calls().length > 0);
  assert.deepEqual(browser.calls(), ['1:https://example.com/a b?c=1&d=é']);

  await page.run({ ready: true });
  const shown = await revealed(display, 'the reveal');
  assert.deepEqual(shown.minSize, [480, 600]);

  // The user restores the window; a later appReady leaves it so.
  await repeatUntil('the restored window',
    () => display.x('wmctrl', ['-i', '-r', shown.id, '-b', 'remove,maximized_vert,maximized_horz']),
    async () => !(await windowOf(display, 'window')).maximized, { seen: described(display) });
  await page.run({ ready: true });
  await page.run({ open: 'https://example.com/after' });
  await waitFor('the browser', () => browser.calls().length === 2);
  assert.equal((await windowOf(display, 'window')).maximized, false);

  // Raised from a second start while minimised.
  await minimise(display, shown.id);
  const raise = start(home, ['raise'], { exe: driver, env: display.env, headless: false });
  assert.equal((await raise.exited).code, 0);
  await waitFor('the raised window', async () => {
    const w = await windowOf(display, 'window');
    return w && !w.hidden;
  });

  // The web view keeps its data in the data folder.
  await waitFor('the kept cookie', () => existsSync(join(home.dataDir, 'WebView2', 'cookies.sqlite')));

  assert.deepEqual(await closeWindow(display, shown.id, run), { code: 0, signal: null });
});

test('a page that never calls appReady: the window stays tiny under the splash until the reveal timer shows it', { skip }, async (t) => {
  const display = await withDisplay(t);
  const home = makeHome();
  t.after(home.remove);
  const page = scriptedPage();
  t.after(page.close);
  const address = await page.listen();

  const run = start(home, ['window', address, '3'], { exe: driver, env: display.env, headless: false });
  t.after(() => run.stop());
  await waitFor('the page', () => page.events.includes('loaded function function'));
  const tiny = await windowOf(display, 'window');
  // Unless the timer has already run out on a slow machine.
  if (tiny && !tiny.maximized) {
    assert.ok(tiny.width < 50 && tiny.height < 50, JSON.stringify(tiny));
    assert.ok(await windowOf(display, 'splash'), 'the splash stays until the reveal');
  }
  const shown = await revealed(display, 'the reveal by the timer');
  assert.deepEqual(shown.minSize, [480, 600]);
});

test('message boxes: caption, default button, right-to-left text', { skip }, async (t) => {
  const display = await withDisplay(t);
  const home = makeHome();
  t.after(home.remove);
  const cases = [
    { args: ['warning', 'yesno', 'no'], text: 'هل تريد إزالة Qalvero Ads من هذا الجهاز؟', enter: 'no', escape: 'no' },
    { args: ['information', 'yesno', 'yes'], text: 'يحتاج Qalvero مكوّنًا مجانيًا\nهل تريد تثبيته الآن؟', enter: 'yes', escape: 'no' },
    { args: ['warning', 'ok', 'no'], text: 'Could not start: random source failed', enter: 'ok', escape: 'ok' },
  ];
  for (const c of cases) {
    for (const key of ['Return', 'Escape']) {
      const run = start(home, ['ask', ...c.args, c.text], { exe: driver, env: display.env, headless: false });
      const box = await waitFor('the message box', async () => (await programWindows(display)).find((w) => w.viewable));
      if (c.args[0] === 'warning' && c.args[1] === 'yesno' && key === 'Return') await screenshot(display, 'ask');
      const { code } = await answerBox(display, box, key, run);
      assert.equal(code, 0);
      assert.equal(run.output().stdout.trim(), key === 'Return' ? c.enter : c.escape, `${c.args} ${key}`);
    }
  }
});

test('without WebKitGTK the user is told, and the page opens in the browser while the program serves', { skip }, async (t) => {
  const display = await withDisplay(t);
  const home = makeHome();
  t.after(home.remove);
  const browser = fakeBrowser();
  t.after(browser.remove);
  // A library of that name that the system's loader cannot load.
  const libs = mkdtempSync(join(tmpdir(), 'qa-libs-'));
  t.after(() => rmSync(libs, { recursive: true, force: true }));
  writeFileSync(join(libs, 'libwebkit2gtk-4.1.so.0'), 'not a library');

  const run = start(home, [], { env: { ...display.env, ...browser.env, LD_LIBRARY_PATH: libs } });
  const box = await waitFor('the explanation', async () => (await programWindows(display)).find((w) => w.viewable && w.kind !== 'splash'));
  await screenshot(display, 'runtime-missing');
  assert.match(readLog(home), /\n\S+ \S+ WebKitGTK is missing: .*libwebkit2gtk-4\.1\.so\.0/);
  await repeatUntil('the explanation to take Return', async () => {
    await display.x('xdotool', ['windowactivate', '--sync', box.id]);
    await display.x('xdotool', ['key', 'Return']);
  }, async () => !(await programWindows(display)).some((w) => w.id === box.id && w.viewable), { seen: described(display) });

  const { port, token } = await run.ready;
  // The browser is handed a forwarding file, not the address: the token must
  // not appear in a command line that every user of the machine can read, nor
  // rest on disk. The file holds a one-time link instead, and goes once used.
  await waitFor('the browser', () => browser.calls().length > 0);
  const forward = join(home.dataDir, 'open-page.html');
  assert.deepEqual(browser.calls(), [`1:${forward}`]);
  const onceLink = (html) => {
    assert.equal(html.includes(token), false, 'no token in the file');
    const m = html.match(/content="0;url=http:\/\/127\.0\.0\.1:(\d+)(\/\?once=[0-9a-f]{64})"/);
    assert.ok(m, html);
    assert.equal(Number(m[1]), port);
    return m[2];
  };
  const link = onceLink(readFileSync(forward, 'utf8'));
  const used = await request(port, { path: link });
  assert.equal(used.status, 302);
  assert.equal(used.headers['set-cookie'][0].split(';')[0], `qalvero_ads_session_${port}=${token}`);
  assert.equal(existsSync(forward), false, 'the file goes once the link is used');
  assert.equal((await request(port, { path: link })).status, 403, 'the link opens once');

  // Starting the program again opens the page again, with a fresh link.
  const second = start(home, [], { env: { ...display.env, ...browser.env, LD_LIBRARY_PATH: libs }, headless: false });
  assert.deepEqual(await second.exited, { code: 0, signal: null });
  await waitFor('the browser again', () => browser.calls().length > 1);
  assert.deepEqual(browser.calls(), [`1:${forward}`, `1:${forward}`]);
  const fresh = onceLink(readFileSync(forward, 'utf8'));
  assert.notEqual(fresh, link);
  assert.equal((await request(port, { path: fresh })).status, 302);
  assert.deepEqual(await run.stop(), { code: 0, signal: null });
});

test('a display that cannot be opened: the window-failure message with the log path, and status 0', async (t) => {
  const home = makeHome();
  t.after(home.remove);
  const run = start(home, [], { env: { DISPLAY: ':4093' }, headless: false });
  assert.deepEqual(await run.exited, { code: 0, signal: null });
  const log = readLog(home);
  assert.match(log, /\n\S+ \S+ loading screen: cannot open display :4093\n/);
  assert.match(log, /\n\S+ \S+ the window could not be created\n/);
  const logPath = join(home.dataDir, 'qalvero.log');
  assert.ok(run.output().stderr.includes(`تعذّر فتح نافذة البرنامج.\nأرسل لنا هذا الملف لنحلّ المشكلة:\n${logPath}`), run.output().stderr);
  assert.equal(run.output().stdout, '');
});
