// The network submission: hands the Generate form's record to the render
// network as a new job and uploads its reference images after it. One per
// page (`networkSubmission`), created on first use; tests make their own with
// `createSubmission` on a memory transport.
//
// A job with references waits on the service in "PAUSED" until they arrive,
// so the submission keeps enough to continue a failed upload without making a
// second job, and marks a create whose answer was lost as "uncertain": the
// user checks the recent jobs before submitting again.
//
// It follows the session: another account, a sign-out or a new session
// generation forgets everything, and a pending step of the old submission
// then fails as "stale" and publishes nothing. Single-threaded (the page's
// event loop); every step re-checks the session after each awaited call.

import { ApiError, toApiError } from "../ipc/errors";
import { checkNumbers, type ApiClient, type Session } from "../ipc/session";
import { api } from "../ipc";

export type SubmissionPhase = "idle" | "creating" | "uploading" | "complete" | "failed" | "uncertain";

export interface SubmissionState {
  readonly phase: SubmissionPhase;
  readonly jobId?: string;
  readonly message?: string;
  readonly retryable: boolean;
}

// A network render as the service returns it (the fields the page reads).
export interface NetworkRenderRecord {
  id: string;
  status?: string;
  render?: Record<string, unknown>;
  [key: string]: unknown;
}

export type Sources = readonly [string | undefined, string | undefined];
export type SubmissionListener = (s: SubmissionState) => void;

export interface Submission {
  create(request: { render: Record<string, unknown> }, sources: Sources): Promise<NetworkRenderRecord>;
  retry(): Promise<NetworkRenderRecord>;
  clear(): void;
  invalidate(): void;
  getState(): SubmissionState;
  subscribe(listener: SubmissionListener): () => void;
  // The local path uploaded for a job's slot (1 or 2) while the job's value
  // there is still `value`; undefined otherwise.
  rememberedSource(jobId: string, slot: 1 | 2, value: unknown): string | undefined;
  forgetJob(jobId: string): void;
}

export const MSG_ACCOUNT_CHANGED = "Account changed during submission";
export const MSG_RESOLVE_FIRST = "Resolve the existing submission before creating another job";
export const MSG_SIGN_IN = "Sign in before submitting a render";
export const MSG_BAD_FILENAME = "Choose a reference file with a valid filename";
export const MSG_NO_JOB_ID = "Server did not return a job ID";
export const MSG_CREATE_LOST =
  "The create response was lost or invalid. Check your jobs before submitting again; the server may already have created this job.";
export const MSG_STILL_PAUSED =
  "Uploads were acknowledged, but this job is still paused. Keep this job ID and check its state before submitting another job.";
export const MSG_NOTHING_TO_RETRY = "There is no reference upload to retry";
export const MSG_WAIT = "Wait for the current submission to finish";
export const selectAgain = (n: number) => `Select reference image ${n} again before submitting`;

// Create failures that prove the service made no job.
const REFUSED = [400, 401, 403, 404, 422];
const SLOT_KEYS = ["img2img", "img2img2"] as const;

const boundary = (message: string) => new ApiError("boundary", null, message);

// "{generation}:{environment}:{user id}" while signed in with a user.
export function sessionKey(s: Session): string | undefined {
  const id = s.user?.id;
  if (s.status !== "signed-in" || id === undefined || id === null) return undefined;
  const env = (s as { environment?: unknown }).environment;
  return `${s.generation}:${typeof env === "string" && env ? env : "native"}:${String(id)}`;
}

// The name a reference goes up under: the part after the last "/" or "\",
// trimmed; refused when empty, "." or "..", or holding CR, LF or NUL.
export function referenceName(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1).trim();
  if (!name || name === "." || name === ".." || /[\r\n\0]/.test(name)) throw boundary(MSG_BAD_FILENAME);
  return name;
}

interface Current {
  key: string;
  sources: (string | undefined)[];
  next: number;
  job?: NetworkRenderRecord;
}

type Remembered = ({ original: unknown; source: string } | undefined)[];

const present = (s: unknown): s is string => typeof s === "string" && s !== "";
const isSet = (v: unknown) => v !== undefined && v !== null && v !== "";

