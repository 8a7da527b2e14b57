// The Admin screen: every user with the available credits, largest first,
// under the sum of all users' credits. Polls while shown.
import { createSignal, For, onCleanup, onMount } from "solid-js";
import { Admin } from "../ipc";
import { toApiError } from "../ipc/errors";
import { useUi } from "../state/ui";
import { money } from "../account/text";

type Row = { display_name?: string; email?: string; credits?: { available?: number } };

const available = (u: Row) => {
  const c = u?.credits?.available;
  return typeof c === "number" && Number.isFinite(c) ? c : 0;
};

export const adminRows = (list: Row[]) => [...list].sort((a, b) => available(b) - available(a));
export const adminTotal = (list: Row[]) => list.reduce((sum, u) => sum + available(u), 0);

export function AdminScreen() {
  const ui = useUi();
  const [users, setUsers] = createSignal<Row[]>([]);
  const timers: ReturnType<typeof setInterval>[] = [];
  const read = async () => {
    try {
      const list = await Admin.getAllUsers({});
      if (Array.isArray(list)) setUsers(list);
    } catch (e) {
      ui.setError(toApiError(e).message);
    }
  };
  onMount(() => {
    void read();
    void ui.handleGetMe();
    timers.push(setInterval(read, 3300), setInterval(ui.handleGetMe, 5000));
  });
  onCleanup(() => timers.forEach(clearInterval));
  return (
    <section aria-label="Admin" style={{ padding: "1em", "overflow-y": "auto", height: "100%", "box-sizing": "border-box" }}>
      <h2>Admin</h2>
      <h4 data-testid="admin-total">Users Total Credit ${money(adminTotal(users()))}</h4>
      <ul style={{ padding: 0 }} aria-label="Users">
        <For each={adminRows(users())}>
          {(u) => (
            <li style={{ display: "flex", "justify-content": "space-between", "list-style": "none", padding: "0.3em 0.6em" }}>
              <span>{u.display_name}</span>
              <span>{u.email}</span>
              <span>${money(available(u))}</span>
            </li>
          )}
        </For>
      </ul>
    </section>
  );
}
