import { createRoot } from "solid-js";
import { render } from "solid-js/web";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { useTransport } from "../../src/ipc";
import { ApiError } from "../../src/ipc/errors";
import { createMemoryTransport, type MemoryTransport } from "../../src/ipc/transport";
import {
  abbreviate, centsOf, createUpdateProgress, money, registrationErrorText, signInErrorText, transferAmountOf,
  UNEXPECTED_JSON, UNREACHABLE, WEB_PAGE_DETAIL,
} from "../../src/account/text";
import { SignInCard, RegisterCard } from "../../src/account/SignInCard";
import { runUpdateCheck, IDLE_POLL_MS } from "../../src/account/update";
import { createFarmsStore, createWorkersStore, idleValid, workerStatus, type WorkerRecord } from "../../src/network/stores";
import { adminRows, adminTotal } from "../../src/network/AdminScreen";
import { PUBLISHABLE_KEY } from "../../src/network/payment";
import { mountInUi } from "./mount";

const err = (kind: string, status: number | null, message: string) => JSON.stringify({ kind, status, message });

describe("sign-in wording", () => {
  test.each([
    ["401 with a JSON detail", err("http", 401, '{"detail":"Invalid email or password"}'), "Sign-in failed (HTTP 401): Invalid email or password"],
    ["HTML page", err("http", 502, "<!DOCTYPE html><html><body>Bad gateway</body></html>"), `Sign-in failed (HTTP 502): ${WEB_PAGE_DETAIL}`],
    ["<h1 at a word boundary", err("http", 500, "oops <H1>x</H1>"), `Sign-in failed (HTTP 500): ${WEB_PAGE_DETAIL}`],
    ["<h10 is no tag", err("http", 500, "a <h10 b"), "Sign-in failed (HTTP 500): a <h10 b"],
    ["network", err("network", null, "connection refused"), `Sign-in failed: ${UNREACHABLE}`],
    ["json", err("json", 200, "expected value"), `Sign-in failed (HTTP 200): ${UNEXPECTED_JSON}`],
    ["white space runs", err("http", 400, "  a \n\t b  "), "Sign-in failed (HTTP 400): a b"],
    ["empty detail", err("http", 500, "   "), "Sign-in failed (HTTP 500). Please try again."],
    ["JSON string", err("http", 400, '"bad"'), "Sign-in failed (HTTP 400): bad"],
    ["JSON object without text", err("http", 400, '{"detail":[1]}'), "Sign-in failed (HTTP 400): The server returned an unexpected response."],
    ["plain text", "Service unreachable", "Sign-in failed: Service unreachable"],
  ])("%s", (_name, failure, line) => {
    expect(signInErrorText(failure)).toBe(line);
  });

  test("details are cut to 300 characters; stale is silent; the prefix is taken", () => {
    const long = signInErrorText(err("http", 400, "x".repeat(400)), "Password reset failed")!;
    expect(long).toBe(`Password reset failed (HTTP 400): ${"x".repeat(300)}`);
    expect(signInErrorText(new ApiError("stale", null, "changed"))).toBeUndefined();
  });

  test("registration error line", () => {
    expect(registrationErrorText(err("http", 409, " Email taken "), false)).toBe("Registration failed (HTTP 409): Email taken");
    expect(registrationErrorText("", true)).toBe("Account created, but sign-in failed: Please try again.");
    expect(registrationErrorText(new ApiError("stale", null, "x"), true)).toBeUndefined();
  });
});

