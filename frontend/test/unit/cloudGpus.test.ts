import { createRoot } from "solid-js";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import {
  createCloudGpuCatalog, createCloudGpuQueue, INVALID_CATALOG, MINUTES_INVALID, NO_CAPACITY_DETAIL, sortGpus, STORAGE_KEY,
  validMinutes, type CloudGpu,
} from "../../src/network/cloudGpus";

const gpu = (id: string, o: Partial<CloudGpu> = {}): CloudGpu => ({
  id, name: id.toUpperCase(), memory: 24, secure: true, community: true, manufacturer: "NVIDIA",
  price: { secure: 0.5, community: 0.4 }, maxCount: { secure: 4, community: 4 }, availability: "HIGH", ...o,
});

function memoryStorage(initial: Record<string, string> = {}) {
  const m = new Map(Object.entries(initial));
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
}

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
afterEach(() => vi.useRealTimers());

function catalogWith(reply: () => unknown, storage = memoryStorage()) {
  const c = createCloudGpuCatalog({ load: async () => reply(), storage });
  c.setEnabled(true);
  return c;
}

describe("catalogue", () => {
  test("HIGH is held against NONE for 30 s; a vanished GPU stays as NONE and leaves the grid after 30 s", () =>
    createRoot(async (dispose) => {
      let gpus = [gpu("a"), gpu("b")];
      const c = catalogWith(() => ({ gpus }));
      await c.refreshGpuOptions(true);
      gpus = [gpu("a", { availability: "NONE" })];
      vi.advanceTimersByTime(10_000);
      await c.refreshGpuOptions(true);
      expect(c.cloudGpus().map((g) => [g.id, g.availability])).toEqual([["a", "HIGH"], ["b", "HIGH"]]);
      vi.advanceTimersByTime(19_999);
      await c.refreshGpuOptions(true);
      expect(c.cloudGpus().map((g) => g.availability)).toEqual(["HIGH", "HIGH"]);
      expect(c.recentCloudGpus(Date.now()).map((g) => g.id)).toEqual(["a", "b"]);
      vi.advanceTimersByTime(1);
      await c.refreshGpuOptions(true);
      expect(c.cloudGpus().map((g) => [g.id, g.availability])).toEqual([["a", "NONE"], ["b", "NONE"]]);
      expect(c.recentCloudGpus(Date.now())).toEqual([]);
      expect(c.gpuOptions()).toEqual(["a", "b"]);
      dispose();
    }));

  test("a GPU not available in the last 30 s changes at once; new GPUs append by name", () =>
    createRoot(async (dispose) => {
      let gpus = [gpu("z", { availability: "NONE" })];
      const c = catalogWith(() => ({ gpus }));
      await c.refreshGpuOptions(true);
      gpus = [gpu("z", { availability: "LOW" }), gpu("y", { name: "B" }), gpu("x", { name: "A" })];
      await c.refreshGpuOptions(true);
      expect(c.cloudGpus().map((g) => [g.id, g.availability])).toEqual([["z", "LOW"], ["x", "HIGH"], ["y", "HIGH"]]);
      dispose();
    }));

  test("an invalid reply keeps the lists; the minimum interval holds unless forced", () =>
    createRoot(async (dispose) => {
      let reply: unknown = { gpus: [gpu("a")] };
      let calls = 0;
      const c = createCloudGpuCatalog({ load: async () => (calls++, reply), storage: memoryStorage() });
      c.setEnabled(true);
      await c.refreshGpuOptions();
      await c.refreshGpuOptions();
      expect(calls).toBe(1);
      reply = { gpus: [{ ...gpu("b"), memory: -1 }] };
      await c.refreshGpuOptions(true);
      expect(c.gpuOptionsError()).toBe(INVALID_CATALOG);
      expect(c.gpuOptions()).toEqual(["a"]);
      dispose();
    }));

  test("the stored copy is used on the first call; an invalid one is ignored", () =>
    createRoot(async (dispose) => {
      const never = () => new Promise(() => undefined);
      const good = createCloudGpuCatalog({ load: never, storage: memoryStorage({ [STORAGE_KEY]: JSON.stringify([gpu("s")]) }) });
      good.setEnabled(true);
      void good.refreshGpuOptions();
      expect(good.gpuOptions()).toEqual(["s"]);
      const bad = createCloudGpuCatalog({ load: never, storage: memoryStorage({ [STORAGE_KEY]: JSON.stringify([{ id: "" }]) }) });
      bad.setEnabled(true);
      void bad.refreshGpuOptions();
      expect(bad.gpuOptions()).toEqual([]);
      dispose();
    }));

  test("sort ties break by name then id; GPUs without location go last", () => {
    const list = [
      gpu("b", { name: "Same", price: { secure: 1, community: 1 } }),
      gpu("a", { name: "Same", price: { secure: 1, community: 1 } }),
      gpu("c", { name: "Cheap", price: { secure: 0.1, community: 1 }, dataCenters: [{ id: "EU-1", name: " " }] }),
      gpu("d", { name: "Dear", price: { secure: 3, community: 1 }, dataCenters: [{ id: "x", name: "Oslo" }] }),
    ];
    expect(sortGpus(list, "price-asc").map((g) => g.id)).toEqual(["c", "a", "b", "d"]);
    expect(sortGpus(list, "price-desc").map((g) => g.id)).toEqual(["d", "a", "b", "c"]);
    expect(sortGpus(list, "location-asc").map((g) => g.id)).toEqual(["c", "d", "a", "b"]);
    expect(sortGpus(list, "location-desc").map((g) => g.id)).toEqual(["d", "c", "a", "b"]);
  });
});

