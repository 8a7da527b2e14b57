// The service-call layer: every command that talks to the maker's service goes
// through `invoke` here. It keeps the sign-in session, runs sign-in and
// sign-out steps one after another, drops answers that arrive after the
// session changed (by generation), checks numbers of guarded results, turns
// failures into ApiError and signs the page out on HTTP 401.
// Single-threaded: everything runs on the page's event loop.

import { ApiError, toApiError } from "./errors";
import type { Transport } from "./transport";

export type UserRecord = { id?: unknown; [key: string]: unknown };

export type SessionStatus = "signed-out" | "signing-in" | "signed-in";

export interface Session {
  readonly generation: number;
  readonly status: SessionStatus;
  readonly user?: UserRecord;
  readonly message?: string;
}

export type SessionListener = (s: Session) => void;

export const GUARDED = new Set([
  "request_reset_password",
  "set_password",
  "worker_available_cloud_gpus",
  "worker_create",
  "worker_update",
  "worker_delete",
  "api_login",
  "api_register",
  "api_get_me",
  "api_update_me",
  "api_logout",
  "network_render_get_by_id",
  "network_render_get_all",
  "network_render_get_all_ids",
  "network_render_stream",
  "network_render_create",
  "network_render_upload_reference",
  "network_render_delete",
  "network_render_update",
  "api_payment_methods",
  "api_create_payment_intent",
  "model_list",
  "my_farms",
  "my_workers",
  "farm_update",
]);

export const STALE_MESSAGE = "API context changed while the request was pending";
export const NOTICE_REJECTED = "Your session is no longer accepted. Sign in again.";
export const NOTICE_UNVERIFIED = "Your account could not be verified. Sign in again.";
export const NOTICE_CHANGED = "Your account changed. Sign in again.";
export const NOTICE_LOGOUT_FAILED =
  "Signed out locally, but server logout failed. Any server cookie may still be active; API token revocation is not confirmed.";
export const UNSAFE_NUMBER_MESSAGE = "API numbers must be finite and integers must be safe";

const signInRequired = () => new ApiError("http", 401, "Sign in to continue");
const stale = (message = STALE_MESSAGE) => new ApiError("stale", null, message);

// Throws when a number anywhere in the value is not finite or an unsafe integer.
export function checkNumbers(value: unknown): void {
  if (typeof value === "number") {
    if (!Number.isFinite(value) || (Number.isInteger(value) && !Number.isSafeInteger(value)))
      throw new ApiError("boundary", null, UNSAFE_NUMBER_MESSAGE);
    return;
  }
  if (Array.isArray(value)) {
    for (const v of value) checkNumbers(v);
    return;
  }
  if (value !== null && typeof value === "object") for (const v of Object.values(value)) checkNumbers(v);
}

export interface StreamRecord {
  path?: string;
  url?: string;
  mime?: string;
  filename?: string;
  saved?: boolean;
  release: () => void;
  [key: string]: unknown;
}

export interface ApiClient {
  invoke<T = unknown>(operation: string, args?: Record<string, unknown>, signal?: AbortSignal): Promise<T>;
  getSession(): Session;
  subscribeSession(listener: SessionListener): () => void;
  invalidateApiRequests(): void;
}

const userId = (u: UserRecord | undefined) => (u && u.id !== undefined && u.id !== null ? u.id : undefined);

