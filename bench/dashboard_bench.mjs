// The dashboard's time when every Zernio answer takes 300 ms, through the
// real program, next to the sum of its three reads made one after another
// against the same fake in the same run. Writes the results as Markdown.
//   QA_BINARY=build/QalveroAds QA_FAKES=build/fake_services node bench/dashboard_bench.mjs [rounds]
//
// The fake's own answers to the program's reads are taken first, with no
// delay, and then scripted back with the delay, so the bytes are the same.
import http from 'node:http';
import { cpus } from 'node:os';
import { makeHome, startWithApi, startFakes, connectShop } from '../tests/blackbox/lib/program.mjs';

const DELAY_MS = 300;
const GOAL_S = 0.4;
const rounds = Math.max(1, Number(process.argv[2] ?? 7));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

function get(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http.get(url, { headers, agent }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    }).on('error', reject);
  });
}

function post(url, body) {
  const text = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'POST', agent, headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) } }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`${url} answered ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(text);
  });
}

async function main() {
  const fakes = await startFakes();
  const zernio = fakes.settings.zernioBase;
  const origin = new URL(zernio).origin;
  const home = makeHome({ settings: fakes.settings });
  const { run, call } = await startWithApi(home);
  await connectShop(call, 'zk-bench');

  // One dashboard without delay shows the reads the program makes.
  await post(`${origin}/__fake/clear`, {});
  const first = await call('GET', '/api/dashboard?days=30&fresh=1');
  if (first.status !== 200) throw new Error(`dashboard answered ${first.status}`);
  const reads = JSON.parse((await get(`${origin}/__fake/requests`)).text);
  if (reads.length !== 3) throw new Error(`the dashboard made ${reads.length} calls, not 3`);
  const auth = { Authorization: 'Bearer zk-bench' };
  for (const r of reads) {
    const answer = await get(origin + r.target, auth);
    await post(`${origin}/__fake/script`, {
      method: 'GET', path: r.target.split('?')[0], status: answer.status,
      headers: { 'Content-Type': 'application/json' }, body: answer.text, delayMs: DELAY_MS, times: -1,
    });
  }

  const ours = [];
  const sequential = [];
  for (let i = 0; i < rounds; i++) {
    let t0 = performance.now();
    const res = await call('GET', '/api/dashboard?days=30&fresh=1');
    ours.push((performance.now() - t0) / 1000);
    if (res.status !== 200 || res.body.campaigns.length === 0) throw new Error(`dashboard answered ${res.status}`);
    t0 = performance.now();
    for (const r of reads) {
      const answer = await get(origin + r.target, auth);
      if (answer.status !== 200) throw new Error(`${r.target} answered ${answer.status}`);
    }
    sequential.push((performance.now() - t0) / 1000);
  }
  await run.stop();
  home.remove();
  await fakes.stop();
  agent.destroy();

  const o = median(ours);
  const s = median(sequential);
  const lines = [];
  lines.push(`Measured ${new Date().toISOString().slice(0, 10)} on ${cpus().length} × ${cpus()[0].model.trim()}, a shared machine; medians of ${rounds} interleaved rounds.`);
  lines.push('');
  lines.push(`| ${DELAY_MS} ms per Zernio answer | seconds | goal |`);
  lines.push('| --- | --- | --- |');
  lines.push(`| the three reads one after another (baseline) | ${s.toFixed(3)} | |`);
  lines.push(`| GET /api/dashboard?fresh=1 | ${o.toFixed(3)} | ≤ ${GOAL_S.toFixed(2)}: ${o <= GOAL_S ? 'met' : 'not met'} |`);
  lines.push(`| dashboard / sequential sum | ${(o / s).toFixed(2)} | |`);
  console.log(lines.join('\n'));
}

main().catch((e) => { console.error(e); process.exit(1); });
