// Network submission from the Generate screen and the network cards of the
// queue panel, in headless Chromium against the fake back end.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { accessible, open, shot, until } from "./harness.mjs";

const PASSWORD = "correct horse battery";
const wire = (kind, status, message) => JSON.stringify({ kind, status, message });

// Ann's account, render location Network.
const networkUser = (extra) => (b) => {
  b.addAccount({ email: "ann@example.com", password: PASSWORD, display_name: "Ann" });
  b.state.settings.render_location = "Network";
  extra?.(b);
};

async function signIn(page) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const card = page.getByRole("region", { name: "Sign in to ZELV" });
  await card.getByLabel("Email").fill("ann@example.com");
  await card.getByLabel("Password", { exact: true }).fill(PASSWORD);
  await card.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("region", { name: "Account" }).waitFor();
  await page.getByRole("button", { name: "ZELV IMAGES" }).click();
  await networkLocation(page);
}

// A picture in the renders folder, chosen as source image `n` in the form.
async function chooseSource(page, backend, n, name) {
  const file = path.join(backend.state.renders, name);
  fs.copyFileSync(backend.state.samplePng, file);
  backend.state.imageSizes.set(name, { width: 768, height: 512 });
  backend.state.dialogAnswers.push(file);
  await page.getByRole("button", { name: `Choose source image ${n}` }).click();
  await page.getByRole("article", { name: `SOURCE ${n}` }).waitFor();
  return file;
}

// The form has read the render location from the settings.
const networkLocation = (page) =>
  page.waitForFunction(() => document.querySelector('select[aria-label="Render location"]')?.value === "Network");
const generateButton = (page) => page.getByRole("button", { name: "Generate", exact: true });
const status = (page) => page.getByRole("region", { name: "Cloud submission status" });

async function addNetworkRender(backend, fields) {
  const user = backend.state.accounts[0].id;
  const now = Date.now() + backend.state.networkRenders.length;
  const r = { created_at: now, updated_at: now, user_id: user, status: "QUEUED", render: { pos: "x", steps: 9 }, ...fields };
  backend.state.networkRenders.push(r);
  return r;
}

