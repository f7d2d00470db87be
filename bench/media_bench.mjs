// Memory of media uploads through the real program, and the speed of its
// streamed PUT next to `curl -T`, both against the fake services' upload sink
// on loopback. Writes the results as Markdown to stdout.
//   QA_BINARY=build/QalveroAds QA_FAKES=build/fake_services node bench/media_bench.mjs <media_put>
//
// Peak memory is the kernel's high-water mark of the program's resident set
// (VmHWM), reset through /proc/<pid>/clear_refs just before each upload and
// compared with the resident set at rest measured just before it. Resting
// memory is the resident set of a fresh program before and after three photos.
import { execFileSync } from 'node:child_process';
import { createReadStream, mkdtempSync, openSync, writeSync, closeSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir, cpus } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import https from 'node:https';
import { makeHome, startWithApi, startFakes, connectShop } from '../tests/blackbox/lib/program.mjs';

const [putTool] = process.argv.slice(2);
const MiB = 1024 * 1024;
const VIDEO = 250 * MiB;
const PHOTO = 8 * MiB;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number(text.match(new RegExp(`${key}:\\s+(\\d+) kB`))[1]);
  return { rss: kib('VmRSS'), hwm: kib('VmHWM') };
}

// A file of `size` bytes, beginning with `head`; not compressible, not held in memory.
function makeFile(dir, name, size, head = Buffer.alloc(0)) {
  const path = join(dir, name);
  const fd = openSync(path, 'w');
  const block = randomBytes(MiB);
  head.copy(block);
  for (let left = size; left > 0; left -= MiB) writeSync(fd, block, 0, Math.min(MiB, left));
  closeSync(fd);
  return path;
}

// The page's upload: raw bytes streamed from the file.
function upload(port, cookie, query, file, size) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, method: 'POST', path: `/api/media/upload?${query}`, setHost: false,
      headers: {
        Host: `127.0.0.1:${port}`, Cookie: cookie, Origin: `http://127.0.0.1:${port}`,
        'Content-Type': 'application/octet-stream', 'Content-Length': String(size),
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    createReadStream(file).pipe(req);
  });
}

// Growth of the resident set over its value at rest, during one upload.
async function uploadPeak(run, port, cookie, query, file, size) {
  const pid = run.child.pid;
  await sleep(1000);
  const idle = status(pid).rss;
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const t0 = performance.now();
  const res = await upload(port, cookie, query, file, size);
  const seconds = (performance.now() - t0) / 1000;
  if (res.status !== 201) throw new Error(`upload answered ${res.status}: ${res.body}`);
  return { idle, peak: status(pid).hwm, seconds };
}

