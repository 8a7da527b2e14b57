// The left panel: the strip that hides or shows it, the queue column with its
// status filters and the virtualized list of queue cards (the network
// submission's status, the local renders, then the user's network renders),
// and the resize handle. Only the cards in view exist, so only they poll.
import { createEffect, createMemo, createSignal, For, on, onCleanup, Show } from "solid-js";
import { NetworkRender, Queue } from "../ipc";
import { toApiError } from "../ipc/errors";
import { Button } from "../layout/Button";
import { followPointer } from "../layout/drag";
import { styles } from "../layout/styles";
import { sameList, useUi } from "../state/ui";
import { QueueCard } from "./QueueCard";
import { networkIdsQuery, queueIds } from "./records";
import { SubmissionStatus } from "./SubmissionStatus";
import { networkSubmission } from "./submission";

export const FILTERS = [
  { key: "local", label: "LOCAL", on: true },
  { key: "active", label: "ACTIVE", on: true },
  { key: "paused", label: "PAUSED", on: true },
  { key: "rendering", label: "RENDERING", on: true },
  { key: "finished", label: "FINISHED", on: false },
  { key: "downloaded", label: "DOWNLOADED", on: false },
  { key: "error", label: "ERROR", on: true },
] as const;

export const LIST_POLL_MS = 1000;
export const NETWORK_LIST_POLL_MS = 3300;
export const ROW_HEIGHT = 230;
const OVERSCAN = 2;

