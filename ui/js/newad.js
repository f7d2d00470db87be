// The new-ad tab: Gemini's texts and audience, the provinces, Facebook's check
// with its preview frames, and the creation of the paused campaign. The form
// outlives tab changes; the request key changes after a writing and after a
// creation, never after a failure.
import { $, show, el, busy, num } from './dom.js';
import { api } from './api.js';
import { uuid } from './format.js';
import { cur, draft } from './state.js';
import { fetchMedia, recheckSoon, renderTiles } from './media.js';
import { setStatus } from './dashboard.js';
import { openTab } from './shell.js';

let wilayaList = [];
let drafts = [];

export async function loadCreate() {
  $('budgetCur').textContent = '(' + cur() + ')';
  try { await fetchMedia(); } catch (e) { /* the last list stays */ }
  renderTiles($('pGrid'), true);
  recheckSoon();
  if (!wilayaList.length) {
    try {
      const l = await api('/api/wilayas');
      if (Array.isArray(l)) wilayaList = l;
    } catch (e) { /* stays empty */ }
  }
  renderWilayas();
}

function renderWilayas() {
  const q = $('wSearch').value.trim().toLowerCase();
  const box = $('wChips');
  const focused = document.activeElement && box.contains(document.activeElement) ? document.activeElement.dataset.id : null;
  box.replaceChildren();
  for (const w of wilayaList) {
    const ar = String(w.ar || '');
    const fr = String(w.fr || '').toLowerCase();
    if (q && !(ar.includes(q) || fr.includes(q) || String(w.id) === q)) continue;
    const on = draft.wilayas.has(w.id);
    const b = el('button', w.id + ' ' + ar, 'chip');
    b.type = 'button';
    b.dataset.id = String(w.id);
    b.setAttribute('aria-pressed', String(on));
    b.addEventListener('click', () => {
      if (draft.wilayas.has(w.id)) draft.wilayas.delete(w.id); else draft.wilayas.add(w.id);
      renderWilayas();
    });
    box.append(b);
    if (focused === String(w.id)) b.focus();
  }
  const n = draft.wilayas.size;
  $('wCount').textContent = n ? '(' + n + ' مختارة)' : '(لا شيء = كل الجزائر)';
}
$('wSearch').addEventListener('input', renderWilayas);

for (const b of $('destSeg').querySelectorAll('button')) {
  b.addEventListener('click', () => {
    draft.dest = b.dataset.dest;
    for (const o of $('destSeg').querySelectorAll('button')) o.setAttribute('aria-pressed', String(o === b));
  });
}

function form() {
  const int = (id) => Math.trunc(num(id));
  return {
    requestKey: draft.requestKey,
    name: $('fName').value,
    destination: draft.dest,
    mediaId: draft.mediaId,
    headline: $('fHeadline').value,
    body: $('fBody').value,
    welcome: $('fWelcome').value,
    prefill: $('fPrefill').value,
    budget: num('fBudget'),
    budgetType: $('fBudgetType').value,
    startDate: $('fStart').value,
    endDate: $('fEnd').value,
    wilayaIds: [...draft.wilayas].sort((a, b) => a - b),
    ageMin: int('fAgeMin'),
    ageMax: int('fAgeMax'),
    gender: $('fGender').value,
  };
}

function pickDraft(i) {
  const d = drafts[i];
  if (!d) return;
  $('choices').querySelectorAll('.choice').forEach((b, j) => {
    b.classList.toggle('on', j === i);
    b.setAttribute('aria-pressed', String(j === i));
  });
  $('fHeadline').value = d.headline || '';
  $('fBody').value = d.body || '';
  $('fWelcome').value = d.welcome || '';
  $('fPrefill').value = d.prefill || '';
}

