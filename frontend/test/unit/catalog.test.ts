import { createRoot } from "solid-js";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ApiError } from "../../src/ipc/errors";
import type { Session } from "../../src/ipc/session";
import {
  CATALOG_DUPLICATE,
  CATALOG_INVALID,
  CATALOG_UNSUPPORTED,
  catalogDefaults,
  catalogEntryKey,
  differsFromCatalogDefaults,
  findCatalogModel,
  validateModelCatalog,
  type AvailableModel,
  type ModelCatalog,
} from "../../src/state/catalog";
import { builtInModelCatalog } from "../../src/state/catalogData";
import { CATALOG_STORAGE_KEY, createModelCatalog } from "../../src/state/modelCatalog";
import { UNREACHABLE_TEXT } from "../../src/state/messages";
import { baseRecord } from "../../src/state/generate";
import routesTable from "../contract/catalogue-routes.json";

const clone = (): ModelCatalog => structuredClone(builtInModelCatalog);
const model = (over: Partial<AvailableModel> = {}): AvailableModel => ({
  pipeline: "SDXL", reponame: "a/b", modelfiles: [], supports_reference_images: true, max_reference_images: 1,
  architecture: { input_modalities: ["text"], output_modalities: ["image"] }, ...over,
});
const messageOf = (f: () => unknown) => {
  try {
    f();
  } catch (e) {
    expect(e).toBeInstanceOf(ApiError);
    return (e as ApiError).message;
  }
  return "valid";
};

describe("built-in catalogue", () => {
  test("validates, 99 entries, 18 pipelines", () => {
    expect(validateModelCatalog(builtInModelCatalog)).toBe(builtInModelCatalog);
    expect(builtInModelCatalog.models).toHaveLength(99);
    expect(builtInModelCatalog.pipelines).toHaveLength(18);
    const perPipeline = Object.fromEntries(builtInModelCatalog.pipelines.map((p) => [p, builtInModelCatalog.models.filter((m) => m.pipeline === p).length]));
    expect(perPipeline).toMatchObject({ "Z-IMAGE": 3, FLUX_DEV_Q: 18, SDXL: 30, DIFFUSERS_QWEN_IMAGE: 11, "DIFFUSERS_FLUX.2": 5 });
  });
});

describe("catalogue routes", () => {
  // The back end checks every pair of this table against its script table
  // and generators (tests/app/catalogue_routes_test.cpp); here the table must
  // be exactly what the page can queue.
  test("the contract table lists every (pipeline, repository) of the built-in catalogue, in order", () => {
    const pairs: [string, string][] = [];
    for (const m of builtInModelCatalog.models) {
      if (!pairs.some(([p, r]) => p === m.pipeline && r === m.reponame)) pairs.push([m.pipeline, m.reponame]);
    }
    expect(routesTable.routes).toEqual(pairs);
  });
  test("the default render is a pair of the table", () => {
    const r = baseRecord(1);
    expect(routesTable.routes).toContainEqual([r.pipeline, r.reponame]);
    expect(r.reponame).toBe("zelv-labs/Z-Image-Turbo-BF16");
  });
});

describe("validation", () => {
  const cases: [string, (c: ModelCatalog) => unknown, string][] = [
    ["schema 2", (c) => ({ ...c, schema_version: 2 }), CATALOG_UNSUPPORTED],
    ["a list", () => [], CATALOG_UNSUPPORTED],
    ["null", () => null, CATALOG_UNSUPPORTED],
    ["unknown pipeline", (c) => ((c.models[0].pipeline = "NOPE"), c), CATALOG_INVALID],
    ["blank reponame", (c) => ((c.models[0].reponame = "   "), c), CATALOG_INVALID],
    ["bitdepth 0", (c) => ((c.models[0].bitdepth = 0), c), CATALOG_INVALID],
    ["bitdepth fractional", (c) => ((c.models[0].bitdepth = 16.5), c), CATALOG_INVALID],
    ["bitdepth null is absent", (c) => ((c.models[0].bitdepth = null as unknown as number), c), "valid"],
    ["img2img_mode other", (c) => ((c.models[0].default_parameters = { img2img_mode: "Other" as "Guide" }), c), CATALOG_INVALID],
    ["steps infinite", (c) => ((c.models[0].default_parameters = { steps: Infinity }), c), CATALOG_INVALID],
    ["lora group not a list", (c) => ((c.lora_groups.qwen = {} as never), c), CATALOG_INVALID],
    ["lora by pipeline not texts", (c) => ((c.lora_groups_by_pipeline.SDXL = [1] as never), c), CATALOG_INVALID],
    ["empty-name file duplicates empty list", (c) => ((c.models = [model({ modelfiles: [""] }), model({ modelfiles: [] })]), c), CATALOG_DUPLICATE],
    ["bitdepth 16 and 32 differ", (c) => ((c.models = [model({ bitdepth: 16 }), model({ bitdepth: 32 })]), c), "valid"],
    ["unknown keys stay", (c) => ({ ...c, extra: 1 }), "valid"],
  ];
  test.each(cases)("%s", (_n, make, want) => {
    expect(messageOf(() => validateModelCatalog(make(clone())))).toBe(want);
  });
});

