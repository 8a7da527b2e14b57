import { describe, expect, test } from "vitest";
import { createApiClient } from "../../src/ipc/session";
import { createMemoryTransport } from "../../src/ipc/transport";
import { deferred, rejection } from "./async";
import {
  createSubmission,
  MSG_ACCOUNT_CHANGED,
  MSG_BAD_FILENAME,
  MSG_CREATE_LOST,
  MSG_NO_JOB_ID,
  MSG_NOTHING_TO_RETRY,
  MSG_RESOLVE_FIRST,
  MSG_SIGN_IN,
  MSG_STILL_PAUSED,
  MSG_WAIT,
  referenceName,
  selectAgain,
  type SubmissionState,
} from "../../src/queue/submission";
import { networkIdsQuery, networkStepLine } from "../../src/queue/records";
import { recentLine } from "../../src/queue/SubmissionStatus";

const wire = (kind: string, status: number | null, message: string) => JSON.stringify({ kind, status, message });

// A small service: a job with references waits in "PAUSED" until every
// referenced slot has been uploaded.
function setup() {
  const jobs = new Map<string, { id: string; status: string; render: Record<string, unknown>; got: Set<number> }>();
  const t = createMemoryTransport({
    api_login: () => null,
    api_get_me: () => ({ id: "u1" }),
    api_logout: () => null,
    network_render_create: ({ input }) => {
      const render = (input as { render: Record<string, unknown> }).render;
      const id = `nr-${jobs.size + 1}`;
      const status = render.img2img || render.img2img2 ? "PAUSED" : "QUEUED";
      jobs.set(id, { id, status, render, got: new Set() });
      return { id, status, render };
    },
    network_render_upload_reference: ({ id, slot }) => {
      const j = jobs.get(id as string)!;
      j.got.add(slot as number);
      const want = [j.render.img2img ? 1 : 0, j.render.img2img2 ? 2 : 0].filter(Boolean);
      if (want.every((s) => j.got.has(s))) j.status = "QUEUED";
      return null;
    },
    network_render_get_by_id: ({ id }) => {
      const j = jobs.get(id as string);
      if (!j) throw wire("http", 404, "Not found");
      return { id: j.id, status: j.status, render: j.render };
    },
  });
  const client = createApiClient(t);
  const sub = createSubmission(client);
  const states: SubmissionState[] = [];
  sub.subscribe((s) => states.push(s));
  const sent = (command: string) => t.calls.filter((c) => c.command === command).map((c) => c.args);
  return { t, client, sub, jobs, states, sent, signIn: () => client.invoke("api_login", { input: {} }) };
}

const render = (extra: Record<string, unknown> = {}) => ({ render: { pos: "a boat", steps: 9, ...extra } });

