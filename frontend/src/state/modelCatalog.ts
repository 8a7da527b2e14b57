// The catalogue store: the built-in copy, then the copy kept in local storage,
// then the service's catalogue once fetched (at start and every 300 s while
// the document is visible). A generation counter fences every answer against
// session changes and disposal.

import { createStore } from "solid-js/store";
import { toApiError } from "../ipc/errors";
import { isTransportFailure, UNREACHABLE_TEXT } from "./messages";
import type { Session } from "../ipc/session";
import { builtInModelCatalog } from "./catalogData";
import { validateModelCatalog, type ModelCatalog } from "./catalog";

export const CATALOG_STORAGE_KEY = "zelv.model-catalog.v1:native-default";
export const CATALOG_REFRESH_MS = 300_000;

export interface CatalogState {
  value: ModelCatalog;
  source: "bundled" | "cached" | "server";
  loading: boolean;
  error: string;
  updatedAt?: number;
}

export interface ModelCatalogStore {
  readonly state: CatalogState;
  refresh(force?: boolean): Promise<void>;
  dispose(): void;
}

export interface CatalogDeps {
  load: () => Promise<unknown>;
  subscribeSession: (l: (s: Session) => void) => () => void;
  storage?: Pick<Storage, "getItem" | "setItem"> | null;
  doc?: Document;
  now?: () => number;
}

export function createModelCatalog(deps: CatalogDeps): ModelCatalogStore {
  const now = deps.now ?? (() => Date.now());
  const doc = deps.doc ?? (typeof document !== "undefined" ? document : undefined);
  const storage = deps.storage === undefined ? safeLocalStorage() : deps.storage;
  const [state, setState] = createStore<CatalogState>({
    value: builtInModelCatalog,
    source: "bundled",
    loading: false,
    error: "",
    updatedAt: undefined,
  });
  let generation = 0;
  let lastKey: string | undefined;
  let enabled = false;
  let disposed = false;
  let inFlight: Promise<void> | undefined;
  let timer: ReturnType<typeof setInterval> | undefined;

  const hidden = () => doc?.visibilityState === "hidden";

  function readStored(): { catalog: ModelCatalog; updatedAt: number } | undefined {
    try {
      const text = storage?.getItem(CATALOG_STORAGE_KEY);
      if (!text) return undefined;
      const parsed = JSON.parse(text);
      const at = parsed?.updatedAt;
      if (typeof at !== "number" || !Number.isFinite(at) || at > now()) return undefined;
      return { catalog: validateModelCatalog(parsed.catalog), updatedAt: at };
    } catch {
      return undefined;
    }
  }

  function refresh(force = true): Promise<void> {
    if (!enabled || disposed) return Promise.resolve();
    if (inFlight) return inFlight;
    if (!force && state.updatedAt !== undefined && now() - state.updatedAt < CATALOG_REFRESH_MS) return Promise.resolve();
    const g = generation;
    setState("loading", true);
    const run = (async () => {
      try {
        const result = await deps.load();
        if (g !== generation) return;
        const catalog = validateModelCatalog(result);
        const at = now();
        setState({ value: catalog, source: "server", updatedAt: at, error: "" });
        try {
          storage?.setItem(CATALOG_STORAGE_KEY, JSON.stringify({ updatedAt: at, catalog }));
        } catch {
          // a full or refused local storage keeps no copy
        }
      } catch (failure) {
        if (g === generation) {
          // An unreachable service reads as one plain sentence; its raw text goes to the console.
          const text = toApiError(failure).message;
          if (isTransportFailure(failure)) console.warn("catalogue refresh: service unreachable:", text);
          setState("error", isTransportFailure(failure) ? UNREACHABLE_TEXT : text);
        }
      } finally {
        if (g === generation) {
          setState("loading", false);
          inFlight = undefined;
        }
      }
    })();
    inFlight = run;
    return run;
  }

  function onSession(s: Session) {
    const key = `${s.generation}|${s.status}|${String(s.user?.id ?? "")}`;
    if (key === lastKey || disposed) return;
    lastKey = key;
    generation++;
    inFlight = undefined;
    enabled = true;
    if (timer !== undefined) clearInterval(timer);
    const stored = readStored();
    setState({
      value: stored?.catalog ?? builtInModelCatalog,
      source: stored ? "cached" : "bundled",
      updatedAt: stored?.updatedAt,
      loading: false,
      error: "",
    });
    void refresh(false);
    timer = setInterval(() => {
      if (!hidden()) void refresh(true);
    }, CATALOG_REFRESH_MS);
  }

  const onVisibility = () => {
    if (!hidden()) void refresh(false);
  };
  doc?.addEventListener("visibilitychange", onVisibility);
  const unsubscribe = deps.subscribeSession(onSession);

  return {
    state,
    refresh,
    dispose() {
      disposed = true;
      generation++;
      unsubscribe();
      if (timer !== undefined) clearInterval(timer);
      timer = undefined;
      doc?.removeEventListener("visibilitychange", onVisibility);
    },
  };
}

function safeLocalStorage(): Storage | null {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
}
