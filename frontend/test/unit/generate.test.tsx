import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { useTransport } from "../../src/ipc";
import { createMemoryTransport, type MemoryTransport } from "../../src/ipc/transport";
import { builtInModelCatalog } from "../../src/state/catalogData";
import { mountInUi } from "./mount";
import { useUi } from "../../src/state/ui";
import { GenerateScreen } from "../../src/generate/GenerateScreen";
import {
  buildRenderRecord, loraOptions, negativeShown, presetActive, roundWidth, sizeForMegapixels, STYLE_PRESETS, togglePreset,
  tokenReadout, isSamplerPipeline, isFlowPipeline, isDiffusersPipeline, isVideoPipeline, NEGATIVE_PRESETS,
} from "../../src/generate/form";

let t: MemoryTransport;
beforeEach(() => {
  t = createMemoryTransport({
    model_list: () => new Promise(() => undefined),
    api_get_me: () => null,
    get_zelv_settings: () => ({ render_location: "Local" }),
    list_loras_dir: () => ["/home/u/loras/mine.safetensors"],
    generate: () => "job-1",
  });
  useTransport(t);
});

describe("render form rules", () => {
  test("width rounds to 16, up only when it grew", () => {
    for (const [typed, current, want] of [[1030, 1024, 1040], [1000, 1024, 992], [1040, 1024, 1040], [1025, undefined, 1040], [1023, 1024, 1008]] as const)
      expect(roundWidth(typed, current)).toBe(want);
  });

  test("megapixel editor: 1 at 1024 x 1024 gives 1008 x 992; a remainder of 8 goes down", () => {
    expect(sizeForMegapixels(1, 1024, 1024)).toEqual({ width: 1008, height: 992 });
    // sqrt(0.2664 * 1e6) = 516.1: remainder 4 rounds down to 512.
    expect(sizeForMegapixels(0.2664, 512, 512).height).toBe(512);
    // sqrt(0.2809 * 1e6) = 530: remainder 2 down to 528; 0.3025 -> 550, remainder 6 -> 544; 0.3136 -> 560, exact.
    expect(sizeForMegapixels(0.3136, 1000, 1000).height).toBe(560);
    // 0.2916 -> 540, remainder 12 -> up to 544.
    expect(sizeForMegapixels(0.2916, 1000, 1000).height).toBe(544);
    // 0.2704 -> 520, remainder 8 -> down to 512.
    expect(sizeForMegapixels(0.2704, 1000, 1000).height).toBe(512);
  });

  test("token readout at 2048 and 2052 characters and for FLUX", () => {
    expect(tokenReadout("x".repeat(2048), "SDXL")).toEqual({ n: 512, limit: 512, over: false });
    expect(tokenReadout("x".repeat(2052), "SDXL")).toEqual({ n: 513, limit: 512, over: true });
    expect(tokenReadout("", "FLUX")).toEqual({ n: 0, limit: 77, over: false });
    expect(tokenReadout(undefined, "FLUX_DEV").limit).toBe(512);
  });

  test("presets: toggle on wraps, toggle off removes the first before then the first after", () => {
    const photo = STYLE_PRESETS.find((p) => p.name === "Photographic")!;
    const hq = STYLE_PRESETS.find((p) => p.name === "HQ")!;
    const on = togglePreset("a fox", photo);
    expect(on).toBe("cinematic photo a fox. 35mm photograph, film, highly detailed");
    expect(presetActive(on, photo)).toBe(true);
    expect(togglePreset(on, photo)).toBe("a fox");
    // HQ has no before text, so it is active whenever its after text is there.
    const both = togglePreset(on, hq);
    expect(presetActive(both, hq) && presetActive(both, photo)).toBe(true);
    expect(togglePreset(both, hq)).toBe(on);
    // Only the first occurrence goes.
    expect(togglePreset("cinematic photo cinematic photo x. 35mm photograph, film, highly detailed", photo)).toBe("cinematic photo x");
    expect(togglePreset("", NEGATIVE_PRESETS[0])).toBe(NEGATIVE_PRESETS[0].after);
  });

  test("pipeline groups", () => {
    const rows: [string, boolean, boolean, boolean, boolean][] = [
      // word, sampler, flow, diffusers, video
      ["SDXL", true, false, false, false],
      ["SDXL_TURBO", false, false, false, false],
      ["FLUX_DEV_Q", true, true, false, false],
      ["SD35_LARGE", true, true, false, false],
      ["Z-IMAGE", true, true, false, false],
      ["DIFFUSERS_Z-IMAGE", false, false, true, false],
      ["DIFFUSERS_WAN_2.2", false, false, true, true],
      ["DIFFUSERS_LTX2", false, false, true, true],
    ];
    for (const [p, s, f, d, v] of rows)
      expect([p, isSamplerPipeline(p), isFlowPipeline(p), isDiffusersPipeline(p), isVideoPipeline(p)]).toEqual([p, s, f, d, v]);
  });

  test("LoRA options: 17 Qwen rows then local files; none built in for SDXL; hidream by word", () => {
    const local = ["/l/a.safetensors"];
    const qwen = loraOptions("DIFFUSERS_QWEN_IMAGE", builtInModelCatalog, local);
    expect(qwen).toHaveLength(18);
    expect(qwen[0].reponame).toBe("flymy-ai/qwen-image-realism-lora");
    expect(qwen[17]).toEqual({ reponame: "LOCAL", modelfiles: ["a.safetensors"] });
    expect(loraOptions("SDXL", builtInModelCatalog, local)).toEqual([{ reponame: "LOCAL", modelfiles: ["a.safetensors"] }]);
    expect(loraOptions("DIFFUSERS_HIDREAM", builtInModelCatalog, [])).toHaveLength(2);
  });

  test("negative prompt hidden for DIFFUSERS flux and for z-image-turbo", () => {
    expect(negativeShown({ pipeline: "DIFFUSERS_FLUX.2", reponame: "black-forest-labs/FLUX.2-dev" })).toBe(false);
    expect(negativeShown({ pipeline: "FLUX_DEV_Q", reponame: "city96/FLUX.1-dev-gguf" })).toBe(true);
    expect(negativeShown({ pipeline: "DIFFUSERS_Z-IMAGE", reponame: "x/Z-Image-Turbo-bf16" })).toBe(false);
  });

  test("the record sent: capped steps, one-line texts, null for empty numbers, private keys left out", () => {
    const r = buildRenderRecord({
      status: "DRAFT", id: "old", created: "2026", notes: "n", filename: "/r/out.png", step: 4, json_data: "{}",
      pos: "a\nb\r\nc", neg: undefined, steps: 300, guidance: NaN, seed: 7, width: 1024, height: 768, img2img: "", img2img2: "/s2.png",
      img2imgstrength: 0.5, loras: [{ repo: "r", files: ["f"], strength: 1 }], eta: 0, implicit_steps: undefined, frames: null,
    });
    expect(r).toEqual({
      status: "QUEUED", pos: "a b c", neg: "", steps: 250, guidance: null, seed: 7, width: 1024, height: 768, img2img2: "/s2.png",
      img2imgstrength: 0.5, loras: [{ repo: "r", files: ["f"], strength: 1 }], eta: 0,
    });
    expect(buildRenderRecord({ steps: 250 }).steps).toBe(250);
  });
});

