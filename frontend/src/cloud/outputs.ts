// The Cloud gallery's data: the list of the signed-in user's finished network
// renders (paged 20 at a time, refreshed every 10 s) and the media session
// manager that bounds the output files opened through `network_render_stream`
// (at most 8 leases and requests together, at most 2 running). Both follow
// the session and drop everything when it changes. Page event loop only.
import { createSignal } from "solid-js";
import { ApiError, toApiError } from "../ipc/errors";
import type { ApiClient, Session, StreamRecord } from "../ipc/session";
import type { MediaSource } from "../gallery/media";

export const PAGE = 20;
export const REFRESH_MS = 10_000;
export const MAX_LEASES = 8;
export const MAX_RUNNING = 2;

export type Job = {
  id: string;
  user_id?: unknown;
  status?: string;
  render_files?: string[];
  render?: Record<string, unknown> & { pos?: string };
};

const sameJob = (a: Job, b: Job) =>
  a.user_id === b.user_id && JSON.stringify(a.render_files) === JSON.stringify(b.render_files) && JSON.stringify(a.render) === JSON.stringify(b.render);

const sessionKey = (s: Session) => `${s.generation}|${s.status}|${String(s.user?.id ?? "")}`;

export function createOutputsList(client: ApiClient, opts: { hidden?: () => boolean } = {}) {
  const [jobs, setJobs] = createSignal<Job[]>([]);
  const [loading, setLoading] = createSignal(false);
  const [refreshing, setRefreshing] = createSignal(false);
  const [error, setError] = createSignal("");
  const [hasMore, setHasMore] = createSignal(false);
  const [signedIn, setSignedIn] = createSignal(false);
  let offset = 0;
  let seen = new Set<string>();
  const deleted = new Set<string>();
  let refreshFailed = false;
  let counter = 0;
  let timer: ReturnType<typeof setInterval> | undefined;
  let userId: unknown;
  let key = "";

  const keep = (j: Job) =>
    !!j && typeof j.id === "string" && !deleted.has(j.id) && j.user_id === userId && (j.status === "FINISHED" || j.status === "DOWNLOADED") &&
    Array.isArray(j.render_files) && j.render_files.length > 0;
  // Jobs already listed keep their object unless they changed.
  const merged = (page: Job[]) => {
    const byId = new Map(jobs().map((j) => [j.id, j]));
    return page.filter(keep).map((j) => {
      const old = byId.get(j.id);
      return old && sameJob(old, j) ? old : j;
    });
  };
  const read = (o: number) => client.invoke<Job[]>("network_render_get_all", { limit: PAGE, offset: o, sortField: "_id", sortDirection: "DESC" });

  async function loadMore() {
    if (!signedIn() || loading() || refreshing() || !hasMore()) return;
    const n = ++counter;
    setLoading(true);
    setError("");
    try {
      const page = await read(offset);
      if (n !== counter) return;
      const list = Array.isArray(page) ? page : [];
      const fresh = merged(list);
      const freshById = new Map(fresh.map((j) => [j.id, j]));
      const present = new Set(jobs().map((j) => j.id));
      setJobs([...jobs().map((j) => freshById.get(j.id) ?? j), ...fresh.filter((j) => !present.has(j.id))]);
      for (const j of list) if (j && typeof j.id === "string") seen.add(j.id);
      offset += list.length;
      setHasMore(list.length === PAGE);
    } catch (e) {
      if (n === counter) setError(toApiError(e).message);
    } finally {
      if (n === counter) setLoading(false);
    }
  }

  async function refresh() {
    if (!signedIn() || loading() || refreshing()) return;
    const n = ++counter;
    setRefreshing(true);
    try {
      const page = await read(0);
      if (n !== counter) return;
      const list = Array.isArray(page) ? page : [];
      const ids = list.filter((j) => j && typeof j.id === "string").map((j) => j.id);
      const fresh = merged(list);
      const inPage = new Set(ids);
      setJobs(list.length === PAGE ? [...fresh, ...jobs().filter((j) => !inPage.has(j.id))] : fresh);
      if (offset === 0) {
        offset = list.length;
        setHasMore(list.length === PAGE);
      } else offset += ids.filter((id) => !seen.has(id)).length;
      for (const id of ids) seen.add(id);
      if (list.length < PAGE) {
        offset = list.length;
        seen = new Set(ids);
        setHasMore(false);
      }
      if (refreshFailed) setError("");
      refreshFailed = false;
    } catch (e) {
      if (n !== counter) return;
      refreshFailed = true;
      setError(toApiError(e).message);
    } finally {
      if (n === counter) setRefreshing(false);
    }
  }

  function remove(id: string) {
    counter++;
    setLoading(false);
    setRefreshing(false);
    deleted.add(id);
    if (seen.delete(id)) offset = Math.max(0, offset - 1);
    setJobs(jobs().filter((j) => j.id !== id));
  }

  const retry = () => (refreshFailed ? refresh() : loadMore());

  const unsubscribe = client.subscribeSession((s) => {
    const k = sessionKey(s);
    if (k === key) return;
    key = k;
    counter++;
    offset = 0;
    seen = new Set();
    deleted.clear();
    refreshFailed = false;
    if (timer) clearInterval(timer);
    timer = undefined;
    setJobs([]);
    setError("");
    setLoading(false);
    setRefreshing(false);
    userId = s.user?.id;
    const on = s.status === "signed-in" && userId !== undefined && userId !== null;
    setSignedIn(on);
    setHasMore(on);
    if (on) {
      void loadMore();
      timer = setInterval(() => {
        if (!opts.hidden?.()) void refresh();
      }, REFRESH_MS);
    }
  });

  return {
    jobs, loading, refreshing, error, hasMore, signedIn, loadMore, refresh, remove, retry,
    dispose() {
      unsubscribe();
      if (timer) clearInterval(timer);
      counter++;
    },
  };
}
export type OutputsList = ReturnType<typeof createOutputsList>;

