// The working render: the record of the next render that the Generate form
// edits and the queue panel, galleries and model preview load records into.

import { createStore, reconcile, type SetStoreFunction } from "solid-js/store";
import { builtInModelCatalog } from "./catalogData";
import { catalogDefaults, findCatalogModel, type AvailableModel, type ModelCatalog } from "./catalog";

export type Render = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

const Z_IMAGE_BF16 = builtInModelCatalog.models.find((m) => m.pipeline === "DIFFUSERS_Z-IMAGE")!.reponame;

export const STATUS_WORDS = ["QUEUED", "LOADING", "RENDERING", "FINISHED", "CANCEL", "CANCELED", "ERROR", "NETWORK", "DRAFT", "PAUSED"];

export function baseRecord(seed: number): Render {
  return {
    status: "DRAFT",
    pos: "",
    neg: "",
    seed,
    width: 1024,
    height: 1024,
    steps: 9,
    guidance: 5,
    img2img: "",
    img2imgstrength: 0.5,
    img2img_mode: "Classic",
    eta: 0,
    scheduler: "ZELV_V1",
    pipeline: "DIFFUSERS_Z-IMAGE",
    reponame: Z_IMAGE_BF16,
    bitdepth: 16,
    mean: 0,
    stdev: 1,
    step_blend_factor: 0,
    step_blend_count: 0,
    time_shift: 3,
    step_noise: "Gaussian",
    start_noise: "Gaussian",
    noise_divergence: 0,
  };
}

export function startRecord(base: Render, catalog: ModelCatalog): Render {
  return { ...base, ...catalogDefaults(findCatalogModel(catalog, base)) };
}

// The record made fit for the working render: old words brought up to date.
export function normaliseRecord(record: Render, catalog: ModelCatalog = builtInModelCatalog): Render {
  const r: Render = { ...record };
  if (r.status === "RENDERED") r.status = "FINISHED";
  else if (!STATUS_WORDS.includes(r.status)) r.status = "DRAFT";
  if (r.img2img === undefined || r.img2img === null) r.img2img = "";
  if (r.img2img2 === undefined || r.img2img2 === null) r.img2img2 = "";
  if (r.loras === undefined || r.loras === null) r.loras = [];
  if (typeof r.scheduler === "string") r.scheduler = r.scheduler.toUpperCase();
  for (const k of ["step_noise", "start_noise"]) if (r[k] === "Student") r[k] = "StudentT";
  if (r.step_blend_factor && (r.step_blend_count === 0 || r.step_blend_count === undefined || r.step_blend_count === null))
    r.step_blend_count = 1;
  const repo = typeof r.reponame === "string" ? r.reponame.toLowerCase() : "";
  switch (r.pipeline) {
    case "FLUX": {
      r.pipeline = "FLUX_DEV_Q";
      r.scheduler = "EXPONENTIAL";
      const gguf = catalog.models.find((m) => m.pipeline === "FLUX_DEV_Q" && m.modelfiles.includes("flux1-dev-Q8_0.gguf"));
      if (gguf) r.reponame = gguf.reponame;
      break;
    }
    case "SD3":
      r.scheduler = "LINEAR";
      if (r.reponame === "3.5-large") {
        r.pipeline = "SD35_LARGE";
        r.reponame = "stabilityai/stable-diffusion-3.5-large";
      } else if (r.reponame === "3.5-medium") {
        r.pipeline = "SD35_MEDIUM";
        r.reponame = "stabilityai/stable-diffusion-3.5-medium";
      }
      break;
    case "DDIM":
    case "EULER_ANCESTRAL":
    case "DDPM":
      r.scheduler = r.pipeline;
      r.pipeline = "SDXL";
      break;
    case "DIFFUSERS":
      if (repo.includes("qwen")) r.pipeline = "DIFFUSERS_QWEN_IMAGE";
      else if (repo.includes("hidream")) r.pipeline = "DIFFUSERS_HIDREAM";
      else if (repo.includes("flux.2")) r.pipeline = "DIFFUSERS_FLUX.2";
      else if (repo.includes("z-image")) r.pipeline = "DIFFUSERS_Z-IMAGE";
      break;
  }
  for (const k of Object.keys(r)) if (r[k] === null || r[k] === undefined) delete r[k];
  return r;
}

