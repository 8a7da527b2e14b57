// "My workers": pending cloud-GPU requests and the user's workers as cards
// with a derived status, the cluster select, the idle-timeout editor, the
// Plexa contribution toggle and termination; farm default timeouts below.
import { createEffect, createSignal, For, on, onCleanup, onMount, Show, untrack, type JSX } from "solid-js";
import { createStore, reconcile } from "solid-js/store";
import { api, Farm, Worker } from "../ipc";
import { toApiError } from "../ipc/errors";
import { useUi } from "../state/ui";
import { GpuCard, PendingRequestCard, usd } from "./CloudGpuSection";
import { DEFAULT_IDLE_SECS, IDLE_INVALID, idleSecs, idleText, idleValid, WORKER_PAGE, workerStatus, type FarmRecord, type WorkerRecord } from "./stores";

// Edits an idle time in minutes; an outside change replaces the field only
// while it still shows the previous outside value.
export function IdleTimeoutEditor(props: {
  seconds: number | null | undefined; defaultSeconds?: number | null; defaultAllowed?: boolean; disabled?: boolean; inline?: boolean;
  label?: string; save: (secs: number | null) => Promise<void>;
}) {
  const client = api();
  const allowDefault = () => props.defaultAllowed !== false;
  const [text, setText] = createSignal(idleText(props.seconds));
  const [busy, setBusy] = createSignal(false);
  const [failure, setFailure] = createSignal("");
  let outside = idleText(props.seconds);
  createEffect(on(() => props.seconds, (secs) => {
    const next = idleText(secs);
    if (untrack(text) === outside) setText(next);
    outside = next;
  }, { defer: true }));
  const valid = () => idleValid(text(), allowDefault());
  const canSave = () => valid() && text() !== outside && !busy() && !props.disabled;
  async function save() {
    if (!canSave()) return;
    const g = client.getSession().generation;
    setBusy(true);
    setFailure("");
    try {
      await props.save(idleSecs(text()));
    } catch (e) {
      if (client.getSession().generation === g) setFailure(toApiError(e).message);
    } finally {
      setBusy(false);
    }
  }
  const invalidText = () => (valid() ? "" : IDLE_INVALID);
  return (
    <div class="idle-editor">
      <label>
        {props.label ?? "Idle shutdown (minutes)"}
        <input type="number" min="0" step="any" value={text()} disabled={busy() || props.disabled}
          placeholder={props.defaultSeconds ? `Default ${props.defaultSeconds / 60}` : `Default ${DEFAULT_IDLE_SECS / 60}`}
          onInput={(e) => setText(e.currentTarget.validity.badInput ? "abc" : e.currentTarget.value)} />
      </label>
      <button type="button" class="button" disabled={!canSave()} onClick={() => void save()}>
        Save timeout
      </button>
      <Show when={allowDefault()}>
        <button type="button" class="button" disabled={busy() || props.disabled || text() === ""} onClick={() => setText("")}>
          Use default
        </button>
      </Show>
      <Show when={props.inline} fallback={
        <>
          <Show when={invalidText()}><p role="alert">{invalidText()}</p></Show>
          <Show when={failure()}><p role="alert">{failure()}</p></Show>
        </>
      }>
        <Show when={invalidText() || failure()}>
          <p class="gpu-feedback" role="alert" title={invalidText() || failure()}>{invalidText() || failure()}</p>
        </Show>
      </Show>
    </div>
  );
}

const when = (ms: unknown) => (typeof ms === "number" && Number.isFinite(ms) && ms > 0 ? new Date(ms).toLocaleString() : undefined);

