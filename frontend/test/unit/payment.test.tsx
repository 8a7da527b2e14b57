import { afterEach, expect, test, vi } from "vitest";
import { api, useTransport } from "../../src/ipc";
import { createMemoryTransport } from "../../src/ipc/transport";
import { mountInUi } from "./mount";

const provider = {
  elements: vi.fn(() => ({ create: () => ({ mount: () => undefined, destroy: () => undefined }) })),
  confirmPayment: vi.fn(),
  confirmCardPayment: vi.fn(),
};
vi.mock("../../src/network/payment", () => ({ PUBLISHABLE_KEY: "pk_test_x", loadProvider: async () => provider }));
const { AddCreditsForm } = await import("../../src/network/AddCredits");

afterEach(() => (document.body.innerHTML = ""));
const tick = () => new Promise((r) => setTimeout(r, 0));

test("signing in as another user while a step runs ends it without effect", async () => {
  let user = { id: "u1", email: "a@x" };
  let answer!: (v: unknown) => void;
  const t = createMemoryTransport({
    model_list: () => new Promise(() => undefined),
    api_login: () => null,
    api_get_me: () => user,
    api_create_payment_intent: () => new Promise((r) => (answer = r)),
    api_payment_methods: () => [],
  });
  useTransport(t);
  await api().invoke("api_login", { input: {} });
  const { root, dispose } = mountInUi(() => <AddCreditsForm accountId="u1" email="a@x" onSuccess={() => undefined} />);
  const amount = root.querySelector('input[aria-label="Credit amount"]') as HTMLInputElement;
  amount.value = "19.99";
  amount.dispatchEvent(new Event("input", { bubbles: true }));
  const proceed = [...root.querySelectorAll("button")].find((b) => b.textContent === "Continue to payment")!;
  proceed.click();
  await tick();
  expect(t.calls.find((c) => c.command === "api_create_payment_intent")!.args).toEqual({ input: { amount: 1999 } });
  user = { id: "u2", email: "b@x" };
  await api().invoke("api_login", { input: {} });
  answer({ payment_intent_id: "pi", client_secret: "s" });
  await tick();
  expect(provider.elements).not.toHaveBeenCalled();
  expect(root.textContent).not.toContain("Pay $");
  expect(t.calls.some((c) => c.command === "api_payment_methods")).toBe(false);
  dispose();
});