export function createApiClient(transport: Transport, uuid: () => string = () => crypto.randomUUID()): ApiClient {
  let session: Session = { generation: 0, status: "signed-out" };
  let probe = true;
  let updateCounter = 0;
  const pending = new Set<() => void>();
  const listeners = new Set<SessionListener>();
  let queue: Promise<unknown> = Promise.resolve();

  const publish = (next: Session) => {
    session = Object.freeze({ ...next });
    for (const l of [...listeners]) l(session);
  };
  const abortPending = () => {
    for (const abort of [...pending]) abort();
    pending.clear();
  };
  const signOut = (message?: string) => {
    abortPending();
    probe = false;
    publish({ generation: session.generation + 1, status: "signed-out", message });
  };
  const enqueue = <T>(step: () => Promise<T>): Promise<T> => {
    const run = queue.then(step, step);
    queue = run.catch(() => undefined);
    return run;
  };
  const checkFresh = (g: number) => {
    if (session.generation !== g) throw stale();
  };
  const signedInUser = () => (session.status === "signed-in" ? session.user : undefined);

  // The common frame of one command call.
  async function frame(operation: string, args: Record<string, unknown>): Promise<unknown> {
    const g = session.generation;
    checkFresh(g);
    let result: unknown;
    try {
      result = await transport.invoke(operation, args);
    } catch (failure) {
      checkFresh(g);
      const e = toApiError(failure);
      if (e.status === 401 && signedInUser()) signOut(NOTICE_REJECTED);
      throw GUARDED.has(operation) ? e : failure;
    }
    checkFresh(g);
    if (GUARDED.has(operation)) checkNumbers(result);
    return result;
  }

  async function login(args: Record<string, unknown>) {
    signOut();
    const g = session.generation;
    publish({ generation: g, status: "signing-in" });
    return enqueue(async () => {
      try {
        checkFresh(g);
        await frame("api_login", { input: args.input });
        const me = (await frame("api_get_me", {})) as UserRecord | null;
        if (!me || typeof me !== "object" || userId(me) === undefined)
          throw new ApiError("boundary", null, "Could not verify the signed-in account");
        checkFresh(g);
        publish({ generation: session.generation + 1, status: "signed-in", user: me });
        return undefined;
      } catch (failure) {
        if (session.generation !== g) throw stale();
        signOut();
        throw toApiError(failure);
      }
    });
  }

  async function getMe() {
    if (session.status === "signing-in" || (!probe && !signedInUser())) throw signInRequired();
    const counter = updateCounter;
    let me: UserRecord | null;
    try {
      me = (await frame("api_get_me", {})) as UserRecord | null;
    } catch (failure) {
      const e = toApiError(failure);
      if (e.kind === "http" && (e.status === 401 || e.status === 403 || e.status === 404)) {
        signOut(signedInUser() ? NOTICE_UNVERIFIED : undefined);
      }
      throw e;
    }
    const current = signedInUser();
    if (!me || typeof me !== "object" || userId(me) === undefined || (current && userId(current) !== userId(me))) {
      signOut(NOTICE_CHANGED);
      throw new ApiError("boundary", null, "Could not verify the signed-in account");
    }
    if (updateCounter !== counter) throw stale("Account settings changed while the request was pending");
    probe = false;
    publish({ generation: session.generation, status: "signed-in", user: me });
    return me;
  }

  async function updateMe(args: Record<string, unknown>) {
    const user = signedInUser();
    if (!user) throw signInRequired();
    const g = session.generation;
    updateCounter++;
    const me = (await frame("api_update_me", { input: args.input })) as UserRecord | null;
    if (session.generation === g) updateCounter++;
    const current = signedInUser();
    if (!me || typeof me !== "object" || userId(me) === undefined || !current || userId(me) !== userId(current))
      throw new ApiError("boundary", null, "Could not verify the updated account");
    publish({ generation: session.generation, status: "signed-in", user: me });
    return me;
  }

  async function logout() {
    signOut();
    const g = session.generation;
    return enqueue(async () => {
      try {
        await transport.invoke("api_logout", {});
      } catch (failure) {
        const e = toApiError(failure);
        if (session.generation === g)
          publish({ generation: g, status: "signed-out", message: NOTICE_LOGOUT_FAILED });
        throw new ApiError(e.kind, e.status, NOTICE_LOGOUT_FAILED);
      }
      checkFresh(g);
      return undefined;
    });
  }

  async function stream(args: Record<string, unknown>, signal?: AbortSignal): Promise<StreamRecord> {
    if (signal?.aborted) throw stale("Media session ended");
    const requestId = uuid();
    const controller = new AbortController();
    let released = false;
    const release = () => {
      if (released) return;
      released = true;
      controller.abort();
      pending.delete(release);
      signal?.removeEventListener("abort", release);
      transport.invoke("network_render_stream_release", { requestId }).catch(() => undefined);
    };
    pending.add(release);
    signal?.addEventListener("abort", release);
    try {
      const record = (await frame("network_render_stream", { id: args.id, purpose: args.purpose, requestId })) as Record<
        string,
        unknown
      >;
      if (controller.signal.aborted || signal?.aborted) throw stale("Media session ended");
      return { ...(record ?? {}), release } as StreamRecord;
    } catch (failure) {
      release();
      throw failure;
    }
  }

  return {
    async invoke<T>(operation: string, args: Record<string, unknown> = {}, signal?: AbortSignal): Promise<T> {
      switch (operation) {
        case "api_login":
          return (await login(args)) as T;
        case "api_get_me":
          return (await getMe()) as T;
        case "api_logout":
          return (await logout()) as T;
        case "api_update_me":
          return (await updateMe(args)) as T;
        case "network_render_stream":
          return (await stream(args, signal)) as T;
        default:
          return (await frame(operation, args)) as T;
      }
    },
    getSession: () => session,
    subscribeSession(listener) {
      listeners.add(listener);
      listener(session);
      return () => {
        listeners.delete(listener);
      };
    },
    invalidateApiRequests() {
      abortPending();
      publish({ ...session, generation: session.generation + 1 });
    },
  };
}