export function applyImageSettingsTo(base: Render, record: Render, overrides: Render = {}, catalog?: ModelCatalog): Render {
  const out: Render = { ...base, ...normaliseRecord(record, catalog), filename: "", ...overrides };
  delete out.id;
  if ("id" in overrides) out.id = overrides.id;
  return out;
}

const SETTER_KEYS: Record<string, string> = {
  setPos: "pos", setNeg: "neg", setSeed: "seed", setWidth: "width", setHeight: "height", setSteps: "steps",
  setGuidance: "guidance", setImg2Img: "img2img", setImg2ImgStrength: "img2imgstrength", setImg2ImgMode: "img2img_mode",
  setImg2Img2: "img2img2", setImg2Img2Strength: "img2img2strength", setImg2Img2Mode: "img2img2_mode",
  setFilename: "filename", setStep: "step", setReponame: "reponame", setRepofiles: "repofiles", setBitdepth: "bitdepth",
  setEta: "eta", setPipeline: "pipeline", setMean: "mean", setStdev: "stdev", setStepBlendFactor: "step_blend_factor",
  setStepBlendCount: "step_blend_count", setTimeShift: "time_shift", setImplicitSteps: "implicit_steps",
  setScheduler: "scheduler", setStartNoise: "start_noise", setStepNoise: "step_noise",
  setNoiseDivergence: "noise_divergence", setLoras: "loras", setFrames: "frames",
};

export type GenerateSetters = Record<keyof typeof SETTER_KEYS, (v: unknown) => void>;

export interface WorkingRender {
  generate: Render;
  setGenerate: (partial: Render) => void;
  generateSetters: GenerateSetters;
  replace: (record: Render) => void;
  reset: () => void;
  applyImageSettings: (record: Render, overrides?: Render) => void;
  selectCatalogModel: (m: AvailableModel) => void;
  selectCatalogPipeline: (pipeline: string) => void;
}

export function createWorkingRender(catalog: () => ModelCatalog, seed = Math.floor(Math.random() * 100_000)): WorkingRender {
  const base = baseRecord(seed);
  const [generate, set] = createStore<Render>(startRecord(base, catalog()));
  const setStore = set as SetStoreFunction<Render>;
  const replace = (record: Render) => setStore(reconcile(record));
  const setGenerate = (partial: Render) => setStore((prev) => ({ ...prev, ...partial }));
  const generateSetters = Object.fromEntries(
    Object.entries(SETTER_KEYS).map(([name, key]) => [name, (v: unknown) => setStore(key, v)]),
  ) as GenerateSetters;
  const selectCatalogModel = (m: AvailableModel) =>
    setGenerate({ pipeline: m.pipeline, reponame: m.reponame, repofiles: [...m.modelfiles], bitdepth: m.bitdepth ?? generate.bitdepth });
  return {
    generate,
    setGenerate,
    generateSetters,
    replace,
    reset() {
      replace({ ...startRecord(base, catalog()), width: 1024, height: 1024 });
    },
    applyImageSettings(record, overrides = {}) {
      replace(applyImageSettingsTo(base, record, overrides, catalog()));
    },
    selectCatalogModel,
    selectCatalogPipeline(pipeline) {
      const models = catalog().models.filter((m) => m.pipeline === pipeline);
      const pick = models.find((m) => m.bitdepth === undefined || m.bitdepth === generate.bitdepth) ?? models[0];
      if (pick) selectCatalogModel(pick);
      else setGenerate({ pipeline, reponame: "", repofiles: [] });
    },
  };
}
