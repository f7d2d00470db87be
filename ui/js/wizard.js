// The setup wizard: the two keys, the Facebook page, the ad account and the
// business, one step at a time. While a connection is made in the browser a
// watcher reads the connections again every 4 seconds.
import { $, show, el, busy, openOut, num } from './dom.js';
import { api } from './api.js';
import { app, cur } from './state.js';
import { refresh } from './shell.js';

let step = 1;
let watchTimer = null;

export function startWizard() {
  app.wizardStarted = true;
  if (app.wizardForced || !app.status.hasZernio) step = 1;
  else if (!app.status.hasGemini) step = 2;
  else if (!app.status.pageId) step = 3;
  else if (!app.status.adAccountId) step = 4;
  else step = 5;
  const saved = 'محفوظ. اتركه فارغًا للإبقاء عليه';
  $('zKey').placeholder = app.status.hasZernio ? saved : 'sk_...';
  $('gKey').placeholder = app.status.hasGemini ? saved : 'AIza...';
  showStep();
}

function nextLabel() { $('wNext').textContent = step === 5 ? 'ابدأ' : 'التالي'; }

function showStep() {
  let title = '';
  for (const b of document.querySelectorAll('.wstep')) {
    const on = Number(b.dataset.step) === step;
    b.hidden = !on;
    if (on) title = b.dataset.title;
  }
  $('wHead').textContent = title;
  $('wSteps').querySelectorAll('li').forEach((li, i) => {
    const n = i + 1;
    li.classList.toggle('done', n < step);
    li.classList.toggle('cur', n === step);
    li.querySelector('.dot').textContent = n < step ? '✓' : String(n);
    if (n === step) li.setAttribute('aria-current', 'step'); else li.removeAttribute('aria-current');
  });
  $('wBack').hidden = step === 1;
  nextLabel();
  show('wErr', '');
  if (step === 3 || step === 4) loadConnections();
  if (step === 5) {
    $('bName').value = (app.status.business && app.status.business.name) || '';
    $('bSells').value = (app.status.business && app.status.business.sells) || '';
    $('bTarget').value = app.status.targetCost ? String(app.status.targetCost) : '';
    $('bCap').value = app.status.dailyCap ? String(app.status.dailyCap) : '';
    $('bTarget').placeholder = app.status.target ? String(app.status.target) : '';
    $('bCap').placeholder = app.status.cap ? String(app.status.cap) : '';
    for (const c of $('wizard').querySelectorAll('.curlbl')) c.textContent = '(' + cur() + ')';
  }
}

function wBack() {
  if (step > 1) { step--; showStep(); }
}

async function wNext() {
  show('wErr', '');
  try {
    if (step === 1) {
      const k = $('zKey').value.trim();
      if (k) await api('/api/check-key', { service: 'zernio', key: k });
      else if (!app.status.hasZernio) throw new Error('الصق مفتاح Zernio');
    } else if (step === 2) {
      const g = $('gKey').value.trim();
      if (!g && !app.status.hasGemini) throw new Error('الصق مفتاح Gemini');
      $('wNext').textContent = 'نتحقق من المفتاحين...';
      await api('/api/keys', { zernioKey: $('zKey').value.trim(), geminiKey: g });
      $('zKey').value = '';
      $('gKey').value = '';
    } else if (step === 3) {
      if (!app.status.pageId) throw new Error('اختر صفحتك أو اربطها أولًا.');
    } else if (step === 4) {
      if (!app.status.adAccountId) throw new Error('اختر حسابك الإعلاني أو اربطه أولًا.');
    } else {
      await api('/api/business', {
        name: $('bName').value, sells: $('bSells').value, targetCost: num('bTarget'), dailyCap: num('bCap'),
      });
      app.wizardForced = false;
      app.wizardStarted = false;
      stopWatch();
      app.tab = 'dash';
      await refresh();
      return;
    }
    await refresh();
    if (app.mode !== 'wizard') return;
    step = Math.min(5, step + 1);
    showStep();
    $('wHead').focus();
  } catch (e) {
    show('wErr', e.message);
  }
}

$('wBack').addEventListener('click', wBack);
for (const id of ['zKey', 'gKey']) {
  $(id).addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !$('wNext').disabled) $('wNext').click();
  });
}
$('wNext').addEventListener('click', async () => { await busy($('wNext'), wNext); nextLabel(); });

