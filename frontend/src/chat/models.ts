// The local language models the TEXT screen offers. Repositories of
// individual publishers are ours to configure here, by what they hold.

export interface ChatModel {
  name: string;
  repo: string;
  filename: string;
  tokenizer: string;
  model: "Qwen3_0Q" | "Qwen2_5" | "GoogleGemma3" | "DeepSeekR1";
}

export const CHAT_PUBLISHERS = {
  // GGUF quantisations of a publisher of fine-tunes.
  p1: "zelv-art/qwen-finetunes-GGUF",
  // GGUF quantisations of a second publisher.
  p2: "zelv-art/quantised-GGUF",
  // A distilled Gemma 3 4B.
  gemmaDistilled: "zelv-art/gemma-3-4b-distilled-GGUF",
  // A Gemma 3 fine-tune.
  gemmaFinetune: "zelv-art/amoral-gemma3-4b-v2-GGUF",
  gemmaFinetune12: "zelv-art/amoral-gemma3-12B-v2-GGUF",
};

const P = CHAT_PUBLISHERS;
const row = (name: string, repo: string, filename: string, tokenizer: string, model: ChatModel["model"]): ChatModel =>
  ({ name, repo, filename, tokenizer, model });

export const chatModels: ChatModel[] = [
  row("Qwen 3 8B Q4 GGUF", "unsloth/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", "Qwen/Qwen3-8B", "Qwen3_0Q"),
  row("Qwen 3 8B Uncensor Q4 GGUF", P.p1, "Qwen3-8B-Uncensor.Q4_K_M.gguf", "Qwen/Qwen3-8B", "Qwen3_0Q"),
  row("Qwen 3 8B Josiefied Abliterated Q4 GGUF", P.p1, "Josiefied-Qwen3-8B-abliterated-v1.Q4_K_M.gguf", "Qwen/Qwen3-8B", "Qwen3_0Q"),
  row("Polaris 4B Preview GGUF", "QuantFactory/Polaris-4B-Preview-GGUF", "Polaris-4B-Preview.Q8_0.gguf", "Qwen/Qwen3-4B", "Qwen3_0Q"),
  row("Polaris 7B Preview GGUF", "QuantFactory/Polaris-7B-Preview-GGUF", "Polaris-7B-Preview.Q8_0.gguf", "Qwen/Qwen3-4B", "Qwen3_0Q"),
  row("Qwen 3 0.6B Q4 GGUF", "unsloth/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q4_K_M.gguf", "Qwen/Qwen3-0.6B", "Qwen3_0Q"),
  row("Qwen 3 1.7B Q4 GGUF", "unsloth/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q4_K_M.gguf", "Qwen/Qwen3-1.7B", "Qwen3_0Q"),
  row("Qwen 3 4B Q4 GGUF", "unsloth/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", "Qwen/Qwen3-4B", "Qwen3_0Q"),
  row("Qwen 3 8B Q4 GGUF", "unsloth/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", "Qwen/Qwen3-8B", "Qwen3_0Q"),
  row("Qwen 3 14B Q4 GGUF", "unsloth/Qwen3-14B-GGUF", "Qwen3-14B-Q4_K_M.gguf", "Qwen/Qwen3-14B", "Qwen3_0Q"),
  row("JosieFied Qwen 2.5 7B INSTRUCT Abliterated Q4", P.p1, "Josiefied-Qwen2.5-7B-Instruct-abliterated-v2.i1-Q4_0.gguf", "Qwen/Qwen2.5-7B-Instruct", "Qwen2_5"),
  row("JosieFied Qwen 2.5 7B CODER Abliterated Q4", P.p1, "Josiefied-Qwen2.5-Coder-7B-Instruct-abliterated-v1.i1-Q4_0.gguf", "Qwen/Qwen2.5-7B-Instruct", "Qwen2_5"),
  row("JosieFied Qwen 2.5 14B INSTRUCT Abliterated Q4", P.p1, "Josiefied-Qwen2.5-14B-Instruct-abliterated-v4.Q4_K_M.gguf", "Qwen/Qwen2.5-14B-Instruct", "Qwen2_5"),
  row("JosieFied Qwen 2.5 14B CODER Abliterated Q4", P.p1, "Josiefied-Qwen2.5-Coder-14B-Instruct-abliterated-v1.Q4_K_M.gguf", "Qwen/Qwen2.5-14B-Instruct", "Qwen2_5"),
  row("JosieFied Qwen 2.5 3B INSTRUCT Abliterated Q4", P.p1, "Josiefied-Qwen2.5-3B-Instruct-abliterated-v1.i1-Q4_0.gguf", "Qwen/Qwen2.5-3B-Instruct", "Qwen2_5"),
  row("Qwen 2.5 14B CODER MERGE Q4", P.p1, "Qwen2.5-14B-Coder-Merge.Q4_K_M.gguf", "Qwen/Qwen2.5-14B-Instruct", "Qwen2_5"),
  row("Qwen 2.5 7B Instruct ", P.p2, "Qwen2.5-7B-Instruct-1M-Q8_0.gguf", "Qwen/Qwen2.5-7B-Instruct", "Qwen2_5"),
  row("Gemma 3 Grok Distilled 4B Q8", P.gemmaDistilled, "gemma-3-finetune.Q8_0.gguf", "google/gemma-3-4b-it", "GoogleGemma3"),
  row("Gemma 3 Amoral v2 4B Q4", P.gemmaFinetune, "amoral-gemma3-4b-v2-qat-q4_0.gguf", "google/gemma-3-4b-it", "GoogleGemma3"),
  row("Gemma 3 Amoral v2 12B Q4", P.gemmaFinetune12, "amoral-gemma3-12B-v2-Q4_0.gguf", "google/gemma-3-4b-it", "GoogleGemma3"),
  row("Gemma 3 4B Q4", "google/gemma-3-4b-it-qat-q4_0-gguf", "gemma-3-4b-it-q4_0.gguf", "google/gemma-3-4b-it", "GoogleGemma3"),
  row("Gemma 3 12B Q4", P.p2, "google_gemma-3-12b-it-qat-Q4_0.gguf", "google/gemma-3-4b-it", "GoogleGemma3"),
];
