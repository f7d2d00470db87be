// Waiting for what a person would see: retries an assertion until it holds
// (the page answers asynchronously), then lets its last failure through.
export async function until(check, { timeout = 30000, every = 100 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, every));
    }
  }
}

// The visible text of an element, or null when it is not shown.
export async function seen(page, selector) {
  const loc = page.locator(selector).first();
  if (!(await loc.count()) || !(await loc.isVisible())) return null;
  return loc.innerText();
}

// The visible texts of every match.
export async function seenAll(page, selector) {
  const out = [];
  for (const loc of await page.locator(selector).all()) {
    if (await loc.isVisible()) out.push(await loc.innerText());
  }
  return out;
}
