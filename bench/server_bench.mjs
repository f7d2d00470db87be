// Start-up, memory and latency of the local server, each next to a baseline
// measured in the same run: nginx serving the same bytes from files, and a
// bare loopback round trip. Writes the results as Markdown to stdout.
//   QA_BINARY=build/QalveroAds node bench/server_bench.mjs <loopback_rtt> <cold_start>
import { spawn, execFileSync } from 'node:child_process';
import { writeFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir, cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { makeHome, start, request, session } from '../tests/blackbox/lib/program.mjs';

const [rttTool, coldStartTool] = process.argv.slice(2);

// Timed by a small native launcher, so no runtime of ours sits in the way.
function coldStart(home, runs = 20) {
  return Number(execFileSync(coldStartTool, [home.exe, String(runs)], { env: home.env, encoding: 'utf8' }));
}

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/VmRSS:\s+(\d+) kB/)[1]);
}

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

// wrk's latency distribution: p50, p99 and the slowest answer, in ms.
function wrk(url, connections, headers = [], seconds = 2) {
  const args = ['-t', String(Math.min(connections, 2)), '-c', String(connections), '-d', `${seconds}s`, '--latency'];
  for (const h of headers) args.push('-H', h);
  const out = execFileSync('wrk', [...args, url], { encoding: 'utf8' });
  const toMs = (v) => {
    const m = v.match(/([\d.]+)(us|ms|s)/);
    return Number(m[1]) * { us: 0.001, ms: 1, s: 1000 }[m[2]];
  };
  const p50 = toMs(out.match(/\s50%\s+(\S+)/)[1]);
  const p99 = toMs(out.match(/\s99%\s+(\S+)/)[1]);
  const max = toMs(out.match(/Latency\s+\S+\s+\S+\s+(\S+)/)[1]);
  const rps = Number(out.match(/Requests\/sec:\s+([\d.]+)/)[1]);
  return { p50, p99, max, rps };
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// Short runs of ours and nginx's, taken in turns, each figure the median of
// its runs: on a shared machine a neighbour's burst then lands on both sides
// instead of deciding a row. The slowest answer is the slowest of all runs.
function rounds(oursUrl, baseUrl, connections, headers, n = 5) {
  const ours = [];
  const base = [];
  for (let i = 0; i < n; i++) {
    ours.push(wrk(oursUrl, connections, headers));
    base.push(wrk(baseUrl, connections));
  }
  const summary = (runs) => ({
    p50: median(runs.map((r) => r.p50)),
    p99: median(runs.map((r) => r.p99)),
    max: Math.max(...runs.map((r) => r.max)),
    rps: median(runs.map((r) => r.rps)),
  });
  return { ours: summary(ours), base: summary(base) };
}

async function main() {
  const home = makeHome();
  const cold = coldStart(home);

  const run = start(home);
  const { port, token } = await run.ready;
  const cookie = await session(port, token);
  await new Promise((r) => setTimeout(r, 1000));
  const idle = rssKiB(run.child.pid);

  // nginx serves the very same bytes from files.
  const root = mkdtempSync(join(tmpdir(), 'qa-nginx-'));
  const page = await request(port, { path: '/', headers: { Cookie: cookie } });
  const wilayas = await request(port, { path: '/api/wilayas', headers: { Cookie: cookie } });
  writeFileSync(join(root, 'index.html'), page.body);
  writeFileSync(join(root, 'wilayas.json'), wilayas.body);
  const nginxPort = await freePort();
  writeFileSync(join(root, 'nginx.conf'), `
worker_processes 1; daemon off; pid ${root}/nginx.pid; error_log ${root}/error.log;
events { worker_connections 64; }
http { access_log off; keepalive_requests 1000000;
  types { text/html html; application/json json; }
  server { listen 127.0.0.1:${nginxPort}; root ${root}; } }`);
  const nginx = spawn('nginx', ['-c', join(root, 'nginx.conf'), '-p', root], { stdio: 'ignore' });
  await new Promise((r) => setTimeout(r, 500));

  const rows = [];
  const cookieHeader = [`Cookie: ${cookie}`];
  for (const [what, path, nginxPath] of [['GET /api/wilayas', '/api/wilayas', '/wilayas.json'], ['GET /', '/', '/index.html']]) {
    for (const c of [1, 8]) {
      const { ours, base } = rounds(`http://127.0.0.1:${port}${path}`, `http://127.0.0.1:${nginxPort}${nginxPath}`, c, cookieHeader);
      rows.push({ what, c, ours, base });
    }
  }
  // What a browser's load and reload of the page cost on the wire, on new
  // connections (the runs above kept this process from seeing the old ones
  // close).
  const packed = await request(port, { path: '/', headers: { Cookie: cookie, 'Accept-Encoding': 'gzip' }, agent: false });
  const reload = packed.headers.etag === undefined ? { status: 'no validator', body: page.body }
    : await request(port, { path: '/', headers: { Cookie: cookie, 'Accept-Encoding': 'gzip', 'If-None-Match': packed.headers.etag }, agent: false });
  nginx.kill('SIGTERM');
  await run.stop();
  home.remove();
  rmSync(root, { recursive: true, force: true });

  const rtt = JSON.parse(execFileSync(rttTool, ['20000'], { encoding: 'utf8' }));
  const f = (x) => x.toFixed(3);
  const lines = [];
  lines.push(`Measured ${new Date().toISOString().slice(0, 10)} on ${cpus().length} × ${cpus()[0].model.trim()}, a shared machine (load average ${loadavg().map((x) => x.toFixed(1)).join(', ')} at the end); each figure the median of five interleaved 2 s runs.`);
  lines.push('');
  lines.push('| measure | result | goal |');
  lines.push('| --- | --- | --- |');
  lines.push(`| cold start, exec to first 200 on GET / with the cookie (median of 20) | ${cold.toFixed(1)} ms | < 50 ms |`);
  lines.push(`| idle resident memory after start | ${(idle / 1024).toFixed(1)} MiB | < 12 MiB |`);
  lines.push(`| bare loopback round trip (100 bytes) p50 / p99 | ${(rtt.p50 / 1000).toFixed(3)} / ${(rtt.p99 / 1000).toFixed(3)} ms | baseline |`);
  lines.push('');
  lines.push('| request | connections | ours p50 / p99 (ms) | nginx p50 / p99 (ms) | p50 ratio (≤ 1.2) | p99 ratio (≤ 1.5) | ours / nginx req/s | req/s ratio (≥ 0.8) | slowest answer (ms) |');
  lines.push('| --- | --- | --- | --- | --- | --- | --- | --- | --- |');
  for (const { what, c, ours, base } of rows) {
    lines.push(`| ${what} | ${c} | ${f(ours.p50)} / ${f(ours.p99)} | ${f(base.p50)} / ${f(base.p99)} | ${(ours.p50 / base.p50).toFixed(2)} | ${(ours.p99 / base.p99).toFixed(2)} | ${Math.round(ours.rps)} / ${Math.round(base.rps)} | ${(ours.rps / base.rps).toFixed(2)} | ${f(ours.max)} |`);
  }
  const stalls = rows.filter((r) => r.ours.max >= 40);
  lines.push('');
  lines.push(stalls.length ? `Answers of 40 ms or more: ${stalls.map((r) => `${r.what} ×${r.c}`).join(', ')}.` : 'No answer took 40 ms or more.');
  lines.push('');
  lines.push(`The page on the wire: ${page.body.length} bytes as it is, ${packed.body.length} bytes when gzip is accepted (Content-Encoding: ${packed.headers['content-encoding'] ?? 'none'}); a reload with its validator: ${reload.status}, ${reload.body.length} bytes of body.`);
  console.log(lines.join('\n'));
}

main().catch((e) => { console.error(e); process.exit(1); });
