// The left panel: the strip that hides or shows it, the queue column with its
// status filters and the virtualized list of local queue cards, and the resize
// handle. Only the cards in view exist, so only they poll.
import { createEffect, createSignal, For, on, onCleanup, Show, type JSX } from "solid-js";
import { Queue } from "../ipc";
import { toApiError } from "../ipc/errors";
import { Button } from "../layout/Button";
import { followPointer } from "../layout/drag";
import { styles } from "../layout/styles";
import { sameList, useUi } from "../state/ui";
import { QueueCard } from "./QueueCard";
import { queueIds } from "./records";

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
export const ROW_HEIGHT = 230;
const OVERSCAN = 2;

export function QueuePanel(props: { submission?: JSX.Element; networkCards?: JSX.Element }) {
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

  const first = () => Math.max(0, Math.floor(scrollTop() / ROW_HEIGHT) - OVERSCAN);
  const last = () => Math.min(ids().length, Math.ceil((scrollTop() + viewHeight()) / ROW_HEIGHT) + OVERSCAN);
  const shown = () => ids().slice(first(), last());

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
            {props.submission}
            <Show when={local()}>
              <div style={{ position: "relative", height: `${ids().length * ROW_HEIGHT}px` }}>
                <For each={shown()}>
                  {(id) => (
                    <div
                      style={{
                        position: "absolute", left: 0, right: 0, height: `${ROW_HEIGHT}px`,
                        top: `${ids().indexOf(id) * ROW_HEIGHT}px`,
                      }}
                    >
                      <QueueCard id={id} />
                    </div>
                  )}
                </For>
              </div>
            </Show>
            {props.networkCards}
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