describe("small texts", () => {
  test("abbreviation, money, amounts", () => {
    expect([abbreviate("12345678"), abbreviate("123456789"), abbreviate("zk_abcdefghijklmnop")]).toEqual(["12345678", "123...789", "zk_...nop"]);
    expect([money(12.5), money(3), money(0.5), money(12), money(1.239)]).toEqual(["12.5", "3", "0.5", "12", "1.24"]);
    expect([centsOf("19.99"), centsOf("0"), centsOf(""), centsOf("-5"), centsOf("abc"), centsOf("0.01"), centsOf("1e300")]).toEqual([
      1999, undefined, undefined, undefined, undefined, 1, undefined,
    ]);
    expect([transferAmountOf(""), transferAmountOf("2.5"), transferAmountOf("-1"), transferAmountOf("Infinity"), transferAmountOf("1e400"), transferAmountOf("x")]).toEqual([
      0, 2.5, undefined, undefined, undefined, undefined,
    ]);
  });

  test("update texts follow the events; a Started without length gives total 0", () => {
    const p = createUpdateProgress();
    expect(p({ event: "Started", data: {} })).toBe("started downloading 0 bytes");
    expect(p({ event: "Progress", data: { chunkLength: 10 } })).toBe("downloaded 10 from 0");
    expect(p({ event: "Progress", data: { chunkLength: 5 } })).toBe("downloaded 15 from 0");
    expect(p({ event: "Finished" })).toBe("download finished");
    const q = createUpdateProgress();
    q({ event: "Started", data: { contentLength: 100 } });
    expect(q({ event: "Progress", data: { chunkLength: 40 } })).toBe("downloaded 40 from 100");
  });

  test("Admin rows largest first, total of all", () => {
    const list = [{ email: "a", credits: { available: 0.5 } }, { email: "b", credits: { available: 12 } }, { email: "c" }];
    expect(adminRows(list).map((u) => u.email)).toEqual(["b", "a", "c"]);
    expect(money(adminTotal(list))).toBe("12.5");
    expect(adminTotal([])).toBe(0);
  });

  test("unit tests build with the test publishable key", () => {
    expect(PUBLISHABLE_KEY.startsWith("pk_test_")).toBe(true);
  });
});

describe("workers", () => {
  const now = 1_800_000_000_000;
  const w = (o: Partial<WorkerRecord>): WorkerRecord => ({ id: "w", kind: "PEER", status: "ACTIVE", updated_at: now - 1000, ...o });
  test.each([
    ["fresh active", w({}), "Running"],
    ["61 s old while ACTIVE", w({ updated_at: now - 61_000 }), "Not responding"],
    ["2 min ahead", w({ updated_at: now + 120_000 }), "Status unknown"],
    ["no stamp", w({ updated_at: undefined }), "Status unknown"],
    ["DESTROY whatever the status", w({ kind: "CLOUD", status: "WORKING", cloud_config: { status: "DESTROY" } }), "Stopped"],
    ["cloud starting", w({ kind: "CLOUD", status: "ACTIVE", updated_at: undefined, cloud_config: { status: "LOADING" } }), "Starting"],
    ["cloud working is not starting", w({ kind: "CLOUD", status: "WORKING", cloud_config: { status: "LOADING" } }), "Working"],
    ["inactive", w({ status: "INACTIVE" }), "Inactive"],
    ["error", w({ status: "ERROR" }), "Error"],
    ["assigned", w({ status: "ASSIGNED" }), "Assigned"],
  ])("%s", (_n, worker, label) => {
    expect(workerStatus(worker, now).label).toBe(label);
  });

  test("idle editor texts", () => {
    expect([idleValid("abc"), idleValid("0"), idleValid(""), idleValid("", false), idleValid("2.5"), idleValid("-1")]).toEqual([
      false, false, true, false, true, false,
    ]);
  });
});

let t: MemoryTransport;
beforeEach(() => {
  t = createMemoryTransport({ model_list: () => new Promise(() => undefined), api_logout: () => null });
  useTransport(t);
});
afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = "";
});

