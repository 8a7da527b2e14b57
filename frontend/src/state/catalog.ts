// The model catalogue as the page reads it: validation, entry identity,
// lookup of the entry for a render, its default parameters and the test
// whether a render still matches them. Pure functions.

import { ApiError } from "../ipc/errors";

export interface DefaultParameters {
  width?: number;
  height?: number;
  steps?: number;
  guidance?: number;
  scheduler?: string;
  time_shift?: number;
  img2imgstrength?: number;
  img2img_mode?: "Classic" | "Guide";
  bitdepth?: number;
  frames?: number;
}

export interface AvailableModel {
  pipeline: string;
  reponame: string;
  modelfiles: string[];
  bitdepth?: number;
  supports_reference_images: boolean;
  max_reference_images: number;
  default_parameters?: DefaultParameters;
  supported_parameters?: string[];
  architecture: { input_modalities: string[]; output_modalities: string[] };
}

export interface AvailableLora {
  reponame: string;
  modelfiles: string[];
}

export interface ModelCatalog {
  schema_version: number;
  pipelines: string[];
  models: AvailableModel[];
  lora_groups: Record<string, AvailableLora[]>;
  lora_groups_by_pipeline: Record<string, string[]>;
}

export const CATALOG_UNSUPPORTED =
  "This model catalog version is not supported. Refresh models in Settings or update the app.";
export const CATALOG_INVALID = "Invalid model catalog response.";
export const CATALOG_DUPLICATE = "Duplicate model catalog entries.";

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);
const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === "string");
const isPresent = (v: unknown) => v !== undefined && v !== null;
const safeMagnitude = (v: unknown) => typeof v === "number" && Number.isFinite(v) && Math.abs(v) <= Number.MAX_SAFE_INTEGER;
const NUMERIC_DEFAULTS = ["width", "height", "steps", "guidance", "time_shift", "img2imgstrength", "bitdepth", "frames"];

function validModel(m: unknown, pipelines: Set<string>): boolean {
  if (!isObject(m)) return false;
  if (typeof m.pipeline !== "string" || !pipelines.has(m.pipeline)) return false;
  if (typeof m.reponame !== "string" || m.reponame.trim() === "") return false;
  if (!isTextList(m.modelfiles)) return false;
  if (isPresent(m.bitdepth) && !(Number.isSafeInteger(m.bitdepth) && (m.bitdepth as number) > 0)) return false;
  if (m.supported_parameters !== undefined && !isTextList(m.supported_parameters)) return false;
  if (m.default_parameters !== undefined) {
    const d = m.default_parameters;
    if (!isObject(d)) return false;
    for (const k of NUMERIC_DEFAULTS) if (k in d && d[k] !== undefined && !safeMagnitude(d[k])) return false;
    if (d.scheduler !== undefined && typeof d.scheduler !== "string") return false;
    if (d.img2img_mode !== undefined && String(d.img2img_mode) !== "Classic" && String(d.img2img_mode) !== "Guide")
      return false;
  }
  return true;
}

export function validateModelCatalog(value: unknown): ModelCatalog {
  if (!isObject(value) || value.schema_version !== 1) throw new ApiError("boundary", null, CATALOG_UNSUPPORTED);
  const invalid = () => new ApiError("boundary", null, CATALOG_INVALID);
  const { pipelines, models, lora_groups, lora_groups_by_pipeline } = value;
  if (!isTextList(pipelines) || !Array.isArray(models) || !isObject(lora_groups) || !isObject(lora_groups_by_pipeline))
    throw invalid();
  if (!Object.values(lora_groups_by_pipeline).every(isTextList)) throw invalid();
  for (const group of Object.values(lora_groups)) {
    if (!Array.isArray(group)) throw invalid();
    if (!group.every((l) => isObject(l) && typeof l.reponame === "string" && isTextList(l.modelfiles))) throw invalid();
  }
  const known = new Set(pipelines);
  if (!models.every((m) => validModel(m, known))) throw invalid();
  const keys = new Set<string>();
  for (const m of models as AvailableModel[]) {
    const key = catalogEntryKey(m);
    if (keys.has(key)) throw new ApiError("boundary", null, CATALOG_DUPLICATE);
    keys.add(key);
  }
  return value as unknown as ModelCatalog;
}

const nonEmpty = (files: readonly string[] | undefined | null) => (files ?? []).filter((f) => f !== "");

export function catalogEntryKey(m: Pick<AvailableModel, "pipeline" | "reponame" | "bitdepth" | "modelfiles">): string {
  return JSON.stringify([m.pipeline, m.reponame, m.bitdepth ?? null, nonEmpty(m.modelfiles)]);
}

export interface RenderModelRef {
  pipeline?: string;
  reponame?: string;
  bitdepth?: number;
  repofiles?: string[] | null;
}

export function findCatalogModel(catalog: ModelCatalog, render: RenderModelRef): AvailableModel | undefined {
  const wanted = nonEmpty(render.repofiles);
  return catalog.models.find((m) => {
    if (m.pipeline !== render.pipeline || m.reponame !== render.reponame) return false;
    if (isPresent(m.bitdepth) && m.bitdepth !== render.bitdepth) return false;
    const files = nonEmpty(m.modelfiles);
    return files.length === wanted.length && files.every((f, i) => f === wanted[i]);
  });
}

const DEFAULT_KEYS = ["steps", "guidance", "scheduler", "time_shift", "img2imgstrength", "img2img_mode", "frames", "bitdepth"] as const;

export function catalogDefaults(model: AvailableModel | undefined | null): Partial<DefaultParameters> {
  const out: Record<string, unknown> = {};
  const d = model?.default_parameters;
  if (!model || !d) return out;
  for (const k of DEFAULT_KEYS) {
    const v = (d as Record<string, unknown>)[k];
    if (!isPresent(v)) continue;
    if (model.supported_parameters && !model.supported_parameters.includes(k)) continue;
    out[k] = v;
  }
  return out as Partial<DefaultParameters>;
}

export function differsFromCatalogDefaults(settings: Record<string, unknown>, model: AvailableModel | undefined | null): boolean {
  const defaults = catalogDefaults(model) as Record<string, unknown>;
  return Object.entries(defaults).some(([k, d]) => {
    const v = settings[k];
    if (typeof v === "number" && typeof d === "number")
      return !Number.isFinite(v) || Math.abs(v - d) > 1e-6 * Math.max(1, Math.abs(d));
    return v !== d;
  });
}
