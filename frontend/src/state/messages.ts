// The footer's message surface: one error, warning or notice at a time, the
// quiet offline status, and what the user dismissed. Owned by the application
// state (ui.tsx); the footer draws it.
//
// - An error shows its text at once and clears 20 s after it was set (each
//   call its own clear). A text the user dismissed stays hidden while it is
//   the one reported again; another text, or a report that the condition
//   ended (`resolved`), makes it showable again.
// - A transport failure (the service or the Hub cannot be reached: no name,
//   no route, refused, timed out) never shows its raw text: the text goes to
//   the console, the offline status turns on and, for an action the user
//   started, one plain sentence is shown instead.
// - A notice may carry one action (the update's "Install").
import { createSignal } from "solid-js";
import { toApiError, type ApiError } from "../ipc/errors";

export type MessageKind = "error" | "warning" | "notice";
export interface MessageAction {
  label: string;
  run: () => unknown;
}
export interface Message {
  kind: MessageKind;
  text: string;
  action?: MessageAction;
}

export const ERROR_CLEAR_MS = 20_000;
export const OFFLINE_STATUS = "Offline — the service cannot be reached; local rendering works";
export const UNREACHABLE_TEXT = "Could not reach the server. Check the network connection and try again.";

// Texts of the transport layer (libcurl's and the updater's wording) that say
// the other side was never reached.
const TRANSPORT = [
  /could ?n[o']t resolve/i,
  /could ?n[o']t connect/i,
  /failed to connect/i,
  /connection (was )?refused/i,
  /connection reset/i,
  /timeout was reached/i,
  /timed out/i,
  /error in transport/i,
  /error sending request/i,
  /network is unreachable/i,
  /no route to host/i,
  /name or service not known/i,
  /temporary failure in name resolution/i,
  /failed to fetch/i,
];

export function isTransportFailure(failure: unknown): boolean {
  if (failure === undefined || failure === null || failure === "") return false;
  const err: ApiError = toApiError(failure);
  if (err.kind === "network") return true;
  if (err.status !== null) return false;
  return TRANSPORT.some((re) => re.test(err.message));
}

export function createMessages() {
  const [error, setErrorSignal] = createSignal("");
  const [message, setMessage] = createSignal("");
  const [notice, setNoticeSignal] = createSignal<Message | undefined>();
  const [offline, setOffline] = createSignal(false);
  // The dismissed text per kind; reset when another text of that kind is
  // reported or the condition is said to have ended.
  const dismissed = new Map<MessageKind, string>();
  const timers = new Set<ReturnType<typeof setTimeout>>();

  const later = (ms: number, work: () => void) => {
    const t = setTimeout(() => {
      timers.delete(t);
      work();
    }, ms);
    timers.add(t);
  };

  const setError = (text: string) => {
    if (!text) {
      setErrorSignal("");
      return;
    }
    if (isTransportFailure(text)) {
      console.warn("service unreachable:", text);
      setOffline(true);
      text = UNREACHABLE_TEXT;
    }
    if (dismissed.get("error") === text) return;
    dismissed.delete("error");
    setErrorSignal(text);
    later(ERROR_CLEAR_MS, () => setErrorSignal(""));
  };

  // A warning or notice stays until it is replaced, dismissed or cleared.
  const setNotice = (next: Message | undefined) => {
    if (!next || !next.text) {
      setNoticeSignal(undefined);
      return;
    }
    if (dismissed.get(next.kind) === next.text) return;
    dismissed.delete(next.kind);
    setNoticeSignal(next);
  };

  // The × of the surface: hides what is shown until its condition changes.
  const dismiss = () => {
    if (error()) {
      dismissed.set("error", error());
      setErrorSignal("");
      return;
    }
    const n = notice();
    if (n) {
      dismissed.set(n.kind, n.text);
      setNoticeSignal(undefined);
    }
  };

  // A background failure: transport failures only turn the offline status
  // on (and reach the console); any other text becomes the footer error.
  const quietly = (failure: unknown, what: string) => {
    if (isTransportFailure(failure)) {
      console.warn(`${what}: service unreachable:`, toApiError(failure).message);
      setOffline(true);
      return;
    }
    setError(toApiError(failure).message);
  };

  // The service answered: the offline status ends, and a dismissed
  // unreachable sentence may show again when it comes back.
  const reached = () => {
    setOffline(false);
    if (dismissed.get("error") === UNREACHABLE_TEXT) dismissed.delete("error");
    if (error() === UNREACHABLE_TEXT) setErrorSignal("");
  };

  const dispose = () => {
    for (const t of timers) clearTimeout(t);
    timers.clear();
  };

  return { error, setError, message, setMessage, notice, setNotice, offline, setOffline, dismiss, quietly, reached, dispose };
}

export type Messages = ReturnType<typeof createMessages>;