export function QueuePanel() {
  const ui = useUi();
  const [filtersOpen, setFiltersOpen] = createSignal(false);
  const [filters, setFilters] = createSignal<Record<string, boolean>>(
    Object.fromEntries(FILTERS.map((f) => [f.key, f.on])),
  );
  const [ids, setIds] = createSignal<string[]>([]);
  const [scrollTop, setScrollTop] = createSignal(0);
  const [viewHeight, setViewHeight] = createSignal(800);
  const local = () => filters().local;

  // The list follows the records by id: a delete and an add within one poll
  // still shows the new render.
  let poll = 0;
  const refresh = async () => {
    const n = ++poll;
    try {
      const next = queueIds(await Queue.getQueue());
      if (n === poll && !sameList(next, ids())) setIds(next);
    } catch (e) {
      if (n === poll && String(e) === "no queue") setIds([]);
      else console.warn("queue list:", toApiError(e).message);
    }
  };
  createEffect(
    on(local, (on) => {
      if (!on) return;
      void refresh();
      const timer = setInterval(refresh, LIST_POLL_MS);
      onCleanup(() => {
        clearInterval(timer);
        poll++;
      });
    }),
  );

  // The user's network renders, polled while signed in with the network
  // filters' status words.
  const [networkIds, setNetworkIds] = createSignal<string[]>([]);
  let networkPoll = 0;
  const refreshNetwork = async () => {
    const n = ++networkPoll;
    try {
      const got = await NetworkRender.get_all_ids(networkIdsQuery(filters()));
      const next = Array.isArray(got) ? got.filter((x): x is string => typeof x === "string") : [];
      if (n === networkPoll && !sameList(next, networkIds())) setNetworkIds(next);
    } catch (e) {
      console.warn("network queue list:", toApiError(e).message);
    }
  };
  // A re-read of the same account keeps the timer.
  const userId = createMemo(() => ui.me()?.id);
  createEffect(
    on([userId, filters], ([user]) => {
      networkPoll++;
      if (user === undefined || user === null) {
        setNetworkIds([]);
        return;
      }
      void refreshNetwork();
      const timer = setInterval(refreshNetwork, NETWORK_LIST_POLL_MS);
      onCleanup(() => clearInterval(timer));
    }),
  );
  const networkDeleted = (id: string) => {
    networkPoll++;
    setNetworkIds(networkIds().filter((x) => x !== id));
    NetworkRender.delete_by_id(id)
      .catch((e) => console.warn(`network job ${id} delete:`, toApiError(e).message))
      .finally(() => {
        networkSubmission().forgetJob(id);
        void refreshNetwork();
      });
  };

  // Local cards first (while LOCAL is on), then the network cards.
  const rows = () => [
    ...(local() ? ids().map((id) => ({ key: `l:${id}`, id, network: false })) : []),
    ...networkIds().map((id) => ({ key: `n:${id}`, id, network: true })),
  ];
  const keys = () => rows().map((r) => r.key);
  const byKey = createMemo(() => new Map(rows().map((r, i) => [r.key, { ...r, index: i }])));
  const first = () => Math.max(0, Math.floor(scrollTop() / ROW_HEIGHT) - OVERSCAN);
  const last = () => Math.min(keys().length, Math.ceil((scrollTop() + viewHeight()) / ROW_HEIGHT) + OVERSCAN);
  const shown = () => keys().slice(first(), last());

  let list: HTMLDivElement | undefined;
  const measure = () => list && list.clientHeight > 0 && setViewHeight(list.clientHeight);
  const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : undefined;
  onCleanup(() => observer?.disconnect());

  const resizeKeys = (e: KeyboardEvent) => {
    if (e.key === "ArrowLeft") ui.setLeftPanelWidth(ui.leftPanelWidth() - 16);
    else if (e.key === "ArrowRight") ui.setLeftPanelWidth(ui.leftPanelWidth() + 16);
    else return;
    e.preventDefault();
  };
  const startResize = (e: MouseEvent) => followPointer(e, (m) => ui.setLeftPanelWidth(m.clientX));

  return (
    <section aria-label="Queue" style={{ display: "flex", height: "100%", width: "100%" }}>
      <div style={{ width: "32px", display: "flex", "flex-direction": "column", "align-items": "center" }}>
        <Button
          panel
          aria-label={ui.showQueue() ? "Hide queue" : "Show queue"}
          aria-expanded={ui.showQueue()}
          onClick={() => ui.setShowQueue(!ui.showQueue())}
        >
          {ui.showQueue() ? "‹" : "›"}
        </Button>
      </div>
      <Show when={ui.showQueue()}>
        <div style={{ display: "flex", "flex-direction": "column", flex: 1, "min-width": 0 }}>
          <div style={{ display: "flex", "align-items": "center", "justify-content": "space-between" }}>
            <h5 style={{ margin: "0.3em" }}>Queue</h5>
            <Button
              panel
              aria-label="Toggle queue filters"
              title="Queue filters"
              aria-pressed={filtersOpen()}
              onClick={() => setFiltersOpen(!filtersOpen())}
            >
              ⚲
            </Button>
          </div>
          <Show when={filtersOpen()}>
            <div style={{ display: "flex", "flex-wrap": "wrap" }}>
              <For each={FILTERS}>
                {(f) => (
                  <Button
                    panel
                    aria-label={`Toggle ${f.label} queue jobs`}
                    aria-pressed={filters()[f.key]}
                    active={filters()[f.key]}
                    onClick={() => setFilters({ ...filters(), [f.key]: !filters()[f.key] })}
                  >
                    {f.label}
                  </Button>
                )}
              </For>
            </div>
          </Show>
          <div
            ref={(el) => {
              list = el;
              observer?.observe(el);
              queueMicrotask(measure);
            }}
            class="scrollbar"
            data-testid="queue-list"
            style={{ flex: 1, overflow: "auto", position: "relative" }}
            onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
          >
            <SubmissionStatus />
            <div style={{ position: "relative", height: `${keys().length * ROW_HEIGHT}px` }}>
              <For each={shown()}>
                {(key) => {
                  const row = byKey().get(key)!;
                  return (
                    <div
                      style={{
                        position: "absolute", left: 0, right: 0, height: `${ROW_HEIGHT}px`,
                        top: `${(byKey().get(key)?.index ?? 0) * ROW_HEIGHT}px`,
                      }}
                    >
                      <QueueCard id={row.id} network={row.network} deleted={networkDeleted} />
                    </div>
                  );
                }}
              </For>
            </div>
          </div>
        </div>
        <div
          role="separator"
          aria-label="Resize queue"
          aria-orientation="vertical"
          aria-valuenow={ui.leftPanelWidth()}
          tabIndex={0}
          onKeyDown={resizeKeys}
          onMouseDown={startResize}
          style={{ ...styles.edgeDrag, width: "6px" }}
        />
      </Show>
    </section>
  );
}
