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

const log = document.getElementById("log");
const report = (kind, value) => {
  log.textContent += `${kind}: ${JSON.stringify(value)}\n`;
  window.zelvReport(kind, value);
};

report("module-ran", true);
// Events of the shell, such as "deep-link://new-url".
window.__ZELV_EVENT__ = (name, payload) => {
  report("event", { name, payload });
  // Test links that end the program: zelv://test/exit/<code>, zelv://test/close.
  const link = name === "deep-link://new-url" ? payload[0] : "";
  const exit = /^zelv:\/\/test\/exit\/(-?\d+)$/.exec(link);
  if (exit) invoke("plugin:process|exit", { code: Number(exit[1]) });
  if (link === "zelv://test/close") invoke("plugin:window|close");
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
