import { describe, expect, test } from "vitest";
import { detectPipeline, fuzzyMatch, repoFromCacheFolder } from "../../src/models/repo";

describe("model manager rules", () => {
  test("fuzzyMatch: containment, up to two edits in a slice, a longer query only by containment", () => {
    const rows: [string, string, boolean][] = [
      ["zimage", "Tongyi-MAI/Z-Image-Turbo", true],
      ["qwenimage", "Qwen/Qwen-Image", true],
      // The slice is two longer than the query, so the tail of the text is where a near word fits best.
      ["fluxx", "owner/flux", true],
      ["fluxx", "black-forest-labs/FLUX.1-dev", false],
      ["turbx", "stabilityai/sdxl-turbo", true],
      ["QWEN", "qwen/qwen-image", true],
      ["", "anything", true],
      ["hidream", "stabilityai/sdxl-turbo", false],
      ["a-very-long-query", "short", false],
    ];
    for (const [q, t, want] of rows) expect([q, t, fuzzyMatch(q, t)]).toEqual([q, t, want]);
  });

  test("repoFromCacheFolder", () => {
    const rows: [string, string | undefined][] = [
      ["/home/u/.cache/huggingface/hub/models--owner--name", "owner/name"],
      ["/home/u/.cache/huggingface/hub/models--owner--name/", "owner/name"],
      ["C:\\hf\\hub\\models--Qwen--Qwen-Image", "Qwen/Qwen-Image"],
      ["/hub/datasets--owner--name", undefined],
      ["/hub/models--owner--name--extra", undefined],
      ["/hub/models--single", undefined],
      ["", undefined],
    ];
    for (const [p, want] of rows) expect([p, repoFromCacheFolder(p)]).toEqual([p, want]);
  });

  test("detectPipeline", () => {
    const rows: [Record<string, unknown> | undefined, string | undefined][] = [
      [undefined, undefined],
      [{ config: { diffusers: { _class_name: "StableDiffusionXLPipeline" } } }, "SDXL"],
      [{ config: { diffusers: { _class_name: "FluxPipeline" } }, gguf: { architecture: "flux" } }, "FLUX_DEV_Q"],
      [{ config: { diffusers: { _class_name: "FluxPipeline" } }, gguf: null }, "FLUX_DEV"],
      [{ config: { diffusers: { _class_name: "StableDiffusion3Pipeline" } } }, "SD35_LARGE"],
      [{ config: { diffusers: { _class_name: "QwenImagePipeline" } }, tags: ["flux"] }, ""],
      [{ gguf: { architecture: "flux" } }, "FLUX_DEV_Q"],
      [{ tags: ["text-to-image", "Flux-LoRA"] }, "FLUX_DEV"],
      [{ tags: ["flux"], gguf: {} }, "FLUX_DEV_Q"],
      [{ id: "owner/FLUX.1-Schnell-fp8" }, "FLUX_SCHNELL"],
      [{ id: "owner/x", siblings: [{ rfilename: "flux1-schnell-Q8.gguf" }], gguf: {} }, "FLUX_SCHNELL_Q"],
      [{ id: "owner/x", tags: [] }, ""],
    ];
    for (const [m, want] of rows) expect([m, detectPipeline(m)]).toEqual([m, want]);
  });
});
