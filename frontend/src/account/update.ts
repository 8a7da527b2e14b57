// The Settings screen's self-update: check, download and install with the
// progress texts of the updater's ordered event channel, then restart once
// the machine is idle. Every text goes to the footer error.
import { getTransport, Queue, Shell } from "../ipc";
import { toApiError } from "../ipc/errors";
import { createUpdateProgress, type UpdateEvent } from "./text";

export const IDLE_POLL_MS = 1000;

// True while a local render is loading or rendering or the settings record
// says "RENDERING".
export async function localRenderRunning(settingsStatus: () => string): Promise<boolean> {
  if (settingsStatus() === "RENDERING") return true;
  try {
    const queue = await Queue.getQueue();
    return Array.isArray(queue) && queue.some((r) => r && (r.status === "LOADING" || r.status === "RENDERING"));
  } catch {
    return false; // no queue table yet: nothing renders
  }
}

// Resolves once `busy` answers false, asking again every IDLE_POLL_MS;
// stops (resolving false) when `alive` turns false.
export async function waitUntilIdle(busy: () => Promise<boolean>, alive: () => boolean = () => true): Promise<boolean> {
  for (;;) {
    if (!alive()) return false;
    if (!(await busy())) return alive();
    await new Promise((r) => setTimeout(r, IDLE_POLL_MS));
  }
}

export interface UpdateDeps {
  show: (text: string) => void;
  busy: () => Promise<boolean>;
}

// Runs one update check; resolves when nothing was offered, the update
// failed (text shown) or the restart was asked for.
export async function runUpdateCheck(deps: UpdateDeps): Promise<void> {
  let channel: { close(): void } | undefined;
  try {
    const update = await Shell.updaterCheck();
    if (!update || typeof update !== "object") return;
    deps.show(`found update ${update.version} from ${update.date} with notes ${update.body}`);
    const progress = createUpdateProgress();
    const ch = getTransport().channel((m) => {
      const text = progress(m as UpdateEvent);
      if (text !== undefined) deps.show(text);
    });
    channel = ch;
    await Shell.updaterDownloadAndInstall(update.rid, ch.arg);
    deps.show("update installed");
    await waitUntilIdle(deps.busy);
    await Shell.restart();
  } catch (e) {
    deps.show(toApiError(e).message);
  } finally {
    channel?.close();
  }
}
