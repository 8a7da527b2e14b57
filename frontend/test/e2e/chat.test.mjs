// The TEXT screen in the built page against the fake back end.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import fs from "node:fs";
import { accessible, open, shot, until } from "./harness.mjs";

// The pieces of the long reply the window test streams too.
const tenThousandPieces = () => new Function(fs.readFileSync(new URL("./long-reply.js", import.meta.url), "utf8"))();

// Streams a Qwen reply (Part of the back end's status series) on the send's channel.
async function stream(page, args, pieces) {
  const id = Number(String(args.reader).split(":")[1]);
  const series = [
    { msg: "", status: "Loading Model" }, { msg: "", status: "Thinking" },
    ...pieces.map((msg) => ({ msg, status: "Thinking" })), { msg: "", status: "Finished" }, { msg: "", status: "Ready" },
  ];
  await page.evaluate(([id, series]) => series.forEach((message, index) => window.__ZELV_CHANNEL__(id, index, message)), [id, series]);
}

describe("chat", () => {
  test("a streamed reply renders Markdown with highlighted code; links open outside; raw HTML stays text", async () => {
    const s = await open();
    try {
      const { page, backend } = s;
      await page.getByRole("button", { name: "ZELV TEXT" }).click();
      await page.getByRole("textbox", { name: "Message" }).fill("write json");
      await page.getByRole("button", { name: "Send" }).click();
      await until(() => backend.held("chat"));
      const { args, release } = backend.held("chat");
      assert.equal(args.args.prompt, "\n\n/no_think\nwrite json\n\n");
      assert.equal(args.args.repo, "zelv-art/qwen-finetunes-GGUF");
      await page.getByRole("button", { name: "Sending" }).waitFor();
      await stream(page, args, ["Here:\n", "```json\n", '{"a": 1}\n', "```\n", "see [docs](https://example.com/d) ", "and [bad](javascript:alert(1)) ", '<img src=x onerror="window.hit=1">']);
      const log = page.getByRole("log", { name: "Conversation" });
      await log.locator("code.hljs.language-json .hljs-attr").waitFor();
      await page.getByTestId("chat-progress").filter({ hasText: "Ready" }).waitFor();
      release("done");
      await page.getByRole("button", { name: "Send" }).waitFor();
      assert.equal(await log.locator("img").count(), 0);
      await log.getByText('<img src=x onerror="window.hit=1">').waitFor();
      assert.equal(await log.locator("a").count(), 1);
      await log.getByRole("link", { name: "docs" }).click();
      await until(() => backend.callsOf("plugin:shell|open").length === 1);
      assert.equal(backend.callsOf("plugin:shell|open")[0].args.path, "https://example.com/d");
      assert.equal(new URL(page.url()).pathname, "/");
      assert.equal(await page.evaluate(() => window.hit), undefined);
      await shot(page, "chat-reply-1280");
      await accessible(page);
      // Model list opens, a row selects and closes it.
      await page.getByRole("button", { name: "Chat model zelv-art/qwen-finetunes-GGUF" }).click();
      await page.getByRole("button", { name: "Gemma 3 4B Q4" }).click();
      await page.getByRole("button", { name: "Chat model google/gemma-3-4b-it-qat-q4_0-gguf" }).waitFor();
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  // A reply of 10,000 pieces (words, list items, JSON lines), streamed from
  // inside the page 25 pieces at a time on its own timer, as the window hands
  // over its messages: the page keeps drawing frames, answers clicks while it
  // streams, and renders the whole reply in the end.
  test("a reply of 10,000 pieces streams without freezing the page; Enter sends, Shift+Enter breaks the line", async () => {
    const s = await open({ viewport: { width: 1440, height: 900 } });
    try {
      const { page, backend } = s;
      await page.getByRole("button", { name: "ZELV TEXT" }).click();
      const box = page.getByRole("textbox", { name: "Message" });
      await box.click();
      await box.pressSequentially("first line");
      await box.press("Shift+Enter");
      await box.pressSequentially("second line");
      assert.equal(await box.inputValue(), "first line\nsecond line");
      assert.equal(backend.callsOf("chat").length, 0);
      await box.press("Enter");
      await until(() => backend.held("chat"));
      const { args, release } = backend.held("chat");
      assert.equal(args.args.prompt, "\n\n/no_think\nfirst line\nsecond line\n\n");
      assert.equal(await box.inputValue(), "");
      // Enter while the reply runs sends nothing more.
      await box.pressSequentially("next");
      await box.press("Enter");
      assert.equal(await box.inputValue(), "next");

      const id = Number(String(args.reader).split(":")[1]);
      const measured = page.evaluate(([id, pieces]) => new Promise((done) => {
        const longTasks = [];
        const observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => longTasks.push(e.duration)));
        observer.observe({ type: "longtask" });
        let streaming = true;
        let worstGap = 0;
        let frames = 0;
        let last = performance.now();
        const frame = (t) => {
          worstGap = Math.max(worstGap, t - last);
          last = t;
          frames++;
          if (streaming) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
        const send = (index, message) => window.__ZELV_CHANNEL__(id, index, message);
        send(0, { msg: "", status: "Loading Model" });
        send(1, { msg: "", status: "Thinking" });
        let next = 0;
        const started = performance.now();
        const tick = () => {
          for (let k = 0; k < 25 && next < pieces.length; k++, next++) send(2 + next, { msg: pieces[next], status: "Thinking" });
          if (next < pieces.length) return void setTimeout(tick, 4);
          send(2 + next, { msg: "", status: "Finished" });
          send(3 + next, { msg: "", status: "Ready" });
          // the last frames of the stream
          requestAnimationFrame(() => requestAnimationFrame(() => {
            streaming = false;
            observer.disconnect();
            done({ longTasks, worstGap, frames, seconds: (performance.now() - started) / 1000 });
          }));
        };
        setTimeout(tick, 4);
      }), [id, tenThousandPieces()]);
      // A click while the reply streams is answered: the think switch turns.
      const think = page.getByRole("button", { name: "Think before answering" });
      await page.getByRole("log", { name: "Conversation" }).getByText("item 3 of part 2", { exact: true }).waitFor();
      const clicked = Date.now();
      await think.click({ timeout: 60_000 });
      await until(async () => (await think.getAttribute("aria-pressed")) === "true", 60_000);
      const answered = Date.now() - clicked;
      const m = await measured;
      console.log(`10,000 pieces in ${m.seconds.toFixed(1)} s: ${m.frames} frames, worst gap ${m.worstGap.toFixed(0)} ms, long tasks ${JSON.stringify(m.longTasks.map(Math.round))}, click answered in ${answered} ms`);
      assert.ok(answered < 1000, `a click while streaming was answered after ${answered} ms`);
      // The page's blocking time while streaming (each long task's time past
      // 50 ms, summed) as a share of the stream's time, and no task a user
      // would see as a freeze. A page that parses the whole reply again each
      // frame is blocked most of the time; a loaded machine only adds tasks
      // just past 50 ms (2 % of the time on two busy cores).
      const blocking = m.longTasks.reduce((sum, d) => sum + Math.max(0, d - 50), 0);
      const tasks = m.longTasks.map(Math.round).join(", ");
      assert.ok(blocking < 0.1 * m.seconds * 1000,
        `blocked ${Math.round(blocking)} ms of ${m.seconds.toFixed(1)} s while streaming, in tasks of ${tasks} ms`);
      assert.ok(m.longTasks.every((d) => d < 500), `a task of 500 ms or more while streaming: ${tasks} ms`);
      const log = page.getByRole("log", { name: "Conversation" });
      await log.getByText("The end of the long reply.").waitFor();
      release("done");
      await page.getByRole("button", { name: "Send" }).waitFor();
      // The whole reply is there, its code highlighted once it was finished.
      const reply = log.getByTestId("chat-section").nth(1);
      assert.ok((await reply.locator("h2").count()) > 50);
      assert.equal(await reply.locator("pre code.hljs.language-json").count(), await reply.locator("pre").count());
      assert.equal(await reply.locator("pre code:not(:has(.hljs-attr))").count(), 0);
      await shot(page, "chat-long-reply-1440");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  // A long Markdown reply: headings, a list, a table and a code block, about
  // sixty lines once rendered.
  const longReply = (n) => [
    `## Answer ${n}\n\n`, "Here is a plan in several parts.\n\n",
    ...Array.from({ length: 12 }, (_, i) => `- step ${i + 1}: a line of text that says what to do and why it matters\n`),
    "\n| key | value |\n|---|---|\n| a | 1 |\n| b | 2 |\n\n",
    "```json\n", ...Array.from({ length: 14 }, (_, i) => `{"line": ${i}, "text": "some code"}\n`), "```\n",
    `The end of answer ${n}.\n`,
  ];

  // The box of an element, and whether it lies inside the window.
  const rect = (locator) => locator.evaluate((e) => {
    const r = e.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, inside: r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth };
  });

  // One send: type, send, stream a long reply, let the call return.
  async function exchange(s, n) {
    const { page, backend } = s;
    const before = backend.held("chat");
    await page.getByRole("textbox", { name: "Message" }).fill(`question ${n}`);
    await page.getByRole("button", { name: "Send" }).click();
    await until(() => backend.held("chat") && backend.held("chat") !== before);
    const { args, release } = backend.held("chat");
    await stream(page, args, longReply(n));
    await page.getByRole("log", { name: "Conversation" }).getByText(`The end of answer ${n}.`).waitFor();
    release("done");
    await page.getByRole("button", { name: "Send" }).waitFor();
  }

  for (const viewport of [{ width: 1024, height: 700 }, { width: 1440, height: 900 }]) {
    test(`at ${viewport.width}x${viewport.height} the conversation scrolls in its own area and the composer stays in view`, async () => {
      const s = await open({ viewport });
      try {
        const { page } = s;
        await page.getByRole("button", { name: "ZELV TEXT" }).click();
        const log = page.getByRole("log", { name: "Conversation" });
        const composer = [page.getByRole("textbox", { name: "Message" }), page.getByRole("button", { name: "Send" })];
        for (let n = 1; n <= 5; n++) {
          await exchange(s, n);
          for (const c of composer) {
            assert.ok(await c.isVisible());
            const r = await rect(c);
            assert.ok(r.inside, `after reply ${n} the composer is outside the window: ${JSON.stringify(r)}`);
          }
          // The page itself never scrolls; the newest reply's end is in view.
          assert.deepEqual(await page.evaluate(() => [document.scrollingElement.scrollTop, document.body.scrollHeight <= window.innerHeight]), [0, true]);
          const end = await rect(log.getByText(`The end of answer ${n}.`));
          const area = await rect(log);
          assert.ok(end.bottom <= area.bottom + 1 && end.top >= area.top, `reply ${n} is not scrolled into view`);
        }
        const sizes = await log.evaluate((e) => ({ scroll: e.scrollHeight, client: e.clientHeight }));
        assert.ok(sizes.scroll > sizes.client * 2, "five long replies overflow the conversation area");
        await shot(page, `chat-five-replies-${viewport.width}`);

        // The wheel over the conversation scrolls it; the composer stays put.
        const sendBefore = await rect(composer[1]);
        // The wheel's scroll lands a few frames later, later still on a loaded
        // machine, where headless Chromium also drops a wheel event now and
        // then (no scroll event at all follows it): a dropped one is sent again.
        const scrolled = () => log.evaluate((e) => e.scrollTop);
        const up = async () => (await scrolled()) < sizes.scroll - sizes.client - 100;
        for (let attempt = 0; attempt < 3 && !(await up()); attempt++) {
          await log.hover();
          await page.mouse.wheel(0, -600);
          await until(up, 5_000);
        }
        const scrolledUp = await scrolled();
        assert.ok(scrolledUp < sizes.scroll - sizes.client - 100,
          `the wheel scrolls the conversation (scrollTop ${scrolledUp} of ${sizes.scroll - sizes.client})`);
        assert.deepEqual(await rect(composer[1]), sendBefore);

        // Scrolled up, a new reply leaves the view where the user put it.
        await log.evaluate((e) => { e.scrollTop = 0; e.dispatchEvent(new Event("scroll")); });
        await exchange(s, 6);
        assert.equal(await log.evaluate((e) => e.scrollTop), 0);
        // Back at the bottom, the next reply scrolls into view again.
        await log.evaluate((e) => { e.scrollTop = e.scrollHeight; e.dispatchEvent(new Event("scroll")); });
        await exchange(s, 7);
        const end = await rect(log.getByText("The end of answer 7."));
        assert.ok(end.bottom <= (await rect(log)).bottom + 1, "reply 7 is not scrolled into view");
        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
      }
    });
  }
  // A conversation grown too long for the card: the back end refuses the
  // prompt pass with one line, which the page shows whole as the chat's
  // error; the conversation stays as it was, and after the message box's
  // clear button the next message runs with the whole conversation.
  test("a conversation too long for the device: its line is the chat's error, nothing is lost and the next message runs", async () => {
    const s = await open({ viewport: { width: 1280, height: 800 } });
    try {
      const { page, backend } = s;
      await page.getByRole("button", { name: "ZELV TEXT" }).click();
      await page.getByRole("button", { name: "GPU" }).click();
      const box = page.getByRole("textbox", { name: "Message" });
      const log = page.getByRole("log", { name: "Conversation" });
      const held = async (text) => {
        await until(() => backend.held("chat")?.args.args.prompt.includes(text));
        return backend.held("chat");
      };

      await box.fill("first question");
      await page.getByRole("button", { name: "Send" }).click();
      const one = await held("first question");
      await stream(page, one.args, ["first ", "answer"]);
      one.release("first answer");
      await page.getByRole("button", { name: "Send" }).waitFor();

      await box.fill("second question");
      await page.getByRole("button", { name: "Send" }).click();
      const two = await held("second question");
      assert.equal(two.args.args.cpu, false);
      const line =
        "the prompt of 29012 tokens does not fit on cuda:0 (NVIDIA GeForce RTX 3060): its attention cache and prompt pass need " +
        "14322 MiB, 11710 MiB free; a shorter conversation, the processor (CPU) or a smaller model would help";
      const id = Number(String(two.args.reader).split(":")[1]);
      await page.evaluate(([id, line]) => {
        window.__ZELV_CHANNEL__(id, 0, { msg: "", status: "Loading Model" });
        window.__ZELV_CHANNEL__(id, 1, { msg: "", status: "Thinking" });
        window.__ZELV_CHANNEL__(id, 2, { msg: "", status: `Error: ${line}` });
      }, [id, line]);
      two.release({ fail: `Error: ${line}` });
      const message = page.getByTestId("chat-status").getByTestId("note-message");
      await message.filter({ hasText: "does not fit" }).waitFor();
      assert.equal(await message.textContent(), `Error: ${line}`);
      const cut = await message.evaluate((e) => e.scrollHeight > e.clientHeight + 1);
      assert.equal(cut, false, "the line is shown whole");
      for (const text of ["first question", "first answer", "second question"]) await log.getByText(text).waitFor();
      await shot(page, "chat-prompt-too-long-1280");

      await page.getByRole("button", { name: "Clear message" }).click();
      await box.fill("a shorter one");
      await page.getByRole("button", { name: "Send" }).click();
      const three = await held("a shorter one");
      for (const text of ["first question", "first answer", "second question"]) assert.ok(three.args.args.prompt.includes(text), text);
      await stream(page, three.args, ["the third ", "answer"]);
      three.release("the third answer");
      await log.getByText("the third answer").waitFor();
      await page.getByRole("button", { name: "Send" }).waitFor();
      assert.equal(await page.getByTestId("chat-status").getByTestId("note-message").count(), 0);
      await accessible(page);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });
});
