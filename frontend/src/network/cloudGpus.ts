// The cloud GPU catalogue (smoothed availability, local-storage copy) and the
// request queue that keeps retrying a GPU until the service has capacity,
// then creates a cloud worker. One of each per page; page event loop only.
import { createSignal } from "solid-js";
import { createStore, produce } from "solid-js/store";
import { toApiError, type ApiError } from "../ipc/errors";

export type Availability = "NONE" | "LOW" | "MEDIUM" | "HIGH";
export interface CloudGpu {
  id: string;
  name: string;
  memory: number;
  secure: boolean;
  community: boolean;
  manufacturer: "NVIDIA" | "AMD" | "UNKNOWN";
  price: { secure: number; community: number; serverless?: number };
  maxCount: { secure: number; community: number };
  availability?: Availability;
  pool?: string;
  minVcpuCount?: number;
  minRam?: number;
  dataCenters?: { id: string; name: string; availability?: string }[];
  cudaVersions?: { version: string; available: boolean }[];
}

export const STORAGE_KEY = "zelv.cloud-gpu-options.v3";
export const MIN_REFRESH_MS = 15_000;
export const HOLD_MS = 30_000;
export const RETRY_MS = 15_000;
export const TICK_MS = 1_000;
export const INVALID_CATALOG = "Invalid cloud GPU catalog response.";

const fin = (v: unknown, min = 0) => typeof v === "number" && Number.isFinite(v) && v >= min;
const optFin = (v: unknown) => v === undefined || (typeof v === "number" && Number.isFinite(v));

export function validGpu(g: unknown): g is CloudGpu {
  if (!g || typeof g !== "object") return false;
  const o = g as Record<string, unknown>;
  const price = o.price as Record<string, unknown> | undefined;
  const max = o.maxCount as Record<string, unknown> | undefined;
  return (
    typeof o.id === "string" && o.id.trim() !== "" && typeof o.name === "string" && fin(o.memory) &&
    typeof o.secure === "boolean" && typeof o.community === "boolean" &&
    (o.manufacturer === "NVIDIA" || o.manufacturer === "AMD" || o.manufacturer === "UNKNOWN") &&
    !!price && fin(price.secure) && fin(price.community) && (price.serverless === undefined || fin(price.serverless)) &&
    !!max && fin(max.secure) && fin(max.community) &&
    (o.availability === undefined || ["NONE", "LOW", "MEDIUM", "HIGH"].includes(o.availability as string)) &&
    (o.pool === undefined || typeof o.pool === "string") && optFin(o.minVcpuCount) && optFin(o.minRam) &&
    (o.dataCenters === undefined || (Array.isArray(o.dataCenters) && o.dataCenters.every((d) => d && typeof d.id === "string" && typeof d.name === "string"))) &&
    (o.cudaVersions === undefined || (Array.isArray(o.cudaVersions) && o.cudaVersions.every((c) => c && typeof c.version === "string" && typeof c.available === "boolean")))
  );
}
export const validList = (v: unknown): v is CloudGpu[] => Array.isArray(v) && v.every(validGpu);

const offered = (g: CloudGpu) => g.secure && g.maxCount.secure >= 1 && (g.availability === "LOW" || g.availability === "MEDIUM" || g.availability === "HIGH");

export interface CatalogDeps {
  load: () => Promise<unknown>;
  now?: () => number;
  storage?: Pick<Storage, "getItem" | "setItem">;
}

