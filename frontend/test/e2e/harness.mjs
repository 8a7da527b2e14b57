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
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.ZELV_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
  });
});
after(async () => browser?.close());

export async function open(opts = {}) {
  const backend = await startFakeBackend({ dist, platform: opts.platform, samplePng });
  opts.setup?.(backend);
  const context = await browser.newContext({ viewport: opts.viewport ?? { width: 1280, height: 800 } });
  context.setDefaultTimeout(15_000);
  context.setDefaultNavigationTimeout(30_000);
  const page = await context.newPage();
  const errors = [];
  const consoleLines = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => consoleLines.push(m.text()));
  if (opts.route) await opts.route(context);
  await page.goto(backend.url);
  await page.getByRole("navigation", { name: "Main" }).waitFor();
  return {
    backend, page, errors, consoleLines,
    async close() {
      await context.close();
      await backend.close();
    },
  };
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

export async function shot(page, name) {
  const file = path.join(artifacts, `${name}.png`);
  const buf = await page.screenshot({ path: file });
  assert.ok(distinctColours(buf) > 8, `${name} looks blank`);
}

export const box = (page, testid) => page.getByTestId(testid).evaluate((e) => {
  const r = e.getBoundingClientRect();
  return { left: r.left, right: window.innerWidth - r.right };
});


// Waits until the condition holds, up to 10 s (the tests run side by side).
export async function until(condition, ms = 10_000) {
  const end = Date.now() + ms;
  while (!condition() && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
}
