import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, startWithApi, startFakes } from './lib/program.mjs';

// Every file under a folder, with its bytes.
function filesUnder(dir) {
  return readdirSync(dir, { recursive: true })
    .map((name) => join(dir, name))
    .filter((p) => statSync(p).isFile())
    .map((p) => ({ p, bytes: readFileSync(p) }));
}

test('keys, page, ad account and business make the program configured; keys never rest in clear', async (t) => {
  const fakes = await startFakes();
  t.after(fakes.stop);
  const home = makeHome({ settings: fakes.settings });
  t.after(home.remove);
  const { run, token, call } = await startWithApi(home);
  t.after(run.stop);

  const zernioKey = 'zk-live-7f3c9a1b2d4e';
  const geminiKey = 'gk-live-AIzaSyQ8v2';
  const keys = await call('POST', '/api/keys', { zernioKey, geminiKey });
  assert.equal(keys.status, 200, JSON.stringify(keys.body));
  assert.ok(keys.body.model);

  const connections = await call('GET', '/api/connections');
  assert.equal(connections.status, 200);
  const page = connections.body.pages[0];
  const adAccount = connections.body.adAccounts[0];
  assert.ok(page && adAccount, JSON.stringify(connections.body));

  assert.equal((await call('POST', '/api/choose-page', { accountId: page.id })).status, 200);
  assert.equal((await call('POST', '/api/choose-ad-account', { adsAccountId: connections.body.adsAccountId, adAccountId: adAccount.id })).status, 200);
  let status = (await call('GET', '/api/status')).body;
  assert.equal(status.adsReady, true);
  assert.equal(status.configured, false);

  assert.equal((await call('POST', '/api/business', { name: '  بوتيك أمينة  ', sells: 'ملابس نساء' })).status, 200);
  status = (await call('GET', '/api/status')).body;
  assert.equal(status.configured, true);
  assert.equal(status.business.name, 'بوتيك أمينة');
  assert.equal(status.pageId, page.pageId);
  assert.equal(status.currency, adAccount.currency.toUpperCase());

  for (const { p, bytes } of filesUnder(home.dataDir)) {
    for (const key of [zernioKey, geminiKey, token]) {
      assert.equal(bytes.includes(key), false, `${key} found in clear in ${p}`);
    }
  }
  assert.equal(statSync(join(home.dataDir, 'config.json')).mode & 0o777, 0o600);
});