describe("network submission", () => {
  test("a render with source 1 only is created with its base name, then one upload, then complete", async () => {
    const { sub, sent, signIn, states } = setup();
    await signIn();
    states.length = 0;
    const job = await sub.create(render({ img2img: "/home/u/pics/boat.png", img2img2: "" }), ["/home/u/pics/boat.png", undefined]);
    expect(job.status).toBe("QUEUED");
    const created = sent("network_render_create")[0].input as { render: Record<string, unknown> };
    expect(created.render.img2img).toBe("boat.png");
    expect("img2img2" in created.render).toBe(false);
    expect(sent("network_render_upload_reference")).toEqual([{ id: "nr-1", slot: 1, path: "/home/u/pics/boat.png" }]);
    expect(states.map((s) => s.phase)).toEqual(["creating", "uploading", "complete"]);
    expect(sub.getState()).toEqual({ phase: "complete", jobId: "nr-1", retryable: false });
    expect(sub.rememberedSource("nr-1", 1, "boat.png")).toBe("/home/u/pics/boat.png");
    expect(sub.rememberedSource("nr-1", 1, "other.png")).toBeUndefined();
  });

  test("a render without sources completes after the create", async () => {
    const { sub, sent, signIn } = setup();
    await signIn();
    await sub.create(render(), [undefined, undefined]);
    expect(sub.getState().phase).toBe("complete");
    expect(sent("network_render_upload_reference")).toEqual([]);
    expect(sent("network_render_get_by_id")).toEqual([]);
  });

  test("refusals before anything is sent", async () => {
    const cases: { name: string; signedIn: boolean; request: ReturnType<typeof render>; sources: [string?, string?]; kind: string; message: string }[] = [
      { name: "signed out", signedIn: false, request: render(), sources: [], kind: "http", message: MSG_SIGN_IN },
      { name: "source 1 key without a path", signedIn: true, request: render({ img2img: "a.png" }), sources: [], kind: "boundary", message: selectAgain(1) },
      { name: "source 2 key without a path", signedIn: true, request: render({ img2img2: "b.png" }), sources: ["/x/a.png"], kind: "boundary", message: selectAgain(2) },
      { name: "infinite number", signedIn: true, request: render({ guidance: Infinity }), sources: [], kind: "boundary", message: "API numbers must be finite and integers must be safe" },
      { name: "unsafe integer", signedIn: true, request: render({ seed: 2 ** 53 }), sources: [], kind: "boundary", message: "API numbers must be finite and integers must be safe" },
      { name: "folder path", signedIn: true, request: render(), sources: ["/x/"], kind: "boundary", message: MSG_BAD_FILENAME },
      { name: "dot-dot", signedIn: true, request: render(), sources: ["C:\\x\\.."], kind: "boundary", message: MSG_BAD_FILENAME },
      { name: "line feed", signedIn: true, request: render(), sources: ["/x/a\nb.png"], kind: "boundary", message: MSG_BAD_FILENAME },
    ];
    for (const c of cases) {
      const { sub, t, signIn } = setup();
      if (c.signedIn) await signIn();
      const before = t.calls.length;
      const e = await rejection(sub.create(c.request, [c.sources[0], c.sources[1]]));
      expect([c.name, e.kind, e.message]).toEqual([c.name, c.kind, c.message]);
      expect(t.calls.length, c.name).toBe(before);
      expect(sub.getState().phase, c.name).toBe("idle");
    }
  });

  test("reference names", () => {
    expect(referenceName("/a/b/ c.png ")).toBe("c.png");
    expect(referenceName("C:\\pics\\d.png")).toBe("d.png");
    expect(referenceName("e.png")).toBe("e.png");
    expect(() => referenceName("/a/.")).toThrow(MSG_BAD_FILENAME);
    expect(() => referenceName("/a/x\0y")).toThrow(MSG_BAD_FILENAME);
  });

  test("create failures: refused answers fail, lost answers are uncertain; neither is retryable", async () => {
    const cases: [unknown, string, string][] = [
      [wire("http", 422, "Invalid render"), "failed", "Invalid render"],
      [wire("http", 400, "Bad"), "failed", "Bad"],
      [wire("http", 403, "Forbidden"), "failed", "Forbidden"],
      [wire("http", 500, "Server error"), "uncertain", MSG_CREATE_LOST],
      [wire("network", null, "operation timed out"), "uncertain", MSG_CREATE_LOST],
      [{ status: "QUEUED" }, "uncertain", MSG_CREATE_LOST],
    ];
    for (const [answer, phase, message] of cases) {
      const { sub, t, signIn } = setup();
      await signIn();
      t.handle("network_render_create", () => {
        if (typeof answer === "string") throw answer;
        return answer;
      });
      const e = await rejection(sub.create(render(), [undefined, undefined]));
      if (typeof answer !== "string") expect(e.message).toBe(MSG_NO_JOB_ID);
      expect(sub.getState()).toEqual({ phase, message, retryable: false });
      // Blocked until cleared.
      expect((await rejection(sub.create(render(), [undefined, undefined]))).message).toBe(MSG_RESOLVE_FIRST);
      expect((await rejection(sub.retry())).message).toBe(MSG_NOTHING_TO_RETRY);
      sub.clear();
      expect(sub.getState().phase).toBe("idle");
    }
  });

  test("slot 2 failing after slot 1: failed and retryable; the retry uploads slot 2 only", async () => {
    const { sub, t, sent, signIn, jobs } = setup();
    await signIn();
    let failNext = true;
    const real = (args: Record<string, unknown>) => {
      const j = jobs.get(args.id as string)!;
      j.got.add(args.slot as number);
      if (j.got.has(1) && j.got.has(2)) j.status = "QUEUED";
      return null;
    };
    t.handle("network_render_upload_reference", (args) => {
      if (args.slot === 2 && failNext) {
        failNext = false;
        throw wire("network", null, "connection reset");
      }
      return real(args);
    });
    const e = await rejection(sub.create(render({ img2img: "x", img2img2: "y" }), ["/p/one.png", "/p/two.png"]));
    expect(e.message).toBe("connection reset");
    expect(sub.getState()).toEqual({ phase: "failed", jobId: "nr-1", message: "connection reset", retryable: true });
    const job = await sub.retry();
    expect(job.status).toBe("QUEUED");
    expect(sent("network_render_upload_reference").map((a) => a.slot)).toEqual([1, 2, 2]);
    expect(sent("network_render_create").length).toBe(1);
    expect(sub.getState()).toEqual({ phase: "complete", jobId: "nr-1", retryable: false });
  });

  test("a retry that finds the job out of PAUSED completes without uploading", async () => {
    const { sub, t, sent, signIn, jobs } = setup();
    await signIn();
    t.handle("network_render_upload_reference", () => {
      throw wire("http", 503, "Unavailable");
    });
    await rejection(sub.create(render({ img2img: "x" }), ["/p/one.png", undefined]));
    expect(sub.getState().retryable).toBe(true);
    jobs.get("nr-1")!.status = "QUEUED";
    await sub.retry();
    expect(sent("network_render_upload_reference").length).toBe(1);
    expect(sub.getState().phase).toBe("complete");
  });

  test("uploads acknowledged but the job still paused: failed, not retryable", async () => {
    const { sub, t, signIn } = setup();
    await signIn();
    t.handle("network_render_upload_reference", () => null);
    const e = await rejection(sub.create(render({ img2img: "x" }), ["/p/one.png", undefined]));
    expect(e.message).toBe(MSG_STILL_PAUSED);
    expect(sub.getState()).toEqual({ phase: "failed", jobId: "nr-1", message: MSG_STILL_PAUSED, retryable: false });
  });

  test("signing out during the uploads returns to idle and the pending step fails as stale", async () => {
    const { sub, t, client, signIn, states } = setup();
    await signIn();
    const d = deferred();
    t.handle("network_render_upload_reference", () => d.promise);
    const pending = sub.create(render({ img2img: "x" }), ["/p/one.png", undefined]);
    await new Promise((r) => setTimeout(r, 0));
    expect(sub.getState().phase).toBe("uploading");
    await client.invoke("api_logout");
    d.resolve(null);
    const e = await rejection(pending);
    expect([e.kind, e.message]).toEqual(["stale", MSG_ACCOUNT_CHANGED]);
    expect(sub.getState()).toEqual({ phase: "idle", retryable: false });
    expect(states.at(-1)!.phase).toBe("idle");
    expect(sub.rememberedSource("nr-1", 1, "one.png")).toBeUndefined();
  });

  test("clear is refused while creating; invalidate always forgets", async () => {
    const { sub, t, signIn } = setup();
    await signIn();
    const d = deferred();
    t.handle("network_render_create", () => d.promise);
    const pending = sub.create(render(), [undefined, undefined]);
    expect(() => sub.clear()).toThrow(MSG_WAIT);
    sub.invalidate();
    expect(sub.getState().phase).toBe("idle");
    d.resolve({ id: "late" });
    expect((await rejection(pending)).message).toBe(MSG_ACCOUNT_CHANGED);
    expect(sub.getState().phase).toBe("idle");
  });
});