describe("stores", () => {
  test("the farms list follows ids, not only the length", async () => {
    let reply = [{ id: "a" }, { id: "b" }];
    t.handle("my_farms", () => reply);
    await createRoot(async (dispose) => {
      const store = createFarmsStore();
      await store.getFarms();
      expect(store.farms().map((f) => f.id)).toEqual(["a", "b"]);
      reply = [{ id: "a" }, { id: "c" }];
      await store.getFarms();
      expect(store.farms().map((f) => f.id)).toEqual(["a", "c"]);
      const kept = store.farms();
      reply = [{ id: "a", name: "renamed" } as never, { id: "c" }];
      await store.getFarms();
      expect(store.farms()).toBe(kept);
      dispose();
    });
  });

  test("workers page by 50 until a short page", async () => {
    const all = Array.from({ length: 120 }, (_, i) => ({ id: `w${i}`, kind: i % 2 ? "CLOUD" : "PEER" }));
    t.handle("my_workers", (a) => all.slice(a.offset as number, (a.offset as number) + (a.limit as number)));
    await createRoot(async (dispose) => {
      const store = createWorkersStore();
      await store.getWorkers();
      expect(store.workers()).toHaveLength(120);
      expect(t.calls.filter((c) => c.command === "my_workers").map((c) => c.args.offset)).toEqual([0, 50, 100]);
      dispose();
    });
  });
});

const tick = () => new Promise((r) => setTimeout(r, 0));

const mount = (node: () => unknown) => mountInUi(() => node() as never);
const input = (el: Element | null, value: string) => {
  const i = el as HTMLInputElement;
  i.value = value;
  i.dispatchEvent(new Event("input", { bubbles: true }));
};
const submit = (root: Element) => root.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));

describe("sign-in card", () => {
  test("the email is sent trimmed, the password as typed; a 401 detail shows", async () => {
    t.handle("api_get_me", () => {
      throw err("http", 401, "Sign in to continue");
    });
    t.handle("api_login", () => {
      throw err("http", 401, '{"detail":"Wrong password"}');
    });
    const { root, dispose } = mount(() => <SignInCard onRegister={() => undefined} />);
    input(root.querySelector('input[type="email"]'), "  me@example.com ");
    input(root.querySelector("#login-password"), " secret ");
    submit(root);
    for (let i = 0; i < 5; i++) await tick();
    expect(t.calls.find((c) => c.command === "api_login")!.args).toEqual({ input: { email: "me@example.com", password: " secret " } });
    expect(root.querySelector(".login-error")!.textContent).toBe("Sign-in failed (HTTP 401): Wrong password");
    expect((root.querySelector("#login-password") as HTMLInputElement).value).toBe("");
    dispose();
  });

  test("a mode switch discards a pending reply; an empty email requests nothing", async () => {
    t.handle("api_get_me", () => ({ id: "u1" }));
    let fail!: (e: unknown) => void;
    t.handle("request_reset_password", () => new Promise((_, rej) => (fail = rej)));
    const { root, dispose } = mount(() => <SignInCard onRegister={() => undefined} />);
    (root.querySelector(".login-reset") as HTMLButtonElement).click();
    submit(root);
    await tick();
    expect(t.calls.some((c) => c.command === "request_reset_password")).toBe(false);
    input(root.querySelector('input[type="email"]'), "me@example.com");
    submit(root);
    await tick();
    (root.querySelector(".login-reset") as HTMLButtonElement).click();
    fail(err("http", 500, "boom"));
    for (let i = 0; i < 5; i++) await tick();
    expect(root.querySelector(".login-error")).toBeNull();
    expect(root.querySelector("h2")!.textContent).toBe("Welcome back");
    dispose();
  });

  test("set-password whose sign-in fails: back in login with both lines", async () => {
    t.handle("api_get_me", () => ({ id: "u1" }));
    t.handle("request_reset_password", () => null);
    t.handle("set_password", () => null);
    t.handle("api_login", () => {
      throw err("network", null, "down");
    });
    const { root, dispose } = mount(() => <SignInCard onRegister={() => undefined} />);
    (root.querySelector(".login-reset") as HTMLButtonElement).click();
    input(root.querySelector('input[type="email"]'), " me@example.com ");
    submit(root);
    for (let i = 0; i < 5; i++) await tick();
    expect(root.querySelector("h2")!.textContent).toBe("Set a new password");
    input(root.querySelector('input[autocomplete="one-time-code"]'), " 1234 ");
    input(root.querySelector("#login-password"), "new pass");
    input(root.querySelector('input[aria-label="Confirm password"]'), "other");
    submit(root);
    await tick();
    expect(root.querySelector(".login-error")!.textContent).toBe("Passwords must match.");
    input(root.querySelector('input[aria-label="Confirm password"]'), "new pass");
    submit(root);
    for (let i = 0; i < 8; i++) await tick();
    expect(t.calls.find((c) => c.command === "set_password")!.args).toEqual({ input: { new_password: "new pass", code: "1234" } });
    expect(t.calls.find((c) => c.command === "api_login")!.args).toEqual({ input: { email: "me@example.com", password: "new pass" } });
    expect(root.querySelector("h2")!.textContent).toBe("Welcome back");
    expect(root.querySelector(".login-success")!.textContent).toBe("Your password has been updated. Sign in with your new password.");
    expect(root.querySelector(".login-error")!.textContent).toBe(`Sign-in failed: ${UNREACHABLE}`);
    dispose();
  });
});

