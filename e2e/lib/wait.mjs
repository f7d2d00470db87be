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

// Visible texts are read in one step inside the page: reading them match by
// match lets a redraw between steps remove a match, and Playwright then waits
// its full action timeout for it. Visible as Playwright means it: not hidden
// by style and with a box of some size.
function visibleTexts(page, selector, onlyFirst) {
  return page.locator(selector).evaluateAll(
    (elements, first) =>
      elements
        .slice(0, first ? 1 : undefined)
        .filter((e) => {
          const box = e.getBoundingClientRect();
          return e.checkVisibility({ visibilityProperty: true }) && box.width > 0 && box.height > 0;
        })
        .map((e) => e.innerText),
    onlyFirst,
  );
}

// The visible text of the first match, or null when it is missing or not shown.
export async function seen(page, selector) {
  return (await visibleTexts(page, selector, true))[0] ?? null;
}

// The visible texts of every match.
export function seenAll(page, selector) {
  return visibleTexts(page, selector, false);
}
