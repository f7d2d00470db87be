// Start-up: the page-wide listeners, then the first status read and one
// every 30 seconds.
import { $ } from './dom.js';
import { openTab, refresh } from './shell.js';

// Inside the program's window, links that would open a new tab go to the
// user's browser instead.
document.addEventListener('click', (e) => {
  const a = e.target instanceof Element ? e.target.closest('a[target=_blank]') : null;
  if (a && typeof window.openExternal === 'function') {
    e.preventDefault();
    window.openExternal(a.href);
  }
});

for (const b of $('tabs').querySelectorAll('button[data-tab]')) b.addEventListener('click', () => openTab(b.dataset.tab));
document.addEventListener('click', (e) => {
  const g = e.target instanceof Element ? e.target.closest('[data-goto]') : null;
  if (g) openTab(g.dataset.goto);
});

refresh();
setInterval(refresh, 30000);
