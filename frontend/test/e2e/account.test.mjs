// The account and render-network screens in headless Chromium against the
// fake back end: sign-in, registration, reset, Settings and the update, the
// Network Rendering screen, card payments with a fake provider script, cloud
// GPUs, the Cloud gallery and Admin.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { accessible, open, shot, until } from "./harness.mjs";

// The provider's browser script, faked: an instance per key, a payment
// element with one card field, saved-card and element confirmations; card
// number 4000000000000002 is declined.
const FAKE_STRIPE = `
window.Stripe = function (key) {
  (window.__stripe = window.__stripe || { keys: [], confirms: [], elements: [] }).keys.push(key);
  const log = window.__stripe;
  return {
    _registerWrapper() {},
    elements(options) {
      log.elements.push({ clientSecret: options.clientSecret, appearance: options.appearance });
      return {
        create(type, o) {
          log.created = { type, options: o };
          let input;
          return {
            mount(host) {
              input = document.createElement("input");
              input.id = "fake-card";
              input.setAttribute("aria-label", "Card number");
              host.appendChild(input);
            },
            destroy() { input?.remove(); },
          };
        },
      };
    },
    async confirmCardPayment(secret, data) {
      log.confirms.push({ saved: true, secret, method: data.payment_method });
      return { paymentIntent: { status: "succeeded" } };
    },
    async confirmPayment(o) {
      const card = document.getElementById("fake-card")?.value;
      log.confirms.push({ saved: false, confirmParams: o.confirmParams, redirect: o.redirect, hasElements: !!o.elements });
      if (card === "4000000000000002") return { error: { message: "Your card was declined." } };
      return { paymentIntent: { status: "succeeded" } };
    },
  };
};`;
const routeStripe = (context) =>
  context.route("https://js.stripe.com/**", (r) => r.fulfill({ status: 200, contentType: "text/javascript", body: FAKE_STRIPE }));

const PASSWORD = "correct horse battery";
const withAccount = (extra = {}) => (b) =>
  b.addAccount({ email: "ann@example.com", password: PASSWORD, display_name: "Ann", credits: { available: 12.5, reserved: 0 }, ...extra });

async function signIn(page, email = "  ann@example.com ", password = PASSWORD) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const card = page.getByRole("region", { name: "Sign in to ZELV" });
  await card.getByLabel("Email").fill(email);
  await card.getByLabel("Password", { exact: true }).fill(password);
  await card.getByRole("button", { name: "Sign in" }).click();
}

// Signs in as Ann and opens the Network Rendering screen.
async function networkScreen(page) {
  await signIn(page);
  await page.getByRole("region", { name: "Account" }).waitFor();
  await page.getByRole("button", { name: "Network settings" }).click();
  return page.getByRole("region", { name: "Network Rendering" });
}

