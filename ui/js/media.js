// The media library: photos shrunk in the page and sent with progress, videos
// read again while Facebook prepares them, removal. The tiles are drawn here
// for the media tab and, pickable, for the new-ad tab.
import { $, show, el, confirmBox } from './dom.js';
import { api } from './api.js';
import { draft, tabOpen } from './state.js';
import { loadCreate } from './newad.js';

let mediaList = [];
let mediaTimer = null;

export async function fetchMedia() {
  const d = await api('/api/media');
  mediaList = Array.isArray(d.media) ? d.media : [];
  return mediaList;
}

export async function loadMedia() {
  try {
    await fetchMedia();
  } catch (e) {
    show('mErr', e.message);
    return;
  }
  renderTiles($('mGrid'), false);
  recheckSoon();
}

export function recheckSoon() {
  clearTimeout(mediaTimer);
  mediaTimer = null;
  if (!mediaList.some((m) => m.status === 'processing')) return;
  mediaTimer = setTimeout(() => {
    mediaTimer = null;
    if (tabOpen('media')) loadMedia();
    else if (tabOpen('create')) loadCreate();
  }, 15000);
}

function tile(m, pickable) {
  const wrap = el('div', '', 'tile');
  const body = el(pickable ? 'button' : 'div', '', 'tface');
  const th = el('div', '', 'thumb');
  if (m.thumb) {
    const img = document.createElement('img');
    img.referrerPolicy = 'no-referrer';
    img.loading = 'lazy';
    img.alt = '';
    img.src = m.thumb;
    th.append(img);
  } else {
    th.textContent = m.kind === 'video' ? '🎬' : '🖼️';
  }
  const cap = (m.kind === 'video' ? '🎬 ' : '') +
    (m.status === 'processing' ? '⏳ يتجهّز… ' : m.status === 'error' ? '❌ ' : '') + (m.name || '');
  body.append(th, el('span', cap, 'cap'));
  body.title = cap;
  wrap.append(body);
  if (pickable) {
    body.type = 'button';
    const picked = m.id === draft.mediaId;
    body.classList.toggle('picked', picked);
    body.setAttribute('aria-pressed', String(picked));
    body.disabled = m.status !== 'ready';
    body.addEventListener('click', () => {
      draft.mediaId = m.id;
      renderTiles($('pGrid'), true);
      const again = [...$('pGrid').querySelectorAll('button.tface')].find((b) => b.dataset.id === m.id);
      if (again) again.focus();
    });
    body.dataset.id = m.id;
  } else {
    const x = el('button', '✕', 'tdel');
    x.type = 'button';
    x.setAttribute('aria-label', 'نحّي ' + (m.name || ''));
    x.title = 'نحّي';
    x.addEventListener('click', async () => {
      if (!(await confirmBox('تنحّيها من القائمة؟', 'تبقى في مكتبة فيسبوك، والإعلانات لي فيها ما يتبدلوش.', 'نحّيها'))) return;
      show('mErr', '');
      try {
        await api('/api/media/delete', { id: m.id });
      } catch (e) {
        show('mErr', e.message);
        return;
      }
      loadMedia();
    });
    wrap.append(x);
  }
  return wrap;
}

export function renderTiles(grid, pickable) {
  grid.replaceChildren();
  if (!mediaList.length) {
    grid.append(el('p', 'ما كاين حتى صورة ولا فيديو بعد.', 'muted'));
    return;
  }
  for (const m of mediaList) grid.append(tile(m, pickable));
}

// Photos go to the ad account as JPEG, at most 1600 px on the longer side,
// transparency flattened onto white.
async function shrink(file) {
  let img;
  try {
    img = await createImageBitmap(file);
  } catch (e) {
    throw new Error('ما قدرناش نقراو هاد الصورة.');
  }
  const scale = Math.min(1, 1600 / Math.max(img.width, img.height));
  const w = Math.max(1, Math.round(img.width * scale));
  const h = Math.max(1, Math.round(img.height * scale));
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const g = canvas.getContext('2d');
  g.fillStyle = '#fff';
  g.fillRect(0, 0, w, h);
  g.imageSmoothingQuality = 'high';
  g.drawImage(img, 0, 0, w, h);
  if (img.close) img.close();
  return new Promise((resolve, reject) => {
    canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('ما قدرناش نقراو هاد الصورة.'))), 'image/jpeg', 0.9);
  });
}

function setBar(pct, text) {
  $('upBar').style.width = pct + '%';
  $('upProg').setAttribute('aria-valuenow', String(pct));
  $('upText').textContent = text || '';
}

function upload(kind, blob, name, type) {
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('POST', '/api/media/upload?kind=' + kind + '&type=' + encodeURIComponent(type) + '&name=' + encodeURIComponent(name));
    x.setRequestHeader('Content-Type', 'application/octet-stream');
    x.upload.onprogress = (e) => {
      if (!e.lengthComputable || !e.total) return;
      const p = Math.min(100, Math.floor((e.loaded * 100) / e.total));
      setBar(p, p >= 100 ? 'نبعثوه لفيسبوك…' : 'جاري الرفع ' + p + '%');
    };
    x.onload = () => {
      let d = {};
      try { d = JSON.parse(x.responseText); } catch (e) { d = {}; }
      if (x.status < 300) resolve(d);
      else reject(new Error(d && typeof d.error === 'string' && d.error ? d.error : 'ما تبعثش'));
    };
    x.onerror = () => reject(new Error('ما تبعثش، شوف الإنترنت.'));
    x.send(blob);
  });
}

async function sendFiles(kind, files) {
  if (!files.length) return;
  show('mErr', '');
  setBar(0, '');
  $('upBox').hidden = false;
  try {
    for (const f of files) {
      const name = f.name.replace(/\.[^.]*$/, '');
      if (kind === 'image') {
        await upload('image', await shrink(f), name, 'image/jpeg');
      } else {
        if (f.size > 250 * 1024 * 1024) throw new Error('الفيديو كبير بزاف: الحد 250 ميغا.');
        await upload('video', f, name, f.type || 'video/mp4');
      }
      setBar(0, '');
    }
  } catch (e) {
    show('mErr', e.message);
  }
  $('upBox').hidden = true;
  setBar(0, '');
  await loadMedia();
}

$('addPhoto').addEventListener('click', () => $('photoFile').click());
$('addVideo').addEventListener('click', () => $('videoFile').click());
for (const [id, kind] of [['photoFile', 'image'], ['videoFile', 'video']]) {
  $(id).addEventListener('change', () => {
    const files = [...$(id).files];
    $(id).value = '';
    sendFiles(kind, files);
  });
}