describe("network queue rules", () => {
  test("the id poll sends the status words of the filters that are on, each with the field status", () => {
    const on = { local: true, active: true, paused: true, rendering: true, finished: false, downloaded: false, error: true };
    expect(networkIdsQuery(on)).toEqual({
      limit: 100, sortField: "created_at", sortDirection: "ASC",
      searches: ["ACTIVE", "PAUSED", "RENDERING", "LOADING", "QUEUED", "ERROR"],
      searchFields: ["status", "status", "status", "status", "status", "status"],
    });
    const off = { local: true, active: false, paused: false, rendering: false, finished: false, downloaded: false, error: false };
    expect(networkIdsQuery(off)).toEqual({ limit: 100, sortField: "created_at", sortDirection: "ASC" });
    expect(networkIdsQuery({ ...off, finished: true, downloaded: true }).searches).toEqual(["FINISHED", "DOWNLOADED"]);
  });

  test.each([
    [{ steps: 30, step: 20, img2img: "a.png", img2img_mode: "Classic", img2imgstrength: 0.5, pipeline: "SDXL" }, "20/ 30 Steps"],
    [{ step: 4 }, "4/  Steps"],
    [{ steps: 30, img2img: "a.png", img2img_mode: "Classic", img2imgstrength: 0.5, pipeline: "SDXL" }, " 15 Steps"],
    [{ steps: 30, img2img: "a.png", img2img_mode: "Classic", img2imgstrength: 0.5, pipeline: "DIFFUSERS_FLUX.2" }, " 30 Steps"],
    [{ steps: 30, img2img: "a.png", img2img_mode: "Guide", img2imgstrength: 0.5, pipeline: "SDXL" }, " 30 Steps"],
    [{ steps: 12, step: 0 }, " 12 Steps"],
    [{}, "  Steps"],
  ])("network step line %#", (render, want) => expect(networkStepLine(render)).toBe(want));

  test("recent job lines", () => {
    expect(recentLine({ id: "nr-1", status: "QUEUED", render: { pos: "x".repeat(130) } })).toBe(`nr-1 · QUEUED · ${"x".repeat(120)}`);
    expect(recentLine({ id: "nr-2", status: "ERROR", render: {} })).toBe("nr-2 · ERROR · No prompt");
  });
});
