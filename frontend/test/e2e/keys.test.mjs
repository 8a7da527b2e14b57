// The keyboard in the built page against the fake back end: Escape on every
// overlay, menu and dialog; Enter in the render form's fields; the Tab order
// to the prompt and through the gallery; fields that keep what was typed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { open, until } from "./harness.mjs";

const spin = (page, name) => page.getByRole("spinbutton", { name, exact: true });
const prompt = (page) => page.getByRole("textbox", { name: "Prompt", exact: true });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// What has the focus: its accessible name as the tests name it.
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a) return null;
  return a.getAttribute("aria-label") ?? (a.labels?.[0] ? a.labels[0].textContent.trim() : null) ?? a.textContent?.trim() ?? a.tagName;
});

// Gallery files and queue jobs, so that the side panels hold many controls.
function stocked(b) {
  for (const n of ["one.png", "two.png", "three.png", "four.png", "five.png", "six.png"])
    fs.copyFileSync(b.state.samplePng, path.join(b.state.renders, n));
  for (const id of ["q1", "q2", "q3"]) b.addRender({ id, status: "QUEUED", pipeline: "SDXL", pos: `job ${id}`, steps: 4 });
}

// A source image on the Generate screen, chosen through the file dialog.
async function withSource(s) {
  const src = path.join(s.backend.state.renders, "src.png");
  fs.copyFileSync(s.backend.state.samplePng, src);
  s.backend.state.imageSizes.set("src.png", { width: 768, height: 512 });
  s.backend.state.dialogAnswers.push(src);
  await s.page.getByRole("button", { name: "Choose source image 1" }).click();
  await s.page.getByRole("article", { name: "SOURCE 1" }).waitFor();
  return s.page.getByRole("article", { name: "SOURCE 1" });
}

