import { Screen } from "../state/ui";

export const SCREEN_TITLES: Record<Screen, string> = {
  [Screen.Txt2Img]: "Generate",
  [Screen.Settings]: "Settings",
  [Screen.TechLab]: "Tech Lab",
  [Screen.NetworkRender]: "Network Rendering",
  [Screen.Admin]: "",
  [Screen.ModelManager]: "Model Manager",
  [Screen.ModelView]: "",
  [Screen.LLM]: "TEXT",
  [Screen.COMFYUI]: "",
};