const tick = () => new Promise((r) => setTimeout(r, 0));
const change = (el: Element | null, value: string, type = "change") => {
  const i = el as HTMLInputElement;
  i.value = value;
  i.dispatchEvent(new Event(type, { bubbles: true }));
};

describe("Generate screen", () => {
  let root: HTMLDivElement;
  let dispose: () => void;
  afterEach(() => {
    dispose?.();
    root?.remove();
  });
  const mount = () => {
    const Footer = () => <p data-testid="error">{useUi().error()}</p>;
    ({ root, dispose } = mountInUi(() => <><GenerateScreen /><Footer /></>));
  };
  const q = (label: string) => root.querySelector(`[aria-label="${label}"]`);

  test("Generate queues the record; steps 300 goes as 250 and the form keeps 300; width rounds", async () => {
    mount();
    await tick();
    change(q("Prompt"), "a red fox\nin snow", "input");
    const steps = [...root.querySelectorAll("label")].find((l) => l.textContent?.startsWith("STEPS"))!.querySelector("input")!;
    change(steps, "300");
    change(q("Width"), "1030");
    expect((q("Width") as HTMLInputElement).value).toBe("1040");
    root.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await tick();
    const sent = t.calls.filter((c) => c.command === "generate");
    expect(sent).toHaveLength(1);
    const r = sent[0].args.render as Record<string, unknown>;
    expect(r).toMatchObject({ status: "QUEUED", pos: "a red fox in snow", steps: 250, width: 1040, height: 1024, pipeline: "DIFFUSERS_Z-IMAGE" });
    for (const k of ["id", "created", "notes", "filename", "step", "json_data", "img2img"]) expect(r).not.toHaveProperty(k);
    expect(steps.value).toBe("300");
    expect(root.textContent).toContain("Workspace");
  });

  test("a failed generate becomes the footer error and the button is free again", async () => {
    t.handle("generate", () => {
      throw "invalid args `render` for command `generate`: bad";
    });
    mount();
    await tick();
    root.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await tick();
    await tick();
    const button = root.querySelector(".generate-button") as HTMLButtonElement;
    expect(button.disabled).toBe(false);
    expect(root.querySelector('[data-testid="error"]')!.textContent).toContain("bad");
    expect(t.calls.filter((c) => c.command === "generate")).toHaveLength(1);
  });
});
