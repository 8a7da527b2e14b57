// The Settings screen's self-update: check, download and install with the
// progress texts of the updater's ordered event channel, then restart once
// the machine is idle. Every text goes to the footer's message surface.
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
  // A progress or result text of the update (a notice).
  show: (text: string) => void;
  // The offer: its text and the install the user may start.
  offer: (text: string, install: () => Promise<void>) => void;
  // A failure of the check (nobody asked for it) or of the install (the user
  // did).
  checkFailed: (failure: unknown) => void;
  installFailed: (failure: unknown) => void;
  busy: () => Promise<boolean>;
}

// Runs one update check. An offered update is only announced: nothing is
// downloaded or installed until the user starts the offer's install, which
// then downloads, installs and restarts once no local render is running.
export async function runUpdateCheck(deps: UpdateDeps): Promise<void> {
  let update: Awaited<ReturnType<typeof Shell.updaterCheck>>;
  try {
    update = await Shell.updaterCheck();
  } catch (e) {
    deps.checkFailed(e);
    return;
  }
  if (!update || typeof update !== "object") return;
  const offered = update;
  let started = false;
  const install = async () => {
    if (started) return;
    started = true;
    let channel: { close(): void } | undefined;
    try {
      const progress = createUpdateProgress();
      const ch = getTransport().channel((m) => {
        const text = progress(m as UpdateEvent);
        if (text !== undefined) deps.show(text);
      });
      channel = ch;
      await Shell.updaterDownloadAndInstall(offered.rid, ch.arg);
      deps.show("update installed");
      await waitUntilIdle(deps.busy);
      await Shell.restart();
    } catch (e) {
      started = false;
      deps.installFailed(e);
    } finally {
      channel?.close();
    }
  };
  deps.offer(`found update ${offered.version} from ${offered.date} with notes ${offered.body}`, install);
}
