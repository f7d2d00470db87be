// The dashboard's spend per day: one bar per day, time running right to left
// like the page (the oldest day on the right, the latest on the left), days
// named under it, the largest day marked, a tooltip for the bar under the
// pointer or the keyboard focus, and a hidden table of the same numbers for
// screen readers.
import { $, el } from './dom.js';
import { money, dayText } from './format.js';

// Under 10 days every day is named; then every 5th, over 40 every 15th,
// counted back from the latest day, which is always named.
function labelStep(n) {
  return n <= 10 ? 1 : n <= 40 ? 5 : 15;
}

// "17/12": day and month, as dates are written in Algeria.
function shortDay(date) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(date));
  return m ? Number(m[3]) + '/' + Number(m[2]) : String(date);
}

function conversations(r) {
  return Number(r.conversations) || 0;
}

export function drawChart(rows, cur) {
  const n = rows.length;
  const spends = rows.map((r) => Number(r.spend) || 0);
  const top = Math.max(1, ...spends);
  const peak = spends.some((s) => s > 0) ? spends.indexOf(Math.max(...spends)) : -1;
  const step = labelStep(n);

  const bars = rows.map((r, i) => {
    const b = el('div', '', 'bar');
    b.style.height = Math.max(2, (spends[i] / top) * 100) + '%';
    b.setAttribute('role', 'img');
    b.setAttribute('aria-label', dayText(r.date) + ': ' + money(r.spend, cur) + ' · ' + conversations(r) + ' محادثة');
    // One stop for the whole chart (the latest day); the arrows move along it.
    b.tabIndex = i === n - 1 ? 0 : -1;
    if (i === peak) {
      b.classList.add('peak');
      // Its amount stands over it, kept inside the chart near either end.
      const side = n < 4 ? 'mid' : i < n / 4 ? 'start' : i >= (3 * n) / 4 ? 'end' : 'mid';
      b.append(el('span', money(r.spend, cur), 'peakval ' + side));
    }
    return b;
  });
  $('bars').replaceChildren(...bars);
  $('barDays').replaceChildren(...rows.map((r, i) => el('span', (n - 1 - i) % step === 0 ? shortDay(r.date) : '')));
  $('barTop').textContent = peak < 0 ? '' : ' · الأعلى: ' + dayText(rows[peak].date) + ': ' + money(rows[peak].spend, cur);
  $('barTip').hidden = true;

  $('dayRows').replaceChildren(...rows.map((r) => {
    const tr = el('tr');
    const th = el('th', dayText(r.date));
    th.scope = 'row';
    tr.append(th, el('td', money(r.spend, cur)), el('td', String(conversations(r))));
    return tr;
  }));
}

// The tooltip over one bar: the day, then the amount and the conversations
// (the bar's own name, on two lines).
function showTip(bar) {
  const tip = $('barTip');
  const [day, figures] = bar.getAttribute('aria-label').split(/: (.*)/s);
  tip.replaceChildren(el('b', day), el('span', figures));
  tip.hidden = false;
  const box = $('chart').getBoundingClientRect();
  const r = bar.getBoundingClientRect();
  const w = tip.offsetWidth;
  const left = Math.min(Math.max(0, r.left - box.left + r.width / 2 - w / 2), box.width - w);
  tip.style.left = left + 'px';
  tip.style.top = r.top - box.top - tip.offsetHeight - 6 + 'px';
}

function hideTip() {
  $('barTip').hidden = true;
}

const barsBox = $('bars');
barsBox.addEventListener('mouseover', (e) => {
  const bar = e.target instanceof Element ? e.target.closest('.bar') : null;
  if (bar) showTip(bar);
});
barsBox.addEventListener('mouseleave', () => {
  if (barsBox.contains(document.activeElement)) showTip(document.activeElement);
  else hideTip();
});
barsBox.addEventListener('focusin', (e) => {
  if (e.target instanceof Element && e.target.classList.contains('bar')) showTip(e.target);
});
barsBox.addEventListener('focusout', (e) => {
  if (!barsBox.contains(e.relatedTarget)) hideTip();
});
// Right to left: the left arrow goes to the next (later) day, the right
// arrow to the one before; Home and End to the first and the latest.
barsBox.addEventListener('keydown', (e) => {
  const list = [...barsBox.querySelectorAll('.bar')];
  const i = list.indexOf(document.activeElement);
  if (i < 0) return;
  const to = { ArrowLeft: i + 1, ArrowRight: i - 1, Home: 0, End: list.length - 1 }[e.key];
  if (to === undefined) return;
  e.preventDefault();
  const next = list[Math.max(0, Math.min(list.length - 1, to))];
  for (const b of list) b.tabIndex = b === next ? 0 : -1;
  next.focus();
});
