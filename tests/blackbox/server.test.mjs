import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { join } from 'node:path';
import { makeHome, start, request, session, until } from './lib/program.mjs';

let home, run, port, token, cookie;

before(async () => {
  home = makeHome();
  run = start(home);
  ({ port, token } = await run.ready);
  cookie = await session(port, token);
});
after(async () => { await run.stop(); home.remove(); });

const get = (path, headers = {}) => request(port, { path, headers: { Cookie: cookie, ...headers } });

test('the token link sets a strict, HTTP-only session cookie and redirects', async () => {
  const res = await request(port, { path: `/?t=${token}` });
  assert.equal(res.status, 302);
  assert.equal(res.headers.location, '/');
  assert.equal(res.headers['set-cookie'][0], `qalvero_ads_session_${port}=${token}; Path=/; HttpOnly; SameSite=Strict`);
});

test('the guard refuses strangers with 403 "forbidden"', async () => {
  const cases = [
    { what: 'no cookie', path: '/' },
    { what: 'wrong token', path: `/?t=${'0'.repeat(64)}` },
    { what: 'foreign host', path: '/', headers: { Cookie: cookie, Host: `evil.example:${port}` } },
    { what: 'host in capitals', path: '/', headers: { Cookie: cookie, Host: `LOCALHOST:${port}` } },
    { what: 'post without origin', method: 'POST', path: '/api/wilayas', headers: { Cookie: cookie, 'Content-Type': 'application/json' } },
    { what: 'post as text', method: 'POST', path: '/api/wilayas', headers: { Cookie: cookie, Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'text/plain' } },
  ];
  for (const c of cases) {
    const res = await request(port, { method: c.method, path: c.path, headers: c.headers });
    assert.equal(res.status, 403, c.what);
    assert.equal(res.body.toString().trim(), 'forbidden', c.what);
  }
});

// Raw bytes on the socket: an HTTP library would not send a header twice.
function rawExchange(text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.end(text));
    let got = '';
    socket.on('data', (d) => { got += d; });
    socket.on('end', () => resolve(got));
    socket.on('error', reject);
  });
}

test('a header the guard reads, sent twice, answers 400 even when the first copy is right', async () => {
  const host = `Host: 127.0.0.1:${port}`;
  const origin = `Origin: http://127.0.0.1:${port}`;
  const cases = [
    { what: 'second host', head: `GET /api/status HTTP/1.1\r\n${host}\r\nCookie: ${cookie}\r\nHost: evil.example\r\n` },
    { what: 'same host twice', head: `GET /api/status HTTP/1.1\r\n${host}\r\n${host}\r\nCookie: ${cookie}\r\n` },
    { what: 'second cookie', head: `GET /api/status HTTP/1.1\r\n${host}\r\nCookie: ${cookie}\r\nCookie: qalvero_ads_session_${port}=x\r\n` },
    { what: 'second origin',
      head: `POST /api/advice/seen HTTP/1.1\r\n${host}\r\nCookie: ${cookie}\r\n${origin}\r\nOrigin: http://evil.example\r\nContent-Type: application/json\r\nContent-Length: 2\r\n` },
  ];
  for (const c of cases) {
    const answer = await rawExchange(`${c.head}Connection: close\r\n\r\n${c.head.startsWith('POST') ? '{}' : ''}`);
    assert.match(answer, /^HTTP\/1\.1 400 /, c.what);
  }
  const single = await rawExchange(`GET /api/status HTTP/1.1\r\n${host}\r\nCookie: ${cookie}\r\nConnection: close\r\n\r\n`);
  assert.match(single, /^HTTP\/1\.1 200 /);
});

test('the page, its fonts and the protective headers are served', async () => {
  const page = await get('/');
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);
  assert.match(page.body.toString(), /<html lang="ar" dir="rtl">/);
  assert.equal(page.headers['x-frame-options'], 'DENY');
  assert.equal(page.headers['cache-control'], 'no-cache', 'kept, but asked after each time');
  assert.equal((await get('/api/status')).headers['cache-control'], 'no-store', 'answers of the API are never kept');

  const css = await get('/fonts/fonts.css');
  assert.equal(css.status, 200);
  for (const subset of ['arabic', 'latin']) {
    for (const weight of [400, 600, 700]) {
      const name = `plex-${subset}-${weight}.woff2`;
      assert.ok(css.body.toString().includes(`url(./${name})`), name);
      const font = await get(`/fonts/${name}`);
      assert.equal(font.status, 200, name);
      assert.equal(font.body.subarray(0, 4).toString(), 'wOF2', name);
    }
  }
  assert.equal((await get('/nothing-here.js')).status, 404);
});

