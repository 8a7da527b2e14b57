// The catalogue compiled into the page: it stands in before the service's
// catalogue has been fetched, and when the service cannot be reached.

import { ROLE_REPOS as R } from "./catalogRoles";
import type { AvailableModel, ModelCatalog } from "./catalog";

const FLUX_Q_PARAMS = ["pos", "neg", "seed", "width", "height", "steps", "guidance", "img2img", "img2imgstrength", "scheduler", "time_shift", "eta", "mean", "stdev", "step_blend_factor", "step_blend_count", "implicit_steps", "step_noise", "start_noise", "noise_divergence"];
const SD35_PARAMS = [...FLUX_Q_PARAMS.slice(0, 9), "img2img_mode", ...FLUX_Q_PARAMS.slice(9)];
const IMG = { input_modalities: ["text", "image"], output_modalities: ["image"] };
const TEXT_ONLY = { input_modalities: ["text"], output_modalities: ["image"] };

type Row = Omit<AvailableModel, "supports_reference_images" | "max_reference_images" | "architecture"> &
  Partial<Pick<AvailableModel, "supports_reference_images" | "max_reference_images" | "architecture">>;

const entry = (r: Row): AvailableModel => {
  const { pipeline, reponame, modelfiles, bitdepth, ...rest } = r;
  const out: AvailableModel = { pipeline, reponame, modelfiles } as AvailableModel;
  if (bitdepth !== undefined) out.bitdepth = bitdepth;
  out.supports_reference_images = rest.supports_reference_images ?? true;
  out.max_reference_images = rest.max_reference_images ?? 1;
  if (rest.default_parameters) out.default_parameters = rest.default_parameters;
  if (rest.supported_parameters) out.supported_parameters = rest.supported_parameters;
  out.architecture = rest.architecture ?? IMG;
  return out;
};

const zImage = (reponame: string) =>
  entry({
    pipeline: "Z-IMAGE", reponame, modelfiles: [""],
    default_parameters: { width: 1024, height: 1024, img2imgstrength: 0.5, steps: 9, guidance: 1, time_shift: 3 },
    supported_parameters: ["pos", "neg", "seed", "width", "height", "steps", "guidance", "img2img", "img2imgstrength", "time_shift", "mean", "stdev", "start_noise"],
  });

const fluxQ = (pipeline: string, reponame: string, file: string, steps = 50) =>
  entry({
    pipeline, reponame, modelfiles: [file],
    default_parameters: { width: 1024, height: 1024, img2imgstrength: 0.5, steps, guidance: 1, scheduler: "EXPONENTIAL", time_shift: 1.15 },
    supported_parameters: FLUX_Q_PARAMS,
  });

const sd35 = (pipeline: string, reponame: string, file: string, steps = 40, guidance = 4) =>
  entry({
    pipeline, reponame, modelfiles: [file],
    default_parameters: { width: 1024, height: 1024, img2imgstrength: 0.5, steps, guidance, scheduler: "LINEAR", time_shift: 3, img2img_mode: "Classic" },
    supported_parameters: SD35_PARAMS,
  });

const SDXL_PARAMS = ["pos", "neg", "seed", "width", "height", "steps", "guidance", "img2img", "img2imgstrength", "scheduler", "bitdepth", "eta", "step_blend_factor", "step_blend_count"];
const sdxl = (reponame: string, bitdepth: 16 | 32, o: { steps?: number; guidance?: number; size?: number; noNeg?: boolean } = {}) =>
  entry({
    pipeline: "SDXL", reponame, modelfiles: [], bitdepth,
    default_parameters: { width: o.size ?? 1024, height: o.size ?? 1024, img2imgstrength: 0.5, steps: o.steps ?? 32, guidance: o.guidance ?? 7.5, scheduler: "ZELV_V1", bitdepth },
    supported_parameters: o.noNeg ? SDXL_PARAMS.filter((p) => p !== "neg") : SDXL_PARAMS,
  });