export function createCloudGpuCatalog(deps: CatalogDeps) {
  const now = deps.now ?? Date.now;
  const storage = deps.storage ?? (typeof localStorage !== "undefined" ? localStorage : undefined);
  const [cloudGpus, setCloudGpus] = createSignal<CloudGpu[]>([]);
  const [latestCloudGpus, setLatest] = createSignal<CloudGpu[]>([]);
  const [gpuOptionsLoading, setLoading] = createSignal(false);
  const [gpuOptionsError, setError] = createSignal("");
  const [gpuOptionsUpdatedAt, setUpdatedAt] = createSignal<number | undefined>();
  const lastSeen = new Map<string, number>();
  const pending = new Map<string, { value: Availability | undefined; since: number }>();
  let enabled = false;
  let firstCallDone = false;
  let running: Promise<void> | undefined;
  let epoch = 0;

  function refreshGpuOptions(force = false): Promise<void> {
    if (!enabled) return Promise.resolve();
    if (running) return running;
    if (!firstCallDone) {
      firstCallDone = true;
      if (cloudGpus().length === 0) {
        try {
          const stored = JSON.parse(storage?.getItem(STORAGE_KEY) ?? "null");
          if (validList(stored)) setCloudGpus(stored);
        } catch {
          // an unreadable copy is ignored
        }
      }
    }
    const at = gpuOptionsUpdatedAt();
    if (!force && at !== undefined && now() - at < MIN_REFRESH_MS) return Promise.resolve();
    const e = epoch;
    setLoading(true);
    const run = (async () => {
      try {
        const reply = (await deps.load()) as { gpus?: unknown } | null;
        if (e !== epoch) return;
        const gpus = reply?.gpus;
        if (!validList(gpus)) throw new Error(INVALID_CATALOG);
        const t = now();
        const fresh = new Map(gpus.map((g) => [g.id, g]));
        const next: CloudGpu[] = [];
        for (const old of cloudGpus()) {
          const f = fresh.get(old.id) ?? { ...old, availability: "NONE" as Availability };
          const seen = lastSeen.get(old.id);
          const recent = seen !== undefined && t - seen < HOLD_MS;
          if (!recent || f.availability === old.availability) {
            pending.delete(old.id);
            next.push(f);
            continue;
          }
          const p = pending.get(old.id);
          if (!p || p.value !== f.availability) pending.set(old.id, { value: f.availability, since: t });
          const since = pending.get(old.id)!.since;
          if (t - since < HOLD_MS) next.push({ ...f, availability: old.availability });
          else {
            pending.delete(old.id);
            next.push(f);
          }
        }
        const known = new Set(next.map((g) => g.id));
        next.push(...gpus.filter((g) => !known.has(g.id)).sort((a, b) => a.name.localeCompare(b.name)));
        setCloudGpus(next);
        setLatest(gpus);
        setUpdatedAt(t);
        setError("");
        for (const g of gpus) if (offered(g)) lastSeen.set(g.id, t);
        try {
          storage?.setItem(STORAGE_KEY, JSON.stringify(next));
        } catch {
          // storage full or refused: the copy is only a cache
        }
      } catch (err) {
        if (e === epoch) setError(toApiError(err).message);
      } finally {
        if (e === epoch) {
          setLoading(false);
          running = undefined;
        }
      }
    })();
    running = run;
    return run;
  }

  function resetGpuOptions() {
    epoch++;
    running = undefined;
    lastSeen.clear();
    pending.clear();
    setCloudGpus([]);
    setLatest([]);
    setUpdatedAt(undefined);
    setError("");
    setLoading(false);
    firstCallDone = false;
  }

  return {
    cloudGpus, latestCloudGpus, gpuOptionsLoading, gpuOptionsError, gpuOptionsUpdatedAt,
    recentCloudGpus: (at: number) => cloudGpus().filter((g) => {
      const s = lastSeen.get(g.id);
      return s !== undefined && at - s < HOLD_MS;
    }),
    gpuOptions: () => cloudGpus().map((g) => g.id),
    cloudGpuPricePerHour: (id: string) => cloudGpus().find((g) => g.id === id)?.price.secure,
    refreshGpuOptions, resetGpuOptions,
    setEnabled: (on: boolean) => (enabled = on),
  };
}
export type CloudGpuCatalog = ReturnType<typeof createCloudGpuCatalog>;

// ---- sorting

export type SortOrder = "price-asc" | "price-desc" | "memory-desc" | "memory-asc" | "location-asc" | "location-desc";
export const SORT_LABELS: Record<SortOrder, string> = {
  "price-asc": "Price: low to high", "price-desc": "Price: high to low", "memory-desc": "GPU RAM: high to low",
  "memory-asc": "GPU RAM: low to high", "location-asc": "Location: A–Z", "location-desc": "Location: Z–A",
};
export function locations(g: CloudGpu): string[] {
  const names = (g.dataCenters ?? []).map((d) => (d.name.trim() ? d.name.trim() : d.id));
  return [...new Set(names)].sort();
}
export function sortGpus(list: CloudGpu[], order: SortOrder): CloudGpu[] {
  const tie = (a: CloudGpu, b: CloudGpu) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id);
  const by = (a: CloudGpu, b: CloudGpu): number => {
    switch (order) {
      case "price-asc": return a.price.secure - b.price.secure;
      case "price-desc": return b.price.secure - a.price.secure;
      case "memory-asc": return a.memory - b.memory;
      case "memory-desc": return b.memory - a.memory;
      default: {
        const la = locations(a)[0];
        const lb = locations(b)[0];
        if (la === undefined || lb === undefined) return la === lb ? 0 : la === undefined ? 1 : -1;
        return order === "location-asc" ? la.localeCompare(lb) : lb.localeCompare(la);
      }
    }
  };
  return [...list].sort((a, b) => by(a, b) || tie(a, b));
}