async function writeAd() {
  show('writeErr', '');
  if (!draft.mediaId) {
    show('writeErr', 'اختار صورة ولا فيديو أولًا.');
    return;
  }
  $('writeBtn').textContent = '✨ Gemini يكتب…';
  let w;
  try {
    w = await api('/api/write', {
      mediaId: draft.mediaId, product: $('fProduct').value, price: $('fPrice').value, extra: $('fExtra').value, goal: draft.dest,
    });
  } catch (e) {
    show('writeErr', e.message);
    return;
  }
  drafts = (Array.isArray(w.drafts) ? w.drafts : []).slice(0, 3).filter((d) => d && typeof d === 'object');
  $('choices').replaceChildren(...drafts.map((d, i) => {
    const b = el('button', '', 'choice');
    b.type = 'button';
    b.append(el('small', d.angle), el('b', d.headline), el('span', d.body));
    b.addEventListener('click', () => pickDraft(i));
    return b;
  }));
  pickDraft(0);
  const tips = Array.isArray(w.tips) ? w.tips.filter((t) => typeof t === 'string' && t.trim()) : [];
  show('tips', tips.map((t) => '💡 ' + t).join('\n'));
  const a = w.audience && typeof w.audience === 'object' ? w.audience : {};
  $('fName').value = w.name || '';
  $('fBudget').value = Number(w.budget) > 0 ? String(w.budget) : '';
  $('fAgeMin').value = Number(a.ageMin) > 0 ? String(a.ageMin) : '';
  $('fAgeMax').value = Number(a.ageMax) > 0 ? String(a.ageMax) : '';
  $('fGender').value = ['all', 'male', 'female'].includes(a.gender) ? a.gender : 'all';
  draft.wilayas = new Set((Array.isArray(a.wilayaIds) ? a.wilayaIds : []).filter((n) => Number.isInteger(n)));
  renderWilayas();
  show('why', a.why ? '🎯 ' + a.why : '');
  $('card3').hidden = false;
  $('card4').hidden = false;
  $('card5').hidden = true;
  draft.requestKey = uuid();
  $('card3').scrollIntoView({ behavior: 'smooth', block: 'start' });
}

export function previewFrame(html) {
  if (typeof html !== 'string') return null;
  const re = /\ssrc\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+))/gi;
  let m;
  while ((m = re.exec(html)) !== null) {
    const raw = (m[1] !== undefined ? m[1] : m[2] !== undefined ? m[2] : m[3]).replace(/&amp;/g, '&');
    let u;
    try { u = new URL(raw); } catch (e) { continue; }
    if (u.protocol !== 'https:' || u.username || u.password || u.port) continue;
    if (u.hostname !== 'facebook.com' && u.hostname !== 'www.facebook.com') continue;
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts allow-same-origin');
    f.referrerPolicy = 'no-referrer';
    f.loading = 'lazy';
    f.width = '340';
    f.height = '560';
    f.title = 'معاينة فيسبوك';
    f.src = u.href;
    return f;
  }
  return null;
}

async function checkAd() {
  show('checkErr', '');
  $('checkBtn').textContent = 'فيسبوك يتحقق…';
  let r;
  try {
    r = await api('/api/check', form());
  } catch (e) {
    show('checkErr', e.message);
    return;
  }
  const ck = r.check && typeof r.check === 'object' ? r.check : {};
  if (!ck.ok) {
    show('checkErr', '❌ فيسبوك رفض: ' + (ck.message || ''));
    $('card5').hidden = true;
    return;
  }
  const frames = (Array.isArray(r.previews) ? r.previews : []).map((p) => previewFrame(p && p.html)).filter(Boolean);
  $('previews').replaceChildren(...frames);
  show('noPreview', frames.length ? '' : 'فيسبوك قبل الإعلان، بصح ما بعثش المعاينة. تقدر تكمّل.');
  $('card5').hidden = false;
  $('result').hidden = true;
  $('result').replaceChildren();
  show('crErr', '');
  $('createRow').hidden = false;
  $('card5').scrollIntoView({ behavior: 'smooth', block: 'start' });
}

async function createAd() {
  show('crErr', '');
  const f = form();
  let r;
  try {
    r = await api('/api/create', f);
  } catch (e) {
    show('crErr', e.message);
    return;
  }
  $('createRow').hidden = true;
  const box = $('result');
  box.replaceChildren(el('p', '✅ الإعلان تسجّل في حسابك وهو موقوف. ما يصرف والو حتى تطلقو.', 'okline'));
  const row = el('div', '', 'row');
  const go = el('button', '▶ أطلقو دروك', 'btn confirm');
  go.type = 'button';
  go.addEventListener('click', async () => {
    const started = await setStatus({ id: r.campaignId, name: f.name.trim(), budget: { amount: f.budget, type: f.budgetType } }, 'active', go);
    if (started) openTab('dash');
  });
  const later = el('button', 'نطلقو من بعد', 'btn');
  later.type = 'button';
  later.addEventListener('click', () => openTab('dash'));
  row.append(go, later);
  box.append(row);
  const warnings = Array.isArray(r.warnings) ? r.warnings.filter((x) => typeof x === 'string' && x) : [];
  if (warnings.length) box.append(el('p', 'ملاحظات فيسبوك: ' + warnings.join(' · '), 'hint'));
  box.hidden = false;
  draft.requestKey = uuid();
  go.focus();
}

$('writeBtn').addEventListener('click', () => busy($('writeBtn'), writeAd));
$('checkBtn').addEventListener('click', () => busy($('checkBtn'), checkAd));
$('createBtn').addEventListener('click', () => busy($('createBtn'), createAd));