describe("registration card", () => {
  test("field checks, agreement, and a failed sign-in keeps the account created", async () => {
    t.handle("system_info", () => ({ machine_id: "m-1" }));
    t.handle("api_register", () => null);
    let logins = 0;
    t.handle("api_login", () => {
      logins++;
      throw err("http", 500, "");
    });
    const { root, dispose } = mount(() => <RegisterCard finished={() => undefined} />);
    await tick();
    submit(root);
    expect(root.querySelector(".login-error")!.textContent).toBe("All fields are required");
    input(root.querySelector('input[aria-label="Name"]'), " Ann ");
    input(root.querySelector('input[aria-label="Email"]'), " Ann@Example.com ");
    input(root.querySelector('input[aria-label="Password"]'), "pw");
    input(root.querySelector('input[aria-label="Confirm password"]'), "px");
    submit(root);
    expect(root.querySelector(".login-error")!.textContent).toBe("Passwords must match");
    input(root.querySelector('input[aria-label="Confirm password"]'), "pw");
    submit(root);
    const agree = [...document.querySelectorAll("button")].find((b) => b.textContent === "Agree")!;
    agree.click();
    for (let i = 0; i < 8; i++) await tick();
    expect(t.calls.find((c) => c.command === "api_register")!.args).toEqual({ input: { email: "ann@example.com", password: "pw", name: "Ann", machine_id: "m-1" } });
    expect(root.querySelector(".login-error")!.textContent).toBe("Account created, but sign-in failed (HTTP 500): Please try again.");
    expect(root.querySelector(".login-submit")!.textContent).toBe("Sign in to your new account");
    submit(root);
    for (let i = 0; i < 8; i++) await tick();
    expect(t.calls.filter((c) => c.command === "api_register")).toHaveLength(1);
    expect(logins).toBe(2);
    dispose();
  });
});

