// The footer: error banner, message badge, the Plexa toggle, GPU memory, the
// render-worker toggle, the queue status and the version. It runs the shell's
// periodic work: system information, the settings mirror and the account.
import { createSignal, onCleanup, onMount, Show } from "solid-js";
import { System } from "../ipc";
import { toApiError } from "../ipc/errors";
import { useUi } from "../state/ui";
import { PlexaToggle } from "../network/PlexaToggle";
import { Button } from "./Button";
import { styles } from "./styles";

const VERSION = "0.12.1";

type SystemInfo = { zelv_version?: string; gpu?: { memory_info?: { used?: number; total?: number } } };

const gb = (bytes: unknown) =>
  typeof bytes === "number" && Number.isFinite(bytes)
    ? (bytes / 1e9).toLocaleString(undefined, { minimumFractionDigits: 0, maximumFractionDigits: 1 })
    : "?";

export function Footer() {
  const ui = useUi();
  const [info, setInfo] = createSignal<SystemInfo | undefined>();
  const timers: ReturnType<typeof setInterval>[] = [];
  const every = (ms: number, work: () => unknown) => {
    void work();
    timers.push(setInterval(work, ms));
  };
  onMount(() => {
    every(1000, async () => {
      try {
        const r = await System.systemInfo();
        if (r && typeof r === "object") setInfo(r as SystemInfo);
      } catch (e) {
        console.warn("system info:", toApiError(e).message);
      }
    });
    every(2400, ui.handleGetZelvSettings);
    every(5000, ui.handleGetMe);
  });
  onCleanup(() => timers.forEach(clearInterval));


  return (
    <footer style={{ display: "flex", "flex-direction": "column", flex: 1, height: "100%" }}>
      <div
        style={{
          display: "flex", "flex-direction": "row", "justify-content": "space-between", padding: "0.25em 1em 0.3em 1em",
          "font-size": "0.8em", "font-weight": 700, color: "rgba(255,255,255,0.34)", background: "rgb(12,12,12)",
        }}
      >
        <div />
        <div>
          <Show when={ui.error()}>
            <div role="alert" style={{ position: "absolute", bottom: "1em", left: "30%", right: "30%", "font-size": "2.4em", "z-index": 500 }}>
              <div
                style={{
                  display: "flex", "flex-direction": "column", "align-items": "center", background: "rgba(195,80,60)",
                  padding: "1.1em 1.6em", "border-radius": "0.6em", color: "rgba(255,255,255,0.72)", position: "relative",
                }}
              >
                <span>{ui.error()}</span>
                <div style={{ position: "absolute", top: 0, right: 0, "font-size": "0.8em" }}>
                  <Button minimal aria-label="Close error" onClick={() => ui.setError("")}>
                    ✕
                  </Button>
                </div>
              </div>
            </div>
          </Show>
          <Show when={ui.message()}>
            <div
              style={{
                position: "relative", display: "flex", "flex-direction": "column", "align-items": "center",
                background: "rgba(60,145,40)", padding: "0.1em 0.6em", "border-radius": "0.6em", color: "rgba(255,255,255,0.82)",
              }}
            >
              {ui.message()}
            </div>
          </Show>
        </div>
        <div style={{ display: "flex", "align-items": "center", gap: "0.618em" }} data-testid="footer-right">
          <PlexaToggle panel showCredits />
          <Show when={info()}>
            {(i) => (
              <>
                <span style={{ "font-weight": 900 }} data-testid="gpu-memory">
                  {gb(i().gpu?.memory_info?.used)}/{gb(i().gpu?.memory_info?.total)}GB
                </span>
                <Button
                  panel
                  style={{ margin: "-0.14em 0 0 0" }}
                  active={ui.zelvSettings.serve_render_worker}
                  aria-pressed={ui.zelvSettings.serve_render_worker}
                  onClick={() => ui.handleUpdateRenderWorker(!ui.zelvSettings.serve_render_worker)}
                >
                  NR
                </Button>
                <span style={ui.zelvSettings.status === "RENDERING" ? styles.badgeGreen : styles.badge} data-testid="queue-status">
                  {ui.zelvSettings.status}
                </span>
                <span aria-label="ZELV version" style={{ "white-space": "nowrap", "flex-shrink": 0 }}>
                  {typeof i().zelv_version === "string" ? i().zelv_version : VERSION}
                </span>
              </>
            )}
          </Show>
        </div>
      </div>
    </footer>
  );
}