test('the page and its text files go out gzip-compressed when accepted, and a reload of a current copy costs no body', async () => {
  for (const path of ['/', '/style.css', '/js/main.js', '/fonts/fonts.css']) {
    const plain = await get(path);
    const packed = await get(path, { 'Accept-Encoding': 'gzip, deflate, br' });
    assert.equal(plain.headers['content-encoding'], undefined, path);
    assert.equal(packed.headers['content-encoding'], 'gzip', path);
    assert.ok(packed.body.length < plain.body.length, path);
    assert.deepEqual(gunzipSync(packed.body), plain.body, path);
    for (const res of [plain, packed]) assert.equal(res.headers.vary, 'Accept-Encoding', path);
    assert.notEqual(plain.headers.etag, packed.headers.etag, `${path}: each form has its own validator`);

    for (const [res, headers] of [[plain, {}], [packed, { 'Accept-Encoding': 'gzip' }]]) {
      const reload = await get(path, { ...headers, 'If-None-Match': res.headers.etag });
      assert.equal(reload.status, 304, path);
      assert.equal(reload.body.length, 0, path);
      assert.equal(reload.headers.etag, res.headers.etag, path);
    }
  }
});

// The page's files, found the way a browser finds them: from "/" through
// the page's links and scripts, the modules' imports and the stylesheets' urls.
async function pageFiles() {
  const found = new Map();
  const queue = ['/'];
  while (queue.length) {
    const path = queue.shift();
    if (found.has(path)) continue;
    const res = await get(path);
    found.set(path, res);
    const text = res.body.toString();
    const refs = [
      ...[...text.matchAll(/\b(?:src|href)="([^"]+)"/g)].map((m) => m[1]),
      ...[...text.matchAll(/\bfrom '([^']+)'/g)].map((m) => m[1]),
      ...[...text.matchAll(/\burl\(([^)]+)\)/g)].map((m) => m[1]),
    ];
    for (const ref of refs) {
      const u = new URL(ref, `http://127.0.0.1:${port}${path}`);
      if (u.host === `127.0.0.1:${port}`) queue.push(u.pathname);
    }
  }
  return found;
}

test('the page and every file it loads are served with their type, and the page holds no inline code', async () => {
  const files = await pageFiles();
  const types = { '/': /^text\/html/, '.html': /^text\/html/, '.js': /^text\/javascript/, '.css': /^text\/css/, '.woff2': /^font\/woff2$/ };
  for (const [path, res] of files) {
    assert.equal(res.status, 200, path);
    const ext = path === '/' ? '/' : path.slice(path.lastIndexOf('.'));
    assert.match(res.headers['content-type'], types[ext] || /^$/, path);
  }
  for (const kind of ['.js', '.css', '.woff2']) assert.ok([...files.keys()].some((p) => p.endsWith(kind)), kind);
  const html = files.get('/').body.toString();
  assert.deepEqual(html.match(/<script(?![^>]*\bsrc=)[^>]*>|<style\b|\sstyle=|\son[a-z]+=/gi), null);
});

test('every answer carries the content-security policy and the framing and sniffing refusals', async () => {
  const page = await get('/');
  const policy = page.headers['content-security-policy'];
  const directives = Object.fromEntries(policy.split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v.join(' ')]));
  assert.equal(directives['default-src'], "'none'");
  assert.equal(directives['script-src'], "'self'");
  assert.equal(directives['style-src'], "'self'");
  assert.equal(directives['frame-ancestors'], "'none'");

  const json = { Cookie: cookie, Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/json' };
  const cases = [
    { what: 'a file', path: '/js/main.js', status: 200 },
    { what: 'an API answer', path: '/api/status', status: 200 },
    { what: 'a JSON error', method: 'POST', path: '/api/check-key', headers: json, body: 'not json', status: 400 },
    { what: 'a missing file', path: '/nothing-here.js', status: 404 },
    { what: 'another method', method: 'POST', path: '/api/wilayas', headers: json, body: '{}', status: 405 },
    { what: 'a refusal', path: '/', headers: {}, status: 403 },
    { what: 'the token link', path: `/?t=${token}`, headers: {}, status: 302 },
  ];
  for (const c of cases) {
    const res = await request(port, { method: c.method, path: c.path, headers: c.headers || { Cookie: cookie }, body: c.body });
    assert.equal(res.status, c.status, c.what);
    assert.equal(res.headers['content-security-policy'], policy, c.what);
    assert.equal(res.headers['x-frame-options'], 'DENY', c.what);
    assert.equal(res.headers['x-content-type-options'], 'nosniff', c.what);
  }
});

