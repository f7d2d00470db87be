// Memory of the whole program with its window showing the dashboard, on a
// virtual display: the proportional set size (PSS, /proc/<pid>/smaps_rollup)
// of the program and of every process below it (WebKit's web and network
// processes), so pages they share are counted once. Writes Markdown.
//   QA_BINARY=build/QalveroAds QA_FAKES=build/fake_services node bench/window_memory.mjs [rounds]
//
// Each round starts the program afresh, waits for the page to reveal the
// window and then 5 s more for the dashboard to settle, and reads every
// process once. Needs Xvfb, openbox, xdotool and wmctrl.
import { readFileSync, readdirSync } from 'node:fs';
import { cpus } from 'node:os';
import { makeHome, start, startWithApi, startFakes, connectShop } from '../tests/blackbox/lib/program.mjs';
import { haveXvfb, startDisplay, windowOf, waitFor, sleep } from '../tests/blackbox/lib/display.mjs';

const rounds = Math.max(1, Number(process.argv[2] ?? 3));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The process and everything started below it, by parent links.
function tree(root) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* ended meanwhile */ }
  }
  const found = [root];
  for (let i = 0; i < found.length; i++) {
    for (const [pid, ppid] of parent) if (ppid === found[i]) found.push(pid);
  }
  return found;
}

function pssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}

// WebKit's helpers by their process names (cut to 15 characters by the kernel).
function kind(pid) {
  let comm = '';
  try { comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { /* ended meanwhile */ }
  if (comm.startsWith('WebKitWebProces')) return 'web process';
  if (comm.startsWith('WebKitNetworkPr')) return 'network process';
  return comm;
}

async function main() {
  if (!haveXvfb) throw new Error('needs xvfb, openbox, xdotool and wmctrl');
  const fakes = await startFakes();
  const home = makeHome({ settings: fakes.settings });
  // Set up once through the local API, so the window opens on the dashboard.
  {
    const { run, call } = await startWithApi(home);
    await connectShop(call, 'zk-bench');
    const business = await call('POST', '/api/business', { name: 'بوتيك أمينة', sells: 'ملابس نساء' });
    if (business.status !== 200) throw new Error(`setup answered ${business.status}`);
    await run.stop();
  }

  const display = await startDisplay();
  const samples = [];
  try {
    for (let i = 0; i < rounds; i++) {
      const run = start(home, [], { env: display.env, headless: false });
      await waitFor('the revealed window', async () => {
        const w = await windowOf(display, 'window');
        return w && w.maximized ? w : null;
      }, { timeoutMs: 40000 });
      await sleep(5000);
      const parts = {};
      for (const pid of tree(run.child.pid)) {
        const what = pid === run.child.pid ? 'the program' : kind(pid);
        parts[what] = (parts[what] ?? 0) + pssKiB(pid);
      }
      samples.push(parts);
      await run.stop();
      await sleep(1000);
    }
  } finally {
    await display.stop();
    home.remove();
    await fakes.stop();
  }

  const mib = (kib) => (kib / 1024).toFixed(1);
  const names = [...new Set(samples.flatMap((s) => Object.keys(s)))];
  const lines = [];
  lines.push(`Measured ${new Date().toISOString().slice(0, 10)} on ${cpus().length} × ${cpus()[0].model.trim()}, a shared machine; medians of ${rounds} starts.`);
  lines.push('');
  lines.push('| process | PSS (MiB) |');
  lines.push('| --- | --- |');
  for (const n of names) lines.push(`| ${n} | ${mib(median(samples.map((s) => s[n] ?? 0)))} |`);
  const total = median(samples.map((s) => Object.values(s).reduce((a, b) => a + b, 0)));
  lines.push(`| **whole program** | **${mib(total)}** |`);
  console.log(lines.join('\n'));
}

main().catch((e) => { console.error(e); process.exit(1); });