// A presigned upload address from the fake Zernio, the way the program asks.
function presign(settings, size) {
  const body = JSON.stringify({ filename: 'bench.mp4', contentType: 'video/mp4', size });
  return new Promise((resolve, reject) => {
    const req = https.request(`${settings.zernioBase}/media/presign`, {
      method: 'POST', ca: readFileSync(settings.caFile),
      headers: { Authorization: 'Bearer zk-bench', 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text).uploadUrl) : reject(new Error(`presign answered ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The program with keys, a page and an ad account chosen, ready for uploads.
async function startReady(settings) {
  const home = makeHome({ settings });
  const { run, port, cookie, call } = await startWithApi(home);
  await connectShop(call, 'zk-bench');
  return { home, run, port, cookie };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const files = mkdtempSync(join(tmpdir(), 'qa-media-bench-'));
  const photo = makeFile(files, 'photo.jpg', PHOTO, Buffer.from([0xff, 0xd8, 0xff, 0xe0]));
  const video = makeFile(files, 'video.mp4', VIDEO);

  const fakes = await startFakes({ https: true });  // Zernio's upload addresses are https

  // Resting memory of a fresh program before and after three photos, each
  // measured a second after the last answer.
  let rest;
  {
    const { home, run, port, cookie } = await startReady(fakes.settings);
    await sleep(1000);
    const before = status(run.child.pid).rss;
    for (let i = 0; i < 3; i++) {
      const res = await upload(port, cookie, 'kind=image&name=bench', photo, PHOTO);
      if (res.status !== 201) throw new Error(`upload answered ${res.status}: ${res.body}`);
    }
    await sleep(1000);
    rest = { before, after: status(run.child.pid).rss };
    await run.stop();
    home.remove();
  }

  const { home, run, port, cookie } = await startReady(fakes.settings);
  const memory = [];
  for (let i = 0; i < 2; i++) {
    memory.push({ what: 'photo, 8 MiB', size: PHOTO, ...await uploadPeak(run, port, cookie, 'kind=image&name=bench', photo, PHOTO) });
    memory.push({ what: 'video, 250 MiB', size: VIDEO, ...await uploadPeak(run, port, cookie, 'kind=video&type=video%2Fmp4&name=bench', video, VIDEO) });
  }
  await run.stop();
  home.remove();

  // The same sink, the same file: curl -T and the program's PUT, interleaved.
  const rounds = 5;
  const ours = [];
  const theirs = [];
  for (let i = 0; i < rounds; i++) {
    const out = execFileSync('curl', ['-sS', '-o', '/dev/null', '--cacert', fakes.settings.caFile, '-T', video,
      '-H', 'Content-Type: video/mp4', '-H', 'Expect:', '-w', '%{http_code} %{time_total}', await presign(fakes.settings, VIDEO)],
    { encoding: 'utf8' });
    const [code, seconds] = out.trim().split(' ');
    if (code !== '200') throw new Error(`curl upload answered ${code}`);
    theirs.push(Number(seconds));
    ours.push(Number(execFileSync(putTool, [await presign(fakes.settings, VIDEO), video, 'video/mp4', fakes.settings.caFile],
      { encoding: 'utf8' })));
  }
  await fakes.stop();
  rmSync(files, { recursive: true, force: true });

  const mib = (kib) => (kib / 1024).toFixed(1);
  const lines = [];
  lines.push(`Measured ${new Date().toISOString().slice(0, 10)} on ${cpus().length} × ${cpus()[0].model.trim()}, a shared machine.`);
  lines.push('');
  lines.push('| upload | at rest | peak | growth | goal for the growth | growth / goal |');
  lines.push('| --- | --- | --- | --- | --- | --- |');
  for (const m of memory) {
    const growth = m.peak - m.idle;
    const goal = m.size === VIDEO ? 24 * 1024 : 3 * (m.size / 1024);
    lines.push(`| ${m.what} (${m.seconds.toFixed(2)} s) | ${mib(m.idle)} MiB | ${mib(m.peak)} MiB | ${mib(growth)} MiB | ≤ ${mib(goal)} MiB | ${(growth / goal).toFixed(2)} |`);
  }
  lines.push('');
  lines.push('| resting memory of a fresh program | before the photos | after three 8 MiB photos | kept |');
  lines.push('| --- | --- | --- | --- |');
  lines.push(`| resident set, a second after the last answer | ${mib(rest.before)} MiB | ${mib(rest.after)} MiB | ${mib(rest.after - rest.before)} MiB |`);
  const rate = (s) => VIDEO / MiB / s;
  const oursRate = rate(median(ours));
  const curlRate = rate(median(theirs));
  lines.push('');
  lines.push(`| streamed PUT of 250 MiB to the loopback sink (median of ${rounds}, interleaved) | MiB/s |`);
  lines.push('| --- | --- |');
  lines.push(`| curl -T (baseline) | ${curlRate.toFixed(0)} |`);
  lines.push(`| the program's PutFile | ${oursRate.toFixed(0)} |`);
  lines.push(`| ratio (goal ≥ 0.80) | ${(oursRate / curlRate).toFixed(2)} |`);
  console.log(lines.join('\n'));
}

main().catch((e) => { console.error(e); process.exit(1); });
