// The built page in headless Chromium against the fake back end: navigation,
// title bar, footer, the queue card lifecycle and the local gallery.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { accessible, artifacts, box, open, samplePng, shot, until, settled } from "./harness.mjs";

// One test at a time: pages side by side on a small loaded machine starve each
// other past the waits below, and one after another is no slower there.
describe("page", () => {
describe("frame", () => {
  test("navigation sets the screen and the side panels", async () => {
    const s = await open();
    try {
      const { page } = s;
      assert.match(await page.getByTestId("brand").textContent(), /ZELV · Generate/);
      assert.deepEqual(await box(page, "work-area"), { left: 186, right: 232 });
      await shot(page, "generate-1280");
      await page.getByRole("button", { name: "ZELV TEXT" }).click();
      assert.match(await page.getByTestId("brand").textContent(), /ZELV · TEXT/);
      assert.deepEqual(await box(page, "work-area"), { left: 33, right: 42 });
      await shot(page, "text-1280");
      await page.getByRole("button", { name: "MODEL BROWSER" }).click();
      assert.match(await page.getByTestId("brand").textContent(), /Model Manager/);
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.getByRole("button", { name: "Refresh models" }).waitFor();
      await shot(page, "settings-1280");
      await page.getByRole("button", { name: "ZELV IMAGES" }).click();
      assert.deepEqual(await box(page, "work-area"), { left: 186, right: 232 });
      assert.equal(await page.getByRole("button", { name: "ZELV IMAGES" }).getAttribute("aria-pressed"), "true");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("title bar calls the window and the File menu opens and closes", async () => {
    const s = await open();
    try {
      const { page, backend } = s;
      for (const [id, op] of [["titlebar-minimize", "minimize"], ["titlebar-maximize", "toggle_maximize"], ["titlebar-close", "close"]]) {
        await page.locator(`#${id}`).click();
          await until(() => backend.callsOf(`plugin:window|${op}`).length > 0);
        assert.equal(backend.callsOf(`plugin:window|${op}`).length, 1, op);
      }
      const dropdown = page.locator("#dropdown-file");
      await page.locator("#titlebar-file .titlebar-text-button").click();
      assert.match(await dropdown.getAttribute("class"), /show/);
      await page.locator("#titlebar-file .titlebar-text-button").click();
      assert.match(await dropdown.getAttribute("class"), /show/, "a click on the menu area keeps it open");
      await page.locator("#dropdown-file-open").click();
      assert.doesNotMatch(await dropdown.getAttribute("class"), /show/);
      await page.locator("#titlebar-file .titlebar-text-button").click();
      await page.getByTestId("work-area").click();
      assert.doesNotMatch(await dropdown.getAttribute("class"), /show/);
      backend.state.failures.set("plugin:window|minimize", "plugin:window|minimize not allowed: test");
      await page.locator("#titlebar-minimize").click();
      await page.getByRole("alert").filter({ hasText: "not allowed" }).waitFor();
    } finally {
      await s.close();
    }
  });

  test("on macos the brand text and the window buttons are hidden", async () => {
    const s = await open({ platform: "macos" });
    try {
      await s.page.waitForFunction(() => document.body.classList.contains("macos"));
      assert.equal(await s.page.locator(".titlebar-logo").isVisible(), false);
      assert.equal(await s.page.locator("#titlebar-close").isVisible(), false);
    } finally {
      await s.close();
    }
  });

  test("footer shows GPU memory, status and version after system_info", async () => {
    const s = await open({ setup: (b) => (b.state.settings.status = "RENDERING") });
    try {
      const { page } = s;
      await page.getByLabel("ZELV version").waitFor();
      assert.equal(await page.getByLabel("ZELV version").textContent(), "0.12.1");
      assert.equal(await page.getByTestId("gpu-memory").textContent(), "2.5/8GB");
      await page.getByTestId("queue-status").filter({ hasText: "RENDERING" }).waitFor();
      assert.equal(await page.getByRole("button", { name: "Enable Plexa" }).count(), 0, "no Plexa toggle while signed out");
    } finally {
      await s.close();
    }
  });

  test("narrow window keeps the frame", async () => {
    const s = await open({ viewport: { width: 640, height: 800 } });
    try {
      await shot(s.page, "generate-640");
      await s.page.getByRole("region", { name: "Queue" }).waitFor();
    } finally {
      await s.close();
    }
  });
});


const card = (page, id) => page.getByRole("article", { name: `Queue job ${id}` });

describe("queue", () => {
  test("a render goes QUEUED, RENDERING step by step, FINISHED and leaves the list", async () => {
    const s = await open({ setup: (b) => b.addRender({ id: "r1", status: "QUEUED", pipeline: "SDXL", pos: "a red fox", steps: 3, guidance: 7, width: 512, height: 512 }) });
    try {
      const { page, backend } = s;
      const c = card(page, "r1");
      await c.getByTestId("status-word").filter({ hasText: "QUEUED" }).waitFor();
      assert.equal(await c.getByRole("button", { name: "Cancel queue job r1" }).count(), 0);
      await c.getByRole("button", { name: "Delete queue job r1" }).waitFor();
      await shot(page, "queue-queued-1280");
      await accessible(page);
      for (const step of [1, 2, 3]) {
        backend.state.queue.set("r1", { ...backend.state.queue.get("r1"), status: "RENDERING", step });
        await c.getByTestId("step-line").filter({ hasText: `${step}/ 3 Steps` }).waitFor({ timeout: 10_000 });
      }
      await c.getByRole("button", { name: "Cancel queue job r1" }).waitFor();
      backend.state.queue.set("r1", { ...backend.state.queue.get("r1"), status: "FINISHED" });
      const t0 = Date.now();
      await c.waitFor({ state: "detached", timeout: 10_000 });
      // One list poll (1 s) after the status changed; slack for a loaded machine.
      assert.ok(Date.now() - t0 < 3000, "the finished render leaves within about a second");
    } finally {
      await s.close();
    }
  });

  test("pause shows at once and is stored on the fresh record; resume; cancel; delete", async () => {
    const s = await open({
      setup: (b) => {
        b.addRender({ id: "p1", status: "QUEUED", pipeline: "SDXL", pos: "p", steps: 4 });
        b.addRender({ id: "c1", status: "RENDERING", pipeline: "SDXL", pos: "c", steps: 4, step: 1 });
      },
    });
    try {
      const { page, backend } = s;
      const p = card(page, "p1");
      await p.getByTestId("status-word").filter({ hasText: "QUEUED" }).waitFor();
      // The runner wrote a newer field after the card's last poll.
      backend.state.queue.set("p1", { ...backend.state.queue.get("p1"), notes: "written by the runner" });
      backend.state.delays.set("get_render", 300);
      await p.getByRole("button", { name: "Pause queue job p1" }).click();
      assert.equal(await p.getByTestId("status-word").textContent(), "PAUSED", "shown at once");
      backend.state.delays.delete("get_render");
      await page.waitForFunction(() => true);
      await until(() => backend.state.queue.get("p1").status === "PAUSED");
      assert.equal(backend.state.queue.get("p1").status, "PAUSED");
      assert.equal(backend.state.queue.get("p1").notes, "written by the runner");
      await p.getByRole("button", { name: "Resume queue job p1" }).click();
      await until(() => backend.state.queue.get("p1").status === "ACTIVE");
      assert.equal(backend.state.queue.get("p1").status, "ACTIVE");

      const c = card(page, "c1");
      await c.getByRole("button", { name: "Cancel queue job c1" }).click();
      await until(() => backend.state.queue.get("c1").status === "CANCEL");
      assert.equal(backend.state.queue.get("c1").status, "CANCEL");
      backend.state.queue.set("c1", { ...backend.state.queue.get("c1"), status: "CANCELED" });
      await c.getByRole("button", { name: "Delete queue job c1" }).waitFor({ timeout: 10_000 });
      await c.getByRole("button", { name: "Delete queue job c1" }).click();
      await c.waitFor({ state: "detached", timeout: 5000 });
      await until(() => !backend.state.queue.has("c1"));
      assert.equal(backend.state.queue.has("c1"), false);
    } finally {
      await s.close();
    }
  });

  test("cancel leaves a render that already ended as it is", async () => {
    const s = await open({ setup: (b) => b.addRender({ id: "e1", status: "RENDERING", pipeline: "SDXL", steps: 4, step: 2 }) });
    try {
      const { page, backend } = s;
      const c = card(page, "e1");
      await c.getByRole("button", { name: "Cancel queue job e1" }).waitFor();
      // Right after a card poll, so the card still shows RENDERING when clicked.
      const polls = backend.callsOf("get_render").length;
      await until(() => backend.callsOf("get_render").length > polls);
      await page.waitForTimeout(100);
      // Hold every later answer of get_render, so no poll can refresh the card
      // before the click, however slow the machine; the cancel's own read then
      // answers with the ended record.
      const hold = 6000;
      backend.state.delays.set("get_render", hold);
      backend.state.queue.set("e1", { ...backend.state.queue.get("e1"), status: "ERROR" });
      await c.getByRole("button", { name: "Cancel queue job e1" }).click({ timeout: hold - 1000 }).catch(async (e) => {
        await page.screenshot({ path: path.join(artifacts, "cancel-failure.png") });
        throw e;
      });
      await page.waitForTimeout(hold + 500);
      backend.state.delays.delete("get_render");
      assert.equal(backend.state.queue.get("e1").status, "ERROR");
      assert.equal(backend.callsOf("update_render").length, 0);
    } finally {
      await s.close();
    }
  });

  test("a delete and an add within one second show the new render", async () => {
    const s = await open({ setup: (b) => b.addRender({ id: "old", status: "QUEUED", pipeline: "SDXL", steps: 2 }) });
    try {
      const { page, backend } = s;
      await card(page, "old").waitFor();
      backend.state.queue.delete("old");
      backend.addRender({ id: "new", status: "QUEUED", pipeline: "SDXL", steps: 2 });
      await card(page, "new").waitFor({ timeout: 10_000 });
      assert.equal(await card(page, "old").count(), 0);
    } finally {
      await s.close();
    }
  });

  test("LOCAL off stops the list polling; load settings fills the working render", async () => {
    const s = await open({ setup: (b) => b.addRender({ id: "l1", status: "QUEUED", pipeline: "SDXL", pos: "lighthouse at dusk", steps: 2 }) });
    try {
      const { page, backend } = s;
      // The card has read its record before its settings are loaded.
      await card(page, "l1").getByText("lighthouse at dusk").waitFor();
      await page.getByRole("button", { name: "ZELV TEXT" }).click();
      await page.getByRole("button", { name: "Show queue" }).click();
      await card(page, "l1").getByRole("button", { name: "Load queue settings l1" }).click();
      assert.match(await page.getByTestId("brand").textContent(), /Generate/);
      assert.equal(await settled(page.getByRole("textbox", { name: "Prompt", exact: true }), "lighthouse at dusk"), "lighthouse at dusk");
      assert.equal(await settled(page.getByRole("combobox", { name: "Model pipeline" }), "SDXL"), "SDXL");

      await page.getByRole("button", { name: "Toggle queue filters" }).click();
      await page.getByRole("button", { name: "Toggle LOCAL queue jobs" }).click();
      await card(page, "l1").waitFor({ state: "detached" });
      const before = backend.callsOf("get_queue").length;
      await page.waitForTimeout(1500);
      assert.equal(backend.callsOf("get_queue").length, before, "no get_queue while LOCAL is off");
      await page.getByRole("button", { name: "Toggle LOCAL queue jobs" }).click();
      await card(page, "l1").waitFor();

      // Keyboard: Tab reaches the card's buttons, Enter activates; arrows resize.
      const load = card(page, "l1").getByRole("button", { name: "Load queue settings l1" });
      await load.focus();
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Pause queue job l1");
      await page.keyboard.press("Enter");
      await card(page, "l1").getByTestId("status-word").filter({ hasText: "PAUSED" }).waitFor();
      const handle = page.getByRole("separator", { name: "Resize queue" });
      await handle.focus();
      await page.keyboard.press("ArrowRight");
      assert.equal(await handle.getAttribute("aria-valuenow"), "202");
      await page.keyboard.press("ArrowLeft");
      await page.keyboard.press("ArrowLeft");
      assert.equal(await handle.getAttribute("aria-valuenow"), "170");
    } finally {
      await s.close();
    }
  });
});

describe("gallery", () => {
  test("images decode from asset URLs; project switch, move and delete", async () => {
    const s = await open({
      setup: (b) => {
        fs.copyFileSync(samplePng, path.join(b.state.renders, "one #1.png"));
        fs.mkdirSync(path.join(b.state.renders, "proj"));
        fs.copyFileSync(samplePng, path.join(b.state.renders, "proj", "two.png"));
      },
    });
    try {
      const { page, backend } = s;
      const gallery = page.getByRole("region", { name: "Local gallery" });
      const img = gallery.locator("img").first();
      await img.waitFor();
      await page.waitForFunction(() => {
        const i = document.querySelector("#local-panel img");
        return i && i.complete && i.naturalWidth === 32;
      });
      const src = await img.getAttribute("src");
      assert.match(src, /\/asset\/.*one%20%231\.png\?\d+$/, "whole path encoded, then the reload suffix");
      await shot(page, "gallery-1280");
      await page.getByRole("button", { name: `More for ${path.join(backend.state.renders, "one #1.png")}` }).click();
      await accessible(page);
      await page.getByRole("button", { name: `More for ${path.join(backend.state.renders, "one #1.png")}` }).click();

      const project = page.getByRole("combobox", { name: "Project" });
      await page.waitForFunction(() => [...document.querySelectorAll('select[aria-label="Project"] option')].some((o) => o.textContent === "proj"));
      const projPath = path.join(backend.state.renders, "proj");
      await project.selectOption(projPath);
      await gallery.locator(`[data-file="${projPath}/two.png"]`).waitFor();
      assert.equal(await gallery.getByTestId("render-card").count(), 1);

      await project.selectOption("..");
      await project.selectOption("/");
      await gallery.locator('[data-file$="one #1.png"]').waitFor();
      const oneFile = path.join(backend.state.renders, "one #1.png");
      await page.getByRole("button", { name: `More for ${oneFile}` }).click();
      await page.getByRole("combobox", { name: `Move ${oneFile} to` }).selectOption(projPath);
      await gallery.locator('[data-file$="one #1.png"]').waitFor({ state: "detached", timeout: 10_000 });
      assert.ok(fs.existsSync(path.join(projPath, "one #1.png")));

      fs.copyFileSync(samplePng, path.join(backend.state.renders, "three.png"));
      const three = path.join(backend.state.renders, "three.png");
      await gallery.locator(`[data-file="${three}"]`).waitFor({ timeout: 10_000 });
      await page.getByRole("button", { name: `More for ${three}` }).click();
      await page.getByRole("button", { name: `Delete ${three}` }).click();
      await gallery.locator(`[data-file="${three}"]`).waitFor({ state: "detached", timeout: 10_000 });
      assert.equal(fs.existsSync(three), false);
    } finally {
      await s.close();
    }
  });

  test("the reload suffix is renewed every 10 s", async () => {
    const s = await open({ setup: (b) => fs.copyFileSync(samplePng, path.join(b.state.renders, "live.png")) });
    try {
      const { page } = s;
      await page.clock.install();
      await page.reload();
      const img = page.locator("#local-panel img").first();
      await img.waitFor();
      const first = await img.getAttribute("src");
      await page.clock.runFor(10_500);
      await page.waitForFunction((old) => document.querySelector("#local-panel img")?.getAttribute("src") !== old, first);
    } finally {
      await s.close();
    }
  });
});
});
