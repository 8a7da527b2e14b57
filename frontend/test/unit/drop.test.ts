import { createRoot } from "solid-js";
import { describe, expect, test } from "vitest";
import { createDropOverlay, deepLinkRepo, DROP_ONE, type DropAction, type DropTarget } from "../../src/generate/drop";

function overlay(opts: { s1?: string; s2?: string; ratio?: number; at?: DropAction } = {}) {
  const loads: { path: string; target: DropTarget; current: () => boolean; done: (e?: Error) => void }[] = [];
  const errors: string[] = [];
  const src = { s1: opts.s1 ?? "", s2: opts.s2 ?? "" };
  const o = createRoot(() =>
    createDropOverlay({
      bounds: () => ({ left: 100, top: 50, right: 500, bottom: 450 }),
      pixelRatio: () => opts.ratio ?? 1,
      actionAt: () => opts.at,
      source1: () => src.s1,
      source2: () => src.s2,
      load: (path, target, current) => new Promise<void>((res, rej) => loads.push({ path, target, current, done: (e) => (e ? rej(e) : res()) })),
      error: (t) => errors.push(t),
    }),
  );
  return { o, loads, errors, src };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("drop overlay", () => {
  test("inside is judged in page coordinates: physical positions divided by the pixel ratio", () => {
    const rows: [number, number, boolean][] = [
      // physical x at ratio 2, expected inside
      [998, 2, true], [1000, 2, false], [199, 2, false], [200, 2, true], [499, 1, true], [500, 1, false],
    ];
    for (const [x, ratio, inside] of rows) {
      const { o } = overlay({ ratio });
      o.onDrag({ kind: "enter", paths: ["/a.png"], position: { x, y: 200 } });
      expect([x, ratio, o.active()]).toEqual([x, ratio, inside]);
      o.onDrag({ kind: "leave" });
      expect(o.active()).toBe(false);
    }
  });

  test("free slot: 1, then 2, then none; new-source loads into it", async () => {
    const a = overlay();
    expect(a.o.freeSlot()).toBe(1);
    a.o.onDrag({ kind: "drop", paths: ["/x.png"], position: { x: 200, y: 200 } });
    a.o.choose("new-source");
    expect(a.loads[0].target).toBe(1);
    expect(overlay({ s1: "/s1.png" }).o.freeSlot()).toBe(2);
    const full = overlay({ s1: "/s1.png", s2: "/s2.png" });
    expect(full.o.freeSlot()).toBeUndefined();
    full.o.onDrag({ kind: "drop", paths: ["/x.png"], position: { x: 200, y: 200 } });
    full.o.choose("new-source");
    expect(full.loads).toHaveLength(0);
    full.o.choose("replace-2");
    expect(full.loads[0].target).toBe(2);
  });

  test("a drop on an option loads at once; two files are refused; a failure stays with the file pending", async () => {
    const on = overlay({ at: "image" });
    on.o.onDrag({ kind: "drop", paths: ["/x.png"], position: { x: 200, y: 200 } });
    expect(on.loads.map((l) => [l.path, l.target])).toEqual([["/x.png", "image"]]);
    expect(on.o.loading()).toBe(true);
    on.loads[0].done(new Error("This image has no ZELV generation settings. Load it as a source image instead."));
    await tick();
    expect(on.o.loading()).toBe(false);
    expect(on.o.pending()).toBe("/x.png");
    expect(on.o.error()).toMatch(/no ZELV generation settings/);

    const two = overlay();
    two.o.onDrag({ kind: "drop", paths: ["/a.png", "/b.png"], position: { x: 200, y: 200 } });
    expect(two.errors).toEqual([DROP_ONE]);
    expect(two.o.shown()).toBe(false);
  });

  test("an overtaken load is dropped: a reset or a new drop makes it stale; success closes the overlay", async () => {
    const { o, loads } = overlay();
    o.onDrag({ kind: "drop", paths: ["/x.png"], position: { x: 200, y: 200 } });
    o.choose("image");
    o.reset();
    expect(loads[0].current()).toBe(false);
    loads[0].done(new Error("late"));
    await tick();
    expect(o.error()).toBe("");
    o.onDrag({ kind: "drop", paths: ["/y.png"], position: { x: 200, y: 200 } });
    o.choose("new-source");
    expect(loads[1].current()).toBe(true);
    loads[1].done();
    await tick();
    expect(o.shown()).toBe(false);
    o.onDrag({ kind: "drop", paths: ["/z.png"], position: { x: 200, y: 200 } });
    o.choose("image");
    o.dispose();
    expect(loads[2].current()).toBe(false);
  });

  test("deep links open only Hub repository ids", () => {
    const rows: [unknown, string | undefined][] = [
      [["zelv://model/owner/name-1.5_x"], "owner/name-1.5_x"],
      [["zelv://model/owner/name", "zelv://model/other/x"], "owner/name"],
      [["zelv://model/owner"], undefined],
      [["zelv://model/a/b/c"], undefined],
      [["zelv://model/../etc"], undefined],
      [["zelv://model/a/..b"], undefined],
      [["zelv://model/a/b?x=<script>"], undefined],
      [["zelv://settings"], undefined],
      [[], undefined],
      ["zelv://model/a/b", undefined],
    ];
    for (const [urls, repo] of rows) expect([urls, deepLinkRepo(urls)]).toEqual([urls, repo]);
  });
});

import { safeFrameUrl } from "../../src/generate/ComfyView";
import { heightForWidth, widthForHeight } from "../../src/generate/ResizeDialog";

describe("ComfyUI frame and resize arithmetic", () => {
  test("the frame loads only http and https addresses", () => {
    const rows: [unknown, string][] = [
      ["http://127.0.0.1:8188", "http://127.0.0.1:8188/"],
      ["https://comfy.example/ui", "https://comfy.example/ui"],
      ["javascript:alert(1)", "about:blank"],
      ["file:///etc/passwd", "about:blank"],
      ["zelvapp://localhost/", "about:blank"],
      ["not a url", "about:blank"],
      [undefined, "about:blank"],
    ];
    for (const [u, want] of rows) expect([u, safeFrameUrl(u)]).toEqual([u, want]);
  });

  test("keeping the aspect of 1024 x 768", () => {
    expect(heightForWidth(512, 1024, 768)).toBe(384);
    expect(heightForWidth(500, 1024, 768)).toBe(375);
    expect(widthForHeight(375, 1024, 768)).toBe(500);
  });
});
