import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync, statSync, utimesSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import { makeHome, start, request } from './lib/program.mjs';
import { fakeBrowser, waitFor } from './lib/display.mjs';

test('first start serves, logs, makes only the folders it needs, and stops on SIGTERM with 0', async (t) => {
  const home = makeHome();
  t.after(home.remove);
  const run = start(home);
  const { address, token } = await run.ready;
  assert.match(address, new RegExp(`/\\?t=${token}$`));

  const log = readFileSync(join(home.dataDir, 'qalvero.log'), 'utf8');
  const first = log.split('\n')[0];
  assert.match(first, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Qalvero Ads 1\.0\.0 started from /);
  assert.ok(first.endsWith(home.exe), first);
  assert.equal(statSync(join(home.dataDir, 'media')).mode & 0o777, 0o700);
  // Nothing has changed yet, so nothing is saved yet, and the token never is.
  assert.equal(existsSync(join(home.dataDir, 'config.json')), false);
  assert.equal(existsSync(join(home.dataDir, 'state.json')), false);
  assert.equal(log.includes(token), false);

  assert.deepEqual(await run.stop(), { code: 0, signal: null });

  // The log holds the current run only.
  writeFileSync(join(home.dataDir, 'qalvero.log'), 'old run\n');
  const again = start(home);
  await again.ready;
  assert.equal(readFileSync(join(home.dataDir, 'qalvero.log'), 'utf8').includes('old run'), false);
  await again.stop();
});

test('the log is owner-only, and a start removes the files of uploads cut off earlier', async (t) => {
  const home = makeHome();
  t.after(home.remove);
  // As an older version left it, and as a cut-off upload leaves its file.
  writeFileSync(join(home.dataDir, 'qalvero.log'), 'old run\n', { mode: 0o644 });
  const leftover = join(home.dataDir, 'upload-0123456789abcdef01234567.tmp');
  writeFileSync(leftover, Buffer.alloc(1024 * 1024));
  const hour = new Date(Date.now() - 3600 * 1000);
  utimesSync(leftover, hour, hour);
  writeFileSync(join(home.dataDir, 'notes.tmp'), 'not ours');

  const run = start(home);
  await run.ready;
  assert.equal(statSync(join(home.dataDir, 'qalvero.log')).mode & 0o777, 0o600);
  assert.equal(existsSync(leftover), false);
  assert.equal(existsSync(join(home.dataDir, 'notes.tmp')), true);
  assert.deepEqual(await run.stop(), { code: 0, signal: null });
});

test('broken saved data stops start-up with the reason and leaves the file alone', async (t) => {
  for (const content of ['', '{"model": ']) {
    const home = makeHome();
    t.after(home.remove);
    writeFileSync(join(home.dataDir, 'config.json'), content);
    const run = start(home);
    await assert.rejects(run.ready);
    const { code } = await run.exited;
    assert.equal(code, 0);
    assert.match(run.output().stderr, /Could not read saved data: config\.json: /);
    assert.equal(run.output().stdout, '');
    assert.equal(readFileSync(join(home.dataDir, 'config.json'), 'utf8'), content);
  }
});

// With the window's form, a display the program cannot open makes it try the
// splash there, log why it could not, and end without serving.
const unopenableDisplay = { DISPLAY: ':4093' };

