// Waiting for states, never for times. The limits are generous because the
// tests run on loaded two-core machines and on cold ones (a first Wine start
// builds its caches), and a failure says what was seen last, so a limit that
// runs out explains itself.

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` until it returns something truthy and returns that. `seen`
// (optional) describes the state for the failure message; without it the
// last value or error of `check` is shown.
export async function until(what, check, { timeoutMs = 60000, everyMs = 100, seen } = {}) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      const state = seen ? await seen() : last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${timeoutMs / 1000} s waiting for ${what}; last seen: ${state}`);
    }
    await sleep(everyMs);
  }
}

// Input sent to a window before it takes input is lost: a message box still
// mapping, a window manager still framing a window, a cold Wine. So `act` is
// repeated every `againMs` until `done` holds. Only for actions whose repeat
// is harmless once they have worked (a key to a box that is gone, closing a
// window that is closing).
export async function repeatUntil(what, act, done, { timeoutMs = 60000, againMs = 2000, seen } = {}) {
  const end = Date.now() + timeoutMs;
  let tries = 0;
  let last;
  while (Date.now() < end) {
    ++tries;
    try {
      await act();
    } catch (e) {
      last = e;  // the window may have gone between the look and the act
    }
    const left = end - Date.now();
    try {
      return await until(what, done, { timeoutMs: Math.max(0, Math.min(againMs, left)), seen });
    } catch (e) {
      last = e;
    }
  }
  const state = seen ? await seen() : last?.message;
  throw new Error(`${what} did not happen after ${tries} tries in ${timeoutMs / 1000} s; last seen: ${state}`);
}
