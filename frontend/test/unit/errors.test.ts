import { describe, expect, test } from "vitest";
import { ApiError, toApiError } from "../../src/ipc/errors";

describe("toApiError", () => {
  const cases: [string, unknown, { kind: string; status: number | null; message: string }][] = [
    ["error record as JSON text", JSON.stringify({ kind: "http", status: 401, message: "Sign in to continue" }), { kind: "http", status: 401, message: "Sign in to continue" }],
    ["plain text", "No render dir /home/x/ZELV/renders", { kind: "boundary", status: null, message: "No render dir /home/x/ZELV/renders" }],
    ["JSON number", "42", { kind: "boundary", status: null, message: "API request failed" }],
    ["JSON text of a text", JSON.stringify("disk full"), { kind: "boundary", status: null, message: "disk full" }],
    ["unknown kind", { kind: "weird", status: 500, message: "x" }, { kind: "boundary", status: null, message: "API request failed" }],
    ["fractional status", { kind: "http", status: 401.5, message: "x" }, { kind: "boundary", status: null, message: "API request failed" }],
    ["null status", { kind: "io", status: null, message: "read failed" }, { kind: "io", status: null, message: "read failed" }],
    ["error object", new Error("boom"), { kind: "boundary", status: null, message: "boom" }],
    ["undefined", undefined, { kind: "boundary", status: null, message: "API request failed" }],
    ["list", [1, 2], { kind: "boundary", status: null, message: "API request failed" }],
    ["stale accepted from any source", { kind: "stale", status: null, message: "s" }, { kind: "stale", status: null, message: "s" }],
  ];
  test.each(cases)("%s", (_name, input, want) => {
    const e = toApiError(input);
    expect(e).toBeInstanceOf(ApiError);
    expect(e.name).toBe("ApiError");
    expect({ kind: e.kind, status: e.status, message: e.message }).toEqual(want);
  });

  test("an ApiError is returned unchanged; the default kind applies", () => {
    const e = new ApiError("network", null, "down");
    expect(toApiError(e)).toBe(e);
    expect(toApiError("oops", "network").kind).toBe("network");
    expect(JSON.stringify(e)).toBe('{"kind":"network","status":null,"message":"down"}');
  });
});
