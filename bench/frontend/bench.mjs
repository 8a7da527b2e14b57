// Front-end measurements (run by hand: node bench/frontend/bench.mjs [dist]):
// compressed sizes of the script and style sheet against the reference sizes,
// first contentful paint against a one-element page served alike, and frame
// times while scrolling the queue with 10,000 entries against 10, and frame
// times and the peak of open media leases while scrolling the Cloud gallery
// with 1,000 jobs of 3 outputs against 20 outputs.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const here = path.dirname(fileURLToPath(import.meta.url));
const fe = path.resolve(here, "../../frontend");
const require = createRequire(path.join(fe, "package.json"));
const { chromium } = require("playwright-core");
const { startFakeBackend } = await import(path.join(fe, "test/fake-backend/server.mjs"));
const dist = path.resolve(process.argv[2] ?? path.join(fe, "dist"));

// Reference: the shipped page's script and style sheet, raw and Brotli-stored.
const REF = { js: { raw: 1_555_359, br: 414_163 }, css: { raw: 25_961, br: 6_203 } };
const files = fs.readdirSync(path.join(dist, "assets"));
for (const kind of ["js", "css"]) {
  const f = files.find((n) => n.endsWith(`.${kind}`));
  const bytes = fs.readFileSync(path.join(dist, "assets", f));
  const gz = zlib.gzipSync(bytes, { level: 9 }).length;
  const br = zlib.brotliCompressSync(bytes, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  console.log(`${kind}: raw ${bytes.length} gzip ${gz} brotli ${br}; brotli/reference ${(br / REF[kind].br).toFixed(3)}, raw/reference ${(bytes.length / REF[kind].raw).toFixed(3)}`);
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"] });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

async function fcp(url, waitFor) {
  const times = [];
  for (let i = 0; i < 7; i++) {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    await page.goto(url);
    await page.waitForSelector(waitFor);
    times.push(await page.evaluate(() => new Promise((r) => {
      const e = performance.getEntriesByName("first-contentful-paint")[0];
      if (e) r(e.startTime);
      else new PerformanceObserver((l) => r(l.getEntries()[0].startTime)).observe({ type: "paint", buffered: true });
    })));
    await ctx.close();
  }
  return median(times);
}

const minimal = fs.mkdtempSync(path.join(fs.mkdtempSync("/tmp/zelv-bench-"), "p"));
fs.writeFileSync(path.join(minimal, "index.html"), "<!doctype html><title>x</title><p id=one>ZELV</p>");
const plain = await startFakeBackend({ dist: minimal });
const real = await startFakeBackend({ dist });
const fcpPage = await fcp(real.url, "nav");
const fcpPlain = await fcp(plain.url, "#one");
console.log(`first contentful paint: page ${fcpPage.toFixed(1)} ms, one-element page ${fcpPlain.toFixed(1)} ms, ratio ${(fcpPage / fcpPlain).toFixed(2)}`);
await plain.close();
await real.close();

// Frame times while the element scrolls 40 px a frame for `ms`.
const framesWhileScrolling = (page, selector, ms) =>
  page.evaluate(([selector, ms]) => new Promise((resolve) => {
    const list = document.querySelector(selector);
    const deltas = [];
    let last = performance.now();
    const end = last + ms;
    const tick = (t) => {
      deltas.push(t - last);
      last = t;
      list.scrollTop += 40; // fixed rate: 40 px a frame
      if (t < end) requestAnimationFrame(tick);
      else resolve(deltas.slice(1));
    };
    requestAnimationFrame(tick);
  }), [selector, ms]);

async function scroll(n) {
  const b = await startFakeBackend({ dist });
  for (let i = 0; i < n; i++) b.addRender({ id: `r${String(i).padStart(6, "0")}`, status: "QUEUED", pipeline: "SDXL", pos: `render ${i}`, steps: 9, created: new Date(1e12 + i).toISOString() });
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  await page.goto(b.url);
  await page.getByRole("article").first().waitFor();
  const frames = await framesWhileScrolling(page, '[data-testid="queue-list"]', 3000);
  await ctx.close();
  await b.close();
  return { p50: pct(frames, 0.5), p95: pct(frames, 0.95) };
}
const small = await scroll(10);
const large = await scroll(10_000);
console.log(`queue scroll frame time: 10 entries p50 ${small.p50.toFixed(1)} p95 ${small.p95.toFixed(1)} ms; 10,000 entries p50 ${large.p50.toFixed(1)} p95 ${large.p95.toFixed(1)} ms; ratio p95 ${(large.p95 / small.p95).toFixed(2)}`);

async function cloudScroll(jobs, outputsPerJob) {
  const b = await startFakeBackend({ dist, samplePng: path.join(fe, "public/favicon-32x32.png") });
  const user = b.addAccount({ email: "bench@example.com", password: "bench" });
  b.state.networkRenders = Array.from({ length: jobs }, (_, i) => ({
    id: `nr-${String(i).padStart(5, "0")}`, user_id: user.id, status: "FINISHED",
    render_files: Array.from({ length: outputsPerJob }, (_, k) => `out-${i}-${k}`), render: { pos: `prompt ${i}` },
  }));
  let peak = 0;
  const stream = b.state.openStreams;
  const add = stream.add.bind(stream);
  stream.add = (id) => {
    add(id);
    peak = Math.max(peak, stream.size);
    return stream;
  };
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  await page.goto(b.url);
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const card = page.getByRole("region", { name: "Sign in to ZELV" });
  await card.getByLabel("Email").fill("bench@example.com");
  await card.getByLabel("Password", { exact: true }).fill("bench");
  await card.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("region", { name: "Account" }).waitFor();
  await page.getByRole("button", { name: "ZELV IMAGES" }).click();
  await page.getByRole("button", { name: "Cloud", exact: true }).click();
  await page.locator('[data-testid="cloud-card"]').first().waitFor();
  const frames = await framesWhileScrolling(page, "#cloud-panel", 5000);
  await ctx.close();
  await b.close();
  return { p50: pct(frames, 0.5), p95: pct(frames, 0.95), peak };
}
const fewOutputs = await cloudScroll(20, 1);
const manyOutputs = await cloudScroll(1000, 3);
console.log(`cloud gallery scroll: 20 outputs p50 ${fewOutputs.p50.toFixed(1)} p95 ${fewOutputs.p95.toFixed(1)} ms, peak leases ${fewOutputs.peak}; 3,000 outputs p50 ${manyOutputs.p50.toFixed(1)} p95 ${manyOutputs.p95.toFixed(1)} ms, peak leases ${manyOutputs.peak} (limit 8); ratio p95 ${(manyOutputs.p95 / fewOutputs.p95).toFixed(2)}`);
await browser.close();
