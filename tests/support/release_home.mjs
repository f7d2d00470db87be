// A home server of the test's own that offers one build as the next version,
// signed with a release key made for the run, and records every check-in.
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import http from 'node:http';

const releaseKey = generateKeyPairSync('ec', { namedCurve: 'P-256' });
// The public half, for the program's settings.json.
export const updateKey = releaseKey.publicKey.export({ type: 'spki', format: 'pem' });

// Offers `bytes` as `version` for `platform`. `extra()` adds keys to each
// check-in answer (withdrawn versions, the next check-in's delay). Each
// check-in is kept as its content type and body.
export async function startReleaseHome({ bytes, version, platform = 'linux', notes = '', extra = () => ({}) }) {
  const pings = [];
  const sha256 = createHash('sha256').update(bytes).digest('hex');
  const signed = `qalvero-update\n${platform}\n${version}\n${bytes.length}\n${sha256}`;
  const signature = sign('sha256', Buffer.from(signed), releaseKey.privateKey).toString('base64');
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const base = `http://127.0.0.1:${server.address().port}`;
      if (req.method === 'POST' && req.url === '/api/ping') {
        pings.push({ contentType: req.headers['content-type'], body: JSON.parse(Buffer.concat(chunks).toString()) });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({
          latest: { version, url: `${base}/download/QalveroAds-${version}`, sha256, size: bytes.length, notes, signature },
          ...extra(),
        }));
      } else if (req.method === 'GET' && req.url === `/download/QalveroAds-${version}`) {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
        res.end(bytes);
      } else {
        res.writeHead(404);
        res.end();
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    pings,
    // The check-ins that reported an update's outcome.
    reports: () => pings.filter((p) => p.body.update !== undefined).map((p) => p.body.update),
    close: () => new Promise((r) => server.close(r)),
  };
}