export function WorkerCard(props: { worker: WorkerRecord; farms: FarmRecord[]; now: number; refresh: () => void; afterDelete?: () => void }) {
  const ui = useUi();
  const client = api();
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal("");
  const [confirming, setConfirming] = createSignal(false);
  const w = () => props.worker;
  const cloud = () => w().kind === "CLOUD";
  const gpuId = () => w().cloud_config?.gpu ?? w().gpu ?? "";
  const gpu = () => ui.cloudGpus().find((g) => g.id === gpuId());
  const status = () => workerStatus(w(), props.now);
  const minutes = () => (typeof w().created_at === "number" ? `${Math.floor((props.now - w().created_at!) / 60_000)} min` : "Unknown");
  const cost = () => {
    const price = gpu()?.price.secure;
    if (price === undefined || typeof w().created_at !== "number") return "Unavailable";
    return usd((price * (props.now - w().created_at!)) / 3_600_000);
  };
  const farmOf = () => props.farms.find((f) => f.id === w().farm_id) ?? (w() as { farm?: FarmRecord }).farm;
  async function run(f: () => Promise<unknown>, after?: () => void) {
    if (busy()) return;
    const g = client.getSession().generation;
    setBusy(true);
    setError("");
    try {
      await f();
      if (client.getSession().generation === g) {
        after?.();
        props.refresh();
      }
    } catch (e) {
      if (client.getSession().generation === g) setError(toApiError(e).message);
    } finally {
      setBusy(false);
      setConfirming(false);
    }
  }
  const sameIds = () => cloud() && w().machine_id !== undefined && w().machine_id === w().cloud_config?.id;
  const row = (k: string, v: JSX.Element) => (
    <>
      <dt>{k}</dt>
      <dd>{v}</dd>
    </>
  );
  return (
    <GpuCard gpu={cloud() ? gpu() : undefined} title={w().name || w().id} workerState={status().state} state={status().state} busy={status().state === "starting"}
      status={status().label}
      eyebrow={cloud() ? gpu()?.name ?? w().cloud_config?.gpu ?? "Cloud worker" : w().gpu ?? "Local GPU"}>
      <details>
        <summary>Worker details</summary>
        <dl>
          {row("Worker ID", w().id)}
          {row(sameIds() ? "Machine / Provider ID" : "Machine ID", w().machine_id ?? "Awaiting assignment")}
          {row("GPU memory", typeof w().memory === "number" ? `${w().memory} GB` : "Not reported")}
          <Show when={cloud()}>{row("Host RAM", typeof w().cloud_config?.ram === "number" ? `${w().cloud_config!.ram} GB` : "Not reported")}</Show>
          {row("Status", w().status ?? "")}
          {row("Last update", when(w().updated_at) ?? "Not reported")}
          <Show when={cloud() && !sameIds()}>{row("Provider ID", w().cloud_config?.id ?? "Awaiting assignment")}</Show>
          <Show when={cloud()}>{row("Provisioning", w().cloud_config?.status ?? "Unknown")}</Show>
          {row("Created", when(w().created_at) ?? "Unknown")}
        </dl>
      </details>
      <dl>
        {row("Time since creation", minutes())}
        <Show when={cloud()}>{row("Estimated cost", cost())}</Show>
      </dl>
      <Show when={cloud()}>
        <p>Estimate assumes continuous use at the current rate; not a billed total.</p>
      </Show>
      <label>
        Cluster
        <select value={w().farm_id ?? ""} disabled={busy()} onChange={(e) => void run(() => Worker.update(w().id, { farm_id: e.currentTarget.value }))}>
          <option value="">Assign to Cluster</option>
          <For each={props.farms}>{(f) => <option value={f.id}>{f.name ?? f.id}</option>}</For>
          <Show when={w().farm_id && !props.farms.some((f) => f.id === w().farm_id)}>
            <option value={w().farm_id}>{w().farm_id}</option>
          </Show>
        </select>
      </label>
      <IdleTimeoutEditor seconds={w().idle_shutdown_secs ?? null} defaultSeconds={farmOf()?.idle_shutdown_secs ?? null} disabled={busy()}
        save={(secs) => Worker.update(w().id, { idle_shutdown_secs: secs }).then(props.refresh)} />
      <button type="button" class="button" aria-pressed={w().peer_config?.serve_cloud === true} disabled={busy()}
        onClick={() => void run(() => Worker.update(w().id, { peer_config: { serve_cloud: !(w().peer_config?.serve_cloud === true) } }))}>
        {`Contribute to ZELV Plexa: ${w().peer_config?.serve_cloud ? "On" : "Off"}`}
      </button>
      <p>Let anyone render on this GPU and earn a share of the rendering fees.</p>
      <button type="button" class="button gpu-danger" disabled={busy()} onClick={() => setConfirming(true)}>
        Terminate GPU
      </button>
      <Show when={confirming()}>
        <div role="group" aria-label="Terminate confirmation">
          <p>Terminate this worker? Any running work may be interrupted.</p>
          <button type="button" class="button" disabled={busy()} onClick={() => void run(() => Worker.delete(w().id), props.afterDelete)}>
            Confirm termination
          </button>
          <button type="button" class="button" disabled={busy()} onClick={() => setConfirming(false)}>
            Keep worker
          </button>
        </div>
      </Show>
      <Show when={error()}>
        <p role="alert">{error()}</p>
      </Show>
    </GpuCard>
  );
}

