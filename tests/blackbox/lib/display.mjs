// A virtual display for the window tests: Xvfb on a display number it picks
// itself (so parallel runs never collide), with its own authority cookie and
// the openbox window manager (maximising, minimising and raising are window
// manager work). Also the few X tools the tests look through.
import { spawn, execFile, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, writeFileSync, mkdirSync, readFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { sleep, until as waitFor } from '../../support/wait.mjs';

export const haveXvfb = ['/usr/bin/Xvfb', '/usr/bin/openbox', '/usr/bin/xdotool', '/usr/bin/wmctrl', '/usr/bin/import']
  .every((p) => existsSync(p));

// The waits of every black-box test (states, never times).
export { sleep, waitFor };

export async function startDisplay({ width = 1600, height = 1000 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'qa-x-'));
  const auth = join(dir, 'Xauthority');
  const cookie = randomBytes(16).toString('hex');
  // The server accepts the cookie whatever display number the entry names;
  // clients look it up by the number, added once it is known.
  execFileSync('xauth', ['-q', '-f', auth, 'add', ':0', 'MIT-MAGIC-COOKIE-1', cookie]);
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-auth', auth],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let xvfbErr = '';
  xvfb.stderr.on('data', (d) => { xvfbErr += d; });
  const number = await new Promise((resolve, reject) => {
    let out = '';
    xvfb.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${xvfbErr}`)));
  });
  execFileSync('xauth', ['-q', '-f', auth, 'add', `:${number}`, 'MIT-MAGIC-COOKIE-1', cookie]);
  const env = {
    DISPLAY: `:${number}`,
    XAUTHORITY: auth,
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',  // no accessibility bus on a bare display
  };
  const wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, ...env }, stdio: 'ignore' });
  const display = {
    env, width, height,
    // A call that hangs (xdotool's --sync on a window that never gets there)
    // fails after ten seconds, so the caller's own limit decides.
    x: (cmd, args) => new Promise((resolve, reject) => {
      execFile(cmd, args, { env: { ...process.env, ...env }, timeout: 10000 }, (err, stdout, stderr) => {
        if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${stderr || err.message}`));
        else resolve(stdout);
      });
    }),
    stop: async () => {
      wm.kill('SIGTERM');
      xvfb.kill('SIGTERM');
      await new Promise((r) => (xvfb.exitCode !== null ? r() : xvfb.on('exit', r)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
  await waitFor('the window manager', async () => /window id # 0x/.test(await display.x('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])));
  return display;
}

// Visible top-level windows titled "Qalvero Ads", each with its kind (from
// the window type), geometry on screen and window manager state.
export async function programWindows(display) {
  let ids;
  try {
    ids = (await display.x('xdotool', ['search', '--onlyvisible', '--name', '^Qalvero Ads$'])).split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool fails when nothing matches
  }
  const found = [];
  for (const id of ids) {
    try {
      const props = await display.x('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE', '_NET_WM_STATE', 'WM_NORMAL_HINTS']);
      const info = await display.x('xwininfo', ['-id', id]);
      const num = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
      const type = (props.match(/_NET_WM_WINDOW_TYPE\(ATOM\) = (\S+)/) || [])[1] || '';
      const min = props.match(/program specified minimum size: (\d+) by (\d+)/);
      found.push({
        id,
        kind: type.includes('SPLASH') ? 'splash' : type.includes('DIALOG') ? 'dialog' : 'window',
        x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'),
        width: num('Width'), height: num('Height'),
        viewable: /Map State: IsViewable/.test(info),
        maximized: /_NET_WM_STATE_MAXIMIZED_VERT/.test(props) && /_NET_WM_STATE_MAXIMIZED_HORZ/.test(props),
        hidden: /_NET_WM_STATE_HIDDEN/.test(props),
        minSize: min ? [Number(min[1]), Number(min[2])] : null,
      });
    } catch {
      // the window went away between the search and the look
    }
  }
  return found;
}

export async function windowOf(display, kind) {
  return (await programWindows(display)).find((w) => w.kind === kind && w.viewable);
}

// Screenshots go to QA_SCREENSHOTS (a folder) when it is set; they are for
// looking at, never compared.
export async function screenshot(display, name) {
  const folder = process.env.QA_SCREENSHOTS;
  if (!folder) return null;
  mkdirSync(folder, { recursive: true });
  const file = join(folder, `${name}.png`);
  await display.x('import', ['-window', 'root', file]);
  return file;
}

// A stand-in for xdg-open that writes each address it is given, one a line,
// to a file; the returned env puts it first on PATH.
export function fakeBrowser() {
  const dir = mkdtempSync(join(tmpdir(), 'qa-browser-'));
  const opened = join(dir, 'opened.txt');
  mkdirSync(join(dir, 'bin'));
  const script = join(dir, 'bin', 'xdg-open');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$#:$1" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  return {
    env: { PATH: `${join(dir, 'bin')}:${process.env.PATH}` },
    // Each call as "<argument count>:<first argument>".
    calls: () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}