describe("keyboard", () => {
  // Each overlay: how it opens (returning the control the focus goes back
  // to) and what shows while it is open.
  const overlays = [
    {
      name: "File menu",
      open: async ({ page }) => {
        const file = page.getByRole("button", { name: "File" });
        await file.focus();
        await page.keyboard.press("Enter");
        return file;
      },
      shown: (page) => page.locator("#dropdown-file.show"),
    },
    {
      name: "queue filters",
      open: async ({ page }) => {
        const b = page.getByRole("button", { name: "Toggle queue filters" });
        await b.click();
        await page.getByRole("button", { name: "Toggle FINISHED queue jobs" }).focus();
        return b;
      },
      shown: (page) => page.getByRole("group", { name: "Queue filters" }),
    },
    {
      name: "chat model list",
      open: async ({ page }) => {
        await page.getByRole("button", { name: "ZELV TEXT" }).click();
        const b = page.getByRole("button", { name: /^Chat model / });
        await b.click();
        await page.getByRole("button", { name: "Gemma 3 4B Q4" }).focus();
        return b;
      },
      shown: (page) => page.getByRole("list", { name: "Chat models" }),
    },
    {
      name: "gallery card's extra row",
      open: async ({ page }) => {
        const b = page.getByRole("button", { name: "More for two.png" });
        await b.click();
        return b;
      },
      shown: (page) => page.getByRole("combobox", { name: "Move two.png to" }),
    },
    {
      name: "image effects menu",
      open: async (s) => {
        const card = await withSource(s);
        const fx = card.getByRole("button", { name: "Image effects", exact: true });
        await fx.click();
        await card.getByRole("menuitem", { name: "Luma Map" }).focus();
        return fx;
      },
      shown: (page) => page.getByRole("menu", { name: "Image effects" }),
    },
    {
      name: "resize dialog",
      open: async (s) => {
        const card = await withSource(s);
        const fx = card.getByRole("button", { name: "Image effects", exact: true });
        await fx.click();
        await card.getByRole("menuitem", { name: "Resize Image" }).click();
        // The dialog takes the focus.
        await until(async () => (await focused(s.page)) === "New width");
        assert.equal(await focused(s.page), "New width");
        return fx;
      },
      shown: (page) => page.getByRole("dialog", { name: "Resize image" }),
    },
    {
      name: "full-window image",
      open: async ({ page }) => {
        await page.getByRole("button", { name: "Load two.png" }).click();
        await page.getByRole("article", { name: "RENDER" }).waitFor();
        const load = page.getByRole("button", { name: "Load two.png" });
        await load.focus();
        // Space outside the text fields shows the render full-window.
        await page.keyboard.press(" ");
        return load;
      },
      shown: (page) => page.getByTestId("fullscreen-image"),
    },
    {
      name: "registration agreement",
      open: async ({ page, backend }) => {
        await page.getByRole("button", { name: "Settings", exact: true }).click();
        await page.getByRole("button", { name: "Register for ZELV" }).click();
        const card = page.getByRole("region", { name: "Register for ZELV" });
        await card.getByLabel("Name").fill("Bo");
        await card.getByLabel("Email").fill("bo@example.com");
        await card.getByLabel("Password", { exact: true }).fill("pw one");
        await card.getByLabel("Confirm password").fill("pw one");
        const register = card.getByRole("button", { name: "Register" });
        await register.click();
        return register;
      },
      shown: (page) => page.getByRole("dialog", { name: "End-user agreement" }),
      // Closed without agreeing: nothing is registered.
      after: ({ backend }) => assert.equal(backend.callsOf("api_register").length, 0),
    },
    {
      name: "megapixel editor",
      open: async ({ page }) => {
        const b = page.getByRole("button", { name: "Edit megapixels" });
        await b.click();
        await spin(page, "Megapixels").pressSequentially("4");
        return b;
      },
      shown: (page) => spin(page, "Megapixels"),
    },
  ];

  for (const o of overlays) {
    test(`Escape closes the ${o.name} and gives the focus back`, async () => {
      const s = await open({ setup: stocked });
      try {
        const { page } = s;
        await page.getByRole("button", { name: "More for two.png" }).waitFor();
        const opener = await o.open(s);
        await o.shown(page).waitFor();
        await page.keyboard.press("Escape");
        await o.shown(page).waitFor({ state: o.name === "File menu" ? "hidden" : "detached" });
        const name = (await opener.getAttribute("aria-label")) ?? (await opener.textContent()).trim();
        await until(async () => (await focused(page)) === name);
        assert.equal(await focused(page), name);
        // A second Escape with nothing open changes nothing.
        await page.keyboard.press("Escape");
        assert.equal(await focused(page), name);
        o.after?.(s);
        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
      }
    });
  }

  test("with two open, Escape closes the one opened last, then the other", async () => {
    const s = await open({ setup: stocked });
    try {
      const { page } = s;
      const filterButton = page.getByRole("button", { name: "Toggle queue filters" });
      await filterButton.click();
      const filters = page.getByRole("group", { name: "Queue filters" });
      await filters.waitFor();
      await page.getByRole("button", { name: "Load two.png" }).click();
      await page.getByRole("article", { name: "RENDER" }).waitFor();
      await page.getByRole("button", { name: "Load two.png" }).focus();
      await page.keyboard.press(" ");
      await page.getByTestId("fullscreen-image").waitFor();
      await page.keyboard.press("Escape");
      await page.getByTestId("fullscreen-image").waitFor({ state: "detached" });
      assert.ok(await filters.isVisible(), "the filter row stays open under the picture");
      assert.equal(await focused(page), "Load two.png");
      // The focus is outside the filter row: closing it leaves the focus there.
      await page.keyboard.press("Escape");
      await filters.waitFor({ state: "detached" });
      await pause(100);
      assert.equal(await focused(page), "Load two.png");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("Escape on the megapixel editor keeps the size; on the resize dialog it resizes nothing", async () => {
    const s = await open();
    try {
      const { page, backend } = s;
      await page.getByRole("button", { name: "Edit megapixels" }).click();
      await spin(page, "Megapixels").pressSequentially("4");
      await page.keyboard.press("Escape");
      assert.equal(await spin(page, "Width").inputValue(), "1024");
      assert.equal(await spin(page, "Height").inputValue(), "1024");
      const card = await withSource(s);
      await card.getByRole("button", { name: "Image effects", exact: true }).click();
      await card.getByRole("menuitem", { name: "Resize Image" }).click();
      await spin(page, "New width").fill("512");
      // The dialog's own background, over the shared card look.
      assert.equal(await page.getByRole("dialog", { name: "Resize image" }).evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(41, 41, 41)");
      await page.keyboard.press("Escape");
      await page.getByRole("dialog", { name: "Resize image" }).waitFor({ state: "detached" });
      assert.equal(backend.callsOf("image_resize").length, 0);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("Enter in a number field commits it and queues nothing; only the Generate action queues", async () => {
    const s = await open();
    try {
      const { page, backend } = s;
      const typed = [["Seed", "4242"], ["STEPS", "12"], ["Width", "1030"], ["Height", "768"]];
      for (const [name, value] of typed) {
        const field = name === "STEPS" ? page.getByRole("spinbutton", { name: "STEPS" }) : spin(page, name);
        await field.fill(value);
        await field.press("Enter");
      }
      await page.getByRole("button", { name: "Edit megapixels" }).click();
      await spin(page, "Megapixels").fill("1");
      await spin(page, "Megapixels").press("Enter");
      await page.getByRole("button", { name: "Edit megapixels" }).waitFor();
      await pause(500);
      assert.equal(backend.callsOf("generate").length, 0);
      // The Generate button itself, from the keyboard, queues once.
      await page.getByRole("button", { name: "Generate", exact: true }).focus();
      await page.keyboard.press("Enter");
      await until(() => backend.callsOf("generate").length === 1);
      await pause(300);
      assert.equal(backend.callsOf("generate").length, 1);
      const render = backend.callsOf("generate")[0].args.render;
      // 1030 wide rounds up to 1040 on commit; the megapixel editor then
      // made 1 Mp of 1040 x 768.
      assert.deepEqual([render.seed, render.steps], [4242, 12]);
      assert.ok(render.width * render.height <= 1_000_000 && render.width % 16 === 0, JSON.stringify([render.width, render.height]));
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("Tab from the top reaches the prompt within a few stops; the gallery is one stop named by file names", async () => {
    const s = await open({ setup: stocked });
    try {
      const { page, backend } = s;
      const gallery = page.getByRole("region", { name: "Local gallery" });
      await gallery.getByRole("button", { name: "Load six.png" }).waitFor();
      await page.getByRole("article", { name: "Queue job q3" }).waitFor();
      await page.evaluate(() => (document.activeElement instanceof HTMLElement ? document.activeElement.blur() : undefined));
      const stops = [];
      for (let i = 0; i < 12 && (await focused(page)) !== "Prompt"; i++) {
        await page.keyboard.press("Tab");
        stops.push(await focused(page));
      }
      assert.equal(stops.at(-1), "Prompt", `the prompt was not reached: ${stops.join(" | ")}`);
      assert.ok(stops.length <= 10, `${stops.length} stops to the prompt: ${stops.join(" | ")}`);

      // Every card's buttons are named by the file's name; one of them is a Tab stop.
      const names = await gallery.getByRole("button").evaluateAll((l) => l.map((b) => b.getAttribute("aria-label")));
      assert.equal(names.length, 18);
      for (const n of names) assert.match(n, /^(Load|Open|More for) (one|two|three|four|five|six)\.png$/);
      assert.equal(await gallery.locator('button[tabindex="0"]').count(), 1);

      // Tab enters the grid once and leaves it at the next control after it.
      const seen = [];
      for (let i = 0; i < 60; i++) {
        await page.keyboard.press("Tab");
        const inGallery = await page.evaluate(() => !!document.activeElement?.closest("#local-panel"));
        seen.push(inGallery);
        if (seen.filter(Boolean).length && !inGallery) break;
      }
      assert.equal(seen.filter(Boolean).length, 1, "the grid is one stop");
      // Inside the grid, arrows move between buttons and load nothing.
      const first = gallery.locator('button[tabindex="0"]');
      const firstName = await first.getAttribute("aria-label");
      await first.focus();
      await page.keyboard.press("ArrowRight");
      const next = await focused(page);
      assert.notEqual(next, firstName);
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("End");
      assert.match(await focused(page), /^More for /);
      await page.keyboard.press("Home");
      assert.equal(await focused(page), names[0]);
      assert.equal(backend.callsOf("png_load_metadata").length, 0);
      // The stop follows the last button used.
      await page.keyboard.press("ArrowRight");
      assert.equal(await gallery.locator('button[tabindex="0"]').getAttribute("aria-label"), names[1]);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("typed text is kept: each keystroke is committed, a click elsewhere right after loses nothing", async () => {
    const s = await open();
    try {
      const { page } = s;
      // A number field counts as soon as it is typed, before it loses the focus.
      const steps = page.getByRole("spinbutton", { name: "STEPS" });
      const reset = page.getByRole("button", { name: "Reset model defaults" });
      assert.equal(await reset.getAttribute("title"), "Model settings match defaults");
      await steps.click();
      await steps.press("Control+a");
      await page.keyboard.type("37");
      await pause(100);
      assert.match((await reset.getAttribute("title")) ?? "", /^Model settings differ/);
      assert.equal(await focused(page), "STEPS");
      // Typed key by key, then straight to the pipeline list.
      await prompt(page).click();
      await page.keyboard.type("a lighthouse at dusk");
      await page.getByRole("combobox", { name: "Model pipeline" }).selectOption("SDXL");
      assert.equal(await prompt(page).inputValue(), "a lighthouse at dusk");
      await page.getByTestId("tokens").filter({ hasText: "Tokens: 5 / 512" }).waitFor();
      // Another screen and back: the working render kept every field.
      const message = page.getByRole("textbox", { name: "Message" });
      await page.getByRole("button", { name: "ZELV TEXT" }).click();
      await message.click();
      await page.keyboard.type("hello there");
      await page.getByRole("button", { name: "ZELV IMAGES" }).click();
      assert.equal(await prompt(page).inputValue(), "a lighthouse at dusk");
      assert.equal(await steps.inputValue(), "37");
      assert.equal(await page.getByRole("combobox", { name: "Model pipeline" }).inputValue(), "SDXL");
      await page.getByRole("button", { name: "ZELV TEXT" }).click();
      assert.equal(await message.inputValue(), "hello there");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });
});
