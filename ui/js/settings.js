// The settings tab: the business and its limits, the connected accounts, and
// the program's update.
import { $, show, busy, num } from './dom.js';
import { api } from './api.js';
import { app, cur } from './state.js';
import { refresh } from './shell.js';

let updateChecked = false;

export function loadSettings() {
  if (!app.status) return;
  show('sErr', '');
  $('sName').value = (app.status.business && app.status.business.name) || '';
  $('sSells').value = (app.status.business && app.status.business.sells) || '';
  $('sTarget').value = app.status.targetCost ? String(app.status.targetCost) : '';
  $('sCap').value = app.status.dailyCap ? String(app.status.dailyCap) : '';
  $('sTarget').placeholder = app.status.target ? String(app.status.target) : '';
  $('sCap').placeholder = app.status.cap ? String(app.status.cap) : '';
  for (const c of $('tab-settings').querySelectorAll('.curlbl')) c.textContent = '(' + cur() + ')';
  $('sPage').textContent = app.status.pageName || '–';
  $('sAd').textContent = app.status.adAccountName || '–';
  $('sCur').textContent = cur();
  $('sDir').textContent = app.status.dataDir || '';
}

export function renderUpdate() {
  if (!app.status) return;
  const u = app.status.update && typeof app.status.update === 'object' ? app.status.update : null;
  if (u) {
    $('updLine').textContent = 'نسخة جديدة: ' + u.version + (u.notes ? '. ' + u.notes : '');
    $('updNow').hidden = false;
    $('updCheck').hidden = true;
    // A critical offer installs itself at the next start or within a day:
    // the owner hears it before it happens.
    $('updCritical').hidden = app.status.updateCritical !== true;
  } else {
    $('updCritical').hidden = true;
    $('updLine').textContent = (updateChecked ? 'عندك آخر نسخة: ' : 'نسختك: ') + (app.status.version || '');
    $('updNow').hidden = true;
    $('updCheck').hidden = false;
  }
}

$('sSave').addEventListener('click', () => busy($('sSave'), async () => {
  show('sErr', '');
  show('sSaved', '');
  try {
    await api('/api/business', { name: $('sName').value, sells: $('sSells').value, targetCost: num('sTarget'), dailyCap: num('sCap') });
  } catch (e) {
    show('sErr', e.message);
    return;
  }
  show('sSaved', 'تم الحفظ');
  await refresh();
}));

$('rerun').addEventListener('click', () => {
  app.wizardForced = true;
  app.wizardStarted = false;
  refresh();
});

$('updCheck').addEventListener('click', () => busy($('updCheck'), async () => {
  try {
    await api('/api/check-update', {});
  } catch (e) {
    $('updLine').textContent = e.message;
    return;
  }
  updateChecked = true;
  await refresh();
}));

$('updNow').addEventListener('click', async () => {
  const b = $('updNow');
  if (b.disabled) return;
  const label = b.textContent;
  b.disabled = true;
  b.textContent = 'جارٍ التحديث...';
  try {
    await api('/api/update', {});
  } catch (e) {
    $('updLine').textContent = e.message;
    b.textContent = label;
    b.disabled = false;
  }
  // On success the program replaces itself and the page goes with it.
});
