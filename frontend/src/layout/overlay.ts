// Menus close when a dialog or overlay opens over them: whatever opens one
// calls `overlayOpened()`, and a menu closes itself in `onOverlay`.
import { onCleanup } from "solid-js";

export const OVERLAY_EVENT = "zelv-overlay-opened";

export const overlayOpened = () => window.dispatchEvent(new Event(OVERLAY_EVENT));

// Calls `close` for each overlay that opens, for the life of the caller.
export function onOverlay(close: () => void) {
  window.addEventListener(OVERLAY_EVENT, close);
  onCleanup(() => window.removeEventListener(OVERLAY_EVENT, close));
}
