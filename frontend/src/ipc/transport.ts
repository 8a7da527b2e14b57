// How the page reaches the back end: named commands with one JSON argument
// object, events pushed by the shell, and URLs for local files. The shell
// transport speaks the desktop shell's bridge; the memory transport serves
// unit tests from handler functions.

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<() => void>;
  assetUrl(path: string): string;
  channel(handler: EventHandler): Channel;
}

// An ordered message channel handed to a command as an argument value
// ("__CHANNEL__:<id>"). Message `index` of a channel arrives as the event
// "channel:<id>" with payload {index, message} (the window hands it to
// `__ZELV_CHANNEL__`); messages reach the handler in index order.
export interface Channel {
  readonly id: number;
  readonly arg: string;
  close(): void;
}

type EventHub = Map<string, Set<EventHandler>>;

function subscribe(hub: EventHub, event: string, handler: EventHandler): () => void {
  let set = hub.get(event);
  if (!set) hub.set(event, (set = new Set()));
  set.add(handler);
  return () => {
    set!.delete(handler);
  };
}

function deliver(hub: EventHub, event: string, payload: unknown) {
  for (const h of [...(hub.get(event) ?? [])]) h(payload);
}

let nextChannel = 1;
function openChannel(hub: EventHub, handler: EventHandler): Channel {
  const id = nextChannel++;
  let expected = 0;
  const early = new Map<number, unknown>();
  const off = subscribe(hub, `channel:${id}`, (payload) => {
    const p = payload as { index?: unknown; message?: unknown } | null;
    if (!p || typeof p.index !== "number") return;
    early.set(p.index, p.message);
    while (early.has(expected)) {
      const m = early.get(expected);
      early.delete(expected);
      expected++;
      handler(m);
    }
  });
  return { id, arg: `__CHANNEL__:${id}`, close: off };
}

// Percent-encodes every byte of a path that is not unreserved, "/" kept.
export function encodePath(path: string): string {
  return path
    .split("/")
    .map((part) => encodeURIComponent(part).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase()))
    .join("/");
}

// Inside the window the page lives at zelvapp://localhost and calls
// ipc://localhost/<command>. A page served over http (the test back end)
// calls <origin>/ipc/<command> with the same request and answer forms.
export function createShellTransport(win: Window = window): Transport {
  const inShell = win.location.protocol === "zelvapp:";
  const ipcBase = inShell ? "ipc://localhost" : `${win.location.origin}/ipc`;
  const assetBase = inShell ? "asset://localhost" : `${win.location.origin}/asset`;
  const hub: EventHub = new Map();
  const hooks = win as unknown as {
    __ZELV_EVENT__: (n: string, p: unknown) => void;
    __ZELV_CHANNEL__: (id: number, index: number, message: unknown) => void;
  };
  hooks.__ZELV_EVENT__ = (name, payload) => deliver(hub, name, payload);
  // The window hands a channel's numbered messages to this hook.
  hooks.__ZELV_CHANNEL__ = (id, index, message) => deliver(hub, `channel:${id}`, { index, message });

  return {
    async invoke(command, args) {
      const response = await win.fetch(`${ipcBase}/${encodeURIComponent(command)}`, {
        method: "POST",
        body: JSON.stringify(args ?? {}),
      });
      const text = await response.text();
      let value: unknown = text;
      try {
        value = JSON.parse(text);
      } catch {
        // a reply that is not JSON is passed on as its text
      }
      if (!response.ok) throw value;
      return value;
    },
    async listen(event, handler) {
      return subscribe(hub, event, handler);
    },
    channel(handler) {
      return openChannel(hub, handler);
    },
    assetUrl(path) {
      return `${assetBase}${path.startsWith("/") ? "" : "/"}${encodePath(path)}`;
    },
  };
}

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface MemoryTransport extends Transport {
  handle(command: string, handler: Handler): void;
  emit(event: string, payload: unknown): void;
  readonly calls: { command: string; args: Record<string, unknown> }[];
}

// Answers each command from its handler; a throwing handler is the failure
// value. A command without a handler fails as the dispatcher does.
export function createMemoryTransport(handlers: Record<string, Handler> = {}): MemoryTransport {
  const table = new Map(Object.entries(handlers));
  const hub: EventHub = new Map();
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  return {
    calls,
    handle(command, handler) {
      table.set(command, handler);
    },
    emit(event, payload) {
      deliver(hub, event, payload);
    },
    async invoke(command, args = {}) {
      calls.push({ command, args });
      const h = table.get(command);
      if (!h) throw `Command ${command} not found`;
      return await h(args);
    },
    async listen(event, handler) {
      return subscribe(hub, event, handler);
    },
    channel(handler) {
      return openChannel(hub, handler);
    },
    assetUrl(path) {
      return `asset://localhost${path.startsWith("/") ? "" : "/"}${encodePath(path)}`;
    },
  };
}