test('the "ui" setting: "none" shows nothing even with a display, "browser" opens the page there, others are refused', async (t) => {
  await t.test('none', async (t) => {
    const home = makeHome({ settings: { ui: 'none' } });
    t.after(home.remove);
    const run = start(home, [], { env: unopenableDisplay });
    await run.ready;
    assert.doesNotMatch(readLog(home), /loading screen|window/);
    assert.deepEqual(await run.stop(), { code: 0, signal: null });
  });

  await t.test('browser', async (t) => {
    const home = makeHome({ settings: { ui: 'browser' } });
    t.after(home.remove);
    const browser = fakeBrowser();
    t.after(browser.remove);
    const env = { ...unopenableDisplay, ...browser.env };
    const run = start(home, [], { env });
    const { port, token } = await run.ready;
    const forward = join(home.dataDir, 'open-page.html');
    await waitFor('the browser', () => browser.calls().length > 0);
    assert.deepEqual(browser.calls(), [`1:${forward}`]);
    const link = readFileSync(forward, 'utf8').match(/url=http:\/\/127\.0\.0\.1:\d+(\/\?once=[0-9a-f]{64})"/)[1];
    const opened = await request(port, { path: link });
    assert.equal(opened.headers['set-cookie'][0].split(';')[0], `qalvero_ads_session_${port}=${token}`);
    // No splash, no web view: nothing of the window's form was tried.
    assert.doesNotMatch(readLog(home), /loading screen|WebKitGTK|window/);

    // A second start opens the page again and ends.
    const second = start(home, [], { env, headless: false });
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    await waitFor('the browser again', () => browser.calls().length > 1);
    assert.deepEqual(await run.stop(), { code: 0, signal: null });
  });

  await t.test('another value', async (t) => {
    const home = makeHome({ settings: { ui: 'kiosk' } });
    t.after(home.remove);
    const run = start(home, [], { env: unopenableDisplay, headless: false });
    assert.deepEqual(await run.exited, { code: 0, signal: null });
    const log = readLog(home);
    assert.match(log, /\n\S+ \S+ settings\.json: ui must be "window", "browser" or "none"; using window\n/);
    assert.match(log, /\n\S+ \S+ loading screen: cannot open display :4093\n/);
    assert.equal(run.output().stdout, '');
  });
});

test('a second copy ends at once; an updated copy waits for the old one and takes over', async (t) => {
  const home = makeHome();
  t.after(home.remove);
  const first = start(home);
  t.after(first.stop);
  await first.ready;
  const logFile = join(home.dataDir, 'qalvero.log');
  const firstLog = readFileSync(logFile, 'utf8');
  assert.match(firstLog, /^\S+ \S+ Qalvero Ads 1\.0\.0 started from /);

  const second = start(home);
  await assert.rejects(second.ready);
  assert.equal((await second.exited).code, 0);
  // The running copy keeps its log: the second copy neither empties it nor
  // writes into it.
  assert.equal(readFileSync(logFile, 'utf8'), firstLog);

  const updated = start(home, ['--updated']);
  let updatedServing = false;
  updated.ready.then(() => { updatedServing = true; }, () => {});
  await new Promise((r) => setTimeout(r, 600));
  assert.equal(updatedServing, false, 'must wait while the old copy holds the lock');
  await first.stop();
  await updated.ready;
  await updated.stop();
});

test('only the exact first argument counts', async (t) => {
  const home = makeHome();
  t.after(home.remove);
  // Not recognised as a request to uninstall: the program starts normally.
  for (const args of [['--UNINSTALL'], ['x', '--uninstall']]) {
    const run = start(home, args);
    await run.ready;
    await run.stop();
  }
});

// Starts the program with at most `limit` open descriptors (a shell sets the
// limit, then becomes the program).
function startLimited(home, limit) {
  return start(home, ['-c', `ulimit -n ${limit} && exec "$0"`, home.exe], { exe: '/bin/sh' });
}

// Which descriptor runs out first depends on what the system opened before;
// so every limit is tried from a handful up, until the program serves.
async function runsUpToServing(home) {
  const refused = [];
  for (let limit = 4; limit <= 64; limit++) {
    const run = startLimited(home, limit);
    const served = await run.ready.then(() => true, () => false);
    if (served) return { refused, serving: run, limit };
    refused.push({ limit, ...(await run.exited), ...run.output(), log: readLog(home) });
  }
  throw new Error('the program did not serve with 64 descriptors');
}

const readLog = (home) => {
  const file = join(home.dataDir, 'qalvero.log');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
};

test('a port the system refuses is logged and told, and the status is not 0', async (t) => {
  const home = makeHome();
  t.after(home.remove);
  const { refused, serving } = await runsUpToServing(home);
  await serving.stop();

  // No shortage kills the program: every run that did not serve ended with
  // a status of its own.
  for (const r of refused) assert.equal(r.signal, null, `limit ${r.limit}: ${r.stderr}`);
  const listenRefused = refused.filter((r) => r.stderr.includes('Could not start: listen tcp 127.0.0.1:0: '));
  assert.ok(listenRefused.length > 0, JSON.stringify(refused.map((r) => [r.limit, r.code, r.stderr])));
  for (const r of listenRefused) {
    assert.equal(r.code, 1, `limit ${r.limit}`);
    assert.equal(r.stdout, '', `limit ${r.limit}`);
  }
  // With every earlier descriptor granted, the log was open and holds the cause.
  const last = listenRefused[listenRefused.length - 1];
  assert.match(last.log, /\n\S+ \S+ listen: listen tcp 127\.0\.0\.1:0: Too many open files\n/);
});

test('a connection it has no descriptor for is waited out: logged once, standard output untouched, serving goes on', async (t) => {
  const home = makeHome();
  t.after(home.remove);
  // With the fewest descriptors it serves with, the program has none left
  // for a connection, so taking one fails, again and again.
  const { serving } = await runsUpToServing(home);
  const { port } = await serving.ready;
  const socket = net.connect(port, '127.0.0.1');
  socket.on('error', () => {});
  t.after(() => socket.destroy());
  const deadline = Date.now() + 10000;
  while (!readLog(home).includes('Too many open files') && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
  }
  await new Promise((r) => setTimeout(r, 500));
  const lines = readLog(home).split('\n').filter((l) => l.includes('accept: '));
  assert.equal(lines.length, 1, lines.join('\n'));
  assert.match(lines[0], /^\S+ \S+ accept: Too many open files; new connections wait until it clears$/);
  assert.match(serving.output().stdout, /^Qalvero Ads is running at \S+\n$/);
  assert.equal(serving.child.exitCode, null, 'still serving');
  assert.deepEqual(await serving.stop(), { code: 0, signal: null });
});