test('the log tells why each refusal happened, once, without the token or a cookie', async () => {
  const log = () => readFileSync(join(home.dataDir, 'qalvero.log'), 'utf8');
  const before = log().split('\n').length;
  const wrong = 'f'.repeat(64);
  const cases = [
    { headers: { Host: `evil.example:${port}`, Cookie: cookie }, path: '/api/status', line: `guard refused "GET" "/api/status": Host "evil.example:${port}" is not this program's address` },
    { headers: { Cookie: `qalvero_ads_session_${port}=${wrong}` }, path: '/api/status', line: 'guard refused "GET" "/api/status": the session cookie does not match' },
    { headers: {}, path: `/?t=${wrong}`, line: `guard refused "GET" "/": the link's token does not match and there is no valid session cookie` },
    { method: 'POST', headers: { Cookie: cookie, Origin: 'http://evil.example', 'Content-Type': 'application/json' }, path: '/api/keys',
      line: 'guard refused "POST" "/api/keys": Origin "http://evil.example" is not this program\'s page' },
  ];
  for (const c of cases) assert.equal((await request(port, { method: c.method, path: c.path, headers: c.headers, body: c.method ? '{}' : undefined })).status, 403);
  const text = log();
  const lines = text.split('\n').slice(before - 1).filter(Boolean).map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, ''));
  assert.deepEqual(lines, cases.map((c) => c.line));
  assert.equal(text.includes(token), false, 'the session token is never logged');
  assert.equal(text.includes(wrong), false, 'no cookie or link value is logged');
});