export interface Lease {
  fileId: string;
  filename: string;
  saved: boolean;
  source: MediaSource;
  release: () => void;
}

export const MSG_TOO_MANY = "Close another preview before opening more media";
export const MSG_BUSY = "Wait for the current media request";

// Bounds the output files the page holds open and drops them with the session.
export function createMediaSessions(client: ApiClient) {
  const leases = new Set<Lease>();
  const running = new Set<AbortController>();
  let disposed = false;
  let generation = client.getSession().generation;
  let key = sessionKey(client.getSession());
  const [count, setCount] = createSignal(0);
  const recount = () => setCount(leases.size + running.size);
  const dropAll = () => {
    for (const c of [...running]) c.abort();
    running.clear();
    for (const l of [...leases]) l.release();
    leases.clear();
    recount();
  };
  const unsubscribe = client.subscribeSession((s) => {
    const k = sessionKey(s);
    if (k !== key || s.status !== "signed-in") dropAll();
    key = k;
    generation = s.generation;
  });
  const checkSession = () => {
    if (disposed || client.getSession().generation !== generation) throw new ApiError("stale", null, "Media belongs to an earlier session");
  };

  async function open(fileId: string, purpose: "preview" | "download", signal?: AbortSignal): Promise<Lease> {
    const s = client.getSession();
    if (s.status !== "signed-in" || s.user?.id === undefined) throw new ApiError("http", 401, "Sign in to view cloud media");
    checkSession();
    if (leases.size + running.size >= MAX_LEASES) throw new ApiError("boundary", null, MSG_TOO_MANY);
    if (running.size >= MAX_RUNNING) throw new ApiError("boundary", null, MSG_BUSY);
    const controller = new AbortController();
    const onAbort = () => controller.abort();
    signal?.addEventListener("abort", onAbort);
    running.add(controller);
    recount();
    let record: StreamRecord | undefined;
    try {
      record = await client.invoke<StreamRecord>("network_render_stream", { id: fileId, purpose }, controller.signal);
      checkSession();
      if (controller.signal.aborted) throw new ApiError("stale", null, "Media request canceled");
      const r = record;
      let released = false;
      const lease: Lease = {
        fileId,
        filename: String(r.filename ?? ""),
        saved: r.saved === true,
        source: { kind: "local", path: String(r.path ?? ""), mime: typeof r.mime === "string" ? r.mime : undefined },
        release: () => {
          if (released) return;
          released = true;
          controller.abort();
          signal?.removeEventListener("abort", onAbort);
          r.release();
          leases.delete(lease);
          recount();
        },
      };
      leases.add(lease);
      return lease;
    } catch (e) {
      controller.abort();
      signal?.removeEventListener("abort", onAbort);
      record?.release();
      throw toApiError(e);
    } finally {
      running.delete(controller);
      recount();
    }
  }

  return {
    open,
    count,
    dispose() {
      disposed = true;
      unsubscribe();
      dropAll();
    },
  };
}
export type MediaSessions = ReturnType<typeof createMediaSessions>;

// A card's failure text, by HTTP status.
export function cardErrorText(e: unknown): string {
  const err = toApiError(e);
  if (err.status === 401) return "Your session expired. Sign in again.";
  if (err.status === 403) return "You do not have access to this output.";
  if (err.status === 404) return "This output has expired or is no longer available.";
  return err.message;
}

export const MAX_WAITING_PREVIEWS = 5;

// The cards' preview queue: tasks run one after another (the next starts when
// the running one calls `opened` or settles) while fewer than five are active;
// a task stays active (waiting for its picture) until its promise settles.
export function createPreviewQueue(maxActive = MAX_WAITING_PREVIEWS) {
  type Task = (opened: () => void) => Promise<void>;
  const waiting: Task[] = [];
  const active = new Set<Task>();
  let pumping = false;
  async function pump() {
    if (pumping) return;
    pumping = true;
    try {
      while (waiting.length > 0 && active.size < maxActive) {
        const task = waiting.shift()!;
        active.add(task);
        let opened!: () => void;
        const openedOnce = new Promise<void>((r) => (opened = r));
        const done = task(opened).catch(() => undefined).finally(() => {
          active.delete(task);
          void pump();
        });
        await Promise.race([done, openedOnce]);
      }
    } finally {
      pumping = false;
    }
  }
  return {
    enqueue(task: Task) {
      if (!waiting.includes(task) && !active.has(task)) {
        waiting.push(task);
        void pump();
      }
      return () => {
        const i = waiting.indexOf(task);
        if (i >= 0) waiting.splice(i, 1);
      };
    },
    activeCount: () => active.size,
    waitingCount: () => waiting.length,
  };
}
export type PreviewQueue = ReturnType<typeof createPreviewQueue>;
