// The TEXT screen's state and rules: the conversation store, the prompt a
// send builds, stream handling by reply position, copy text and the
// Markdown rendering of a section (raw HTML as text, safe links only).
// One store for the life of the page; call from the UI thread.

import hljs from "highlight.js/lib/common";
import { Marked, type Tokens } from "marked";
import { createSignal } from "solid-js";
import { call, getTransport } from "../ipc";
import { chatModels } from "./models";

export const SYSTEM_PROMPT =
  "You are a helpful assistant running locally inside ZELV. Answer the user's requests fully and do what they ask. " +
  "The user may want prompts for ZELV's image-generation software: such a prompt expands the user's idea with lighting, " +
  "scenery and mood while staying short.";

export const SEED_RANGE = 12_319_310;

export interface StreamMessage {
  msg?: string;
  status?: string;
}

// The user section of a send.
export const userSection = (text: string, deepThink: boolean) => `\n\n${deepThink ? "/think" : "/no_think"}\n${text}\n\n`;

// The history as shown: only the first switch word of each section goes.
export const shownSection = (s: string) => s.replace("/no_think", " ").replace("/think", " ");

export function planSend(chat: readonly string[], text: string, deepThink: boolean) {
  const history = [...chat, userSection(text, deepThink)];
  const shown = history.map(shownSection);
  return { prompt: history.join(""), shown, replyAt: shown.length };
}

// The copied text: first "<think>" and "</think>" dropped, leading line breaks too.
export const copyText = (s: string) => s.replace("<think>", "").replace("</think>", "").replace(/^[\r\n]+/, "");

export function chatArgs(o: { prompt: string; gpu: boolean; selected: number; seed?: number }) {
  const m = chatModels[o.selected] ?? chatModels[1];
  return {
    model: null,
    prompt: o.prompt,
    sample_len: 10000,
    tokenizer: null,
    temperature: 0.8,
    top_p: null,
    top_k: null,
    seed: o.seed ?? Math.floor(Math.random() * SEED_RANGE),
    tracing: false,
    split_prompt: false,
    cpu: !o.gpu,
    repeat_penalty: 1.1,
    repeat_last_n: 64,
    repo: m.repo,
    filename: m.filename,
    tokenizer_repo: m.tokenizer,
    model_type: m.model,
    system: SYSTEM_PROMPT,
  };
}

const escapeHtml = (s: string) =>
  s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;").replace(/'/g, "&#39;");

export const SAFE_LINK = /^(https?:|mailto:)/i;

const marked = new Marked({ gfm: true, breaks: true });
marked.use({
  renderer: {
    html(token: Tokens.HTML | Tokens.Tag) {
      return escapeHtml(token.text);
    },
    code(token: Tokens.Code) {
      const lang = (token.lang ?? "").trim().split(/\s+/)[0];
      if (lang && hljs.getLanguage(lang)) {
        const html = hljs.highlight(token.text, { language: lang, ignoreIllegals: true }).value;
        return `<pre><code class="hljs language-${escapeHtml(lang)}">${html}</code></pre>`;
      }
      return `<pre><code class="hljs">${escapeHtml(token.text)}</code></pre>`;
    },
    link(token: Tokens.Link) {
      const text = this.parser.parseInline(token.tokens);
      if (!SAFE_LINK.test(token.href.trim())) return text;
      return `<a href="${escapeHtml(token.href.trim())}" data-external="true">${text}</a>`;
    },
    image(token: Tokens.Image) {
      return escapeHtml(token.text || token.href);
    },
  },
});

export function renderMarkdown(text: string): string {
  return marked.parse(text, { async: false }) as string;
}

export function createChatStore() {
  const [chat, setChat] = createSignal<string[]>([]);
  const [newChat, setNewChat] = createSignal("");
  const [submitting, setSubmitting] = createSignal(false);
  const [gpu, setGpu] = createSignal(true);
  const [deepThink, setDeepThink] = createSignal(false);
  const [selectedModel, setSelectedModel] = createSignal(1);
  const [ipcChannelStatus, setIpcChannelStatus] = createSignal<string | undefined>();
  // Bumped by a clear: older sends stop writing into the conversation.
  let era = 0;

  function onMessage(mine: number, replyAt: number, m: unknown) {
    const msg = m as StreamMessage | null;
    if (!msg || typeof msg !== "object") return;
    if (typeof msg.msg === "string" && msg.msg && mine === era) {
      setChat((c) => {
        const next = [...c];
        while (next.length < replyAt) next.push("");
        next[replyAt] = (next[replyAt] ?? "") + msg.msg;
        return next;
      });
    }
    if (typeof msg.status === "string") setIpcChannelStatus(msg.status);
  }

  async function send(seed?: number) {
    if (submitting()) return;
    const mine = era;
    let channel: { arg: string; close(): void } | undefined;
    const plan = planSend(chat(), newChat(), deepThink());
    try {
      channel = getTransport().channel((m) => onMessage(mine, plan.replyAt, m));
    } catch (e) {
      console.warn("chat channel failed:", e);
    }
    setSubmitting(true);
    setChat(plan.shown);
    setNewChat("");
    if (!channel) return;
    try {
      await call("chat", { args: chatArgs({ prompt: plan.prompt, gpu: gpu(), selected: selectedModel(), seed }), reader: channel.arg });
      setSubmitting(false);
    } catch (e) {
      console.warn("chat failed:", e);
    }
  }

  return {
    chat, setChat, newChat, setNewChat, submitting, setSubmitting, gpu, setGpu, deepThink, setDeepThink,
    selectedModel, setSelectedModel, ipcChannelStatus, send,
    clearConversation() {
      era++;
      setSubmitting(false);
      setChat([]);
    },
    clearInput() {
      setNewChat("");
      setSubmitting(false);
    },
    remove(index: number) {
      setChat((c) => c.filter((_, i) => i !== index));
    },
  };
}

export type ChatStore = ReturnType<typeof createChatStore>;

let store: ChatStore | undefined;
export const chatStore = (): ChatStore => (store ??= createChatStore());
