// The drop overlay's state machine: the shell's drag events judged against
// the workspace in page coordinates, the pending file, option choice, and
// loads fenced by a sequence number so overtaken outcomes are dropped.
// UI thread only; the host gives the geometry and the load function.

import { createSignal } from "solid-js";

export type DropAction = "new-source" | "replace-1" | "replace-2" | "image";
export type DropTarget = 1 | 2 | "image";
export type DragKind = "enter" | "over" | "drop" | "leave";

export interface DragEvent {
  kind: DragKind;
  paths?: string[];
  position?: { x: number; y: number };
}

export const DROP_ONE = "Drop one image at a time.";

export interface DropHost {
  bounds: () => { left: number; top: number; right: number; bottom: number } | undefined;
  pixelRatio: () => number;
  // The option under a page point, when it is an enabled option of the overlay.
  actionAt: (x: number, y: number) => DropAction | undefined;
  source1: () => string;
  source2: () => string;
  load: (path: string, target: DropTarget, current: () => boolean) => Promise<void>;
  error: (text: string) => void;
  focusOverlay?: () => void;
}

export function createDropOverlay(host: DropHost) {
  const [active, setActive] = createSignal(false);
  const [hovered, setHovered] = createSignal<DropAction | undefined>();
  const [pending, setPending] = createSignal<string | undefined>();
  const [loading, setLoading] = createSignal(false);
  const [error, setError] = createSignal("");
  let sequence = 0;
  let disposed = false;
  let previousFocus: Element | null = null;

  const freeSlot = (): 1 | 2 | undefined => (!host.source1() ? 1 : !host.source2() ? 2 : undefined);

  function reset() {
    sequence++;
    setActive(false);
    setHovered(undefined);
    setPending(undefined);
    setLoading(false);
    setError("");
    const f = previousFocus as HTMLElement | null;
    previousFocus = null;
    if (f && typeof f.focus === "function" && f.isConnected) f.focus();
  }

  async function load(target: DropTarget) {
    const path = pending();
    if (!path || loading()) return;
    const v = ++sequence;
    setLoading(true);
    setError("");
    const current = () => !disposed && sequence === v;
    try {
      await host.load(path, target, current);
      if (current()) reset();
    } catch (e) {
      if (!current()) return;
      setLoading(false);
      setError(e instanceof Error ? e.message : String(e));
    }
  }

  function choose(action: DropAction) {
    if (!pending() || loading()) return;
    if (action === "image") void load("image");
    else if (action === "new-source") {
      const slot = freeSlot();
      if (slot) void load(slot);
    } else if (action === "replace-1" && host.source1()) void load(1);
    else if (action === "replace-2" && host.source2()) void load(2);
  }

  function onDrag(e: DragEvent) {
    if (disposed || loading()) return;
    if (e.kind === "leave") {
      setActive(false);
      setHovered(undefined);
      return;
    }
    const ratio = host.pixelRatio() || 1;
    const x = (e.position?.x ?? -1) / ratio;
    const y = (e.position?.y ?? -1) / ratio;
    const b = host.bounds();
    const inside = !!b && x >= b.left && x < b.right && y >= b.top && y < b.bottom;
    setActive(inside);
    setHovered(undefined);
    if (!inside) return;
    const action = host.actionAt(x, y);
    setHovered(action);
    if (e.kind !== "drop") return;
    reset();
    const paths = e.paths ?? [];
    if (paths.length !== 1) {
      host.error(DROP_ONE);
      return;
    }
    previousFocus = typeof document !== "undefined" ? document.activeElement : null;
    setPending(paths[0]);
    host.focusOverlay?.();
    if (action) choose(action);
  }

  function onKey(e: KeyboardEvent) {
    if (e.key === "Escape" && (active() || pending())) {
      e.preventDefault();
      reset();
    }
  }

  return {
    active, hovered, pending, loading, error, freeSlot, reset, choose, onDrag, onKey,
    shown: () => active() || !!pending(),
    dispose() {
      disposed = true;
      sequence++;
    },
  };
}

export type DropOverlay = ReturnType<typeof createDropOverlay>;

export const LOAD_NOT_TEXT = "Choose a local image file.";
export const LOAD_UNREADABLE = "Choose a readable image file.";
export const LOAD_SOURCE_CHANGED = "The source changed while loading. Choose the source again.";
export const LOAD_SETTINGS_FAILED = "Could not load generation settings from this image. Choose an ZELV PNG, or load it as a source image.";
export const LOAD_NO_SETTINGS = "This image has no ZELV generation settings. Load it as a source image instead.";

// A Hub repository id: owner and name of letters, digits, ".", "_", "-".
export const isHubRepoId = (s: string) => /^[A-Za-z0-9._-]+\/[A-Za-z0-9._-]+$/.test(s) && !s.includes("..");

// The repository a deep link opens, or undefined for any other link.
export function deepLinkRepo(urls: unknown): string | undefined {
  if (!Array.isArray(urls) || typeof urls[0] !== "string") return undefined;
  const rest = urls[0].replace("zelv://", "");
  if (!rest.startsWith("model/")) return undefined;
  const repo = rest.slice("model/".length);
  return isHubRepoId(repo) ? repo : undefined;
}
