// The render form's rules as pure functions: pipeline groups, presets,
// resolution arithmetic, readouts, LoRA options and the record that the
// Generate action sends. Used by the Generate screen and its tests.

import type { AvailableLora, ModelCatalog } from "../state/catalog";
import type { Render } from "../state/generate";

export const isFlowPipeline = (p: unknown) =>
  typeof p === "string" && (p.startsWith("FLUX") || p.startsWith("SD3") || p.startsWith("Z-IMAGE"));
export const isSamplerPipeline = (p: unknown) => isFlowPipeline(p) || p === "SDXL";
export const isDiffusersPipeline = (p: unknown) => typeof p === "string" && p.startsWith("DIFFUSERS");
export const isVideoPipeline = (p: unknown) =>
  typeof p === "string" && (p.toLowerCase().includes("wan_2.2") || p.toLowerCase().includes("ltx2"));

export const RESOLUTION_PRESETS: [number, number][] = [
  [1024, 1024], [1024, 768], [1152, 640], [1152, 768], [1152, 864], [1152, 896], [1152, 920], [1200, 832],
  [1216, 832], [1216, 896], [1248, 832], [1280, 736], [1280, 768], [1280, 800], [1280, 704], [1344, 768],
  [1344, 832], [1440, 720], [1456, 728], [1536, 640], [1584, 664], [1768, 592],
];

export interface Preset {
  name: string;
  before: string;
  after: string;
}

export const STYLE_PRESETS: Preset[] = [
  { name: "HQ", before: "", after: ", coherent, detailed, high quality" },
  { name: "EHQ", before: "magnificent, ", after: ", award-winning, professional, highly detailed" },
  { name: "Photographic", before: "cinematic photo ", after: ". 35mm photograph, film, highly detailed" },
  { name: "Concept", before: "Fantasy Concept art of ", after: ". magnificent, painterly, epic, majestic, art, cover art, dreamlike" },
  {
    name: "Archvis", before: "",
    after: ", by Renata Vossberg and Atelier Kestrel, home, deviantart, cinematic, key art, hyperrealism, sun light, sunrays, canon eos c 300, 35 mm, medium format",
  },
  {
    name: "Fashion", before: "cinematic photo a centered model, upper body, fashion model, ",
    after: ", very detailed face, designer outfit, award-winning photo,editorial, 35mm, film, professional",
  },
  { name: "Graffiti", before: "graffiti style photo of ", after: ",  street art, bold, colorful, vibrant, dynamic, urban, rebellious, intricate, refined" },
  { name: "Comic", before: "comic ", after: " graphic illustration, comic art, graphic novel art, vibrant, highly detailed" },
  { name: "Fantasy", before: "ethereal fantasy concept art of ", after: ", magnificent, painterly, epic, majestic, magical, fantasy art, cover art, dreamy" },
  {
    name: "NeonPunk", before: "neonpunk style ",
    after: ". cyberpunk, vaporwave, neon, vibrant, stunningly beautiful, crisp, detailed, sleek, ultramodern, magenta highlights, dark purple shadows, high contrast, cinematic, intricate, glitch",
  },
  { name: "Line art", before: "line art drawing ", after: ". professional, sleek, modern, minimalist, graphic, line art, vector graphics" },
  { name: "Cinema 1", before: "photograph of ", after: ", cinematic composition, artistic story, film grain, great lighting, well lit, highly detailed" },
  {
    name: "Cinema 2", before: "cinematic film still ",
    after: ". shallow depth of field, vignette, highly detailed, high budget Hollywood movie, bokeh, cinemascope, moody, epic, gorgeous, film grain, grainy",
  },
  { name: "Pixel", before: "pixel art ", after: ". low-res, blocky, pixel art style, 8-bit graphics" },
];

export const NEGATIVE_PRESETS: Preset[] = [
  { name: "HQ", before: "", after: ", low quality, low detail, blury, unsharp, chem trails, cross eyed, deformed hands, deformed anatomy, deformed body" },
];

export const presetActive = (text: string, p: Preset) => text.includes(p.before) && text.includes(p.after);

export function togglePreset(text: string, p: Preset): string {
  if (!presetActive(text, p)) return p.before + text + p.after;
  // Removing an empty text is a no-op: replace("") would insert nothing at 0.
  const out = p.before ? text.replace(p.before, "") : text;
  return p.after ? out.replace(p.after, "") : out;
}