const qwen = (reponame: string, steps: number, guidance: number, refs: number, o: { noSize?: boolean; params?: string[] } = {}) =>
  entry({
    pipeline: "DIFFUSERS_QWEN_IMAGE", reponame, modelfiles: [""],
    supports_reference_images: refs > 0, max_reference_images: refs,
    default_parameters: o.noSize ? { steps, guidance, scheduler: "EULER" } : { width: 1024, height: 1024, steps, guidance, scheduler: "EULER" },
    supported_parameters: o.params ?? ["pos", "neg", "seed", "width", "height", "steps", "guidance", "scheduler", "loras", ...(refs > 0 ? ["img2img", "img2img2"] : [])],
    architecture: refs > 0 ? IMG : TEXT_ONLY,
  });

const textOnly = (pipeline: string, reponame: string, steps: number, guidance: number) =>
  entry({
    pipeline, reponame, modelfiles: [""], supports_reference_images: false, max_reference_images: 0,
    default_parameters: { width: 1024, height: 1024, steps, guidance, scheduler: "EULER" },
    supported_parameters: ["pos", "neg", "seed", "width", "height", "steps", "guidance", "scheduler", "loras"],
    architecture: TEXT_ONLY,
  });

const minimax = (reponame: string) =>
  entry({
    pipeline: "DIFFUSERS_MINIMAX", reponame, modelfiles: [""], max_reference_images: 2,
    default_parameters: { width: 2048, height: 2048, steps: 6, guidance: 0 },
    supported_parameters: ["pos", "seed", "width", "height", "steps", "guidance", "img2img", "img2img2"],
  });

const flux2 = (reponame: string, steps: number, guidance: number) =>
  entry({
    pipeline: "DIFFUSERS_FLUX.2", reponame, modelfiles: [""], max_reference_images: 2,
    default_parameters: { width: 1024, height: 1024, steps, guidance, scheduler: "EULER" },
    supported_parameters: ["pos", "seed", "width", "height", "steps", "guidance", "scheduler", "loras", "img2img", "img2img2"],
  });

const dZImage = (reponame: string, steps: number, guidance: number, neg = false) =>
  entry({
    pipeline: "DIFFUSERS_Z-IMAGE", reponame, modelfiles: [""],
    default_parameters: { width: 1024, height: 1024, steps, guidance, scheduler: "EULER", img2imgstrength: 0.5 },
    supported_parameters: ["pos", ...(neg ? ["neg"] : []), "seed", "width", "height", "steps", "guidance", "scheduler", "loras", "img2imgstrength", "img2img"],
  });

const video = (pipeline: string, reponame: string, ltx: boolean) =>
  entry({
    pipeline, reponame, modelfiles: [""],
    default_parameters: ltx ? { width: 1024, height: 1024, steps: 40, guidance: 3, frames: 121 } : { width: 1024, height: 1024, steps: 30, guidance: 4.2, frames: 24 },
    supported_parameters: ["pos", "neg", "seed", "width", "height", "steps", "guidance", "frames", "img2img"],
    architecture: { input_modalities: ["text", "image"], output_modalities: ltx ? ["video", "audio"] : ["video"] },
  });

const A = R.sdxlA, B = R.sdxlB;

