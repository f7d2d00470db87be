// The one way the page talks to the program: a GET, or a POST of a JSON body,
// answered by JSON. A failure becomes an Error whose message is the server's
// sentence for the user, or "حدث خطأ" when there is none (the browser's own
// English network error is never shown); the failed answer's object rides
// along as its `answer`.
export async function api(path, body) {
  const opts = body === undefined ? {} : {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  };
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    throw new Error('حدث خطأ');
  }
  let data = {};
  try { data = await res.json(); } catch (e) { data = {}; }
  if (data === null || typeof data !== 'object') data = {};
  if (!res.ok) {
    const e = new Error(typeof data.error === 'string' && data.error ? data.error : 'حدث خطأ');
    e.answer = data;  // what else a failed answer carries (the dashboard's last numbers)
    throw e;
  }
  return data;
}