export function createSubmission(client: ApiClient): Submission {
  let state: SubmissionState = Object.freeze({ phase: "idle", retryable: false });
  let current: Current | undefined;
  const memory = new Map<string, Remembered>();
  const listeners = new Set<SubmissionListener>();

  const publish = (next: SubmissionState) => {
    state = Object.freeze({ ...next });
    for (const l of [...listeners]) l(state);
  };
  const invalidate = () => {
    current = undefined;
    publish({ phase: "idle", retryable: false });
  };
  let key = sessionKey(client.getSession());
  client.subscribeSession((s) => {
    const next = sessionKey(s);
    if (next === key) return;
    key = next;
    memory.clear();
    invalidate();
  });

  const check = (cur: Current) => {
    if (current !== cur || sessionKey(client.getSession()) !== cur.key)
      throw new ApiError("stale", null, MSG_ACCOUNT_CHANGED);
  };
  const getJob = async (cur: Current) => {
    const job = await client.invoke<NetworkRenderRecord>("network_render_get_by_id", { id: cur.job!.id });
    check(cur);
    return job;
  };

  async function uploads(cur: Current, retry: boolean): Promise<NetworkRenderRecord> {
    check(cur);
    const jobId = cur.job!.id;
    publish({ phase: "uploading", jobId, retryable: false });
    try {
      if (retry) {
        const job = await getJob(cur);
        if (job?.status !== "PAUSED") {
          cur.sources = [undefined, undefined];
          publish({ phase: "complete", jobId, retryable: false });
          return job;
        }
      }
      while (cur.next < 2) {
        check(cur);
        const source = cur.sources[cur.next];
        if (present(source)) {
          await client.invoke("network_render_upload_reference", { id: jobId, slot: cur.next + 1, path: source });
          check(cur);
          cur.sources[cur.next] = undefined;
        }
        cur.next++;
      }
      const job = await getJob(cur);
      if (job?.status === "PAUSED") throw boundary(MSG_STILL_PAUSED);
      cur.sources = [undefined, undefined];
      publish({ phase: "complete", jobId, retryable: false });
      return job;
    } catch (failure) {
      check(cur);
      const e = toApiError(failure);
      publish({ phase: "failed", jobId, message: e.message, retryable: !(cur.next === 2 && e.kind === "boundary") });
      throw e;
    }
  }

  return {
    async create(request, sources) {
      if (state.phase !== "idle" && state.phase !== "complete") throw boundary(MSG_RESOLVE_FIRST);
      const started = sessionKey(client.getSession());
      if (!started) throw new ApiError("http", 401, MSG_SIGN_IN);
      checkNumbers(request);
      const copy = JSON.parse(JSON.stringify(request)) as { render: Record<string, unknown> };
      const render = copy.render ?? {};
      const given = [sources[0], sources[1]].map((s) => (present(s) ? s : undefined));
      SLOT_KEYS.forEach((k, i) => {
        if (isSet(render[k]) && !given[i]) throw boundary(selectAgain(i + 1));
        if (given[i]) render[k] = referenceName(given[i]!);
        else delete render[k];
      });
      copy.render = render;

      const cur: Current = { key: started, sources: given, next: 0 };
      current = cur;
      publish({ phase: "creating", retryable: false });
      try {
        const job = await client.invoke<NetworkRenderRecord>("network_render_create", { input: copy });
        check(cur);
        if (!job || typeof job !== "object" || !present(job.id)) throw boundary(MSG_NO_JOB_ID);
        cur.job = job;
        const remembered: Remembered = SLOT_KEYS.map((k, i) => {
          const original = job.render?.[k];
          return isSet(original) && given[i] ? { original, source: given[i]! } : undefined;
        });
        if (remembered.some(Boolean)) memory.set(job.id, remembered);
      } catch (failure) {
        check(cur);
        const e = toApiError(failure);
        cur.sources = [undefined, undefined];
        const refused = e.kind === "http" && e.status !== null && REFUSED.includes(e.status);
        publish({ phase: refused ? "failed" : "uncertain", message: refused ? e.message : MSG_CREATE_LOST, retryable: false });
        throw e;
      }
      if (given.some(Boolean)) return uploads(cur, false);
      publish({ phase: "complete", jobId: cur.job.id, retryable: false });
      return cur.job;
    },
    async retry() {
      const cur = current;
      if (!cur?.job || state.phase !== "failed" || !state.retryable) throw boundary(MSG_NOTHING_TO_RETRY);
      return uploads(cur, true);
    },
    clear() {
      if (state.phase === "creating" || state.phase === "uploading") throw boundary(MSG_WAIT);
      invalidate();
    },
    invalidate,
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      listener(state);
      return () => {
        listeners.delete(listener);
      };
    },
    rememberedSource(jobId, slot, value) {
      const entry = memory.get(jobId)?.[slot - 1];
      return entry && entry.original === value ? entry.source : undefined;
    },
    forgetJob(jobId) {
      memory.delete(jobId);
    },
  };
}

let page: { client: ApiClient; submission: Submission } | undefined;

// The page's one submission, on the page's service-call layer (a test that
// installs another transport gets a fresh one).
export function networkSubmission(): Submission {
  const client = api();
  if (page?.client !== client) page = { client, submission: createSubmission(client) };
  return page.submission;
}

// Blocks a new network render (the Generate button, the model preview).
export const blocksGenerate = (s: SubmissionState) =>
  s.phase === "creating" || s.phase === "uploading" || s.phase === "failed" || s.phase === "uncertain";
