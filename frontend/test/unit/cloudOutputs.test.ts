import { createRoot } from "solid-js";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createApiClient } from "../../src/ipc/session";
import { createMemoryTransport, type MemoryTransport } from "../../src/ipc/transport";
import { cardErrorText, createMediaSessions, createOutputsList, MSG_BUSY, MSG_TOO_MANY, type Job } from "../../src/cloud/outputs";

const job = (n: number, o: Partial<Job> = {}): Job => ({
  id: `j${String(n).padStart(3, "0")}`, user_id: "u1", status: "FINISHED", render_files: [`f${n}`], render: { pos: `p${n}` }, ...o,
});

let t: MemoryTransport;
let store: Job[];
beforeEach(() => {
  store = [];
  t = createMemoryTransport({
    api_login: () => null,
    api_get_me: () => ({ id: "u1" }),
    api_logout: () => null,
    network_render_get_all: (a) => store.slice(a.offset as number, (a.offset as number) + (a.limit as number)),
    network_render_stream: (a) => ({ path: `/tmp/${a.id}.png`, filename: `${a.id}.png`, mime: "image/png", saved: a.purpose === "download" }),
    network_render_stream_release: () => null,
  });
});
afterEach(() => vi.useRealTimers());
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
};

describe("outputs list", () => {
  test("a page of 20 with 5 finished shows 5 and offers more; refresh merges; remove lowers the offset", () =>
    createRoot(async (dispose) => {
      store = Array.from({ length: 25 }, (_, i) => job(i, { status: i % 4 === 0 ? "FINISHED" : "QUEUED" }));
      const client = createApiClient(t, () => "r");
      const list = createOutputsList(client);
      await client.invoke("api_login", { input: {} });
      await settle();
      expect(list.jobs().map((j) => j.id)).toEqual(["j000", "j004", "j008", "j012", "j016"]);
      expect(list.hasMore()).toBe(true);
      await list.loadMore();
      expect(list.jobs()).toHaveLength(7);
      expect(list.hasMore()).toBe(false);
      const kept = list.jobs()[0];
      store[4] = job(4, { render_files: ["f4", "g4"] });
      await list.refresh();
      expect(list.jobs()[0]).toBe(kept);
      expect(list.jobs()[1].render_files).toEqual(["f4", "g4"]);
      expect(list.jobs()).toHaveLength(7);
      list.remove("j000");
      expect(list.jobs().map((j) => j.id)).not.toContain("j000");
      store[0] = job(0);
      await list.refresh();
      expect(list.jobs().map((j) => j.id)).not.toContain("j000");
      list.dispose();
      dispose();
    }));

  test("other users' jobs and empty outputs are left out; a failed refresh is what retry repeats", () =>
    createRoot(async (dispose) => {
      store = [job(1, { user_id: "u2" }), job(2, { render_files: [] }), job(3)];
      const client = createApiClient(t, () => "r");
      const list = createOutputsList(client);
      await client.invoke("api_login", { input: {} });
      await settle();
      expect(list.jobs().map((j) => j.id)).toEqual(["j003"]);
      t.handle("network_render_get_all", () => {
        throw JSON.stringify({ kind: "http", status: 500, message: "down" });
      });
      await list.refresh();
      expect(list.error()).toBe("down");
      t.handle("network_render_get_all", () => [job(3), job(4)]);
      await list.retry();
      expect(list.error()).toBe("");
      expect(list.jobs().map((j) => j.id)).toEqual(["j003", "j004"]);
      await client.invoke("api_logout");
      expect(list.jobs()).toEqual([]);
      expect(list.signedIn()).toBe(false);
      list.dispose();
      dispose();
    }));
});

describe("media sessions", () => {
  test("the ninth open and the third concurrent request are refused; sign-out releases all once", () =>
    createRoot(async (dispose) => {
      let n = 0;
      const client = createApiClient(t, () => `req-${++n}`);
      const media = createMediaSessions(client);
      await client.invoke("api_login", { input: {} });
      const leases = [];
      for (let i = 0; i < 8; i++) leases.push(await media.open(`f${i}`, "preview"));
      await expect(media.open("f9", "preview")).rejects.toMatchObject({ kind: "boundary", message: MSG_TOO_MANY });
      leases.pop()!.release();
      leases.pop()!.release();
      leases.pop()!.release();
      const hold: ((v: unknown) => void)[] = [];
      t.handle("network_render_stream", () => new Promise((r) => hold.push(r)));
      const a = media.open("x1", "preview");
      const b = media.open("x2", "preview");
      await expect(media.open("x3", "preview")).rejects.toMatchObject({ kind: "boundary", message: MSG_BUSY });
      hold.forEach((r) => r({ path: "/tmp/x.png", filename: "x.png" }));
      await a;
      await b;
      expect(media.count()).toBe(7);
      await client.invoke("api_logout");
      expect(media.count()).toBe(0);
      const released = t.calls.filter((c) => c.command === "network_render_stream_release").map((c) => c.args.requestId);
      expect(new Set(released).size).toBe(released.length);
      expect(released).toHaveLength(10);
      await expect(media.open("f1", "preview")).rejects.toMatchObject({ status: 401 });
      media.dispose();
      dispose();
    }));

  test("card texts by status", () => {
    const e = (status: number) => JSON.stringify({ kind: "http", status, message: "x" });
    expect([cardErrorText(e(401)), cardErrorText(e(403)), cardErrorText(e(404)), cardErrorText(e(500))]).toEqual([
      "Your session expired. Sign in again.", "You do not have access to this output.", "This output has expired or is no longer available.", "x",
    ]);
  });
});

describe("preview queue", () => {
  test("at most 5 previews wait for their picture; a settled one lets the next start", async () => {
    const { createPreviewQueue } = await import("../../src/cloud/outputs");
    const q = createPreviewQueue();
    const settle: (() => void)[] = [];
    let started = 0;
    const tasks = Array.from({ length: 8 }, () => (opened: () => void) => {
      started++;
      queueMicrotask(opened);
      return new Promise<void>((r) => settle.push(r));
    });
    const cancels = tasks.map((t) => q.enqueue(t));
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect([started, q.activeCount(), q.waitingCount()]).toEqual([5, 5, 3]);
    cancels[7]();
    settle[0]();
    await new Promise((r) => setTimeout(r, 0));
    expect([started, q.activeCount(), q.waitingCount()]).toEqual([6, 5, 1]);
    settle.forEach((r) => r());
    await new Promise((r) => setTimeout(r, 0));
    settle.forEach((r) => r());
    await new Promise((r) => setTimeout(r, 0));
    expect([started, q.activeCount(), q.waitingCount()]).toEqual([7, 0, 0]);
  });
});