// A typed width goes to a multiple of 16: up when it grew, down otherwise.
export function roundWidth(typed: number, current: number | undefined): number {
  const c = typeof current === "number" && Number.isFinite(current) ? current : 1024;
  if (!Number.isFinite(typed)) return typed;
  return typed > c ? Math.ceil(typed / 16) * 16 : Math.floor(typed / 16) * 16;
}

// At most two decimals, without trailing zeros.
export const twoDecimals = (n: number) => String(Math.round(n * 100) / 100);

export function megapixels(width: unknown, height: unknown): number {
  const w = typeof width === "number" ? width : 0;
  const h = typeof height === "number" ? height : 1;
  return (w * h) / 1_000_000;
}

// The size for m megapixels at the current aspect ratio.
export function sizeForMegapixels(m: number, width: number, height: number): { width: number; height: number } {
  const a = width / height;
  let h = Math.trunc(Math.sqrt((m * 1_000_000) / a));
  const rem = h % 16;
  if (rem !== 0) h = rem <= 8 ? h - rem : h + (16 - rem);
  const w = Math.floor(Math.trunc((m * 1_000_000) / h) / 16) * 16;
  return { width: w, height: h };
}

export function tokenReadout(pos: unknown, pipeline: unknown): { n: number; limit: number; over: boolean } {
  const n = Math.trunc((typeof pos === "string" ? pos.length : 0) / 4);
  const limit = pipeline === "FLUX" ? 77 : 512;
  return { n, limit, over: n > limit };
}

export function negativeShown(g: Render): boolean {
  const repo = typeof g.reponame === "string" ? g.reponame.toLowerCase() : "";
  return !((repo.includes("flux") && isDiffusersPipeline(g.pipeline)) || repo.includes("z-image-turbo"));
}

export const LOCAL_LORA_REPO = "LOCAL";

export function builtInLoras(pipeline: unknown, catalog: ModelCatalog): AvailableLora[] {
  const groups = catalog.lora_groups ?? {};
  if (pipeline === "DIFFUSERS_QWEN_IMAGE") return [...(groups.qwen ?? []), ...(groups.qwen_edit ?? [])];
  if (typeof pipeline === "string" && pipeline.toLowerCase().includes("hidream")) return [...(groups.hidream ?? [])];
  return [];
}

export const baseName = (p: string) => p.split(/[\\/]/).pop() ?? p;

export function loraOptions(pipeline: unknown, catalog: ModelCatalog, localFiles: readonly string[]): AvailableLora[] {
  return [
    ...builtInLoras(pipeline, catalog),
    ...localFiles.map((f) => ({ reponame: LOCAL_LORA_REPO, modelfiles: [baseName(f)] })),
  ];
}

const COPIED = [
  "seed", "width", "height", "guidance", "img2imgstrength", "img2img_mode", "img2img2strength", "img2img2_mode",
  "reponame", "repofiles", "pipeline_repo", "pipeline_name", "loras", "bitdepth", "eta", "pipeline", "mean", "stdev",
  "step_blend_factor", "step_blend_count", "time_shift", "implicit_steps", "scheduler", "start_noise", "step_noise",
  "noise_divergence", "frames",
];

export const MAX_SENT_STEPS = 250;

const oneLine = (t: unknown) => (typeof t === "string" ? t : "").replace(/\r\n|\r|\n/g, " ");

// The record the Generate action hands to the queue or the network. A
// number input left empty holds NaN, which is sent as null.
export function buildRenderRecord(g: Render): Render {
  const out: Render = { status: "QUEUED", pos: oneLine(g.pos), neg: oneLine(g.neg) };
  const num = (v: unknown) => (typeof v === "number" && Number.isNaN(v) ? null : v);
  if (g.steps !== undefined && g.steps !== null) out.steps = typeof g.steps === "number" && g.steps > MAX_SENT_STEPS ? MAX_SENT_STEPS : num(g.steps);
  if (typeof g.img2img === "string" && g.img2img) out.img2img = g.img2img;
  if (typeof g.img2img2 === "string" && g.img2img2) out.img2img2 = g.img2img2;
  for (const k of COPIED) {
    const v = g[k];
    if (v === undefined || v === null) continue;
    out[k] = Array.isArray(v) ? JSON.parse(JSON.stringify(v)) : num(v);
  }
  return out;
}

// The file name shown on a card: the last 42 characters of the base name.
export const shortName = (p: string) => baseName(p).slice(-42);

export const isMoviePath = (p: string) => p.endsWith(".mov") || p.endsWith(".mp4");

