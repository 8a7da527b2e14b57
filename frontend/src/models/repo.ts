// Rules of the Model Manager and the repository panel as pure functions:
// fuzzy search over names, the repository a Hub cache folder holds, and the
// pipeline a Hub model record suggests.

import { distance } from "fastest-levenshtein";

// True when the text holds the query, or a slice of it (query length + 2)
// is within two edits of the query.
export function fuzzyMatch(query: string, text: string): boolean {
  const q = query.toLowerCase();
  const t = text.toLowerCase();
  if (t.includes(q)) return true;
  for (let p = 0; p <= t.length - q.length; p++) {
    if (distance(q, t.slice(p, p + q.length + 2)) <= 2) return true;
  }
  return false;
}

// "…/models--owner--name" gives "owner/name"; anything else gives undefined.
export function repoFromCacheFolder(path: string): string | undefined {
  const parts = path.split(path.includes("/") ? "/" : "\\").filter(Boolean);
  const last = parts[parts.length - 1] ?? "";
  if (!last.startsWith("models")) return undefined;
  const bits = last.split("--");
  return bits.length === 3 ? `${bits[1]}/${bits[2]}` : undefined;
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type HubModel = Record<string, any>;

// The pipeline word a Hub model record suggests ("" for none).
export function detectPipeline(model: HubModel | null | undefined): string | undefined {
  if (!model) return undefined;
  const quantised = model.gguf !== null && model.gguf !== undefined;
  const cls = model.config?.diffusers?._class_name;
  if (typeof cls === "string" && cls) {
    if (cls === "StableDiffusionXLPipeline") return "SDXL";
    if (cls === "FluxPipeline") return quantised ? "FLUX_DEV_Q" : "FLUX_DEV";
    if (cls === "StableDiffusion3Pipeline") return "SD35_LARGE";
    return "";
  }
  if (model.gguf?.architecture === "flux") return "FLUX_DEV_Q";
  const tags = model.tags;
  if (Array.isArray(tags) && tags.some((t) => typeof t === "string" && t.toLowerCase().includes("flux")))
    return quantised ? "FLUX_DEV_Q" : "FLUX_DEV";
  const id = typeof model.id === "string" ? model.id.toLowerCase() : "";
  const siblings = Array.isArray(model.siblings) ? model.siblings : [];
  if (id.includes("schnell") || siblings.some((s: HubModel) => typeof s?.rfilename === "string" && s.rfilename.toLowerCase().includes("schnell")))
    return quantised ? "FLUX_SCHNELL_Q" : "FLUX_SCHNELL";
  return "";
}
