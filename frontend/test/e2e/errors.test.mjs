// Errors that say what to do, in the built page against the fake back end:
// a render whose weights are missing, a chat without its model and the
// Model Browser without the Hub. The back end writes its explained errors as
// a paragraph, a blank line and the technical text (app/generation.hpp,
// explain_missing); the page shows the paragraph and keeps the rest behind
// "Show all".
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { accessible, open, shot, until } from "./harness.mjs";

const SDXL = "stabilityai/stable-diffusion-xl-base-1.0";
const MESSAGE =
  `The model ${SDXL} is not fully on this machine: text_encoder_2/model.fp16.safetensors is missing (a 1.4 GB download), ` +
  "and the Hub (huggingface.co) cannot be reached to download it. Connect to the internet and render again, or download the model in the Model Browser.";
const TECHNICAL =
  `the second text encoder could not be resolved: cannot look up text_encoder_2/model.fp16.safetensors of ${SDXL} on the Hub: ` +
  "request to huggingface.co failed: Could not resolve host: huggingface.co";
const OFFLINE = "request to huggingface.co failed: Could not resolve host: huggingface.co";

describe("errors that say what to do", () => {
  test("a render with missing weights: the card shows the message whole, the technical text behind Show all", async () => {
    for (const viewport of [{ width: 1024, height: 700 }, { width: 1440, height: 900 }]) {
      const s = await open({
        viewport,
        setup: (b) => b.addRender({ id: "e1", status: "ERROR", pipeline: "SDXL", pos: "harbour", steps: 32, notes: `${MESSAGE}\n\n${TECHNICAL}`, created: 3 }),
      });
      try {
        const { page } = s;
        const card = page.getByRole("article", { name: "Queue job e1" });
        const message = card.getByTestId("note-message");
        await message.waitFor();
        assert.equal(await message.textContent(), MESSAGE);
        // The whole message is in view inside the card, not cut to three lines.
        const cut = await message.evaluate((e) => e.scrollHeight > e.clientHeight + 1 || getComputedStyle(e).webkitLineClamp !== "none");
        assert.equal(cut, false);
        assert.equal(await card.getByText("Could not resolve host", { exact: false }).count(), 0);
        await shot(page, `queue-card-missing-weights-${viewport.width}`);
        await card.getByRole("button", { name: "Show the details of queue job e1" }).click();
        assert.equal(await card.getByTestId("note-details").textContent(), TECHNICAL);
        await card.getByRole("button", { name: "Hide the details of queue job e1" }).click();
        assert.equal(await card.getByTestId("note-details").count(), 0);
        await accessible(page);
        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
      }
    }
  });

  test("a chat without its model: the message reads across the column, not one word per line beside CPU and GPU", async () => {
    const s = await open({ viewport: { width: 1024, height: 700 } });
    try {
      const { page, backend } = s;
      await page.getByRole("button", { name: "ZELV TEXT" }).click();
      await page.getByRole("textbox", { name: "Message" }).fill("hello");
      await page.getByRole("button", { name: "Send" }).click();
      await until(() => backend.held("chat"));
      const { args, release } = backend.held("chat");
      const id = Number(String(args.reader).split(":")[1]);
      const text =
        "The model zelv-art/qwen-finetunes-GGUF is not fully on this machine: qwen3-4b-q4.gguf is missing (a 2.5 GB download), and the Hub " +
        "(huggingface.co) cannot be reached to download it. Connect to the internet and send the message again, or download the model in the Model Browser." +
        `\n\ncannot look up qwen3-4b-q4.gguf of zelv-art/qwen-finetunes-GGUF on the Hub: ${OFFLINE}`;
      await page.evaluate(([id, text]) => {
        window.__ZELV_CHANNEL__(id, 0, { msg: "", status: "Downloading model" });
        window.__ZELV_CHANNEL__(id, 1, { msg: "", status: `Error: ${text}` });
      }, [id, text]);
      release({ fail: `Error: ${text}` });
      const status = page.getByTestId("chat-status");
      const message = status.getByTestId("note-message");
      await message.filter({ hasText: "cannot be reached" }).waitFor();
      assert.ok((await message.textContent()).startsWith("Error: The model zelv-art/qwen-finetunes-GGUF is not fully on this machine"));
      // Readable lines: the message box is as wide as the column, far wider than a word.
      const { width, lines } = await message.evaluate((e) => ({
        width: e.getBoundingClientRect().width,
        lines: Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight || "16")),
      }));
      assert.ok(width > 150, `message width ${width}`);
      assert.ok(lines < 20, `${lines} lines`);
      assert.equal(await page.getByText("Could not resolve host", { exact: false }).count(), 0);
      await status.getByRole("button", { name: "Show the details of the chat error" }).click();
      await status.getByTestId("note-details").filter({ hasText: "Could not resolve host: huggingface.co" }).waitFor();
      await shot(page, "chat-missing-model-1024");
      await accessible(page);
    } finally {
      await s.close();
    }
  });

  test("the Model Browser without the Hub: the search and a repository say the Hub cannot be reached and stop loading", async () => {
    const s = await open({
      viewport: { width: 1440, height: 900 },
      setup: (b) => {
        for (const c of ["hf_list_models", "hf_repo_files", "hf_model_info", "hf_repo_info"]) b.state.failures.set(c, OFFLINE);
      },
    });
    try {
      const { page } = s;
      await page.getByRole("button", { name: "MODEL BROWSER" }).click();
      await page.getByRole("button", { name: "SEARCH", exact: true }).click();
      const searchError = page.getByTestId("search-error");
      await searchError.getByTestId("note-message").filter({ hasText: "The Hub search failed: the Hugging Face Hub cannot be reached." }).waitFor();
      assert.equal(await searchError.getByTestId("note-details").count(), 0);
      await searchError.getByRole("button", { name: "Show the details of the Hub search" }).click();
      assert.equal(await searchError.getByTestId("note-details").textContent(), OFFLINE);

      await page.getByRole("textbox", { name: "Repository" }).fill("owner/flux-finetune");
      await page.getByRole("button", { name: "Get Model Repo" }).click();
      const filesError = page.getByTestId("repo-files-error");
      await filesError.getByTestId("note-message")
        .filter({ hasText: "The files of owner/flux-finetune cannot be listed: the Hugging Face Hub cannot be reached." }).waitFor();
      assert.equal(await page.getByText("Loading files from the Hugging Face HUB").count(), 0);
      await shot(page, "model-browser-offline-1440");
      // Back online: the next search lists again and the message goes.
      s.backend.state.failures.delete("hf_list_models");
      s.backend.addHubRepo("owner/qwen-mix", { files: [], model: { downloads: 3 } });
      await page.getByRole("textbox", { name: "Search models" }).fill("qwen");
      await page.getByRole("textbox", { name: "Search models" }).press("Enter");
      await page.getByRole("list", { name: "Repositories" }).getByRole("listitem", { name: "owner/qwen-mix" }).waitFor();
      assert.equal(await searchError.count(), 0);
      await accessible(page);
    } finally {
      await s.close();
    }
  });
});