describe("lookup, defaults and difference", () => {
  test("entry key drops empty file names", () => {
    expect(catalogEntryKey(model({ modelfiles: ["", "x"], bitdepth: 16 }))).toBe('["SDXL","a/b",16,["x"]]');
  });
  test("findCatalogModel matches bit depth and files in order", () => {
    const c = { ...clone(), models: [model({ bitdepth: 32 }), model({ bitdepth: 16 }), model({ reponame: "f/g", modelfiles: ["1", "2"] })] };
    expect(findCatalogModel(c, { pipeline: "SDXL", reponame: "a/b", bitdepth: 16 })).toBe(c.models[1]);
    expect(findCatalogModel(c, { pipeline: "SDXL", reponame: "f/g", repofiles: ["1", "", "2"] })).toBe(c.models[2]);
    expect(findCatalogModel(c, { pipeline: "SDXL", reponame: "f/g", repofiles: ["2", "1"] })).toBeUndefined();
  });
  test("defaults follow supported_parameters and never carry the size", () => {
    const m = model({ default_parameters: { width: 512, height: 512, steps: 4, scheduler: "EULER", guidance: 2 }, supported_parameters: ["steps", "guidance"] });
    expect(catalogDefaults(m)).toEqual({ steps: 4, guidance: 2 });
    expect(catalogDefaults(undefined)).toEqual({});
  });
  test("differsFromCatalogDefaults tolerates rounding", () => {
    const m = model({ default_parameters: { guidance: 7.5 } });
    expect(differsFromCatalogDefaults({ guidance: 7.5000001 }, m)).toBe(false);
    expect(differsFromCatalogDefaults({ guidance: 7.51 }, m)).toBe(true);
    expect(differsFromCatalogDefaults({ guidance: NaN }, m)).toBe(true);
  });
});

describe("catalogue store", () => {
  let storage: Map<string, string>;
  let listeners: ((s: Session) => void)[];
  const store = () => ({ getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => void storage.set(k, v) });
  const session = (generation: number): Session => ({ generation, status: "signed-out" });
  const make = (load: () => Promise<unknown>) =>
    createRoot(() =>
      createModelCatalog({
        load,
        storage: store(),
        subscribeSession: (l) => {
          listeners.push(l);
          l(session(0));
          return () => undefined;
        },
      }),
    );
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-01-01T00:00:00Z"));
    storage = new Map();
    listeners = [];
  });
  afterEach(() => vi.useRealTimers());

  const server = { ...structuredClone(builtInModelCatalog), pipelines: [...builtInModelCatalog.pipelines] };

  test("a stored copy 100 s old is used and not fetched until the timer", async () => {
    storage.set(CATALOG_STORAGE_KEY, JSON.stringify({ updatedAt: Date.now() - 100_000, catalog: builtInModelCatalog }));
    const load = vi.fn(async () => server);
    const s = make(load);
    expect(s.state.source).toBe("cached");
    expect(load).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(300_000);
    expect(load).toHaveBeenCalledTimes(1);
    expect(s.state.source).toBe("server");
    s.dispose();
  });

  test("a stored copy 400 s old is fetched at once; one in the future or corrupt is ignored", async () => {
    for (const [text, source] of [
      [JSON.stringify({ updatedAt: Date.now() - 400_000, catalog: builtInModelCatalog }), "cached"],
      [JSON.stringify({ updatedAt: Date.now() + 60_000, catalog: builtInModelCatalog }), "bundled"],
      ["{not json", "bundled"],
      [JSON.stringify({ updatedAt: Date.now(), catalog: { schema_version: 1 } }), "bundled"],
    ] as const) {
      storage.set(CATALOG_STORAGE_KEY, text);
      const load = vi.fn(() => new Promise<unknown>(() => undefined));
      const s = make(load);
      expect(s.state.source).toBe(source);
      expect(load).toHaveBeenCalledTimes(1);
      s.dispose();
    }
  });

  test("refresh twice shares one request; success stores a copy", async () => {
    const load = vi.fn(async () => server);
    const s = make(load);
    await vi.runOnlyPendingTimersAsync();
    load.mockClear();
    const a = s.refresh(true);
    const b = s.refresh(true);
    expect(a).toBe(b);
    await a;
    expect(load).toHaveBeenCalledTimes(1);
    expect(JSON.parse(storage.get(CATALOG_STORAGE_KEY)!).catalog.models).toHaveLength(99);
    s.dispose();
  });

  test("an invalid answer keeps the shown catalogue and sets the error", async () => {
    const load = vi.fn(async () => ({ ...server, schema_version: 2 }));
    const s = make(load);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.state.source).toBe("bundled");
    expect(s.state.value.models).toHaveLength(99);
    expect(s.state.error).toBe(CATALOG_UNSUPPORTED);
    expect(s.state.loading).toBe(false);
    s.dispose();
  });

  test("an unreachable service reads as one plain sentence, the raw text only in the console", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const raw = "error in transport: Couldn't connect to server: Failed to connect to 127.0.0.1 port 9";
    const s = make(vi.fn(async () => {
      throw raw;
    }));
    await vi.advanceTimersByTimeAsync(0);
    expect(s.state.error).toBe(UNREACHABLE_TEXT);
    expect(warn.mock.calls.flat().join(" ")).toContain(raw);
    warn.mockRestore();
    s.dispose();
  });

  test("a late answer after a session change is dropped", async () => {
    let resolve!: (v: unknown) => void;
    const load = vi.fn(() => new Promise<unknown>((r) => (resolve = r)));
    const s = make(load);
    const first = resolve;
    listeners[0](session(1));
    first(server);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.state.source).toBe("bundled");
    expect(s.state.loading).toBe(true);
    resolve(server);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.state.source).toBe("server");
    s.dispose();
  });
});
