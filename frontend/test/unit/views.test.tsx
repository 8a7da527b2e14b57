import { createRoot } from "solid-js";
import { render } from "solid-js/web";
import { beforeEach, describe, expect, test, vi } from "vitest";
import { api, Files, useTransport } from "../../src/ipc";
import { createMemoryTransport, type MemoryTransport } from "../../src/ipc/transport";
import { MediaView, MSG_NOT_NATIVE, MSG_SESSION_CHANGED } from "../../src/gallery/MediaView";
import { createUiState, Screen } from "../../src/state/ui";
import { GpuCard } from "../../src/network/CloudGpuSection";

let t: MemoryTransport;
beforeEach(() => {
  t = createMemoryTransport({ model_list: () => new Promise(() => undefined), list_render_dir: () => [] });
  useTransport(t);
});

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("media view", () => {
  test("a path with a URL scheme is no native path", () => {
    const div = document.createElement("div");
    const dispose = render(() => <MediaView source={{ kind: "local", path: "http://example.org/a.png" }} />, div);
    expect(div.textContent).toContain(MSG_NOT_NATIVE);
    expect(div.querySelector("button")?.getAttribute("aria-label")).toBe("Retry preview");
    dispose();
  });

  test("a local image carries the encoded asset URL and a time suffix", () => {
    const div = document.createElement("div");
    const dispose = render(() => <MediaView source={{ kind: "local", path: "/r/a #1.png" }} reloadMs={10_000} />, div);
    expect(div.querySelector("img")?.getAttribute("src")).toMatch(/^asset:\/\/localhost\/r\/a%20%231\.png\?\d+$/);
    dispose();
  });

  test("a lease ends with the session: released once, message shown", () => {
    const release = vi.fn();
    const div = document.createElement("div");
    const dispose = render(() => <MediaView source={{ kind: "local", path: "/tmp/p.png", release }} />, div);
    expect(div.querySelector("img")).not.toBeNull();
    api().invalidateApiRequests();
    expect(div.textContent).toContain(MSG_SESSION_CHANGED);
    expect(div.querySelector("button")).toBeNull();
    dispose();
    expect(release).toHaveBeenCalledTimes(1);
  });
});

describe("loading a render file", () => {
  test("with settings: the record is applied and the Generate screen shown", async () => {
    t.handle("png_load_metadata", () => ({ pipeline: "SDXL", pos: "owl", scheduler: "ddim", id: "q9", status: "RENDERED" }));
    t.handle("get_image_metadata", () => ({ width: 640, height: 480 }));
    await createRoot(async (dispose) => {
      const ui = createUiState();
      ui.setWorkPanel(Screen.Settings);
      await ui.handleLoadRender("/r/owl.png");
      expect(ui.workPanel()).toBe(Screen.Txt2Img);
      expect(ui.generate).toMatchObject({ pipeline: "SDXL", pos: "owl", scheduler: "DDIM", filename: "/r/owl.png", width: 640, height: 480, status: "FINISHED" });
      expect(ui.generate.id).toBeUndefined();
      ui.dispose();
      dispose();
    });
  });

  test("a failing read resets the draft and keeps the file", async () => {
    t.handle("png_load_metadata", () => {
      throw "not a PNG";
    });
    t.handle("get_image_metadata", () => null);
    await createRoot(async (dispose) => {
      const ui = createUiState();
      ui.setGenerate({ pos: "old", img2img: "/s.png" });
      await ui.handleLoadRender("/r/x.jpg");
      expect(ui.generate).toMatchObject({ pos: "", img2img: "", filename: "/r/x.jpg", width: 1024 });
      ui.dispose();
      dispose();
    });
  });

  test("listRenderDir sends no keys", async () => {
    await Files.listRenderDir();
    await tick();
    expect(t.calls.at(-1)).toEqual({ command: "list_render_dir", args: {} });
  });
});

describe("GPU card", () => {
  const gpu = {
    id: "NVIDIA A40", name: "A40", manufacturer: "NVIDIA" as const, memory: 48, secure: true, community: false,
    price: { secure: 0.44, community: 0.35 }, maxCount: { secure: 8, community: 0 },
  };
  const details = (g: typeof gpu & Record<string, unknown>) => {
    const div = document.createElement("div");
    const dispose = render(() => <GpuCard gpu={g as never} />, div);
    const dl = [...div.querySelectorAll(".gpu-details dt")].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]);
    const lists = [...div.querySelectorAll(".gpu-details li")].map((li) => li.textContent);
    dispose();
    return { dl: Object.fromEntries(dl), lists };
  };

  test("lists every data centre and CUDA version", () => {
    const { lists } = details({
      ...gpu,
      dataCenters: [{ id: "EU-RO-1", name: "Bucharest", availability: "HIGH" }, { id: "US-TX-3", name: "Dallas", availability: "LOW" }],
      cudaVersions: [{ version: "12.4", available: true }, { version: "11.8", available: false }],
    });
    expect(lists).toEqual(["Bucharest (EU-RO-1) · HIGH", "Dallas (US-TX-3) · LOW", "12.4 · Available", "11.8 · Unavailable"]);
  });

  test("absent or empty lists read Not provided", () => {
    for (const extra of [{}, { dataCenters: [], cudaVersions: [] }]) {
      const { dl, lists } = details({ ...gpu, ...extra });
      expect([dl["Data centers"], dl["CUDA versions"], lists]).toEqual(["Not provided", "Not provided", []]);
    }
  });
});
