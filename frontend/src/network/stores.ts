// Stores of the Network Rendering screen shared across screens: the farms
// (clusters) list and the workers list, one each per page; plus the pure
// worker helpers (derived status, idle-time texts).
import { createSignal } from "solid-js";
import { api, Farm, Worker } from "../ipc";
import { toApiError } from "../ipc/errors";

export type FarmRecord = {
  id: string;
  name?: string;
  user_id?: string;
  idle_shutdown_secs?: number | null;
  user_ids?: string[];
  worker_ids?: string[];
  farm_access?: { user_id?: string; farm_id?: string; admin?: boolean; status?: string }[];
};

export type WorkerRecord = {
  id: string;
  name?: string;
  kind?: string;
  status?: string;
  status_comfy?: string;
  machine_id?: string;
  gpu?: string;
  memory?: number;
  farm_id?: string;
  idle_shutdown_secs?: number | null;
  peer_config?: { serve_cloud?: boolean };
  cloud_config?: { id?: string; status?: string; gpu?: string; ram?: number };
  created_at?: number;
  updated_at?: number;
};

const ids = (list: readonly { id?: unknown }[]) => list.map((f) => f?.id);

// The farms store: `getFarms` replaces the list when the ids differ (order
// included), so a cluster deleted and another created between two reads
// both show. Read failures only reach the console.
export function createFarmsStore() {
  const [farms, setFarms] = createSignal<FarmRecord[]>([]);
  async function getFarms() {
    try {
      const list = await Farm.myFarms({});
      if (!Array.isArray(list)) return;
      const next = list.filter((f) => f && typeof f.id === "string") as FarmRecord[];
      const a = ids(next);
      const b = ids(farms());
      if (a.length !== b.length || a.some((id, i) => id !== b[i])) setFarms(next);
    } catch (e) {
      console.warn("farms read failed:", toApiError(e).message);
    }
  }
  return { farms, getFarms };
}

export const WORKER_PAGE = 50;

// The workers store: pages my_workers until a short page or a page without a
// new id; a read overtaken by a newer one or a session change changes nothing.
export function createWorkersStore() {
  const client = api();
  const [workers, setWorkers] = createSignal<WorkerRecord[]>([]);
  const [workersLoading, setLoading] = createSignal(false);
  const [workersError, setError] = createSignal("");
  let running: Promise<void> | undefined;
  let read = 0;
  let last = { generation: -1, status: "", user: undefined as unknown };
  client.subscribeSession((s) => {
    if (s.generation !== last.generation || s.status !== last.status || s.user?.id !== last.user) {
      read++;
      running = undefined;
      setWorkers([]);
      setError("");
      setLoading(false);
    }
    last = { generation: s.generation, status: s.status, user: s.user?.id };
  });
  function getWorkers(force = false): Promise<void> {
    if (running && !force) return running;
    const n = ++read;
    const g = client.getSession().generation;
    const current = () => n === read && client.getSession().generation === g;
    setLoading(true);
    const p = (async () => {
      const seen = new Set<string>();
      const all: WorkerRecord[] = [];
      try {
        for (let offset = 0; ; offset += WORKER_PAGE) {
          const page = await Worker.myWorkers({ limit: WORKER_PAGE, offset, sortField: "_id", sortDirection: "DESC" });
          if (!current()) return;
          const rows = Array.isArray(page) ? (page as WorkerRecord[]) : [];
          let fresh = 0;
          for (const w of rows) {
            if (!w || typeof w.id !== "string" || seen.has(w.id)) continue;
            seen.add(w.id);
            all.push(w);
            fresh++;
          }
          if (rows.length < WORKER_PAGE || fresh === 0) break;
        }
        setWorkers(all);
        setError("");
      } catch (e) {
        if (current()) setError(toApiError(e).message);
      } finally {
        if (current()) {
          setLoading(false);
          running = undefined;
        }
      }
    })();
    running = p;
    return p;
  }
  return { workers, getWorkers, workersLoading, workersError };
}

export const FRESH_MS = 60_000;
export type WorkerState = "inactive" | "starting" | "unknown" | "unresponsive" | "running";

// A worker's derived state and label at time `now` (ms since the epoch).
export function workerStatus(w: WorkerRecord, now: number): { state: WorkerState; label: string } {
  const cloud = w.cloud_config?.status;
  if (cloud === "DESTROY") return { state: "inactive", label: "Stopped" };
  if (w.status === "INACTIVE") return { state: "inactive", label: "Inactive" };
  if (w.status === "ERROR") return { state: "inactive", label: "Error" };
  if (w.kind === "CLOUD" && w.status !== "WORKING" && w.status !== "ASSIGNED" && w.status_comfy !== "ACTIVE" &&
      (cloud === "REQUESTED" || cloud === "LOADING"))
    return { state: "starting", label: "Starting" };
  const u = w.updated_at;
  if (typeof u !== "number" || !Number.isFinite(u) || u <= 0 || u - now > FRESH_MS) return { state: "unknown", label: "Status unknown" };
  if (now - u > FRESH_MS) return { state: "unresponsive", label: "Not responding" };
  if (w.status === "WORKING") return { state: "running", label: "Working" };
  if (w.status === "ASSIGNED") return { state: "running", label: "Assigned" };
  if (w.status === "ACTIVE") return { state: "running", label: "Running" };
  return { state: "unknown", label: "Status unknown" };
}

export const DEFAULT_IDLE_SECS = 900;
export const IDLE_INVALID = "Enter a positive number of minutes.";

// Idle time: seconds in records, minutes in inputs.
export const idleText = (secs: number | null | undefined) => (typeof secs === "number" && Number.isFinite(secs) ? String(secs / 60) : "");
export const idleSecs = (text: string): number | null => (text.trim() === "" ? null : Number(text) * 60);
export function idleValid(text: string, defaultAllowed = true): boolean {
  if (text.trim() === "") return defaultAllowed;
  const s = Number(text) * 60;
  return Number.isFinite(s) && s > 0 && s <= Number.MAX_SAFE_INTEGER;
}