describe("request queue", () => {
  function setup(catalog: CloudGpu[], create: (a: unknown) => Promise<unknown>, error = () => "") {
    const created: unknown[] = [];
    const q = createCloudGpuQueue({
      catalog: () => catalog,
      error,
      refresh: async () => undefined,
      create: async (a) => {
        created.push(a);
        return create(a);
      },
      uuid: (() => {
        let n = 0;
        return () => `r${++n}`;
      })(),
    });
    q.setAccount("1:u1");
    return { q, created };
  }
  const capacity = JSON.stringify({ status: 400, detail: NO_CAPACITY_DETAIL });
  const http = (status: number, message: string) => JSON.stringify({ kind: "http", status, message });

  test("a 1-minute window against a GPU without capacity expires", () =>
    createRoot(async (dispose) => {
      const { q, created } = setup([gpu("a", { availability: "NONE" })], async () => ({}));
      q.enqueue(gpu("a"), "", 1);
      await vi.advanceTimersByTimeAsync(0);
      expect(q.entries[0].message).toBe("Waiting for Secure Cloud capacity…");
      q.enqueue(gpu("a"), "", 1);
      expect(q.entries).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(60_000);
      expect([q.entries[0].state, q.entries[0].message]).toEqual(["expired", "Retry window ended. No worker was requested."]);
      expect(created).toEqual([]);
      q.dispose();
      dispose();
    }));

  test("a price rise fails without worker_create; a good one creates with the accepted arguments", () =>
    createRoot(async (dispose) => {
      const { q, created } = setup([gpu("a", { price: { secure: 0.6, community: 1 } }), gpu("b")], async () => ({ id: "w1" }));
      q.enqueue(gpu("a"), "", 5);
      q.enqueue(gpu("b"), "  mine ", 5, 600);
      await vi.advanceTimersByTimeAsync(1000);
      expect(q.entries.map((e) => e.state)).toEqual(["failed", "started"]);
      expect(created).toEqual([{ name: "mine", kind: "CLOUD", cloudConfig: { status: "REQUESTED", gpu: "b" }, idleShutdownSecs: 600 }]);
      q.dispose();
      dispose();
    }));

  test.each([
    ["capacity, plain", http(400, capacity), "waiting"],
    ["capacity, wrapped", http(400, `HTTP 400 (body: ${capacity})`), "waiting"],
    ["408 is uncertain", http(408, "timeout"), "uncertain"],
    ["another 4xx fails", http(403, "forbidden"), "failed"],
    ["network is uncertain", JSON.stringify({ kind: "network", status: null, message: "down" }), "uncertain"],
  ])("create failure: %s", (_n, failure, state) =>
    createRoot(async (dispose) => {
      const { q } = setup([gpu("a")], async () => {
        throw failure;
      });
      q.enqueue(gpu("a"), "", 5);
      await vi.advanceTimersByTimeAsync(0);
      expect(q.entries[0].state).toBe(state);
      if (state === "waiting") {
        expect(q.entries[0].message).toBe("Waiting for Secure Cloud capacity…");
        await vi.advanceTimersByTimeAsync(5 * 60_000);
        expect(q.entries[0].message).toMatch(/^Retry window ended\. No worker was started\. /);
      }
      q.dispose();
      dispose();
    }));

  test("a catalogue error keeps retrying with its text; minutes 0, 121 and 2.5 are refused", () =>
    createRoot(async (dispose) => {
      const { q } = setup([gpu("a")], async () => ({}), () => "offline");
      for (const m of [0, 121, 2.5]) {
        expect(validMinutes(m)).toBe(false);
        q.enqueue(gpu("a"), "", m);
      }
      expect(q.entries).toHaveLength(0);
      expect(MINUTES_INVALID).toBe("Choose a whole number from 1 to 120 minutes.");
      q.enqueue(gpu("a"), "", 2);
      await vi.advanceTimersByTimeAsync(0);
      expect(q.entries[0].message).toBe("Availability check failed. Retrying. offline");
      q.setAccount("2:u2");
      expect(q.entries).toHaveLength(0);
      q.dispose();
      dispose();
    }));
});
