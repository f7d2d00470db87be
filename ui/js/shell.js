// The page's frame: which of the wizard and the tabs is on screen, kept in
// step with the program's status, and which tab is open.
import { $, show } from './dom.js';
import { api } from './api.js';
import { app, inWizard } from './state.js';
import { startWizard, stopWatch } from './wizard.js';
import { loadDash } from './dashboard.js';
import { loadCreate } from './newad.js';
import { loadAdvice } from './advisor.js';
import { loadMedia } from './media.js';
import { loadSettings, renderUpdate } from './settings.js';

const TABS = ['dash', 'create', 'expert', 'media', 'settings'];

let ready = false;

export async function refresh() {
  let st;
  try { st = await api('/api/status'); } catch (e) { return; }
  app.status = st;
  const wiz = inWizard();
  const was = app.mode;
  app.mode = wiz ? 'wizard' : 'tabs';
  $('wizard').hidden = !wiz;
  $('tabs').hidden = wiz;
  for (const t of TABS) $('tab-' + t).hidden = wiz || t !== app.tab;
  const unseen = Number(st.unseenAdvice) || 0;
  $('adviceBadge').textContent = unseen ? String(unseen) : '';
  $('adviceBadge').hidden = !unseen;
  renderUpdate();
  if (!wiz) {
    if (was === 'wizard') {
      // The setup got complete by itself (or step 5 ended it).
      stopWatch();
      app.wizardStarted = false;
    }
  } else if (!app.wizardStarted) {
    startWizard();
  }
  if (!ready) {
    ready = true;
    if (!wiz) openTab('dash');
    if (typeof window.appReady === 'function') window.appReady();
  } else if (!wiz && was === 'wizard') {
    openTab(app.tab);
  }
}

const LOADERS = {
  dash: () => loadDash(false),
  create: () => loadCreate(),
  expert: () => { show('aErr', ''); loadAdvice(); },
  media: () => { show('mErr', ''); loadMedia(); },
  settings: () => loadSettings(),
};

export function openTab(name) {
  if (!TABS.includes(name)) return;
  app.tab = name;
  for (const b of $('tabs').querySelectorAll('button[data-tab]')) {
    const on = b.dataset.tab === name;
    b.classList.toggle('on', on);
    if (on) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
  }
  for (const t of TABS) $('tab-' + t).hidden = app.mode !== 'tabs' || t !== name;
  if (app.mode === 'tabs') LOADERS[name]();
}
