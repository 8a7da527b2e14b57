// The TEXT screen in the built page against the fake back end.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { accessible, open, shot, until } from "./harness.mjs";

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
});
