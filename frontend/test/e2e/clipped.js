// Interactive elements cut by a container that does not scroll, or outside
// the window with no scrolling container to bring them in: one expression,
// evaluated by the browser tests (Chromium) and the window tests (WebKitGTK).
(() => {
  const name = (e) => e.getAttribute("aria-label") || e.textContent.trim().slice(0, 30) || e.tagName;
  const out = [];
  for (const e of document.querySelectorAll('button, a[href], input, select, textarea, [role="button"], [role="menuitem"], [tabindex]:not([tabindex="-1"])')) {
    const r = e.getBoundingClientRect();
    if (r.width <= 1 || r.height <= 1 || getComputedStyle(e).visibility === "hidden") continue;
    let scrolls = false, by = null;
    for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
      const st = getComputedStyle(a);
      const flow = st.overflowX + " " + st.overflowY;
      if (/auto|scroll/.test(flow)) { scrolls = true; break; }
      const b = a.getBoundingClientRect();
      const inside = r.left >= b.left - 1 && r.right <= b.right + 1 && r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
      if (/hidden|clip/.test(flow) && !inside) { by = a.getAttribute("aria-label") || a.dataset.testid || a.tagName; break; }
    }
    if (by) out.push(`${name(e)} clipped by ${by}`);
    else if (!scrolls && (r.left < -1 || r.top < -1 || r.right > innerWidth + 1 || r.bottom > innerHeight + 1)) out.push(`${name(e)} outside the window`);
  }
  return out;
})()