export const builtInModelCatalog: ModelCatalog = {
  schema_version: 1,
  pipelines: ["Z-IMAGE", "FLUX_DEV_Q", "SD35_LARGE", "SD35_MEDIUM", "SDXL", "FLUX_SCHNELL_Q", "FLUX_DEV", "FLUX_SCHNELL", "DIFFUSERS_QWEN_IMAGE", "DIFFUSERS_KREA", "DIFFUSERS_MINIMAX", "DIFFUSERS_MOSS_IMAGE", "DIFFUSERS_HIDREAM", "DIFFUSERS_FLUX.2", "DIFFUSERS_Z-IMAGE", "DIFFUSERS_ERNIE_IMAGE", "DIFFUSERS_WAN_2.2", "DIFFUSERS_LTX2"],
  models: [
    zImage(R.zImageTurboBf16), zImage("Tongyi-MAI/Z-Image-Turbo"), zImage(R.zImageTurbo8bit),
    fluxQ("FLUX_DEV_Q", R.fluxPhotoreal, "flux-photoreal-Q8_0.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxMix, "flux-mix-Q5_K_M.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxDevGguf, "flux1-dev-Q8_0.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxCommunity, "fluxMonteCarloFull_F16-Q8_0.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxCommunity, "EclecticEuphoria_Flux_Libre _v3_Q8_0.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxCommunity, "EclecticEuphoria_Flux_Libre_v4-Q8_0.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxCommunity, "REAL1SM_V375_TA_FIX_00001_BF16_Q8_0.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxCommunity, "PJ0_385_exclusiveTA_00001_BF16_Q8_0.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxCommunity, "EclecticEuphoria_Project_Chimera_F16_Q8_0.gguf"),
    fluxQ("FLUX_DEV_Q", "zelv-art/UltraReal-v4", "ultrareal_v4_Q8_0.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxIllustration, "flux-illustration-Q8_0.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxCommunity, "flux1_krea_dev_BF16_Q8_0.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxDedistilledMix, "Flux1-Dev-DediatilledMixTuned-V3-Krea-q8_0.gguf"),
    fluxQ("FLUX_DEV_Q", "zelv-art/FluxSigmaVisionAlpha1-Q8_0", "fluxSigmaVision_q80.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxDevDedistill, "flux-dev-de-distill-Q8_0.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxPhotoreal, "flux-photoreal-Q4_K.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxMix, "flux-mix-Q5_K_S.gguf"),
    fluxQ("FLUX_DEV_Q", R.fluxMix, "flux-mix-Q4_K_M.gguf"),
    sd35("SD35_LARGE", R.sd35Photoreal, "sd35-large-photoreal.safetensors"),
    sd35("SD35_LARGE", "zelv-art/stable-diffusion-3.5-large", "sd3.5_large.safetensors"),
    sd35("SD35_LARGE", "zelv-art/stable-diffusion-3.5-large-turbo", "sd3.5_large_turbo.safetensors", 4, 1),
    sd35("SD35_LARGE", R.sd35Anime, "sd3_5_large_modern_anime_full.safetensors"),
    sd35("SD35_MEDIUM", "stabilityai/stable-diffusion-3.5-medium", "sd3.5_medium.safetensors"),
    sd35("SD35_MEDIUM", "tensorart/bokeh_3.5_medium", "bokeh_3.5_medium.safetensors"),
    sdxl(A[0], 16), sdxl(B[0], 16), sdxl(A[1], 16), sdxl(A[2], 16), sdxl(R.sdxlC, 16), sdxl(A[3], 16),
    sdxl(B[1], 16), sdxl(B[2], 16), sdxl(B[3], 16), sdxl(A[4], 16),
    sdxl("GraydientPlatformAPI/lustifySDXLNSFW_endgame", 16),
    sdxl(R.sdxlDTurbo, 16, { steps: 6, guidance: 2 }),
    sdxl("playgroundai/playground-v2-1024px-aesthetic", 16),
    sdxl(A[5], 16),
    sdxl("GraydientPlatformAPI/forrealv1-sdxl", 16),
    sdxl(R.sdxlDAnime, 16),
    sdxl("stablediffusionapi/erotic-vision", 16),
    sdxl("stabilityai/stable-diffusion-xl-base-1.0", 16),
    sdxl("stabilityai/sdxl-turbo", 16, { size: 512, steps: 2, guidance: 0, noNeg: true }),
    sdxl(A[0], 32), sdxl("GraydientPlatformAPI/forreal05", 32), sdxl(A[1], 32), sdxl(A[2], 32), sdxl(R.sdxlE, 32),
    sdxl("mann-e/Mann-E_Art", 32), sdxl("fluently/Fluently-XL-Final", 32), sdxl(R.sdxlF[0], 32), sdxl(R.sdxlF[1], 32),
    sdxl("stablediffusionapi/realistic-stock-photo", 32), sdxl("stablediffusionapi/newrealityxl-global-nsfw", 32),
    fluxQ("FLUX_SCHNELL_Q", R.fluxSchnellGguf, "flux1-schnell.gguf", 5),
    fluxQ("FLUX_SCHNELL_Q", "zelv-art/FluxSigmaVisionAlpha1-Q8_0", "fluxSigmaVision_q80.gguf", 5),
    fluxQ("FLUX_SCHNELL_Q", R.fluxAnime, "animepro-Q5_K_M.gguf", 5),
    fluxQ("FLUX_DEV", "black-forest-labs/FLUX.1-dev", "flux1-dev.safetensors"),
    fluxQ("FLUX_DEV", "zelv-art/FLUX.1-dev", "flux1-dev.safetensors"),
    fluxQ("FLUX_DEV", R.flux8step, "flux-8step.safetensors"),
    fluxQ("FLUX_DEV", R.fluxMixV10, "flux-mix-v10.safetensors"),
    { ...fluxQ("FLUX_DEV", R.fluxFp8Diffusers, ""), modelfiles: ["transformer/diffusion_pytorch_model-00001-of-00002.safetensors", "transformer/diffusion_pytorch_model-00002-of-00002.safetensors"] },
    fluxQ("FLUX_SCHNELL", "black-forest-labs/FLUX.1-schnell", "flux1-schnell.safetensors", 5),
    qwen("Qwen/Qwen-Image-2.1", 40, 2.5, 2), qwen(R.qwenImage21Sdnq, 40, 2.5, 2),
    qwen("zelv-art/Qwen-Image-Q4", 30, 2.5, 0), qwen("zelv-art/Qwen-Image-2512-Q4", 28, 4, 0),
    qwen("zelv-art/Qwen-Image-Edit-2511-Q4", 28, 4.5, 2), qwen("zelv-art/Qwen-Image-Edit-2509-Q4", 50, 4, 2),
    qwen("zelv-art/qwen-image-layered-q4", 28, 5, 1, { noSize: true, params: ["pos", "neg", "seed", "steps", "guidance", "scheduler", "loras", "img2img"] }),
    qwen("Qwen/Qwen-Image", 30, 2.5, 0), qwen("Qwen/Qwen-Image-2512", 28, 4, 0),
    qwen("Qwen/Qwen-Image-Edit-2511", 28, 4.5, 2), qwen("Qwen/Qwen-Image-Edit-2509", 50, 4, 2),
    textOnly("DIFFUSERS_KREA", "krea/Krea-2-Turbo", 8, 0), textOnly("DIFFUSERS_KREA", "krea/Krea-2-Raw", 28, 4.5),
    minimax("MiniMaxAI/MiniMax-H3-Image"), minimax(R.minimaxSdnq8), minimax(R.minimaxSdnq4),
    textOnly("DIFFUSERS_MOSS_IMAGE", "OpenMOSS-Team/MOSS-Image-SFT", 40, 3), textOnly("DIFFUSERS_MOSS_IMAGE", "OpenMOSS-Team/MOSS-Image-Base", 40, 3),
    textOnly("DIFFUSERS_HIDREAM", "zelv-art/HiDream-I1-Full-Q4", 50, 5),
    flux2("diffusers/FLUX.2-dev-bnb-4bit", 28, 2.5), flux2("black-forest-labs/FLUX.2-dev", 28, 2.5),
    flux2("black-forest-labs/FLUX.2-klein-9b-kv", 4, 1), flux2(R.flux2KleinSdnq4, 4, 1),
    flux2("diffusers/FLUX.2-dev-bnb-4bit-low-vr", 28, 2.5),
    dZImage(R.zImageTurboBf16, 9, 1), dZImage("Tongyi-MAI/Z-Image", 50, 4, true), dZImage("Tongyi-MAI/Z-Image-Turbo", 9, 0),
    textOnly("DIFFUSERS_ERNIE_IMAGE", "Baidu/ERNIE-Image", 40, 4), textOnly("DIFFUSERS_ERNIE_IMAGE", "Baidu/ERNIE-Image-Turbo", 9, 1),
    video("DIFFUSERS_WAN_2.2", "Wan-AI/Wan2.2-I2V-A14B-Diffusers", false),
    video("DIFFUSERS_WAN_2.2", "QuantStack/Wan2.2-I2V-A14B-GGUF-Q8", false),
    video("DIFFUSERS_WAN_2.2", "QuantStack/Wan2.2-I2V-A14B-GGUF-Q8-LOWVRAM", false),
    video("DIFFUSERS_LTX2", R.ltx2Bnb4, true),
  ],
  lora_groups: {
    default: [],
    hidream: [
      { reponame: R.loraPixelArt, modelfiles: ["pixel_art_lora_000000400.safetensors"] },
      { reponame: R.loraInk, modelfiles: ["pytorch_lora_weights.safetensors"] },
    ],
    flux2: [],
    z_image: [],
    qwen: [
      { reponame: "flymy-ai/qwen-image-realism-lora", modelfiles: ["flymy_realism.safetensors"] },
      { reponame: R.loraQwenAnime, modelfiles: ["lora.safetensors"] },
      { reponame: "lightx2v/Qwen-Image-Lightning", modelfiles: ["Qwen-Image-Lightning-4steps-V2.0.safetensors"] },
      { reponame: "lightx2v/Qwen-Image-Lightning", modelfiles: ["Qwen-Image-Lightning-8steps-V2.0.safetensors"] },
      { reponame: R.loraQwenStudio, modelfiles: ["qwen-studio-realism.safetensors"] },
      { reponame: R.loraQwenPhone, modelfiles: ["Samsung.safetensors"] },
      { reponame: R.loraQwenPortrait, modelfiles: ["adorablegirls.safetensors"] },
      { reponame: R.loraQwenPainter, modelfiles: ["painter-style.safetensors"] },
      { reponame: R.loraQwenFilm, modelfiles: ["film-photography.safetensors"] },
    ],
    qwen_edit: [
      { reponame: "fal/Qwen-Image-Edit-2511-Multiple-Angles-LoRA", modelfiles: ["qwen-image-edit-2511-multiple-angles-lora.safetensors"] },
      { reponame: "flymy-ai/qwen-image-edit-2509-inscene-lora", modelfiles: ["pytorch_lora_weights.safetensors"] },
      { reponame: "lightx2v/Qwen-Image-Lightning", modelfiles: ["Qwen-Image-Edit-Lightning-8steps-V1.0.safetensors"] },
      { reponame: R.loraTextureExtract, modelfiles: ["extract_texture_qwen_image_edit_2509.safetensors"] },
      { reponame: R.loraTextureApply, modelfiles: ["apply_texture_v2_qwen_image_edit_2509.safetensors"] },
      { reponame: R.loraPhotoToAnime, modelfiles: ["Qwen-Image-Edit-2509-Photo-to-Anime_000001000.safetensors"] },
      { reponame: "eigen-ai-labs/eigen-banana-qwen-image-edit", modelfiles: ["eigen-banana-qwen-image-edit-2509-fp16-lora.safetensors"] },
      { reponame: R.loraLightRestore, modelfiles: ["移除光影.safetensors"] },
    ],
  },
  lora_groups_by_pipeline: {
    "Z-IMAGE": ["z_image"], FLUX_DEV_Q: ["default"], SD35_LARGE: ["default"], SD35_MEDIUM: ["default"], SDXL: ["default"],
    FLUX_SCHNELL_Q: ["default"], FLUX_DEV: ["default"], FLUX_SCHNELL: ["default"], DIFFUSERS_QWEN_IMAGE: ["qwen", "qwen_edit"],
    DIFFUSERS_KREA: ["default"], DIFFUSERS_MINIMAX: ["default"], DIFFUSERS_MOSS_IMAGE: ["default"], DIFFUSERS_HIDREAM: ["hidream"],
    "DIFFUSERS_FLUX.2": ["flux2"], "DIFFUSERS_Z-IMAGE": ["z_image"], DIFFUSERS_ERNIE_IMAGE: ["default"], "DIFFUSERS_WAN_2.2": ["default"],
    DIFFUSERS_LTX2: ["default"],
  },
};
