// The static title bar of index.html lives outside the mounted application.
// `installTitleBar` wires its controls and the drag region; the returned
// function removes every handler in reverse order of installation.
import { Shell } from "../ipc";
import { toApiError } from "../ipc/errors";
import { OVERLAY_EVENT } from "./overlay";

export function installTitleBar(doc: Document, setError: (text: string) => void): () => void {
  const removers: (() => void)[] = [];
  const on = <K extends keyof DocumentEventMap>(
    target: EventTarget | null,
    type: K | string,
    handler: (e: Event) => void,
  ) => {
    if (!target) return;
    target.addEventListener(type, handler);
    removers.push(() => target.removeEventListener(type, handler));
  };
  const control = (id: string, action: () => Promise<unknown>) =>
    on(doc.getElementById(id), "click", () => {
      action().catch((e) => setError(toApiError(e).message));
    });

  control("titlebar-minimize", Shell.minimize);
  control("titlebar-maximize", Shell.toggleMaximize);
  control("titlebar-close", Shell.close);

  const file = doc.getElementById("titlebar-file");
  const dropdown = doc.getElementById("dropdown-file");
  const close = () => {
    file?.classList.remove("active");
    dropdown?.classList.remove("show");
  };
  on(file, "click", () => {
    file?.classList.add("active");
    dropdown?.classList.add("show");
  });
  // A dialog or overlay opening closes the menu too.
  on(doc.defaultView ?? window, OVERLAY_EVENT, close);
  on(doc, "click", (e) => {
    if (file && e.target instanceof Node && file.contains(e.target)) return;
    close();
  });
  on(doc.getElementById("dropdown-file-open"), "click", (e) => {
    e.stopPropagation();
    close();
  });

  // Dragging the bar moves the window; a double click toggles maximise.
  on(doc, "mousedown", (e) => {
    const m = e as MouseEvent;
    if (m.button !== 0 || !(m.target instanceof Element)) return;
    if (m.target.closest(".titlebar-button, #titlebar-file")) return;
    if (!m.target.closest("[data-zelv-drag-region]")) return;
    const op = m.detail === 2 ? Shell.internalToggleMaximize : Shell.startDragging;
    op().catch((err) => console.warn("window drag:", toApiError(err).message));
  });

  return () => {
    while (removers.length) removers.pop()!();
  };
}