// ---- request queue

export type RequestState = "waiting" | "creating" | "started" | "expired" | "failed" | "uncertain";
export interface RequestEntry {
  id: string;
  gpu: CloudGpu;
  name: string;
  minutes: number;
  idleShutdownSecs: number | null;
  deadline: number;
  nextAttempt: number;
  state: RequestState;
  message: string;
  worker?: unknown;
  lastCapacityError?: string;
}

export const MINUTES_INVALID = "Choose a whole number from 1 to 120 minutes.";
export const NO_CAPACITY_DETAIL = "There are no longer any instances available with the requested specifications. Please refresh and try again.";
export const WAITING_CAPACITY = "Waiting for Secure Cloud capacity…";
export const validMinutes = (m: number) => Number.isInteger(m) && m >= 1 && m <= 120;

export function expiryMessage(e: Pick<RequestEntry, "lastCapacityError">) {
  return e.lastCapacityError ? `Retry window ended. No worker was started. ${e.lastCapacityError}` : "Retry window ended. No worker was requested.";
}

// A capacity rejection: HTTP 400 whose message (or the body inside
// "HTTP 400 (body: …)") is JSON with status 400 and the no-instances detail.
export function isCapacityRejection(e: ApiError): boolean {
  if (e.kind !== "http" || e.status !== 400) return false;
  const inner = /^HTTP 400 \(body: (.*)\)$/s.exec(e.message);
  try {
    const body = JSON.parse(inner ? inner[1] : e.message);
    return body?.status === 400 && body?.detail === NO_CAPACITY_DETAIL;
  } catch {
    return false;
  }
}

export interface QueueDeps {
  catalog: () => CloudGpu[];
  error: () => string;
  refresh: () => Promise<void>;
  create: (args: { name: string; kind: "CLOUD"; cloudConfig: { status: "REQUESTED"; gpu: string }; idleShutdownSecs?: number }) => Promise<unknown>;
  now?: () => number;
  uuid?: () => string;
}