// Pages my_workers keeping only the kinds asked for, until more than `limit`
// are kept, a page is short, or a page brings no new id.
export async function readWorkerRows(
  page: (offset: number) => Promise<unknown>, limit: number, includePeer: boolean,
): Promise<{ rows: WorkerRecord[]; more: boolean }> {
  const seen = new Set<string>();
  const kept: WorkerRecord[] = [];
  for (let offset = 0; ; offset += WORKER_PAGE) {
    const reply = await page(offset);
    const list = Array.isArray(reply) ? (reply as WorkerRecord[]) : [];
    let fresh = 0;
    for (const w of list) {
      if (!w || typeof w.id !== "string" || seen.has(w.id)) continue;
      seen.add(w.id);
      fresh++;
      if (includePeer || w.kind === "CLOUD") kept.push(w);
    }
    if (kept.length > limit || list.length < WORKER_PAGE || fresh === 0) break;
  }
  return { rows: kept.slice(0, limit), more: kept.length > limit };
}

export function WorkersSection(props: { includePeerWorkers?: boolean; refreshKey?: unknown; actions?: JSX.Element; children?: JSX.Element }) {
  const ui = useUi();
  const client = api();
  const q = ui.cloudGpuQueue;
  const [limit, setLimit] = createSignal(WORKER_PAGE);
  // Rows follow workers by id, so a refresh updates cards in place and keeps
  // their confirmation, busy state and idle-time edits.
  const [rows, setRows] = createStore<WorkerRecord[]>([]);
  const [more, setMore] = createSignal(false);
  const [loading, setLoading] = createSignal(false);
  const [error, setError] = createSignal("");
  const [farms, setFarms] = createSignal<FarmRecord[]>([]);
  const [farmsLoading, setFarmsLoading] = createSignal(false);
  const [farmError, setFarmError] = createSignal("");
  let reads = 0;
  let alive = true;
  async function load() {
    const n = ++reads;
    const g = client.getSession().generation;
    if (client.getSession().status !== "signed-in") return;
    setLoading(true);
    setError("");
    try {
      const r = await readWorkerRows(
        (offset) => Worker.myWorkers({ limit: WORKER_PAGE, offset, sortField: "_id", sortDirection: "DESC" }), limit(), !!props.includePeerWorkers,
      );
      if (!alive || n !== reads || client.getSession().generation !== g) return;
      setRows(reconcile(r.rows, { key: "id" }));
      setMore(r.more);
    } catch (e) {
      if (!alive || n !== reads || client.getSession().generation !== g) return;
      setRows(reconcile([] as WorkerRecord[]));
      setError(toApiError(e).message);
    } finally {
      if (alive && n === reads) setLoading(false);
    }
  }
  async function loadFarms() {
    if (client.getSession().status !== "signed-in") return;
    setFarmsLoading(true);
    setFarmError("");
    try {
      const list = await Farm.myFarms({});
      if (alive) setFarms(Array.isArray(list) ? list : []);
    } catch (e) {
      if (alive) {
        setFarms([]);
        setFarmError(toApiError(e).message);
      }
    } finally {
      if (alive) setFarmsLoading(false);
    }
  }
  const started = () => q.entries.filter((e) => e.state === "started").length;
  createEffect(on([limit, () => props.refreshKey, started, () => client && ui.me()?.id], () => void load()));
  onMount(() => {
    void loadFarms();
    const unwatch = q.watch();
    const visible = () => typeof document === "undefined" || document.visibilityState !== "hidden";
    const a = setInterval(() => !loading() && visible() && void load(), 5000);
    const b = setInterval(() => visible() && void loadFarms(), 30_000);
    onCleanup(() => {
      alive = false;
      unwatch();
      clearInterval(a);
      clearInterval(b);
    });
  });
  const pending = () => q.entries.filter((e) => e.state !== "started");
  const ownsFarm = (f: FarmRecord) =>
    f.user_id === ui.me()?.id || !!f.farm_access?.some((a) => a.user_id === ui.me()?.id && a.status === "ACTIVE" && a.admin);
  const feedback = () =>
    [error(), farmError()].filter(Boolean).join(" ") ||
    (rows.length === 0 && pending().length === 0 ? (loading() ? "Loading workers…" : "Your workers will appear here when you start a GPU.") : "");
  return (
    <section class="gpu-section gpu-workers" aria-label="My workers">
      <div style={{ display: "flex", "justify-content": "space-between", "align-items": "center" }}>
        <div>
          <h2 style={{ margin: 0 }}>My workers</h2>
          <p style={{ margin: 0 }}>Queued requests and your GPU workers, together.</p>
        </div>
        <div>
          {props.actions}
          <button type="button" class="button" disabled={loading() || farmsLoading()} onClick={() => {
            void load();
            void loadFarms();
          }}>
            Refresh workers
          </button>
        </div>
      </div>
      <p class="gpu-session-note">
        Pending requests stay in this app session. Keep the app open; closing, reloading or signing out clears retries. Accepted workers continue on the server.
      </p>
      {props.children}
      <p class="gpu-feedback" role="status">{feedback()}</p>
      <div role="list" aria-label="My workers list" style={{ display: "flex", "flex-wrap": "wrap", gap: "0.6em" }}>
        <For each={pending()}>{(e) => <div role="listitem"><PendingRequestCard entry={e} /></div>}</For>
        <For each={rows}>
          {(w) => (
            <div role="listitem">
              <WorkerCard worker={w} farms={farms()} now={q.now()} refresh={() => void load()} />
            </div>
          )}
        </For>
      </div>
      <Show when={more()}>
        <button type="button" class="button" disabled={loading()} onClick={() => setLimit(limit() + WORKER_PAGE)}>
          Show more workers
        </button>
      </Show>
      <Show when={farms().length > 0}>
        <details>
          <summary>Farm defaults</summary>
          <For each={farms()}>
            {(f) => (
              <div class="gpu-card" aria-label={`Farm ${f.name ?? ""} timeout`} role="group">
                <h3>{f.name}</h3>
                <IdleTimeoutEditor seconds={f.idle_shutdown_secs ?? DEFAULT_IDLE_SECS} defaultAllowed={false} disabled={!ownsFarm(f)}
                  save={async (secs) => {
                    if (secs === null) return;
                    const g = client.getSession().generation;
                    await Farm.update(f.id, { idle_shutdown_secs: secs });
                    if (client.getSession().generation === g) await loadFarms();
                  }} />
              </div>
            )}
          </For>
        </details>
      </Show>
    </section>
  );
}
