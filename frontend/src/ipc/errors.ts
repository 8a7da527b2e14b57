// The page's error record and the parser that turns any failure value into one.
// Used by the call layer and by every screen before it shows a failure.

export const API_ERROR_KINDS = [
  "configuration",
  "network",
  "json",
  "io",
  "http",
  "boundary",
  "initialization",
  "unsupported",
  "stale",
] as const;

export type ApiErrorKind = (typeof API_ERROR_KINDS)[number];

export class ApiError extends Error {
  readonly kind: ApiErrorKind;
  readonly status: number | null;

  constructor(kind: ApiErrorKind, status: number | null, message: string) {
    super(message);
    this.name = "ApiError";
    this.kind = kind;
    this.status = status;
  }

  toJSON() {
    return { kind: this.kind, status: this.status, message: this.message };
  }
}

export const isApiErrorKind = (v: unknown): v is ApiErrorKind =>
  typeof v === "string" && (API_ERROR_KINDS as readonly string[]).includes(v);

export function toApiError(failure: unknown, fallback: ApiErrorKind = "boundary"): ApiError {
  if (failure instanceof ApiError) return failure;
  if (typeof failure === "string") {
    let parsed: unknown;
    try {
      parsed = JSON.parse(failure);
    } catch {
      return new ApiError(fallback, null, failure);
    }
    return toApiError(parsed, fallback);
  }
  if (failure !== null && typeof failure === "object" && !Array.isArray(failure)) {
    const o = failure as Record<string, unknown>;
    const status = o.status;
    if (
      isApiErrorKind(o.kind) &&
      (status === null || (typeof status === "number" && Number.isInteger(status))) &&
      typeof o.message === "string"
    ) {
      return new ApiError(o.kind, status as number | null, o.message);
    }
    if (failure instanceof Error) return new ApiError(fallback, null, failure.message);
  }
  return new ApiError(fallback, null, "API request failed");
}

export const errorMessage = (failure: unknown): string => toApiError(failure).message;
