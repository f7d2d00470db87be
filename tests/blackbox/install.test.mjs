// Installing from a download folder and uninstalling, in a temporary home
// whose path holds a single quote (the desktop entries must still name the
// right file). No display: questions are answered on a terminal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync, existsSync, statSync, rmSync, readlinkSync, copyFileSync, appendFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { binary, makeHome, start } from './lib/program.mjs';

const quoteHome = () => makeHome({ installed: false, name: "it's home", desktop: true });
const menuEntry = (home) => join(home.env.XDG_DATA_HOME, 'applications', 'qalvero-ads.desktop');
const desktopEntry = (home) => join(home.root, 'Desktop', 'qalvero-ads.desktop');

// Reads an Exec line back the way a desktop reads it: string escapes first,
// then the double-quoted arguments with their backslash escapes.
function execArguments(line) {
  const text = line.replace(/\\(.)/g, (_, c) => ({ s: ' ', n: '\n', t: '\t', r: '\r', '\\': '\\' }[c] ?? `\\${c}`));
  const args = [];
  for (const m of text.matchAll(/"((?:[^"\\]|\\.)*)"|(\S+)/g)) {
    args.push(m[1] !== undefined ? m[1].replace(/\\(["`$\\])/g, '$1') : m[2]);
  }
  return args;
}

// The keys of the main group (the Uninstall action's group follows it).
function entryLines(file) {
  const main = readFileSync(file, 'utf8').split('\n[')[0];
  return Object.fromEntries(main.split('\n').filter((l) => l.includes('=') && !l.startsWith('['))
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
}

test('a first start from the download folder installs, then becomes the installed copy; the same build again only relaunches', async (t) => {
  const home = quoteHome();
  t.after(home.remove);

  const first = start(home, [], { exe: home.downloaded });
  await first.ready;
  // The same process now runs the installed file.
  assert.equal(readlinkSync(`/proc/${first.child.pid}/exe`), home.exe);
  assert.deepEqual(readFileSync(home.exe), readFileSync(binary));
  assert.equal(statSync(home.exe).mode & 0o777, 0o755);
  const log = readFileSync(join(home.dataDir, 'qalvero.log'), 'utf8');
  assert.ok(log.split('\n')[0].endsWith(`started from ${home.exe}`), log);

  for (const file of [menuEntry(home), desktopEntry(home)]) {
    const entry = entryLines(file);
    assert.equal(entry.Name, 'Qalvero Ads');
    assert.deepEqual(execArguments(entry.Exec), [home.exe], entry.Exec);
    assert.equal(entry.Path, home.installDir);
    assert.equal(entry.Icon, join(home.installDir, 'qalvero-ads.png'));
    assert.deepEqual(readFileSync(entry.Icon).subarray(1, 4).toString(), 'PNG');
    const action = readFileSync(file, 'utf8').split('\n[Desktop Action uninstall]\n')[1];
    assert.deepEqual(execArguments(action.match(/^Exec=(.*)$/m)[1]), [home.exe, '--uninstall']);
  }
  assert.equal(statSync(desktopEntry(home)).mode & 0o111, 0o111, 'a desktop shortcut must be executable to open');
  assert.deepEqual(await first.stop(), { code: 0, signal: null });

  // Identical bytes: nothing is written again, the installed copy just starts.
  const before = statSync(home.exe);
  rmSync(menuEntry(home));
  const again = start(home, [], { exe: home.downloaded });
  await again.ready;
  assert.equal(readlinkSync(`/proc/${again.child.pid}/exe`), home.exe);
  const after = statSync(home.exe);
  assert.equal(after.ino, before.ino);
  assert.equal(after.mtimeMs, before.mtimeMs);
  assert.equal(existsSync(menuEntry(home)), false, 'shortcuts are not rewritten for the same build');
  await again.stop();
});

test('a different build replaces the installed file, ending the running copy first', async (t) => {
  const home = makeHome({ desktop: true });
  t.after(home.remove);
  const old = start(home);
  await old.ready;

  const newer = join(home.root, 'Downloads', 'QalveroAds');
  mkdirSync(join(home.root, 'Downloads'));
  copyFileSync(binary, newer);
  appendFileSync(newer, Buffer.from('\0another build'));
  const run = start(home, [], { exe: newer });
  await run.ready;
  assert.deepEqual(await old.exited, { code: 0, signal: null });
  assert.deepEqual(readFileSync(home.exe), readFileSync(newer));
  assert.equal(readlinkSync(`/proc/${run.child.pid}/exe`), home.exe);
  assert.ok(existsSync(menuEntry(home)));
  await run.stop();
});

test('an install place that cannot be written is logged and the program runs from where it is', async (t) => {
  const home = makeHome({ installed: false });
  t.after(home.remove);
  writeFileSync(join(home.env.XDG_DATA_HOME), 'not a folder');
  const run = start(home, [], { exe: home.downloaded });
  await run.ready;
  assert.equal(readlinkSync(`/proc/${run.child.pid}/exe`), home.downloaded);
  const log = readFileSync(join(home.dataDir, 'qalvero.log'), 'utf8');
  assert.match(log, /\n\S+ \S+ install: mkdir /);
  await run.stop();
});

// Runs "--uninstall" on a terminal (script(1) gives it one) and types the answers.
function uninstallWith(home, answers) {
  const quoted = `'${home.exe.replaceAll("'", "'\\''")}' --uninstall`;
  const child = spawn('script', ['-qec', quoted, '/dev/null'], { env: home.env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stdin.write(answers.map((a) => `${a}\n`).join(''));
  return new Promise((resolve) => child.on('exit', (code) => { child.stdin.destroy(); resolve({ code, out }); }));
}

test('uninstall asks twice and removes exactly what the answers allow', async (t) => {
  const cases = [
    { answers: ['n'], program: true, data: true, questions: 1 },
    { answers: ['y', 'n'], program: false, data: true, questions: 2 },
    { answers: ['y', 'y'], program: false, data: false, questions: 2 },
  ];
  for (const c of cases) {
    const home = quoteHome();
    t.after(home.remove);
    const installing = start(home, [], { exe: home.downloaded });
    await installing.ready;  // installed, with its entries, and running

    const { code, out } = await uninstallWith(home, c.answers);
    assert.equal(code, 0, out);
    assert.equal((out.match(/\[y\/n\]/g) || []).length, c.questions, out);
    assert.match(out, /هل تريد إزالة Qalvero Ads من هذا الجهاز؟/);
    if (c.questions === 2) assert.match(out, /هل تريد حذف بياناتك أيضًا \(المفاتيح وسجل الإعلانات\)؟/);

    // A yes ends the running copy; a no leaves it alone.
    if (c.program) {
      assert.equal(installing.child.exitCode, null);
      await installing.stop();
    } else {
      assert.deepEqual(await installing.exited, { code: 0, signal: null });
    }
    for (const file of [home.exe, menuEntry(home), desktopEntry(home), join(home.installDir, 'qalvero-ads.png')]) {
      assert.equal(existsSync(file), c.program, `${file} after ${c.answers}`);
    }
    assert.equal(existsSync(home.installDir), c.program);
    assert.equal(existsSync(join(home.dataDir, 'media')), c.data);
    assert.equal(existsSync(home.downloaded), true, 'the downloaded file is not the program\'s to remove');
  }
});
