import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync, statSync, utimesSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, start } from './lib/program.mjs';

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

test('a second copy ends at once; an updated copy waits for the old one and takes over', async (t) => {
  const home = makeHome();
  t.after(home.remove);
  const first = start(home);
  await first.ready;

  const second = start(home);
  await assert.rejects(second.ready);
  assert.equal((await second.exited).code, 0);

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
