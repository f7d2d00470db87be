// How the page writes amounts and times, and the request keys it makes.

// An amount with US grouping, at most two decimals and the currency code,
// inside a left-to-right isolate so that it reads right within Arabic text.
export function money(v, cur) {
  if (v === null || v === undefined || typeof v === 'boolean' || (typeof v === 'string' && v.trim() === '')) return '–';
  const n = Number(v);
  if (!Number.isFinite(n)) return '–';
  return '\u2066' + n.toLocaleString('en-US', { maximumFractionDigits: 2 }) + (cur ? ' ' + cur : '') + '\u2069';
}

const whenFormat = new Intl.DateTimeFormat('ar-DZ-u-nu-latn', { dateStyle: 'medium', timeStyle: 'short' });
export function when(iso) {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? String(iso || '') : whenFormat.format(d);
}

// A day of the timeline ("2026-12-17") as words: "الخميس 17 ديسمبر 2026".
const dayFormat = new Intl.DateTimeFormat('ar-DZ-u-nu-latn', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
export function dayText(date) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(date));
  return m ? dayFormat.format(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]))) : String(date ?? '');
}

export function uuid() {
  const h = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
}
