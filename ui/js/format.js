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

export function uuid() {
  const h = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
}
