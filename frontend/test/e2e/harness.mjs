// Shared by the browser tests: one Chromium per test file, a page on a fresh
// fake back end per test, axe rules, checked screenshots and a polling wait.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startFakeBackend } from "../fake-backend/server.mjs";
import { distinctColours } from "./png.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const dist = process.env.ZELV_FRONTEND_DIST ?? path.resolve(here, "../../dist");
export const artifacts = process.env.ZELV_ARTIFACTS ?? path.resolve(here, "../../../build/artifacts/frontend");
const axeScript = path.resolve(here, "../../node_modules/axe-core/axe.min.js");
export const samplePng = path.resolve(here, "../../public/favicon-32x32.png");
fs.mkdirSync(artifacts, { recursive: true });

let browser;
// Back ends still open: a test that fails before its own close leaves its
// server here, and an open server would keep the test process alive.
const openBackends = new Set();
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.ZELV_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-dev-shm-usage"],
  });
});
after(async () => {
  await Promise.allSettled([...openBackends].map((b) => b.close()));
  await browser?.close();
});

export async function open(opts = {}) {
  const backend = await startFakeBackend({ dist, platform: opts.platform, samplePng });
  openBackends.add(backend);
  let context;
  try {
    opts.setup?.(backend);
    context = await browser.newContext({ viewport: opts.viewport ?? { width: 1280, height: 800 } });
    // Generous limits: on a loaded two-core machine a first paint can take
    // tens of seconds.
    context.setDefaultTimeout(30_000);
    context.setDefaultNavigationTimeout(90_000);
    // Nothing outside the fake back end answers (the ComfyUI frame, remote
    // scripts), so what the machine runs on other ports changes nothing; a
    // test's own routes are registered later and take precedence.
    const origin = new URL(backend.url).origin;
    await context.route((url) => url.origin !== origin, (r) => r.abort());
    const page = await context.newPage();
    const errors = [];
    const consoleLines = [];
    page.on("pageerror", (e) => errors.push(e.message));
    page.on("console", (m) => consoleLines.push(m.text()));
    if (opts.route) await opts.route(context);
    // The fake clock (page.clock) from the first script on, where a test
    // moves time itself: installed before the page loads, not by a reload.
    if (opts.clock) await page.clock.install();
    await page.goto(backend.url, { waitUntil: "domcontentloaded" });
    await page.getByRole("navigation", { name: "Main" }).waitFor({ timeout: 90_000 });
    return {
      backend, page, errors, consoleLines,
      async close() {
        await context.close();
        openBackends.delete(backend);
        await backend.close();
      },
    };
  } catch (e) {
    await context?.close().catch(() => {});
    openBackends.delete(backend);
    await backend.close();
    throw e;
  }
}

// The name, label and role rules of axe-core over the whole page.
export async function accessible(page) {
  await page.addScriptTag({ path: axeScript });
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, {
      runOnly: { type: "rule", values: ["button-name", "label", "select-name", "image-alt", "aria-roles", "aria-allowed-role", "aria-required-attr", "aria-valid-attr-value", "aria-prohibited-attr"] },
    });
    return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  assert.deepEqual(result, []);
}

// Chromium refuses a screenshot while the page has no composited frame yet
// ("Unable to capture screenshot": seen right after a navigation on a
// loaded machine); the shot is taken again a moment later.
export async function shot(page, name) {
  const file = path.join(artifacts, `${name}.png`);
  let buf;
  for (let attempt = 1; ; ++attempt) {
    try {
      buf = await page.screenshot({ path: file });
      break;
    } catch (e) {
      if (attempt >= 3 || !/Unable to capture screenshot/.test(String(e?.message))) throw e;
      // a wait on this side: the page's timers and frames may be a fake clock's
      await new Promise((done) => setTimeout(done, 250 * attempt));
    }
  }
  assert.ok(distinctColours(buf) > 8, `${name} looks blank`);
}

export const box = (page, testid) => page.getByTestId(testid).evaluate((e) => {
  const r = e.getBoundingClientRect();
  return { left: r.left, right: window.innerWidth - r.right };
});


// Waits until the condition holds, up to 10 s (the machine may be loaded).
// The condition may be async (a locator's count): its promise is awaited,
// not taken for a truth.
export async function until(condition, ms = 10_000) {
  const end = Date.now() + ms;
  while (!(await condition()) && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
}

// The value of a form control once it reads `expected`, or whatever it reads
// after `ms`: fields filled from a reply settle a moment after what shows them.
export async function settled(locator, expected, ms = 10_000) {
  const end = Date.now() + ms;
  let value = await locator.inputValue();
  while (value !== expected && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 25));
    value = await locator.inputValue();
  }
  return value;
}
