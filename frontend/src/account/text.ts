// Pure helpers of the account and network screens: the sign-in card's error
// wording, abbreviations, money, amounts and the updater's progress texts.
import { toApiError } from "../ipc/errors";

const HTML_PAGE = /<(!doctype|html|head|body|title|h1)\b/i;
export const WEB_PAGE_DETAIL = "The server returned a web page instead of an API response. Please contact support.";
export const UNEXPECTED_OBJECT = "The server returned an unexpected response.";
export const UNEXPECTED_JSON = "The server returned an unexpected response. Please try again.";
export const UNREACHABLE = "Could not reach the API. Check your connection and try again.";

function detailOf(message: string): string {
  let detail = message.trim();
  try {
    const parsed: unknown = JSON.parse(detail);
    if (typeof parsed === "string") detail = parsed;
    else if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) {
      const o = parsed as Record<string, unknown>;
      const text = [o.message, o.detail, o.error].find((v) => typeof v === "string");
      detail = typeof text === "string" ? text : UNEXPECTED_OBJECT;
    }
  } catch {
    // not JSON: the text itself
  }
  return detail;
}

// The sign-in card's error line for a failure; undefined for "stale".
export function signInErrorText(failure: unknown, prefix = "Sign-in failed"): string | undefined {
  const e = toApiError(failure);
  if (e.kind === "stale") return undefined;
  const head = e.status === null ? prefix : `${prefix} (HTTP ${e.status})`;
  let detail = detailOf(e.message);
  if (HTML_PAGE.test(detail)) detail = WEB_PAGE_DETAIL;
  else if (e.kind === "json") detail = UNEXPECTED_JSON;
  else if (e.kind === "network") detail = UNREACHABLE;
  detail = detail.replace(/\s+/g, " ").slice(0, 300);
  return detail ? `${head}: ${detail}` : `${head}. Please try again.`;
}

// The registration card's error line; undefined for "stale".
export function registrationErrorText(failure: unknown, created: boolean): string | undefined {
  const e = toApiError(failure);
  if (e.kind === "stale") return undefined;
  const head = created ? "Account created, but sign-in failed" : "Registration failed";
  const status = e.status === null ? "" : ` (HTTP ${e.status})`;
  return `${head}${status}: ${e.message.trim() || "Please try again."}`;
}

// First three, "..." and last three characters of texts of 9 or more.
export const abbreviate = (text: string) => (text.length < 9 ? text : `${text.slice(0, 3)}...${text.slice(-3)}`);

// Credits and other dollar amounts of the screens: locale, 0 to 2 fraction digits.
export const money = (n: unknown) =>
  typeof n === "number" && Number.isFinite(n) ? n.toLocaleString(undefined, { minimumFractionDigits: 0, maximumFractionDigits: 2 }) : "0";

// The payment form's amount: the typed dollars as whole cents, or undefined
// when the text is empty, unreadable, not above 0 or not a safe integer.
export function centsOf(text: string): number | undefined {
  if (text.trim() === "") return undefined;
  const cents = Math.round(Number(text) * 100);
  return Number.isSafeInteger(cents) && cents > 0 ? cents : undefined;
}

// The transfer form's amount in dollars: 0 when nothing was typed, undefined
// (refused before any call) for a negative or non-finite number.
export function transferAmountOf(text: string): number | undefined {
  if (text.trim() === "") return 0;
  const n = Number(text);
  return Number.isFinite(n) && n >= 0 ? n : undefined;
}

// The updater's download events, in channel order, as footer texts.
export type UpdateEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data?: { chunkLength?: number } }
  | { event: "Finished"; data?: unknown };

export function createUpdateProgress() {
  let total = 0;
  let downloaded = 0;
  return (e: UpdateEvent): string | undefined => {
    switch (e?.event) {
      case "Started": {
        const length = e.data?.contentLength;
        total = typeof length === "number" && Number.isFinite(length) ? length : 0;
        return `started downloading ${length ?? 0} bytes`;
      }
      case "Progress": {
        const chunk = e.data?.chunkLength;
        downloaded += typeof chunk === "number" && Number.isFinite(chunk) ? chunk : 0;
        return `downloaded ${downloaded} from ${total}`;
      }
      case "Finished":
        return "download finished";
      default:
        return undefined;
    }
  };
}
