import { describe, expect, test } from "vitest";
import { ApiError } from "../../src/ipc/errors";
import {
  createApiClient,
  NOTICE_LOGOUT_FAILED,
  NOTICE_REJECTED,
  STALE_MESSAGE,
  UNSAFE_NUMBER_MESSAGE,
  type Session,
} from "../../src/ipc/session";
import { createMemoryTransport } from "../../src/ipc/transport";
import { deferred, rejection } from "./async";

const http401 = JSON.stringify({ kind: "http", status: 401, message: "Sign in to continue" });

function setup(user: Record<string, unknown> | null = { id: "u1", name: "Ada" }) {
  const t = createMemoryTransport({
    api_login: () => null,
    api_get_me: () => {
      if (!user) throw http401;
      return user;
    },
    api_logout: () => null,
  });
  const client = createApiClient(t, () => "req-1");
  const seen: Session[] = [];
  client.subscribeSession((s) => seen.push(s));
  return { t, client, seen, setUser: (u: typeof user) => (user = u) };
}

describe("service-call layer", () => {
  test("sign-in publishes signing-in then signed-in with the user", async () => {
    const { client, seen } = setup();
    await client.invoke("api_login", { input: { email: "a", password: "b" } });
    expect(seen.map((s) => s.status)).toEqual(["signed-out", "signed-out", "signing-in", "signed-in"]);
    expect(client.getSession().user).toEqual({ id: "u1", name: "Ada" });
  });

  test("signing out while a call is pending makes it stale", async () => {
    const { t, client } = setup();
    await client.invoke("api_login", { input: {} });
    const d = deferred();
    t.handle("network_render_get_all", () => d.promise);
    const pending = client.invoke("network_render_get_all", { limit: 5 });
    await client.invoke("api_logout");
    d.resolve([{ id: 1 }]);
    const e = await rejection(pending);
    expect([e.kind, e.message]).toEqual(["stale", STALE_MESSAGE]);
  });

  test("a 401 while nobody is signed in leaves the snapshot alone; while signed in it signs out", async () => {
    const { t, client } = setup();
    t.handle("my_farms", () => {
      throw http401;
    });
    const before = client.getSession();
    const e = await rejection(client.invoke("my_farms", {}));
    expect(e.status).toBe(401);
    expect(client.getSession()).toBe(before);
    await client.invoke("api_login", { input: {} });
    await rejection(client.invoke("my_farms", {}));
    expect(client.getSession().status).toBe("signed-out");
    expect(client.getSession().message).toBe(NOTICE_REJECTED);
  });

  test("unguarded failures pass unchanged, guarded ones become ApiError", async () => {
    const { t, client } = setup();
    t.handle("get_thing", () => {
      throw "No render dir x";
    });
    t.handle("model_list", () => {
      throw "No render dir x";
    });
    await expect(client.invoke("get_thing")).rejects.toBe("No render dir x");
    const e = await rejection(client.invoke("model_list"));
    expect(e).toBeInstanceOf(ApiError);
    expect(e.message).toBe("No render dir x");
  });

  test("two sign-ins in quick succession: the first fails stale", async () => {
    const { client } = setup();
    const first = client.invoke("api_login", { input: { n: 1 } });
    const second = client.invoke("api_login", { input: { n: 2 } });
    const e = await rejection(first);
    expect(e.kind).toBe("stale");
    await second;
    expect(client.getSession().status).toBe("signed-in");
  });

  test("after a 401 from the first refresh, refreshes fail locally until sign-in", async () => {
    const { t, client, setUser } = setup(null);
    await rejection(client.invoke("api_get_me"));
    const calls = t.calls.length;
    const e = await rejection(client.invoke("api_get_me"));
    expect([e.kind, e.status, e.message]).toEqual(["http", 401, "Sign in to continue"]);
    expect(t.calls.length).toBe(calls);
    setUser({ id: "u9" });
    await client.invoke("api_login", { input: {} });
    await expect(client.invoke("api_get_me")).resolves.toEqual({ id: "u9" });
  });

  test("a network failure of the first refresh keeps asking", async () => {
    const { t, client } = setup();
    t.handle("api_get_me", () => {
      throw JSON.stringify({ kind: "network", status: null, message: "offline" });
    });
    await rejection(client.invoke("api_get_me"));
    await rejection(client.invoke("api_get_me"));
    expect(t.calls.filter((c) => c.command === "api_get_me")).toHaveLength(2);
  });

  test("unsafe numbers in guarded results fail; unguarded results are not checked", async () => {
    const { t, client } = setup();
    t.handle("model_list", () => ({ a: [1, { b: 2 ** 53 }] }));
    t.handle("my_workers", () => ({ x: Number.POSITIVE_INFINITY }));
    t.handle("get_queue", () => [{ n: 2 ** 60 }]);
    expect((await rejection(client.invoke("model_list"))).message).toBe(UNSAFE_NUMBER_MESSAGE);
    expect((await rejection(client.invoke("my_workers"))).kind).toBe("boundary");
    await expect(client.invoke("get_queue")).resolves.toEqual([{ n: 2 ** 60 }]);
  });

  test("an account update during a refresh makes the refresh stale", async () => {
    const { t, client } = setup();
    await client.invoke("api_login", { input: {} });
    const d = deferred();
    t.handle("api_get_me", () => d.promise);
    t.handle("api_update_me", () => ({ id: "u1", plexa: { enabled: true } }));
    const refresh = client.invoke("api_get_me");
    await client.invoke("api_update_me", { input: { plexa: { enabled: true } } });
    d.resolve({ id: "u1" });
    const e = await rejection(refresh);
    expect(e.message).toBe("Account settings changed while the request was pending");
    expect(client.getSession().user).toEqual({ id: "u1", plexa: { enabled: true } });
  });

  test("account update: not signed in, another account", async () => {
    const { t, client } = setup();
    expect((await rejection(client.invoke("api_update_me", { input: {} }))).status).toBe(401);
    await client.invoke("api_login", { input: {} });
    t.handle("api_update_me", () => ({ id: "someone-else" }));
    expect((await rejection(client.invoke("api_update_me", { input: {} }))).message).toBe("Could not verify the updated account");
  });

  test("logout failure keeps the local sign-out and tells so", async () => {
    const { t, client } = setup();
    await client.invoke("api_login", { input: {} });
    t.handle("api_logout", () => {
      throw JSON.stringify({ kind: "network", status: null, message: "offline" });
    });
    const e = await rejection(client.invoke("api_logout"));
    expect([e.kind, e.message]).toEqual(["network", NOTICE_LOGOUT_FAILED]);
    expect(client.getSession()).toMatchObject({ status: "signed-out", message: NOTICE_LOGOUT_FAILED });
  });

  test("a media stream is released exactly once: on abort while running, and on invalidation", async () => {
    const { t, client } = setup();
    const d = deferred();
    t.handle("network_render_stream", () => d.promise);
    t.handle("network_render_stream_release", () => null);
    const ac = new AbortController();
    const p = client.invoke("network_render_stream", { id: "n1", purpose: "preview" }, ac.signal);
    ac.abort();
    d.resolve({ path: "/tmp/x.png" });
    expect((await rejection(p)).message).toBe("Media session ended");
    const releases = () => t.calls.filter((c) => c.command === "network_render_stream_release");
    expect(releases()).toEqual([{ command: "network_render_stream_release", args: { requestId: "req-1" } }]);
    expect(t.calls.find((c) => c.command === "network_render_stream")!.args).toEqual({ id: "n1", purpose: "preview", requestId: "req-1" });

    t.handle("network_render_stream", () => ({ path: "/tmp/y.png" }));
    const rec = await client.invoke<{ release: () => void; path: string }>("network_render_stream", { id: "n2", purpose: "preview" });
    expect(rec.path).toBe("/tmp/y.png");
    client.invalidateApiRequests();
    rec.release();
    expect(releases()).toHaveLength(2);
    const aborted = new AbortController();
    aborted.abort();
    expect((await rejection(client.invoke("network_render_stream", { id: "n3" }, aborted.signal))).kind).toBe("stale");
  });

  test("invalidation raises the generation and keeps status and user", async () => {
    const { client } = setup();
    await client.invoke("api_login", { input: {} });
    const s = client.getSession();
    client.invalidateApiRequests();
    expect(client.getSession()).toMatchObject({ generation: s.generation + 1, status: "signed-in", user: s.user });
  });
});