describe("update", () => {
  test("the restart waits until nothing renders; texts follow the channel", async () => {
    vi.useFakeTimers();
    const shown: string[] = [];
    let busyAnswers = [true, true, false];
    t.handle("plugin:updater|check", () => ({ rid: 7, version: "0.13.0", date: "2026-12-01", body: "fixes" }));
    t.handle("plugin:updater|download_and_install", (a) => {
      const id = Number(String(a.onEvent).split(":")[1]);
      t.emit(`channel:${id}`, { index: 1, message: { event: "Progress", data: { chunkLength: 3 } } });
      t.emit(`channel:${id}`, { index: 0, message: { event: "Started", data: { contentLength: 10 } } });
      t.emit(`channel:${id}`, { index: 2, message: { event: "Finished" } });
      return null;
    });
    t.handle("plugin:process|restart", () => null);
    let install: (() => Promise<void>) | undefined;
    const failures: unknown[] = [];
    await runUpdateCheck({
      show: (s) => shown.push(s),
      offer: (s, go) => { shown.push(s); install = go; },
      checkFailed: (e) => failures.push(e),
      installFailed: (e) => failures.push(e),
      busy: async () => busyAnswers.shift() ?? false,
    });
    // Offered only: nothing downloads or installs before the user says yes.
    expect(shown).toEqual(["found update 0.13.0 from 2026-12-01 with notes fixes"]);
    expect(t.calls.some((c) => c.command === "plugin:updater|download_and_install")).toBe(false);
    const done = install!();
    void install!(); // a second click while it runs starts nothing more
    await vi.advanceTimersByTimeAsync(IDLE_POLL_MS);
    expect(t.calls.some((c) => c.command === "plugin:process|restart")).toBe(false);
    await vi.advanceTimersByTimeAsync(IDLE_POLL_MS * 2);
    await done;
    expect(t.calls.filter((c) => c.command === "plugin:process|restart")).toHaveLength(1);
    expect(t.calls.filter((c) => c.command === "plugin:updater|download_and_install")).toHaveLength(1);
    expect(failures).toEqual([]);
    expect(shown).toEqual([
      "found update 0.13.0 from 2026-12-01 with notes fixes", "started downloading 10 bytes", "downloaded 3 from 10",
      "download finished", "update installed",
    ]);
    busyAnswers = [];
  });

  test("no update offered shows nothing", async () => {
    t.handle("plugin:updater|check", () => null);
    const shown: string[] = [];
    const deps = {
      show: (s: string) => shown.push(s), offer: (s: string) => shown.push(s),
      checkFailed: (e: unknown) => shown.push(`check: ${String(e)}`), installFailed: (e: unknown) => shown.push(`install: ${String(e)}`),
      busy: async () => false,
    };
    await runUpdateCheck(deps);
    expect(shown).toEqual([]);
    // A check that cannot reach the service is a check failure, not a text.
    t.handle("plugin:updater|check", () => { throw "error in transport: could not resolve host"; });
    await runUpdateCheck(deps);
    expect(shown).toEqual(["check: error in transport: could not resolve host"]);
  });
});

describe("worker list and idle editor", () => {
  test("120 workers of which 60 cloud: pages until more than 50 kept, shows 50, more exist", async () => {
    const all = Array.from({ length: 120 }, (_, i) => ({ id: `w${i}`, kind: i % 2 ? "CLOUD" : "PEER" }));
    const offsets: number[] = [];
    const { readWorkerRows } = await import("../../src/network/Workers");
    const r = await readWorkerRows(async (o) => (offsets.push(o), all.slice(o, o + 50)), 50, false);
    expect([r.rows.length, r.more, offsets]).toEqual([50, true, [0, 50, 100]]);
    expect(r.rows.every((w) => w.kind === "CLOUD")).toBe(true);
    const peers = await readWorkerRows(async (o) => all.slice(o, o + 50), 50, true);
    expect([peers.rows.length, peers.more]).toEqual([50, true]);
  });

  test("'abc' and '0' disable saving with the message; an edit survives a refresh of the same value", async () => {
    const { IdleTimeoutEditor } = await import("../../src/network/Workers");
    const { createSignal } = await import("solid-js");
    const saved: (number | null)[] = [];
    const [secs, setSecs] = createSignal<number | null>(900);
    const root = document.createElement("div");
    document.body.append(root);
    const dispose = render(() => <IdleTimeoutEditor seconds={secs()} save={async (s) => void saved.push(s)} />, root);
    const field = root.querySelector("input") as HTMLInputElement;
    const saveButton = [...root.querySelectorAll("button")].find((b) => b.textContent === "Save timeout")!;
    expect(field.value).toBe("15");
    expect(saveButton.disabled).toBe(true);
    for (const bad of ["0", "-3"]) {
      input(field, bad);
      expect(saveButton.disabled).toBe(true);
      expect(root.textContent).toContain("Enter a positive number of minutes.");
    }
    input(field, "20");
    setSecs(900);
    expect(field.value).toBe("20");
    setSecs(600);
    expect(field.value).toBe("20");
    saveButton.click();
    await tick();
    expect(saved).toEqual([1200]);
    dispose();
  });
});
