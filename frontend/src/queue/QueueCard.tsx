// One render of the local queue: pictures, text lines and the pause, resume,
// cancel, delete and load-settings buttons. It polls its own record.
import { createSignal, onCleanup, Show } from "solid-js";
import { Queue } from "../ipc";
import { toApiError } from "../ipc/errors";
import { LocalImage } from "../gallery/MediaView";
import type { Render } from "../state/generate";
import { Screen, useUi } from "../state/ui";
import { cardBackground, ENDED, formatCreated, shortId, stepLine } from "./records";
import { writeQueueStatus } from "./write";

const logged = (what: string) => (e: unknown) => console.warn(`${what}:`, toApiError(e).message);
export const CARD_POLL_MS = 2000;

export function QueueCard(props: { id: string }) {
  const ui = useUi();
  const [record, setRecord] = createSignal<Render | undefined>();
  const [status, setStatus] = createSignal("");
  const [removed, setRemoved] = createSignal(false);
  const paused = () => status() === "PAUSED";
  // Answers of polls that overlap a status write are dropped: the status shown
  // at the click stays until a poll that started after the write.
  let poll = 0;
  let writing = 0;

  const refresh = async () => {
    const n = ++poll;
    try {
      const r = await Queue.getRender(props.id);
      if (!r || typeof r !== "object" || n !== poll || writing > 0) return;
      setRecord(r);
      setStatus(typeof r.status === "string" ? r.status : "");
    } catch (e) {
      logged(`queue job ${props.id}`)(e);
    }
  };
  void refresh();
  const timer = setInterval(refresh, CARD_POLL_MS);
  onCleanup(() => clearInterval(timer));

  // Writes the new status onto the record just read, so a newer step or
  // status of the runner is not overwritten by the card's older copy.
  const writeStatus = async (word: string, keep: (current: string) => boolean) => {
    writing++;
    poll++;
    try {
      await writeQueueStatus(props.id, word, keep);
    } catch (e) {
      logged(`queue job ${props.id} ${word.toLowerCase()}`)(e);
    } finally {
      writing--;
      poll++;
    }
  };
  const pauseOrResume = () => {
    const word = paused() ? "ACTIVE" : "PAUSED";
    setStatus(word);
    void writeStatus(word, (s) => s === "FINISHED");
  };
  const cancel = () => void writeStatus("CANCEL", (s) => ENDED.includes(s));
  const remove = () => {
    setRemoved(true);
    const id = record()?.id ?? props.id;
    Queue.deleteRender(id).catch(logged(`queue job ${props.id} delete`));
  };
  const loadSettings = () => {
    const r = record();
    if (!r) return;
    const copy = structuredClone({ ...r });
    ui.setGenerate({ img2img: "", img2img2: "", filename: "", loras: [] });
    if (String(copy.pipeline ?? "").startsWith("COMFY")) return;
    ui.setGenerate(copy);
    ui.setWorkPanel(Screen.Txt2Img);
  };
  const r = () => record() ?? {};
  const running = () => r().status === "RENDERING" || r().status === "LOADING";

  return (
    <Show when={!removed()}>
      <article
        aria-label={`Queue job ${props.id}`}
        data-status={status()}
        style={{
          "max-width": "11em", margin: "0.3em auto", padding: "0.4em", "border-radius": ".4em", "font-size": "0.8em",
          "text-align": "left", background: cardBackground(status(), paused()), overflow: "hidden", "max-height": "220px",
          "box-sizing": "border-box",
        }}
      >
        <Show when={(r().status === "RENDERING" || r().status === "FINISHED") && r().filename}>
          <LocalImage path={r().filename} alt="Render output" open={ui.setFullScreenImage} style={{ "max-height": "6em" }} />
        </Show>
        <Show when={r().img2img}>
          <LocalImage path={r().img2img} alt="Source image 1" open={ui.setFullScreenImage} style={{ "max-height": "3em" }} />
        </Show>
        <Show when={r().img2img2}>
          <LocalImage path={r().img2img2} alt="Source image 2" open={ui.setFullScreenImage} style={{ "max-height": "3em" }} />
        </Show>
        <div>
          {`${r().pipeline ?? ""} `}
          {String(r().pos ?? "").slice(0, 48)}
        </div>
        <Show when={r().created}>
          <div>{formatCreated(r().created)}</div>
        </Show>
        <div>
          {`CFG:${r().guidance ?? ""} `}
          {r().img2img ? ` DS:${r().img2imgstrength} ` : ""}
          {`${r().width ?? ""}x${r().height ?? ""}`}
        </div>
        <div>#{shortId(props.id)}</div>
        <div style={{ display: "flex", gap: "2px" }}>
          <button class="button-panel" aria-label={`Load queue settings ${props.id}`} onClick={loadSettings}>
            ⤒
          </button>
          <button
            class="button-panel"
            aria-label={`${paused() ? "Resume" : "Pause"} queue job ${props.id}`}
            onClick={pauseOrResume}
          >
            {paused() ? "▶" : "❚❚"}
          </button>
          <Show
            when={running()}
            fallback={
              <button class="button-panel" aria-label={`Delete queue job ${props.id}`} onClick={remove}>
                🗑
              </button>
            }
          >
            <button class="button-panel" aria-label={`Cancel queue job ${props.id}`} onClick={cancel}>
              ✕
            </button>
          </Show>
        </div>
        <div data-testid="step-line">{stepLine(r())}</div>
        <div data-testid="status-word">{status()}</div>
        <Show when={r().notes}>
          <div>{String(r().notes)}</div>
        </Show>
      </article>
    </Show>
  );
}