export function createCloudGpuQueue(deps: QueueDeps) {
  const clock = deps.now ?? Date.now;
  const uuid = deps.uuid ?? (() => crypto.randomUUID());
  const [entries, setEntries] = createStore<RequestEntry[]>([]);
  const [now, setNow] = createSignal(clock());
  let account = "";
  let disposed = false;
  let passRunning = false;
  let passEpoch = 0;
  let watchers = 0;
  let timer: ReturnType<typeof setInterval> | undefined;

  const patch = (id: string, p: Partial<RequestEntry>) =>
    setEntries(produce((list) => {
      const e = list.find((x) => x.id === id);
      if (e) Object.assign(e, p);
    }));
  const find = (id: string) => entries.find((e) => e.id === id);
  const pendingFor = (gpuId: string) => entries.some((e) => e.gpu.id === gpuId && (e.state === "waiting" || e.state === "creating" || e.state === "uncertain"));

  function updateTicker() {
    const needed = !disposed && (watchers > 0 || entries.some((e) => e.state === "waiting" || e.state === "creating"));
    if (needed && !timer) timer = setInterval(() => void tick(), TICK_MS);
    else if (!needed && timer) {
      clearInterval(timer);
      timer = undefined;
    }
  }

  async function tick() {
    const t = clock();
    setNow(t);
    for (const e of entries) if (e.state === "waiting" && e.deadline <= t) patch(e.id, { state: "expired", message: expiryMessage(e) });
    if (disposed || !account || passRunning) return;
    const due = entries.filter((e) => e.state === "waiting" && e.nextAttempt <= t).map((e) => e.id);
    if (due.length === 0) return;
    passRunning = true;
    const mine = ++passEpoch;
    const alive = () => !disposed && mine === passEpoch;
    try {
      await deps.refresh();
      for (const id of due) {
        if (!alive()) return;
        const e = find(id);
        if (!e || e.state !== "waiting") continue;
        const at = clock();
        if (e.deadline <= at) {
          patch(id, { state: "expired", message: expiryMessage(e) });
          continue;
        }
        patch(id, { nextAttempt: at + RETRY_MS });
        if (deps.error()) {
          patch(id, { message: `Availability check failed. Retrying. ${deps.error()}` });
          continue;
        }
        const g = deps.catalog().find((x) => x.id === e.gpu.id);
        if (!g || g.availability === "NONE" || !g.secure || g.maxCount.secure < 1) {
          patch(id, { message: WAITING_CAPACITY });
          continue;
        }
        if (g.price.secure > e.gpu.price.secure) {
          patch(id, { state: "failed", message: "The hourly price increased. Review the new rate and start again." });
          continue;
        }
        patch(id, { state: "creating", message: "Requesting a worker…" });
        try {
          const worker = await deps.create({
            name: e.name, kind: "CLOUD", cloudConfig: { status: "REQUESTED", gpu: e.gpu.id },
            ...(e.idleShutdownSecs === null ? {} : { idleShutdownSecs: e.idleShutdownSecs }),
          });
          if (!alive()) return;
          patch(id, { state: "started", worker, message: "Worker accepted. Provisioning is tracked below." });
        } catch (failure) {
          if (!alive()) return;
          const err = toApiError(failure);
          const later = clock();
          if (isCapacityRejection(err)) {
            const cur = find(id)!;
            if (cur.deadline <= later) patch(id, { lastCapacityError: err.message, state: "expired", message: expiryMessage({ lastCapacityError: err.message }) });
            else patch(id, { lastCapacityError: err.message, nextAttempt: later + RETRY_MS, state: "waiting", message: WAITING_CAPACITY });
          } else if (err.kind === "http" && err.status !== null && err.status >= 400 && err.status <= 499 && err.status !== 408) {
            patch(id, { state: "failed", message: `Worker request rejected. ${err.message}` });
          } else {
            patch(id, { state: "uncertain", message: `Response uncertain. Refresh workers and check the server before starting another request. ${err.message}` });
          }
        }
      }
    } finally {
      if (mine === passEpoch) passRunning = false;
      updateTicker();
    }
  }

  function enqueue(gpu: CloudGpu, name: string, minutes: number, idleSecs: number | null = null) {
    if (disposed || !account || !validMinutes(minutes) || pendingFor(gpu.id)) return;
    if (idleSecs !== null && !(Number.isFinite(idleSecs) && idleSecs > 0 && idleSecs <= Number.MAX_SAFE_INTEGER)) return;
    const t = clock();
    setNow(t);
    setEntries(entries.length, {
      id: uuid(), gpu: structuredClone(gpu), name: name.trim() || gpu.name, minutes, idleShutdownSecs: idleSecs,
      deadline: t + minutes * 60_000, nextAttempt: t, state: "waiting", message: "Checking availability…",
    });
    updateTicker();
    void tick();
  }

  return {
    entries, now, enqueue, pendingFor, tick,
    setMinutes(id: string, minutes: number) {
      const e = find(id);
      if (e && e.state === "waiting" && validMinutes(minutes)) patch(id, { minutes, deadline: clock() + minutes * 60_000 });
    },
    remove(id: string) {
      const e = find(id);
      if (e && e.state !== "creating") setEntries((list) => list.filter((x) => x.id !== id));
      updateTicker();
    },
    setAccount(key: string) {
      if (key === account) return;
      account = key;
      passEpoch++;
      passRunning = false;
      setEntries([]);
      updateTicker();
    },
    watch() {
      watchers++;
      setNow(clock());
      updateTicker();
      let done = false;
      return () => {
        if (done) return;
        done = true;
        watchers--;
        updateTicker();
      };
    },
    dispose() {
      disposed = true;
      passEpoch++;
      setEntries([]);
      updateTicker();
    },
  };
}
export type CloudGpuQueue = ReturnType<typeof createCloudGpuQueue>;
