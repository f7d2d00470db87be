// Drawing helpers. Every text that comes from an answer goes into the page as
// plain text (textContent); nothing from the server is ever parsed as markup.

export const $ = (id) => document.getElementById(id);

// Shows a line with that text, or hides it when the text is empty.
export function show(id, text) {
  const e = typeof id === 'string' ? $(id) : id;
  e.textContent = text || '';
  e.hidden = !text;
}

export function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null && text !== '') e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

// Keeps a button disabled while its work runs; its label comes back after.
export async function busy(btn, fn) {
  const label = btn.textContent;
  btn.disabled = true;
  try {
    return await fn();
  } finally {
    if (btn.isConnected) {
      btn.textContent = label;
      btn.disabled = false;
    }
  }
}

// The native modal dialog: Escape answers "لا", which has the focus when it
// opens; the focus goes back to the element that opened it.
export function confirmBox(title, text, yes) {
  const dlg = $('confirmDlg');
  $('dlgTitle').textContent = title;
  $('dlgText').textContent = text;
  $('dlgYes').textContent = yes || 'نعم';
  const back = document.activeElement;
  return new Promise((resolve) => {
    const done = (answer) => {
      $('dlgYes').onclick = $('dlgNo').onclick = dlg.oncancel = null;
      if (dlg.open) dlg.close();
      if (back && back.isConnected && typeof back.focus === 'function') back.focus();
      resolve(answer);
    };
    $('dlgYes').onclick = () => done(true);
    $('dlgNo').onclick = () => done(false);
    dlg.oncancel = (e) => { e.preventDefault(); done(false); };
    dlg.showModal();
    $('dlgNo').focus();
  });
}

// Inside the program's window an outside address goes to the user's browser.
export function openOut(url) {
  if (typeof window.openExternal === 'function') window.openExternal(url);
  else window.open(url, '_blank', 'noopener,noreferrer');
}

// A number field: an empty or unreadable field counts as 0.
export function num(id) {
  const v = $(id).value.trim();
  const n = Number(v);
  return v === '' || !Number.isFinite(n) ? 0 : n;
}
