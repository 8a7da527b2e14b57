// The test page of the desktop shell: calls a few commands through the
// bridge and reports each outcome to the test hook (when the shell has one).

export async function invoke(command, args) {
  const response = await fetch(`ipc://localhost/${encodeURIComponent(command)}`, {
    method: "POST",
    body: JSON.stringify(args ?? {}),
  });
  const value = JSON.parse(await response.text());
  if (!response.ok) throw value;
  return value;
}

async function outcome(command, args) {
  try {
    return { ok: await invoke(command, args) };
  } catch (error) {
    return { err: error instanceof Error ? `page error: ${error.message}` : error };
  }
}

// A channel the back end streams messages over while a call is open. It
// goes into the call's arguments as its reference; messages are numbered by
// the shell and handed on in that order, each once.
const channels = new Map();
let nextChannel = 1;
export class Channel {
  constructor() {
    this.id = nextChannel++;
    this.next = 0;
    this.early = new Map();
    this.onmessage = () => {};
    channels.set(this.id, this);
  }
  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}
window.__ZELV_CHANNEL__ = (id, index, message) => {
  const channel = channels.get(id);
  if (!channel || index < channel.next) return;
  channel.early.set(index, message);
  while (channel.early.has(channel.next)) {
    const m = channel.early.get(channel.next);
    channel.early.delete(channel.next++);
    channel.onmessage(m);
  }
};

// The asset address of a local file.
export function convertFileSrc(path) {
  return "asset://localhost" + path.split("/").map(encodeURIComponent).join("/");
}

const log = document.getElementById("log");
const report = (kind, value) => {
  log.textContent += `${kind}: ${JSON.stringify(value)}\n`;
  window.zelvReport(kind, value);
};

report("module-ran", true);
// Dropped files arrive as the shell's events, never as a page drop.
const drags = [];
document.addEventListener("drop", () => report("page-drop", true));
window.__ZELV_DRAG__ = (name, payload) => {
  drags.push({ name, payload });
  report(name === "drag-drop://drop" ? "drags" : "drag-seen", drags);
};
// Events of the shell, such as "deep-link://new-url".
window.__ZELV_EVENT__ = (name, payload) => {
  if (name.startsWith("drag-drop://")) return window.__ZELV_DRAG__(name, payload);
  report("event", { name, payload });
  // Test links that end the program: zelv://test/exit/<code>, zelv://test/close.
  const link = name === "deep-link://new-url" ? payload[0] : "";
  const exit = /^zelv:\/\/test\/exit\/(-?\d+)$/.exec(link);
  if (exit) invoke("plugin:process|exit", { code: Number(exit[1]) });
  if (link === "zelv://test/close") invoke("plugin:window|close");
  if (link === "zelv://test/restart") invoke("plugin:process|restart");
  // Dialogs: a picked picture becomes readable through its asset address.
  const picture = /^zelv:\/\/test\/open(\/.*)$/.exec(link);
  if (picture)
    (async () => {
      const before = await loadPicture(picture[1]);
      const picked = await outcome("plugin:dialog|open", { options: { title: "Pick a picture", multiple: false } });
      report("picked", { before, picked, after: "ok" in picked && picked.ok ? await loadPicture(picked.ok) : null });
    })();
  if (link === "zelv://test/message")
    outcome("plugin:dialog|message", { message: "Hello", title: "A message", kind: "info" }).then((r) =>
      report("message", r),
    );
};
report("app_dir", await outcome("app_dir"));
report("get_render", await outcome("get_render", {}));
report("nope", await outcome("nope"));
const operations = {};
for (const op of [
  "plugin:window|maximize",
  "plugin:window|set_title",
  "plugin:webview|create_webview",
  "plugin:window|title",
  "plugin:window|is_decorated",
  "plugin:window|theme",
  "plugin:app|version",
  "plugin:app|name",
  "plugin:os|platform",
  "plugin:menu|new",
  "plugin:updater|download_and_install",
  "plugin:updater|install",
]) {
  operations[op] = await outcome(op);
}
report("operations", operations);

// The file-system scope, from the folders the page can learn.
const home = (await invoke("app_dir")).replace(/\/ZELV$/, "");
const id = await invoke("plugin:app|identifier");
const exists = {};
for (const path of [
  `${home}/.cache/${id}/nothing-here`,
  `${home}/.local/share/${id}`,
  `${home}/ZELV/config`,
  `${home}/.local/share/${id}/localstorage/x`,
  `${home}/.cache/${id}/../../ZELV`,
]) {
  exists[path] = await outcome("plugin:fs|exists", { path });
}
report("fs-exists", exists);

const opened = {};
for (const path of ["https://example.org/x", "mailto:a@example.org", "file:///etc/passwd", "javascript:alert(1)"]) {
  opened[path] = await outcome("plugin:shell|open", { path });
}
report("shell-open", opened);
const links = {};
for (const op of ["register", "is_registered", "unregister", "is_registered"])
  links[`${op}-${Object.keys(links).length}`] = await outcome(`plugin:deep-link|${op}`);
report("link-handler", links);
// A stand-in "chat" streams over a channel: every message, in order, before the reply.
{
  const channel = new Channel();
  const got = [];
  channel.onmessage = (m) => got.push(m);
  const reply = await outcome("chat", { args: {}, reader: channel, count: 1000 });
  const inOrder = got.slice(0, 1000).every((m, i) => m.msg === String(i) && m.status === "Working");
  report("channel", { reply, count: got.length, inOrder, last: got[got.length - 1] });
  report("channel-foreign", await outcome("chat", { args: {}, reader: "channel 1", count: 1 }));
}

// Pictures through asset addresses: in scope they load, outside they fail.
function loadPicture(path) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight });
    img.onerror = () => resolve({ failed: true });
    img.src = convertFileSrc(path);
  });
}
{
  const assets = {};
  const load = loadPicture;
  for (const [name, path] of [
    ["app-folder", `${home}/ZELV/pics/a b%.png`],
    ["preview", `${home}/tmp/zelv-media-preview-1/p.png`],
    ["other-temp", `${home}/tmp/other/p.png`],
    ["outside", `${home}/secret.png`],
    ["dotdot", `${home}/ZELV/pics/../../secret.png`],
    ["link-out", `${home}/ZELV/pics/link.png`],
    ["missing", `${home}/ZELV/pics/none.png`],
  ])
    assets[name] = await load(path);
  assets.current = await outcome("plugin:deep-link|get_current");
  report("assets", assets);
}

const many = await Promise.all(Array.from({ length: 50 }, () => outcome("app_dir")));
report("parallel", many.filter((o) => "ok" in o).length);
// A foreign page in a frame (only when the test hook names one): its calls
// must be refused before anything runs.
if (window.zelvTestFrame) {
  const answer = new Promise((resolve) => {
    window.addEventListener("message", (event) => resolve(event.data));
    setTimeout(() => resolve({ timeout: true }), 10000);
  });
  const frame = document.createElement("iframe");
  frame.src = window.zelvTestFrame;
  document.body.appendChild(frame);
  report("frame", await answer);
}
report("done", true);