test('routing answers 405 for a path served under another method', async () => {
  const res = await request(port, {
    method: 'POST', path: '/api/wilayas', body: '{}',
    headers: { Cookie: cookie, Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/json' },
  });
  assert.equal(res.status, 405);
});

test('request bodies that are too long or not JSON answer 400 "طلب غير صالح"', async () => {
  const post = (body) => request(port, {
    method: 'POST', path: '/api/check-key', body,
    headers: { Cookie: cookie, Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/json' },
  });
  for (const body of ['not json', '', JSON.stringify({ service: 'zernio', key: 'k'.repeat(5000) }), '["a"]']) {
    const res = await post(body);
    assert.equal(res.status, 400, body.slice(0, 20));
    assert.deepEqual(JSON.parse(res.body), { error: 'طلب غير صالح' });
  }
});

test('the wilaya list has the 58 provinces in order', async () => {
  const res = await get('/api/wilayas');
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'application/json');
  const list = JSON.parse(res.body);
  assert.equal(list.length, 58);
  assert.deepEqual(list[0], { id: 1, ar: 'أدرار', fr: 'Adrar' });
  assert.deepEqual(list[15], { id: 16, ar: 'الجزائر', fr: 'Alger' });
  assert.deepEqual(list[57], { id: 58, ar: 'المنيعة', fr: 'El Meniaa' });
});

test('the connection page needs no cookie and shows only fixed texts', async () => {
  const cases = [
    ['/connected', 'تم الربط'],
    ['/connected?error=access_denied', 'لم تتم الموافقة على الوصول. ارجع إلى البرنامج وأعد المحاولة.'],
    ['/connected?error=payment_required', 'يطلب Zernio تفعيل الإعلانات (Ads add-on) في حسابك. فعّله من لوحة Zernio ثم أعد المحاولة.'],
    ['/connected?error=x&error_reason=ad_accounts_not_granted', 'لم تختر أي حساب إعلاني. أعد المحاولة واختر حسابك الإعلاني في نافذة فيسبوك.'],
    ['/connected?error=%3Cscript%3E', 'ارجع إلى البرنامج وأعد المحاولة.'],
  ];
  for (const [path, text] of cases) {
    const res = await request(port, { path });
    assert.equal(res.status, 200, path);
    assert.equal(res.headers['content-security-policy'], "default-src 'none'; style-src 'unsafe-inline'");
    assert.equal(res.headers['referrer-policy'], 'no-referrer');
    const html = res.body.toString();
    assert.ok(html.includes(text), path);
    assert.equal(html.includes('<script>'), false);
  }
});

test('a kept-alive connection serves request after request', async () => {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  for (let i = 0; i < 20; i++) {
    const res = await request(port, { path: '/api/wilayas', headers: { Cookie: cookie }, agent });
    assert.equal(res.status, 200);
  }
  agent.destroy();
});

test('a flood of idle connections past the descriptor limit neither ends the program nor stops it serving', async () => {
  // The program's own files and sockets take about a dozen descriptors; the
  // rest of this limit runs out long before the flood does.
  const flooded = makeHome();
  const limited = start(flooded, ['-c', 'ulimit -n 32 && exec "$0"', flooded.exe], { exe: '/bin/sh' });
  try {
    const { port: p, token: t } = await limited.ready;
    const c = await session(p, t);
    const log = () => readFileSync(join(flooded.dataDir, 'qalvero.log'), 'utf8');
    const sockets = await Promise.all(Array.from({ length: 100 }, () => new Promise((resolve, reject) => {
      const s = net.connect(p, '127.0.0.1', () => resolve(s));
      s.on('error', reject);
    })));
    for (let i = 0; i < 200 && !log().includes('accept: '); i++) await new Promise((r) => setTimeout(r, 50));
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(limited.child.exitCode, null, 'still running');
    assert.equal(limited.child.signalCode, null, 'not killed by a signal');
    for (const s of sockets) s.destroy();

    // A new connection, not one kept alive from before the flood.
    const res = await request(p, { path: '/api/wilayas', headers: { Cookie: c }, agent: false });
    assert.equal(res.status, 200);
    // Each change of state is one line, never one per refused accept. The
    // flood's end lets its backlog in at once, which may reach the limit again
    // for a moment, so there may be more than one pair; the last says the
    // server works.
    const lines = () => log().split('\n').filter((l) => l.includes(' accept: '));
    await until('the log to say accepting works again', () => / accept: working again$/.test(lines().at(-1)),
      { seen: () => lines().join(' | ') });
    const seen = lines();
    assert.ok(seen.length >= 2 && seen.length <= 10, seen.join('\n'));
    seen.forEach((line, i) => assert.match(line, i % 2 === 0
      ? / accept: Too many open files; new connections wait until it clears$/
      : / accept: working again$/, seen.join('\n')));
  } finally {
    await limited.stop();
    flooded.remove();
  }
});

test('refused posts that trickle their bodies do not keep the page out, nor fill the log', async () => {
  // More than the server's 128 connections, each a refused post (no cookie)
  // announcing a large body and sending a byte now and then, never standing
  // still long enough for the stall limit.
  const flooded = makeHome();
  const running = start(flooded);
  const trickles = [];
  try {
    const { port: p, token: t } = await running.ready;
    const head = `POST /api/keys HTTP/1.1\r\nHost: 127.0.0.1:${p}\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n`;
    for (let i = 0; i < 140; i++) {
      const s = net.connect(p, '127.0.0.1', () => s.write(head));
      s.on('error', () => {});
      s.on('close', () => clearInterval(s.trickle));
      s.trickle = setInterval(() => { if (s.writable) s.write('x'); }, 500);
      trickles.push(s);
    }
    // Every connection is taken (no other was opened), then the page opens
    // again while the trickles go on: a refused body is not waited for.
    const log = () => readFileSync(join(flooded.dataDir, 'qalvero.log'), 'utf8');
    await until('the connections to be all taken', () => log().includes('connections: 128 open'));
    let page;
    for (;;) {
      page = await request(p, { path: `/?t=${t}`, agent: false }).catch(() => null);
      if (page && page.status === 302) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.match(page.headers['set-cookie'][0], new RegExp(`^qalvero_ads_session_${p}=${t};`));
    const refusals = log().split('\n').filter((l) => l.includes(' guard refused '));
    assert.ok(refusals.length > 0 && refusals.length < 40, refusals.join('\n'));
  } finally {
    for (const s of trickles) { clearInterval(s.trickle); s.destroy(); }
    await running.stop();
    flooded.remove();
  }
});
