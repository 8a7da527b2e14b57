// Chat streaming measurement (run by hand: node bench/frontend/chat.mjs [dist]):
// a reply of 2,000 stream messages building 20,000 characters with code
// blocks, rendered as Markdown by the TEXT screen, against appending the same
// text unrendered to a plain element. Reports time per message and in all,
// and the ratio; a quadratic re-render shows as a ratio that grows with size.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const here = path.dirname(fileURLToPath(import.meta.url));
const fe = path.resolve(here, "../../frontend");
const require = createRequire(path.join(fe, "package.json"));
const { chromium } = require("playwright-core");
const { startFakeBackend } = await import(path.join(fe, "test/fake-backend/server.mjs"));
const dist = path.resolve(process.argv[2] ?? path.join(fe, "dist"));
const samplePng = path.join(fe, "public/favicon-32x32.png");

// 2,000 pieces of 10 characters; every 40th piece opens or closes a code block.
function pieces(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    if (i % 40 === 0) out.push(i % 80 === 0 ? "\n```js\nle" : "\n```\nword ");
    else out.push(`tok${String(i % 1000).padStart(3, "0")}  x `.slice(0, 10));
  }
  return out;
}

const backend = await startFakeBackend({ dist, samplePng });
const browser = await chromium.launch({ executablePath: process.env.ZELV_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.goto(backend.url);
await page.getByRole("button", { name: "ZELV TEXT" }).click();

async function run(n) {
  await page.getByRole("button", { name: "Clear conversation" }).click();
  await page.getByRole("textbox", { name: "Message" }).fill("go");
  await page.getByRole("button", { name: "Send" }).click();
  while (!backend.held("chat") || backend.held("chat").done) await new Promise((r) => setTimeout(r, 10));
  const held = backend.held("chat");
  const id = Number(String(held.args.reader).split(":")[1]);
  const list = pieces(n);
  const rendered = await page.evaluate(async ([id, list]) => {
    const t0 = performance.now();
    for (let i = 0; i < list.length; i++) {
      window.__ZELV_CHANNEL__(id, i, { msg: list[i], status: "Thinking" });
      // Let the page lay out each message as it would arrive.
      document.body.getBoundingClientRect();
    }
    return performance.now() - t0;
  }, [id, list]);
  const plain = await page.evaluate((list) => {
    const el = document.createElement("div");
    document.body.append(el);
    const t0 = performance.now();
    for (const m of list) {
      el.append(m);
      document.body.getBoundingClientRect();
    }
    const t = performance.now() - t0;
    el.remove();
    return t;
  }, list);
  held.release("done");
  held.done = true;
  const chars = list.join("").length;
  console.log(`${n} messages, ${chars} characters: rendered ${rendered.toFixed(0)} ms (${(rendered / n).toFixed(3)} ms/message), plain ${plain.toFixed(0)} ms (${(plain / n).toFixed(3)} ms/message), ratio ${(rendered / plain).toFixed(1)}x`);
}

await run(500);
await run(2000);
await browser.close();
await backend.close();
