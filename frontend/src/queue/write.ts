// Writes a status word onto a queued render: the record is read fresh by its
// id and only its status changes, so a newer step of the runner, or an edited
// copy held by a screen, never overwrites what the queue holds. `keep` names
// the current statuses that are left alone. Failures reach the caller.
import { Queue } from "../ipc";

export async function writeQueueStatus(id: string, word: string, keep: (current: string) => boolean): Promise<void> {
  const fresh = await Queue.getRender(id);
  if (!fresh || typeof fresh !== "object" || keep(String(fresh.status))) return;
  await Queue.updateRender({ ...fresh, status: word });
}
