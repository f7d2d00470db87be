// The advisor tab: the latest reviews and answers, with the buttons of the
// actions they propose (nothing is applied until the owner presses one).
import { $, show, el, busy, confirmBox } from './dom.js';
import { api } from './api.js';
import { money, when } from './format.js';
import { cur } from './state.js';
import { openTab } from './shell.js';

const VERDICT = {
  fix: ['❌', 'لازم يتصلح'],
  wait: ['⏳', 'خلّيه يتعلم'],
  no_delivery: ['⚠️', 'ما راهش يبان'],
  stop: ['🛑', 'وقّفو'],
  change_creative: ['🎨', 'بدّل الصورة والنص'],
  refresh_creative: ['🎨', 'جدّد الإعلان'],
  scale: ['📈', 'كبّر الميزانية'],
  wait_after_scale: ['⏳', 'استنى بعد الزيادة'],
  continue: ['✅', 'خلّيه يمشي'],
  paused: ['⏸', 'موقوف'],
  ended: ['🏁', 'خلاص'],
};

function verdictOf(v) {
  return Object.prototype.hasOwnProperty.call(VERDICT, v) ? VERDICT[v] : ['•', String(v || '')];
}

export async function loadAdvice() {
  let r;
  try {
    r = await api('/api/advice');
  } catch (e) {
    show('aErr', e.message);
    return;
  }
  const list = Array.isArray(r.advice) ? r.advice.filter((a) => a && typeof a === 'object') : [];
  const box = $('adviceList');
  box.replaceChildren();
  if (!list.length) box.append(el('div', 'ما كاين حتى تحليل بعد. اضغط «حلّل حملاتي دروك».', 'card muted'));
  for (const a of list.slice(0, 15)) box.append(adviceCard(a));
  if (list.some((a) => !a.seen)) {
    api('/api/advice/seen', {}).catch(() => {});
    $('adviceBadge').hidden = true;
  }
}

function listOf(texts, cls) {
  const ol = el('ol', '', cls);
  for (const t of texts) ol.append(el('li', t));
  return ol;
}

function adviceCard(a) {
  const c = el('article', '', 'card advice');
  const src = a.source === 'daily' ? '📅 التحليل اليومي' : a.source === 'question' ? '❓ سؤالك' : '🧠 تحليل';
  const from = el('p', src + ' · ' + when(a.at), 'muted small');
  // An answer is headed by its question; any other advice, for screen
  // readers, by where it came from, so that its items (level 4) follow a 3.
  if (!a.question) {
    from.setAttribute('role', 'heading');
    from.setAttribute('aria-level', '3');
  }
  c.append(from);
  if (a.question) c.append(el('h3', '«' + a.question + '»'));
  if (a.summary) c.append(el('p', a.summary));
  if (a.problem) c.append(el('p', 'Gemini ما قدرش يكتب الشرح هاد المرة (الأحكام صحيحة): ' + a.problem, 'notice'));
  const items = Array.isArray(a.items) ? a.items.filter((it) => it && typeof it === 'object') : [];
  if (!a.question && !items.length) c.append(el('p', 'ما كاين حتى حملة تتحلل.', 'muted'));
  const asked = a.source === 'question' || !!a.question;
  for (const it of items) {
    if (it.verdict === 'ended') continue;
    const [icon, label] = verdictOf(it.verdict);
    const box = el('div', '', 'item');
    const h = el('h4');
    h.append(el('span', icon), el('span', it.name), el('span', it.title || label, 'pill'));
    box.append(h);
    const figs = ['صرف ' + money(it.spend, cur()), (Number(it.conversations) || 0) + ' محادثة'];
    if (Number(it.cost_per_conversation)) figs.push('المحادثة بـ ' + money(it.cost_per_conversation, cur()));
    if (it.ctr !== null && it.ctr !== undefined) figs.push('CTR ' + it.ctr + '%');
    if (Number(it.frequency)) figs.push('التكرار ' + it.frequency);
    box.append(el('p', figs.join(' · '), 'muted small'));
    if (it.explanation) box.append(el('p', it.explanation));
    const steps = Array.isArray(it.steps) ? it.steps.filter((s) => typeof s === 'string' && s) : [];
    if (steps.length) box.append(listOf(steps, 'steps-list'));
    if (it.action && typeof it.action === 'object' && !it.done && !asked) {
      const row = el('div', '', 'row');
      const b = actionButton(a, it);
      if (b) row.append(b);
      box.append(row);
    }
    if (it.done) box.append(el('p', '✓ تطبّق', 'okline'));
    c.append(box);
  }
  const plan = Array.isArray(a.plan) ? a.plan.filter((s) => typeof s === 'string' && s) : [];
  if (plan.length) {
    c.append(el('h4', '🗺️ الخطة', 'plan'), listOf(plan));
  }
  return c;
}

function actionButton(a, it) {
  const act = it.action;
  const done = (b, text) => b.replaceWith(el('span', text, 'okline'));
  if (act.type === 'pause') {
    const b = el('button', '⏸ وقّف هاد الحملة', 'btn danger');
    b.type = 'button';
    b.addEventListener('click', async () => {
      if (!(await confirmBox('توقف «' + it.name + '»؟', 'تقدر تعاود تطلقها من الرئيسية.', 'وقّف'))) return;
      show('aErr', '');
      await busy(b, async () => {
        try {
          await api('/api/campaign/status', { id: it.id, status: 'paused', name: it.name });
        } catch (e) {
          show('aErr', e.message);
          return;
        }
        done(b, '✓ توقفت');
      });
    });
    return b;
  }
  if (act.type === 'budget') {
    const from = money(act.from, cur());
    const to = money(act.amount, cur());
    const b = el('button', '📈 زيد الميزانية من ' + from + ' لـ ' + to, 'btn confirm');
    b.type = 'button';
    b.addEventListener('click', async () => {
      if (!(await confirmBox('تزيد الميزانية؟', it.name + ': من ' + from + ' لـ ' + to + ' في اليوم (+20%).', 'زيد'))) return;
      show('aErr', '');
      await busy(b, async () => {
        try {
          await api('/api/campaign/budget', { adviceId: a.id, campaignId: it.id });
        } catch (e) {
          show('aErr', e.message);
          return;
        }
        done(b, '✓ تزادت الميزانية');
      });
    });
    return b;
  }
  if (act.type === 'new_ad') {
    const b = el('button', '🎨 دير إعلان جديد', 'btn primary');
    b.type = 'button';
    b.addEventListener('click', () => openTab('create'));
    return b;
  }
  return null;
}

$('runBtn').addEventListener('click', () => busy($('runBtn'), async () => {
  show('aErr', '');
  $('runBtn').textContent = 'نحلّل…';
  try {
    await api('/api/advice/run', {});
  } catch (e) {
    show('aErr', e.message);
    return;
  }
  await loadAdvice();
}));

function ask() {
  const btn = $('askBtn');
  if (btn.disabled) return;
  busy(btn, async () => {
    show('aErr', '');
    const q = $('askField').value;
    if (!q.trim()) return;
    btn.textContent = '…';
    try {
      await api('/api/advice/ask', { question: q });
    } catch (e) {
      show('aErr', e.message);
      return;
    }
    $('askField').value = '';
    await loadAdvice();
  });
}
$('askBtn').addEventListener('click', ask);
$('askField').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.isComposing) {
    e.preventDefault();
    ask();
  }
});
