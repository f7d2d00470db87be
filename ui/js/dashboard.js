// The dashboard: the ad account's figures over the chosen days, the daily
// spend and the campaigns with their start and pause buttons.
import { $, show, el, busy, confirmBox } from './dom.js';
import { api } from './api.js';
import { money, when } from './format.js';
import { app, cur, tabOpen } from './state.js';
import { drawChart } from './chart.js';

const STATUS = {
  active: 'شغّال', paused: 'موقوف', completed: 'خلاص', rejected: 'مرفوض', error: 'مشكل',
  pending: 'في المراجعة', in_review: 'في المراجعة',
};
let days = 30;
let dashSeq = 0;
// While Zernio cannot be reached the figures on screen are the last ones the
// program kept, and the dashboard reads again every minute while it is open.
const RETRY_MS = 60000;
let offline = false;
let retryTimer = 0;

function statusPill(status) {
  const s = typeof status === 'string' ? status : '';
  const cls = s === 'active' ? 'active' : s === 'paused' ? 'paused' : (s === 'rejected' || s === 'error') ? 'bad' : '';
  return el('span', Object.prototype.hasOwnProperty.call(STATUS, s) ? STATUS[s] : (s || '–'), 'pill ' + cls);
}

// A start or pause button: its sign is not read out; its name says what it
// does to which campaign, in Arabic.
function iconButton(sign, label, name, cls) {
  const b = el('button', '', cls);
  b.type = 'button';
  const s = el('span', sign);
  s.setAttribute('aria-hidden', 'true');
  b.append(s, ' ' + label);
  b.setAttribute('aria-label', label + ' «' + name + '»');
  return b;
}

export async function loadDash(fresh) {
  $('dAcct').textContent = app.status && app.status.adAccountName ? '· ' + app.status.adAccountName : '';
  show('dErr', '');
  clearTimeout(retryTimer);
  const seq = ++dashSeq;
  let d;
  try {
    d = await api('/api/dashboard?days=' + days + (fresh ? '&fresh=1' : ''));
  } catch (e) {
    if (seq !== dashSeq) return;
    show('dErr', e.message);
    const last = e.answer && e.answer.last;
    if (last && typeof last === 'object') draw(last, true);
    if (offline) retryTimer = setTimeout(() => { if (tabOpen('dash')) loadDash(true); }, RETRY_MS);
    return;
  }
  if (seq !== dashSeq) return;
  draw(d, false);
}

// Draws a dashboard answer; `old` for the last numbers kept while Zernio
// cannot be reached: greyed, dated, and with nothing that acts on them.
function draw(d, old) {
  offline = old;
  $('tab-dash').classList.toggle('stale', old);
  show('dOld', old ? 'ما قدرناش نجيبو الأرقام الجديدة من Zernio. هادي آخر أرقام وصلتنا، تاع ' + when(d.at)
    + '. البرنامج يعاود يجرّب وحدو كل دقيقة.' : '');
  $('dNew').disabled = old;
  const c$ = d.currency || cur();
  const camps = Array.isArray(d.campaigns) ? d.campaigns : [];
  let spend = 0;
  let conv = 0;
  for (const c of camps) {
    spend += Number(c.spend) || 0;
    conv += Number(c.conversations) || 0;
  }
  $('sSpend').textContent = money(spend, c$);
  $('sConv').textContent = String(conv);
  $('sCpc').textContent = conv > 0 ? money(spend / conv, c$) : '–';
  const f = d.finance && typeof d.finance === 'object' ? d.finance : null;
  const hasBalance = !!f && f.balance !== null && f.balance !== undefined;
  $('sBal').textContent = hasBalance ? money(f.balance, c$) : (f && f.funding ? String(f.funding) : '–');
  const broke = hasBalance && Number(f.balance) <= 0 && camps.some((c) => c.status === 'active');
  show('dWarn', broke ? '⚠️ رصيد حسابك الإعلاني وصل للصفر: الإعلانات ما تبانش حتى تعبّي من Ads Manager › Billing.' : '');

  drawChart(Array.isArray(d.timeline) ? d.timeline : [], c$);

  const body = $('cRows');
  body.replaceChildren();
  if (!camps.length) {
    const tr = el('tr');
    const td = el('td', 'ما كاين حتى حملة بعد. اضغط «إعلان جديد».', 'muted');
    td.colSpan = 7;
    tr.append(td);
    body.append(tr);
    return;
  }
  const heads = [...body.closest('table').tHead.rows[0].cells].map((th) => th.textContent);
  for (const c of camps) {
    const tr = el('tr');
    const name = el('td');
    name.append(el('b', c.name));
    if (Array.isArray(c.issues) && c.issues.length) name.append(el('div', c.issues.join(' · '), 'issues'));
    const st = el('td');
    st.append(statusPill(c.status));
    const budget = c.budget && typeof c.budget === 'object'
      ? money(c.budget.amount, c$) + (c.budget.type === 'daily' ? ' / يوم' : ' كلية') : '–';
    const act = el('td');
    if (c.status === 'paused') {
      const b = iconButton('▶', 'أطلق', c.name, 'btn small confirm');
      b.disabled = old;
      b.addEventListener('click', () => setStatus(c, 'active', b));
      act.append(b);
    } else if (c.status === 'active') {
      const b = iconButton('⏸', 'وقّف', c.name, 'btn small');
      b.disabled = old;
      b.addEventListener('click', () => setStatus(c, 'paused', b));
      act.append(b);
    }
    tr.append(name, st, el('td', budget), el('td', money(c.spend, c$)), el('td', String(Number(c.conversations) || 0)),
      el('td', money(c.costPerConversation, c$)), act);
    // On a narrow screen each row stacks into lines that name their column.
    [...tr.cells].forEach((td, i) => { if (heads[i]) td.dataset.label = heads[i]; });
    body.append(tr);
  }
}

export async function setStatus(c, status, btn) {
  if (status === 'active') {
    let text = 'الإعلان يبدا يصرف من حسابك';
    if (c.budget && typeof c.budget === 'object' && Number.isFinite(Number(c.budget.amount)) && c.budget.amount !== null && c.budget.amount !== '') {
      text += ': ' + money(c.budget.amount, cur()) + (c.budget.type === 'daily' ? ' في اليوم' : ' لكل المدة');
    }
    text += '.\nتقدر توقفو وقتما حبيت.';
    if (!(await confirmBox('تطلق «' + c.name + '»؟', text, 'أطلق'))) return false;
  }
  return busy(btn, async () => {
    try {
      await api('/api/campaign/status', { id: c.id, status, name: c.name });
    } catch (e) {
      if (tabOpen('dash')) show('dErr', e.message); else show('crErr', e.message);
      return false;
    }
    if (tabOpen('dash')) await loadDash(true);
    return true;
  });
}

for (const b of $('daySeg').querySelectorAll('button')) {
  b.addEventListener('click', () => {
    days = Number(b.dataset.days);
    for (const o of $('daySeg').querySelectorAll('button')) o.setAttribute('aria-pressed', String(o === b));
    loadDash(false);
  });
}
$('dRefresh').addEventListener('click', () => busy($('dRefresh'), () => loadDash(true)));