describe("network submission", () => {
  test("a render with a source is created with the file's name, its reference uploaded, and its card follows the job", async () => {
    const s = await open({ setup: networkUser() });
    try {
      const { page, backend } = s;
      await signIn(page);
      await page.getByRole("textbox", { name: "Prompt", exact: true }).fill("a harbour");
      const src = await chooseSource(page, backend, 1, "harbour.png");
      await generateButton(page).click();
      await until(() => backend.callsOf("network_render_upload_reference").length === 1);
      const created = backend.callsOf("network_render_create")[0].args.input.render;
      assert.equal(created.img2img, "harbour.png");
      assert.ok(!("img2img2" in created));
      assert.equal(created.pos, "a harbour");
      assert.equal(backend.callsOf("generate").length, 0);
      const [job] = backend.state.networkRenders;
      assert.deepEqual(backend.callsOf("network_render_upload_reference")[0].args, { id: job.id, slot: 1, path: src });
      await until(() => job.status === "QUEUED");

      // The card: the job's status, its source shown from the uploaded file.
      const card = page.getByRole("article", { name: `Queue job ${job.id}` });
      await card.getByTestId("status-word").filter({ hasText: "QUEUED" }).waitFor();
      await card.getByTestId("step-line").filter({ hasText: "9 Steps" }).waitFor();
      const img = card.getByRole("img", { name: "Source image 1" });
      assert.ok((await img.getAttribute("src")).includes(encodeURIComponent("harbour.png")));
      await page.waitForFunction(() => [...document.querySelectorAll("article img")].some((i) => i.complete && i.naturalWidth > 0));
      const ids = backend.callsOf("network_render_get_all_ids").at(-1).args;
      assert.deepEqual(ids, {
        limit: 100, sortField: "created_at", sortDirection: "ASC",
        searches: ["ACTIVE", "PAUSED", "RENDERING", "LOADING", "QUEUED", "ERROR"],
        searchFields: Array(6).fill("status"),
      });
      assert.equal(await status(page).count(), 0);
      await accessible(page);
      await shot(page, "submit-card-1280");

      // Pause and resume go to the service; cancel does nothing.
      await card.getByRole("button", { name: `Pause queue job ${job.id}` }).click();
      await card.getByRole("button", { name: `Resume queue job ${job.id}` }).waitFor();
      assert.deepEqual(backend.callsOf("network_render_update").map((c) => c.args), [{ id: job.id, input: { status: "PAUSED" } }]);
      await card.getByRole("button", { name: `Resume queue job ${job.id}` }).click();
      await until(() => backend.callsOf("network_render_update").length === 2);
      assert.deepEqual(backend.callsOf("network_render_update")[1].args.input, { status: "ACTIVE" });

      // Delete: gone at once, the service deletes it, and the list is asked again.
      const before = backend.callsOf("network_render_get_all_ids").length;
      await card.getByRole("button", { name: `Delete queue job ${job.id}` }).click();
      await card.waitFor({ state: "detached" });
      await until(() => backend.callsOf("network_render_get_all_ids").length > before);
      assert.deepEqual(backend.callsOf("network_render_delete").map((c) => c.args), [{ id: job.id }]);
      assert.equal(backend.state.networkRenders.length, 0);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("refusals and lost answers: failed, uncertain and sign-in forms block and release the Generate button", async () => {
    const s = await open({ setup: networkUser() });
    try {
      const { page, backend } = s;
      // Signed out: nothing is sent.
      await page.getByRole("button", { name: "ZELV IMAGES" }).click();
      await networkLocation(page);
      await generateButton(page).click();
      await page.getByRole("alert").filter({ hasText: "Sign in before submitting a render" }).waitFor();
      assert.equal(backend.callsOf("network_render_create").length, 0);

      await signIn(page);
      // HTTP 422: failed, not retryable; only "Discard retry details".
      backend.state.failures.set("network_render_create", wire("http", 422, "Steps out of range"));
      await generateButton(page).click();
      await page.getByRole("alert").filter({ hasText: "Steps out of range" }).waitFor();
      await status(page).getByText("Steps out of range").waitFor();
      assert.equal(await status(page).getByRole("button", { name: "Retry reference uploads" }).count(), 0);
      assert.ok(await generateButton(page).isDisabled());
      await status(page).getByRole("button", { name: "Discard retry details" }).click();
      await status(page).waitFor({ state: "detached" });
      assert.ok(!(await generateButton(page).isDisabled()));

      // A lost answer (the service made the job anyway): uncertain until checked.
      backend.state.failures.set("network_render_create", () => {
        addNetworkRender(backend, { id: "nr-made", status: "QUEUED", render: { pos: "a harbour at night" } });
        return wire("network", null, "operation timed out after 120 s");
      });
      await generateButton(page).click();
      // A transport failure: a plain sentence on screen, the raw text in the log.
      await page.getByRole("alert").filter({ hasText: "Could not reach the server. Check the network connection and try again." }).waitFor();
      await until(() => s.consoleLines.some((l) => l.includes("operation timed out after 120 s")));
      await status(page).getByText("The server may have created this job.", { exact: false }).waitFor();
      assert.ok(await generateButton(page).isDisabled());
      assert.equal(await status(page).getByRole("button", { name: "Discard retry details" }).count(), 0);
      await status(page).getByRole("button", { name: "Check recent jobs" }).click();
      const recent = status(page).getByRole("group", { name: "Recent cloud jobs" });
      await recent.getByText("nr-made · QUEUED · a harbour at night").waitFor();
      assert.deepEqual(backend.callsOf("network_render_get_all").at(-1).args, { limit: 10, offset: 0, sortField: "_id", sortDirection: "DESC" });
      await accessible(page);
      await shot(page, "submit-uncertain-1280");
      await status(page).getByRole("button", { name: "I checked my jobs; allow a new submission" }).click();
      await status(page).waitFor({ state: "detached" });
      assert.ok(!(await generateButton(page).isDisabled()));
      assert.equal(backend.callsOf("network_render_create").length, 2);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("slot 2 failing after slot 1: the retry continues the same job with slot 2 only", async () => {
    const s = await open({ setup: networkUser() });
    try {
      const { page, backend } = s;
      await signIn(page);
      await chooseSource(page, backend, 1, "one.png");
      await page.getByRole("button", { name: "Show source image 2 controls" }).click();
      const two = await chooseSource(page, backend, 2, "two.png");
      let failing = true;
      backend.state.failures.set("network_render_upload_reference", (args) =>
        args.slot === 2 && failing ? wire("network", null, "connection reset") : undefined);
      await generateButton(page).click();
      await status(page).getByRole("button", { name: "Retry reference uploads" }).waitFor();
      const [job] = backend.state.networkRenders;
      await status(page).getByText(`Job: ${job.id}`).waitFor();
      await status(page).getByText("Retry continues this job. It does not create another job.").waitFor();
      assert.ok(await generateButton(page).isDisabled());
      assert.equal(job.status, "PAUSED");

      // A retry that fails again shows its failure in the section.
      await status(page).getByRole("button", { name: "Retry reference uploads" }).click();
      await status(page).getByRole("alert").filter({ hasText: "connection reset" }).waitFor();

      failing = false;
      await status(page).getByRole("button", { name: "Retry reference uploads" }).click();
      // The section goes while the retry uploads; the button returns when it is done.
      await status(page).waitFor({ state: "detached" });
      await page.waitForFunction(() => !document.querySelector("button.generate-button")?.disabled);
      assert.equal(job.status, "QUEUED");
      assert.deepEqual(backend.callsOf("network_render_upload_reference").map((c) => c.args.slot), [1, 2, 2, 2]);
      assert.equal(backend.callsOf("network_render_upload_reference").at(-1).args.path, two);
      assert.equal(backend.callsOf("network_render_create").length, 1);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("network card states: rendering, paused, error notes, FINISHED by filter, a source fetched again", async () => {
    let ref;
    const s = await open({
      setup: networkUser((b) => {
        const user = "user-1";
        const base = { user_id: user, created_at: 1, updated_at: 1 };
        b.state.networkRenders.push(
          { ...base, id: "nr-run", status: "RENDERING", render: { pos: "running", steps: 20, step: 7, status: "RENDERING" } },
          { ...base, id: "nr-wait", status: "PAUSED", created_at: 2, render: { pos: "waiting", steps: 30 } },
          { ...base, id: "nr-bad", status: "ERROR", created_at: 3, render: { pos: "broken", steps: 9, notes: "out of memory" } },
          { ...base, id: "nr-done", status: "FINISHED", created_at: 4, render: { pos: "done", steps: 9 } },
          { ...base, id: "nr-ref", status: "QUEUED", created_at: 5,
            render: { pos: "ref", steps: 30, img2img: "elsewhere.png", img2img_mode: "Classic", img2imgstrength: 0.5, pipeline: "SDXL" } },
        );
        ref = path.join(b.state.root, "uploaded-elsewhere.png");
        fs.copyFileSync(b.state.samplePng, ref);
        b.state.references.set("nr-ref/1", ref);
      }),
    });
    try {
      const { page, backend } = s;
      await signIn(page);
      const card = (id) => page.getByRole("article", { name: `Queue job ${id}` });
      await card("nr-ref").waitFor();
      assert.equal(await card("nr-done").count(), 0);

      await card("nr-run").getByTestId("step-line").filter({ hasText: "7/ 20 Steps" }).waitFor();
      assert.equal(await card("nr-run").getByRole("button", { name: "Pause queue job nr-run" }).count(), 0);
      await card("nr-run").getByRole("button", { name: "Cancel queue job nr-run" }).click();
      await card("nr-wait").getByRole("button", { name: "Resume queue job nr-wait" }).waitFor();
      assert.equal(await card("nr-wait").getByTestId("notes").count(), 0);
      await card("nr-bad").getByTestId("notes").filter({ hasText: "out of memory" }).waitFor();
      await card("nr-ref").getByTestId("step-line").filter({ hasText: " 15 Steps" }).waitFor();
      assert.equal(backend.callsOf("network_render_update").length, 0);

      // FINISHED shows once its filter is on.
      await page.getByRole("button", { name: "Toggle queue filters" }).click();
      await page.getByRole("button", { name: "Toggle FINISHED queue jobs" }).click();
      await card("nr-done").waitFor();
      assert.ok(backend.callsOf("network_render_get_all_ids").at(-1).args.searches.includes("FINISHED"));

      // A source uploaded from another machine: its picture fails, the retry
      // fetches it into the reference folder.
      await card("nr-ref").getByRole("button", { name: "Retry preview" }).click();
      await until(() => backend.callsOf("network_render_retry_reference").length === 1);
      assert.deepEqual(backend.callsOf("network_render_retry_reference")[0].args, { id: "nr-ref", slot: 1 });
      await page.waitForFunction(() =>
        [...document.querySelectorAll('article[aria-label="Queue job nr-ref"] img')].some((i) => i.complete && i.naturalWidth > 0 && i.src.includes("img2img")));
      // Loading the settings takes the fetched file as source 1.
      await card("nr-ref").getByRole("button", { name: "Load queue settings nr-ref" }).click();
      await page.getByRole("article", { name: "SOURCE 1" }).waitFor();
      await shot(page, "submit-cards-1280");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });
});