// Redraws the list of the step on screen from a fresh connections answer.
async function loadConnections() {
  let c;
  try {
    c = await api('/api/connections');
  } catch (e) {
    show('wErr', e.message);
    return null;
  }
  for (const k of ['pages', 'adsConnections', 'adAccounts']) if (!Array.isArray(c[k])) c[k] = [];
  if (step === 3) await wPages(c);
  else if (step === 4) await wAdAccounts(c);
  return c;
}

// Draws radio choices, keeping keyboard focus on the same choice across redraws.
function radios(box, name, entries) {
  const focused = document.activeElement && box.contains(document.activeElement) ? document.activeElement.value : null;
  box.replaceChildren();
  for (const en of entries) {
    const lab = el('label', '', 'opt');
    const input = document.createElement('input');
    input.type = 'radio';
    input.name = name;
    input.value = en.value;
    input.checked = en.checked;
    input.addEventListener('change', en.choose);
    lab.append(input, el('span', en.text));
    box.append(lab);
    if (focused === en.value) input.focus();
  }
}

async function wPages(c) {
  const box = $('wPages');
  if (!c.pages.length) {
    box.replaceChildren(el('p', 'ما كاين حتى صفحة مربوطة في Zernio بعد.', 'muted'));
    return;
  }
  if (c.pages.length === 1 && !app.status.pageId) {
    try {
      await api('/api/choose-page', { accountId: c.pages[0].id });
      await refresh();
    } catch (e) { /* the owner can still choose by hand */ }
  }
  radios(box, 'wpage', c.pages.map((p) => ({
    value: p.id,
    text: p.name,
    checked: !!app.status.pageId && p.pageId === app.status.pageId,
    choose: async () => {
      show('wErr', '');
      try {
        await api('/api/choose-page', { accountId: p.id });
        await refresh();
      } catch (e) {
        show('wErr', e.message);
      }
      if (step === 3) wPages(c);
    },
  })));
}

async function wAdAccounts(c) {
  const box = $('wAdAccounts');
  const parts = [];
  if (c.adProblem) parts.push(el('p', c.adProblem, 'err'));
  if (!c.adsConnections.length) parts.push(el('p', 'الحساب الإعلاني مازال ماهوش مربوط.', 'muted'));
  else if (!c.adAccounts.length && !c.adProblem) parts.push(el('p', 'ما اخترتش حتى حساب إعلاني في نافذة فيسبوك. أعد الربط واختارو.', 'muted'));
  if (c.adAccounts.length === 1 && !app.status.adAccountId) {
    try {
      await api('/api/choose-ad-account', { adsAccountId: c.adsAccountId, adAccountId: c.adAccounts[0].id });
      await refresh();
    } catch (e) { /* the owner can still choose by hand */ }
  }
  radios(box, 'wad', c.adAccounts.map((a) => ({
    value: a.id,
    text: (a.name || a.id) + ' · ' + (a.currency || '') +
      (a.accountStatus !== undefined && a.accountStatus !== null && Number(a.accountStatus) !== 1 ? ' (موقوف عند فيسبوك)' : ''),
    checked: !!app.status.adAccountId && a.id === app.status.adAccountId,
    choose: async () => {
      show('wErr', '');
      try {
        await api('/api/choose-ad-account', { adsAccountId: c.adsAccountId, adAccountId: a.id });
        await refresh();
      } catch (e) {
        show('wErr', e.message);
      }
      if (step === 4) wAdAccounts(c);
    },
  })));
  box.prepend(...parts);
}

export function stopWatch() {
  if (watchTimer) clearInterval(watchTimer);
  watchTimer = null;
  show('waitPage', '');
  show('waitAds', '');
}

async function connect(kind, waitId) {
  show('wErr', '');
  const count = (c) => (kind === 'page' ? c.pages.length : c.adsConnections.length + c.adAccounts.length);
  const first = await loadConnections();
  if (!first) return;
  const before = count(first);
  let r;
  try {
    r = await api('/api/connect', { kind });
  } catch (e) {
    show('wErr', e.message);
    return;
  }
  stopWatch();
  openOut(r.authUrl);
  show(waitId, 'ننتظر إكمال الربط في المتصفح...');
  let reloads = 0;
  // 75 reloads at 4 s: the watcher gives up after five minutes.
  const id = setInterval(async () => {
    const last = ++reloads >= 75;
    if (last) clearInterval(id);
    const c = await loadConnections();
    if (watchTimer !== id) return;
    if (last || (c && count(c) > before)) stopWatch();
  }, 4000);
  watchTimer = id;
}

$('connPage').addEventListener('click', () => busy($('connPage'), () => connect('page', 'waitPage')));
$('connAds').addEventListener('click', () => busy($('connAds'), () => connect('ads', 'waitAds')));