describe("account", () => {
  test("sign-in: a 401 detail, then the account panel with the key abbreviated and copied whole", async () => {
    const s = await open({ setup: withAccount() });
    try {
      const { page, backend } = s;
      await page.evaluate(() => {
        window.__copied = [];
        navigator.clipboard.writeText = async (text) => void window.__copied.push(text);
      });
      await signIn(page, "ann@example.com", "wrong");
      await page.getByRole("alert").filter({ hasText: "Sign-in failed (HTTP 401): Invalid email or password" }).waitFor();
      await shot(page, "sign-in-error");
      await signIn(page);
      const account = page.getByRole("region", { name: "Account" });
      await account.getByText("ann@example.com").waitFor();
      assert.deepEqual(backend.callsOf("api_login").at(-1).args, { input: { email: "ann@example.com", password: PASSWORD } });
      const key = backend.state.accounts[0].api_key;
      const keyButton = account.getByRole("button", { name: /API KEY/ });
      await keyButton.filter({ hasText: "..." }).waitFor();
      const label = await keyButton.textContent();
      assert.equal(label.replace(/^API KEY: |\s+$/g, ""), `${key.slice(0, 3)}...${key.slice(-3)}`);
      assert.ok(!(await page.content()).includes(key));
      await keyButton.click();
      assert.deepEqual(await page.evaluate(() => window.__copied), [key]);
      await page.getByTestId("machine-id").waitFor({ state: "detached" }).catch(() => undefined);
      await accessible(page);
      await shot(page, "settings-signed-in");
      for (const line of [...s.consoleLines, ...s.errors]) {
        assert.ok(!line.includes(key) && !line.includes(PASSWORD), `leaked: ${line}`);
      }
      await account.getByRole("button", { name: "Logout" }).click();
      await page.getByRole("region", { name: "Sign in to ZELV" }).waitFor();
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("register through the agreement, and a reset code round", async () => {
    const s = await open({ setup: (b) => (b.state.systemInfo.machine_id = "machine-abcdef123456") });
    try {
      const { page, backend } = s;
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.getByTestId("machine-id").getByText("mac...456").waitFor();
      const infos = backend.callsOf("system_info").length;
      await page.getByRole("button", { name: "Register for ZELV" }).click();
      // The card asks for the machine id when it opens; wait for its answer.
      await until(() => backend.state.calls.filter((c) => c.command === "system_info").slice(infos).some((c) => c.answered));
      const card = page.getByRole("region", { name: "Register for ZELV" });
      await card.getByLabel("Name").fill("Bo");
      await card.getByLabel("Email").fill(" Bo@Example.com ");
      await card.getByLabel("Password", { exact: true }).fill("pw one");
      await card.getByLabel("Confirm password").fill("pw one");
      await accessible(page);
      await shot(page, "register");
      await card.getByRole("button", { name: "Register" }).click();
      const agree = page.getByRole("button", { name: "Agree" });
      await agree.waitFor();
      await shot(page, "agreement");
      await page.keyboard.press("Enter");
      await page.getByRole("region", { name: "Account" }).getByText("bo@example.com").waitFor();
      assert.deepEqual(backend.callsOf("api_register")[0].args.input, { email: "bo@example.com", password: "pw one", name: "Bo", machine_id: "machine-abcdef123456" });
      await page.getByRole("button", { name: "Logout" }).click();
      await page.getByRole("button", { name: "Forgot password?" }).click();
      const reset = page.getByRole("region", { name: "Reset your ZELV password" });
      await reset.getByLabel("Email").fill("bo@example.com");
      await reset.getByRole("button", { name: "Send reset code" }).click();
      await reset.getByRole("heading", { name: "Set a new password" }).waitFor();
      await reset.getByLabel("Reset code").fill(" RESET-1 ");
      await reset.getByLabel("New password").fill("pw two");
      await reset.getByLabel("Confirm password").fill("pw two");
      await shot(page, "set-password");
      await reset.getByRole("button", { name: "Set new password" }).click();
      await page.getByRole("region", { name: "Account" }).waitFor();
      assert.deepEqual(backend.callsOf("api_login").at(-1).args.input, { email: "bo@example.com", password: "pw two" });
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("settings write one field each on a fresh read; an update installs and restarts once nothing renders", async () => {
    const s = await open({
      setup: (b) => {
        b.state.settings.status = "RENDERING";
        b.state.update = { rid: 3, version: "0.13.0", date: "2026-12-01", body: "fixes" };
      },
    });
    try {
      const { page, backend } = s;
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      // Offered as a notice with an Install button; nothing installs before it is pressed.
      const offer = page.getByRole("status", { name: "Notice" }).filter({ hasText: "found update 0.13.0 from 2026-12-01 with notes fixes" });
      await offer.waitFor();
      await page.waitForTimeout(500);
      assert.equal(backend.callsOf("plugin:updater|download_and_install").length, 0);
      await shot(page, "update-offer-1280");
      await offer.getByRole("button", { name: "Install" }).click();
      await until(() => backend.held("plugin:updater|download_and_install"));
      const { args, release } = backend.held("plugin:updater|download_and_install");
      assert.equal(args.rid, 3);
      const id = Number(String(args.onEvent).split(":")[1]);
      await page.evaluate((id) => {
        window.__ZELV_CHANNEL__(id, 1, { event: "Progress", data: { chunkLength: 40 } });
        window.__ZELV_CHANNEL__(id, 0, { event: "Started", data: { contentLength: 100 } });
      }, id);
      await page.getByRole("status", { name: "Notice" }).filter({ hasText: "downloaded 40 from 100" }).waitFor();
      release(null);
      await page.getByRole("status", { name: "Notice" }).filter({ hasText: "update installed" }).waitFor();

      // The three settings, each written onto the record just read.
      backend.state.settings.divadur_settings = { username: "x", password: "", api_key: "kept" };
      await page.getByLabel("Your Default Render Location").selectOption("Network");
      await until(() => backend.callsOf("update_zelv_settings").length === 1);
      await page.locator("#serverRenderWorker").click();
      await until(() => backend.callsOf("update_zelv_settings").length === 2);
      await page.locator("#autoDownloadImages").click();
      await until(() => backend.callsOf("update_zelv_settings").length === 3);
      const writes = backend.callsOf("update_zelv_settings").map((c) => c.args.newSettings);
      assert.equal(writes[0].render_location, "Network");
      assert.equal(writes[1].serve_render_worker, true);
      assert.equal(writes[1].render_location, "Network");
      assert.equal(writes[2].auto_download_images, true);
      assert.equal(writes[2].divadur_settings.api_key, "kept");
      await accessible(page);
      assert.equal(backend.callsOf("plugin:process|restart").length, 0, "no restart while rendering");
      backend.state.settings.status = "";
      await until(() => backend.callsOf("plugin:process|restart").length > 0);
      assert.equal(backend.callsOf("plugin:process|restart").length, 1);
    } finally {
      await s.close();
    }
  });

  test("network screen: Plexa, transfer, clusters with members and workers, local GPU", async () => {
    const s = await open({
      setup: (b) => {
        withAccount()(b);
        b.addAccount({ email: "cy@example.com", password: "x", display_name: "Cy" });
      },
    });
    try {
      const { page, backend } = s;
      await signIn(page);
      await page.getByRole("region", { name: "Account" }).waitFor();
      const footerPlexa = page.getByTestId("footer-right").getByRole("button", { name: "Enable Plexa" });
      assert.equal(await footerPlexa.textContent(), "Plexa $12.5");
      await page.getByRole("button", { name: "Network settings" }).click();
      const screen = page.getByRole("region", { name: "Network Rendering" });
      await screen.getByTestId("credits").getByText("12.5").waitFor();
      await screen.getByRole("button", { name: "Enable Plexa" }).click();
      await until(() => backend.state.accounts[0].plexa.enabled === true);
      await page.waitForFunction(() => document.querySelector('[data-testid="footer-right"] button[aria-label="Enable Plexa"]')?.getAttribute("aria-pressed") === "true");

      await screen.getByRole("button", { name: "Transfer Credit" }).click();
      await screen.getByPlaceholder("Amount to Transfer").fill("-3");
      await screen.getByPlaceholder("Email to send credit to").fill("cy@example.com");
      await screen.getByRole("button", { name: "Send" }).click();
      await screen.getByRole("alert").filter({ hasText: "Enter an amount of 0 or more." }).waitFor();
      assert.equal(backend.callsOf("api_transfer_credit").length, 0);
      await screen.getByPlaceholder("Amount to Transfer").fill("");
      await screen.getByRole("button", { name: "Send" }).click();
      await until(() => backend.state.transfers.length === 1);
      assert.deepEqual(backend.state.transfers[0], { amount: 0, email: "cy@example.com" });

      await screen.getByRole("button", { name: "New cluster" }).click();
      await screen.getByPlaceholder("Cluster Name").fill("Studio");
      await screen.getByRole("button", { name: "Create" }).click();
      await screen.getByRole("heading", { name: "Studio" }).waitFor();
      await screen.getByRole("button", { name: "Manage cluster Studio" }).click();
      await screen.getByRole("button", { name: "Add your GPU to this Cluster" }).click();
      await screen.getByRole("status", { name: "Local GPU connection" }).getByText("Your GPU is connected to this cluster.").waitFor();
      await screen.locator(".cluster-worker").getByText("Local GPU").waitFor();
      await screen.getByRole("button", { name: "Add a user" }).click();
      await screen.getByPlaceholder("New User Email").fill("cy@example.com");
      await screen.getByRole("button", { name: "Add User to Cluster" }).click();
      await screen.locator(".member-row").getByText("cy@example.com").waitFor();
      await screen.locator(".member-row").filter({ hasText: "cy@example.com" }).getByRole("button", { name: "Disable" }).click();
      await until(() => [...backend.state.farms.values()][0].farm_access[1].status === "INACTIVE");
      await screen.locator(".cluster-worker").getByRole("button", { name: "Disable" }).click();
      await screen.locator(".cluster-worker").getByRole("button", { name: "Activate" }).waitFor();

      // A cluster deleted and another created between two reads: both show.
      const [first] = backend.state.farms.keys();
      backend.state.farms.delete(first);
      const me = backend.state.accounts[0].id;
      backend.state.farms.set("farm-z", { id: "farm-z", name: "Annex", user_id: me, user_ids: [me], worker_ids: [], farm_access: [] });
      await screen.getByRole("heading", { name: "Annex" }).waitFor();
      assert.equal(await screen.getByRole("heading", { name: "Studio" }).count(), 0);

      await screen.getByRole("button", { name: "Setup Local GPU" }).click();
      await screen.getByPlaceholder("Worker Name").fill("Desk");
      await screen.locator(".gpu-local-setup").getByRole("button", { name: "Create" }).click();
      const desk = screen.getByRole("list", { name: "My workers list" }).getByRole("article", { name: "Desk" });
      await desk.getByText("Running").waitFor();
      assert.equal(backend.callsOf("worker_create").at(-1).args.kind, "PEER");
      await desk.getByRole("button", { name: "Contribute to ZELV Plexa: Off" }).click();
      await desk.getByRole("button", { name: "Contribute to ZELV Plexa: On" }).waitFor();
      await desk.getByRole("button", { name: "Terminate GPU" }).click();
      // Cards follow workers by id: the confirmation outlives two list reads.
      const reads = backend.callsOf("my_workers").length;
      await until(() => backend.callsOf("my_workers").filter((c) => c.answered).length >= reads + 2);
      await desk.getByRole("button", { name: "Confirm termination" }).click();
      await desk.waitFor({ state: "detached" });
      await accessible(page);
      await shot(page, "network-rendering");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("card payments: saved card, new card, declined card; credits re-read", async () => {
    const s = await open({
      route: routeStripe,
      setup: (b) => {
        withAccount()(b);
        b.state.paymentMethods = [{ stripe_id: "pm_saved", brand: "visa", last_4: "4242" }];
      },
    });
    try {
      const { page, backend } = s;
      const screen = await networkScreen(page);
      await screen.getByRole("button", { name: "Add Credits" }).click();
      const form = screen.getByTestId("credit-form");
      const proceed = form.getByRole("button", { name: "Continue to payment" });
      for (const bad of ["0", "-2"]) {
        await form.getByLabel("Credit amount").fill(bad);
        assert.equal(await proceed.isDisabled(), true, bad);
      }
      await form.getByLabel("Credit amount").fill("19.99");
      await proceed.click();
      await form.getByRole("button", { name: "Pay $19.99" }).waitFor();
      assert.deepEqual(backend.state.intents[0], { amount: 1999 });
      await form.getByRole("button", { name: /VISA/ }).click();
      await shot(page, "payment-saved-card");
      backend.state.accounts[0].credits.available = 32.49;
      await form.getByRole("button", { name: "Pay $19.99" }).click();
      await form.getByText("$19.99 is on its way to your account").waitFor();
      await screen.getByTestId("credits").getByText("32.49").waitFor();
      let log = await page.evaluate(() => window.__stripe);
      assert.deepEqual(log.confirms[0], { saved: true, secret: "pi_1_secret_x", method: "pm_saved" });
      assert.deepEqual(log.elements[0].appearance, { theme: "night", labels: "floating" });

      // A new form: the element with a declined card, then a good one.
      await screen.getByRole("button", { name: "Add Credits" }).click();
      await screen.getByRole("button", { name: "Add Credits" }).click();
      await form.getByLabel("Credit amount").fill("5");
      await form.getByRole("button", { name: "Continue to payment" }).click();
      await form.getByLabel("Card number").fill("4000000000000002");
      await form.getByRole("button", { name: "Pay $5.00" }).click();
      await form.getByRole("alert").filter({ hasText: "Your card was declined." }).waitFor();
      await shot(page, "payment-declined");
      await form.getByLabel("Card number").fill("4242424242424242");
      await form.getByRole("button", { name: "Pay $5.00" }).click();
      await form.getByText("Payment complete").waitFor();
      log = await page.evaluate(() => window.__stripe);
      assert.deepEqual(log.confirms.at(-1), {
        saved: false, redirect: "if_required", hasElements: true,
        confirmParams: { payment_method_data: { billing_details: { email: "ann@example.com", phone: "" } } },
      });
      assert.equal(await page.locator('script[src^="https://js.stripe.com"]').count(), 1);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("a provider script without its global fails with the loader's text and can be tried again", async () => {
    let served = 0;
    const s = await open({
      route: (context) =>
        context.route("https://js.stripe.com/**", (r) => {
          served++;
          return r.fulfill({ status: 200, contentType: "text/javascript", body: served === 1 ? "/* no provider here */" : FAKE_STRIPE });
        }),
      setup: withAccount(),
    });
    try {
      const { page, backend } = s;
      const screen = await networkScreen(page);
      await screen.getByRole("button", { name: "Add Credits" }).click();
      const form = screen.getByTestId("credit-form");
      await form.getByLabel("Credit amount").fill("10");
      await form.getByRole("button", { name: "Continue to payment" }).click();
      await form.getByRole("alert").filter({ hasText: "Stripe.js not available" }).waitFor();
      assert.equal(backend.state.intents.length, 0);
      await form.getByRole("button", { name: "Continue to payment" }).click();
      await form.getByRole("button", { name: "Pay $10.00" }).waitFor();
      assert.deepEqual(backend.state.intents, [{ amount: 1000 }]);
      // The provider gets the build setting's key (the default unless the build overrode it).
      const keys = await page.evaluate(() => window.__stripe.keys);
      const setting = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, "../../build-settings.json"), "utf8"));
      assert.deepEqual(keys, [process.env.ZELV_STRIPE_PUBLISHABLE_KEY || setting.stripePublishableKey]);
      for (const line of s.consoleLines) assert.ok(!line.includes(keys[0]), `key logged: ${line}`);
    } finally {
      await s.close();
    }
  });

  test("cloud GPUs: cards from the catalogue, a request waiting for capacity counts down, then starts", async () => {
    const gpu = (id, name, price, availability) => ({
      id, name, memory: 24, secure: true, community: false, manufacturer: "NVIDIA", price: { secure: price, community: 0 },
      maxCount: { secure: 2, community: 0 }, availability, dataCenters: [{ id: "EU-1", name: "Oslo" }],
    });
    const s = await open({
      clock: true,
      setup: (b) => {
        withAccount()(b);
        b.state.cloudGpus = [gpu("rtx-a", "RTX A", 0.44, "HIGH"), gpu("rtx-b", "RTX B", 1.25, "LOW")];
        b.state.cloudCapacity = false;
      },
    });
    try {
      const { page, backend } = s;
      await networkScreen(page);
      const grid = page.getByRole("list", { name: "GPU catalog" });
      await grid.getByRole("article", { name: "RTX A" }).getByText("$0.44").first().waitFor();
      const names = await grid.getByRole("heading", { level: 3 }).allTextContents();
      assert.deepEqual(names, ["RTX A", "RTX B"]);
      await page.getByLabel("Sort by").selectOption("price-desc");
      assert.deepEqual(await grid.getByRole("heading", { level: 3 }).allTextContents(), ["RTX B", "RTX A"]);
      await page.getByLabel("Retry for (minutes)").fill("121");
      await page.getByText("Choose a whole number from 1 to 120 minutes.").waitFor();
      assert.equal(await grid.getByRole("button", { name: "Start GPU" }).first().isDisabled(), true);
      await page.getByLabel("Retry for (minutes)").fill("2");
      await grid.getByRole("article", { name: "RTX A" }).getByRole("button", { name: "Start GPU" }).click();
      const request = page.getByRole("list", { name: "My workers list" }).getByRole("article", { name: "RTX A" });
      await request.getByText("Waiting for Secure Cloud capacity…").waitFor();
      await grid.getByRole("button", { name: "Request queued" }).waitFor();
      const remaining = async () => Number((await request.getByText(/seconds remaining/).textContent()).split(" ")[0]);
      const before = await remaining();
      await page.clock.runFor(20_000);
      await page.waitForFunction((b) => {
        const p = [...document.querySelectorAll("p")].find((x) => /seconds remaining/.test(x.textContent));
        return p && Number(p.textContent.split(" ")[0]) <= b - 20;
      }, before);
      await shot(page, "cloud-gpus");
      backend.state.cloudCapacity = true;
      await page.clock.runFor(16_000);
      await until(() => backend.callsOf("worker_create").some((c) => c.args.kind === "CLOUD" && !c.args.farmId) && backend.state.workers.size > 0);
      await page.getByRole("list", { name: "My workers list" }).getByText("RTX A").first().waitFor();
      const created = [...backend.state.workers.values()][0];
      assert.deepEqual(created.cloud_config, { status: "REQUESTED", gpu: "rtx-a" });
      await accessible(page);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("cloud gallery: previews, load more, download, settings from a PNG, delete, full-screen focus; sign-out frees every request", async () => {
    const s = await open({
      setup: (b) => {
        withAccount()(b);
        const user = "user-1";
        b.state.networkRenders = Array.from({ length: 22 }, (_, i) => ({
          id: `nr-${String(i).padStart(2, "0")}`, user_id: user, status: i === 1 ? "QUEUED" : "FINISHED",
          render_files: i === 0 ? ["out-0a", "out-0b", "out-0c"] : [`out-${i}`], render: { pos: `prompt ${i}`, width: 512, height: 768 },
        }));
        b.state.pngMetadata.set("out-3.png", { pos: "embedded prompt", steps: 21, width: 640, height: 640, pipeline: "DIFFUSERS_Z-IMAGE" });
      },
    });
    try {
      const { page, backend } = s;
      await page.getByRole("button", { name: "Cloud", exact: true }).click();
      await page.getByText("Sign in to view your cloud outputs.").waitFor();
      await signIn(page);
      await page.getByRole("region", { name: "Account" }).waitFor();
      await page.getByRole("button", { name: "ZELV IMAGES" }).click();
      await page.getByRole("button", { name: "Cloud", exact: true }).click();
      const gallery = page.getByRole("region", { name: "Cloud gallery" });
      await gallery.getByRole("group", { name: "prompt 0", exact: true }).waitFor();
      assert.equal(await gallery.getByRole("group", { name: "prompt 0", exact: true }).getByTestId("cloud-card").count(), 3);
      // Scrolling the pagination block into view loads the next page.
      await gallery.getByRole("button", { name: "Load more" }).waitFor();
      await gallery.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await gallery.getByRole("group", { name: "prompt 21" }).waitFor();
      await gallery.evaluate((el) => (el.scrollTop = 0));
      assert.equal(await gallery.getByRole("group", { name: "prompt 1", exact: true }).count(), 0);

      // Cards in view preview by themselves and give their lease back once the picture shows.
      const card = gallery.getByRole("group", { name: "prompt 2", exact: true }).getByTestId("cloud-card");
      await card.locator("img").waitFor();
      await page.waitForFunction(() => [...document.querySelectorAll("#cloud-panel img")].some((i) => i.complete && i.naturalWidth > 0));
      await until(() => backend.callsOf("network_render_stream_release").length >= 3);
      assert.ok(backend.state.openStreams.size <= 8, `${backend.state.openStreams.size} open`);
      await card.getByRole("button", { name: "Download" }).click();
      await card.getByText("Saved out-2.png in the renders folder.").waitFor();
      assert.ok(fs.existsSync(path.join(backend.state.renders, "out-2.png")));

      const png = gallery.getByRole("group", { name: "prompt 3", exact: true }).getByTestId("cloud-card");
      await png.getByRole("button", { name: "Load generation settings" }).click();
      await page.waitForFunction(() => document.querySelector('textarea[aria-label="Prompt"]')?.value.includes("embedded prompt"));

      // Full screen: Escape closes it and the focus returns to the card.
      const opener = card.getByRole("button", { name: "Open fullscreen" });
      await opener.focus();
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("dialog", { name: "Cloud fullscreen preview" });
      await dialog.locator("img").waitFor();
      await shot(page, "cloud-fullscreen");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Close fullscreen preview");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Open fullscreen");

      // Delete: the outputs changed first, then the render goes.
      const first = gallery.getByRole("group", { name: "prompt 0", exact: true }).getByTestId("cloud-card").first();
      await first.getByRole("button", { name: "More render actions" }).click();
      await first.getByRole("button", { name: "Delete cloud render" }).click();
      const confirm = first.getByRole("group", { name: "Delete cloud render confirmation" });
      await confirm.getByText("All 3 outputs").waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
      await shot(page, "cloud-delete");
      backend.state.networkRenders[0].render_files.push("out-0d");
      await confirm.getByRole("button", { name: "Delete render" }).click();
      await confirm.getByText("The outputs changed. Review the updated output count before deleting.").waitFor();
      await confirm.getByText("All 4 outputs").waitFor();
      await confirm.getByRole("button", { name: "Delete render" }).click();
      await gallery.getByRole("group", { name: "prompt 0", exact: true }).waitFor({ state: "detached" });
      assert.equal(backend.callsOf("network_render_delete").length, 1);
      await accessible(page);

      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.getByRole("button", { name: "Logout" }).click();
      await page.getByRole("region", { name: "Sign in to ZELV" }).waitFor();
      await until(() => backend.state.openStreams.size === 0);
      assert.equal(backend.state.openStreams.size, 0);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("a cluster's cloud form stays disabled until its GPU is offered; the cloud worker row shows its pricing", async () => {
    const s = await open({
      setup: (b) => {
        withAccount()(b);
        b.state.farms.set("farm-lab", { id: "farm-lab", name: "Lab", user_id: "user-1", idle_shutdown_secs: 600, user_ids: ["user-1"], worker_ids: [],
          farm_access: [{ user_id: "user-1", farm_id: "farm-lab", admin: true, status: "ACTIVE" }] });
      },
    });
    try {
      const { page, backend } = s;
      await networkScreen(page);
      const card = page.locator(".cluster-card").filter({ hasText: "Lab" });
      await card.getByRole("button", { name: "Manage cluster Lab" }).click();
      await card.getByRole("button", { name: "Spin up an Zelv Plexa GPU" }).click();
      const form = card.locator(".cluster-cloud-form");
      await form.getByText("No cloud GPUs are currently available.").waitFor();
      const create = form.getByRole("button", { name: "Create" });
      assert.equal(await create.isDisabled(), true);
      backend.state.cloudGpus = [{
        id: "rtx-a", name: "RTX A", memory: 24, secure: true, community: false, manufacturer: "NVIDIA",
        price: { secure: 0.44, community: 0 }, maxCount: { secure: 2, community: 0 }, availability: "HIGH",
      }];
      await form.getByRole("button", { name: "Refresh GPUs" }).click();
      await form.getByRole("option", { name: "RTX A — $0.44/hr" }).waitFor({ state: "attached" });
      await page.waitForFunction(() => !document.querySelector(".cluster-cloud-form button.button:last-of-type")?.disabled);
      await create.click();
      await until(() => backend.callsOf("worker_create").length > 0);
      assert.deepEqual(backend.callsOf("worker_create")[0].args, { name: "rtx-a", farmId: "farm-lab", kind: "CLOUD", cloudConfig: { status: "REQUESTED", gpu: "rtx-a" }, idleShutdownSecs: null });
      const row = card.locator(".cluster-worker");
      await row.getByText("ZELV PLEXA").waitFor();
      await row.getByRole("group", { name: "Cloud GPU pricing" }).getByText("$0.44/hour").waitFor();
      await accessible(page);
      await shot(page, "cluster-cloud-worker");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("the Admin screen is there for an administrator only", async () => {
    const s = await open({
      setup: (b) => {
        withAccount({ admin: true, credits: { available: 0.5 } })(b);
        b.addAccount({ email: "cy@example.com", password: "x", display_name: "Cy", credits: { available: 12 } });
      },
    });
    try {
      const { page } = s;
      assert.equal(await page.getByRole("button", { name: "Admin", exact: true }).count(), 0);
      await signIn(page);
      await page.getByRole("button", { name: "Admin", exact: true }).click();
      const admin = page.getByRole("region", { name: "Admin" });
      await admin.getByTestId("admin-total").getByText("Users Total Credit $12.5").waitFor();
      const rows = await admin.getByRole("listitem").allTextContents();
      assert.deepEqual(rows, ["Cycy@example.com$12", "Annann@example.com$0.5"]);
      await shot(page, "admin");
    } finally {
      await s.close();
    }
  });
});
