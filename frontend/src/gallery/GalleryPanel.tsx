// The right panel: drag edge, gallery toolbar with the project bar, the local
// gallery, and the side strip of screen buttons.
import { createEffect, createSignal, For, Show } from "solid-js";
import { Files, Image, Shell } from "../ipc";
import { toApiError } from "../ipc/errors";
import { Button } from "../layout/Button";
import { StoredOption } from "../layout/StoredOption";
import { followPointer } from "../layout/drag";
import { styles } from "../layout/styles";
import { BrowserView, Screen, useUi } from "../state/ui";
import { CloudGallery } from "../cloud/CloudGallery";
import { LocalImage } from "./MediaView";
import { opensInFinder, projectLabel } from "./media";
import { ArrowUpToLine, Cloud, Ellipsis, ExternalLink, FlaskConical, RotateCcw, Settings as SettingsIcon, Star, Trash, PanelRightClose, PanelRightOpen } from "../layout/icons";

const VIEWS: { view: BrowserView; label: string }[] = [
  { view: BrowserView.Renders, label: "Local" },
  { view: BrowserView.Cloud, label: "Cloud" },
  { view: BrowserView.Files, label: "Folders" },
];
const LABELS: Record<BrowserView, string> = { [BrowserView.Renders]: "Local", [BrowserView.Files]: "Folders", [BrowserView.Cloud]: "Cloud" };

const logged = (what: string) => (e: unknown) => console.warn(`${what}:`, toApiError(e).message);

export const clampWidth = (w: number) => Math.min(1200, Math.max(180, w));

export function GalleryPanel() {
  const ui = useUi();
  const startDrag = (e: MouseEvent) =>
    followPointer(e, (m) => ui.setRightPanelWidth(clampWidth(window.innerWidth - m.clientX)));
  const go = (screen: Screen, hidePanels: boolean) => {
    if (hidePanels) {
      ui.setShowRenders(false);
      ui.setShowQueue(false);
    }
    ui.setWorkPanel(screen);
  };
  return (
    <aside aria-label="Gallery" style={{ display: "flex", height: "100%", width: "100%" }}>
      <div style={styles.edgeDrag} onMouseDown={startDrag} data-testid="gallery-edge" />
      <Show when={ui.showRenders()}>
        <div style={{ display: "flex", "flex-direction": "column", flex: 1, "min-width": 0 }}>
          <GalleryToolbar />
          <Show when={ui.browserView() === BrowserView.Cloud} fallback={<LocalGallery />}>
            <CloudGallery />
          </Show>
        </div>
      </Show>
      <div style={{ display: "flex", "flex-direction": "column", width: "34px", "align-items": "center", gap: "4px" }}>
        <Button
          panel
          aria-label={ui.showRenders() ? "Hide gallery" : "Show gallery"}
          aria-expanded={ui.showRenders()}
          onClick={() => ui.setShowRenders(!ui.showRenders())}
        >
          {ui.showRenders() ? <PanelRightClose size={14} /> : <PanelRightOpen size={14} />}
        </Button>
        <Button panel aria-label="Network settings" title="Network settings" aria-pressed={ui.workPanel() === Screen.NetworkRender}
          active={ui.workPanel() === Screen.NetworkRender} onClick={() => go(Screen.NetworkRender, true)}>
          <Cloud size={14} />
        </Button>
        <Button panel aria-label="Settings" title="Settings" aria-pressed={ui.workPanel() === Screen.Settings}
          active={ui.workPanel() === Screen.Settings} onClick={() => go(Screen.Settings, true)}>
          <SettingsIcon size={14} />
        </Button>
        <Button panel aria-label="Tech Lab" title="Tech Lab" active={ui.workPanel() === Screen.TechLab} onClick={() => go(Screen.TechLab, true)}>
          <FlaskConical size={14} />
        </Button>
        <Show when={ui.me()?.admin === true}>
          <Button panel aria-label="Admin" title="Admin" active={ui.workPanel() === Screen.Admin} onClick={() => go(Screen.Admin, false)}>
            <Star size={14} />
          </Button>
        </Show>
        <div style={{ flex: 1 }} />
        <Button panel aria-label="Restart" title="Restart" onClick={() => Shell.restart().catch((e) => ui.setError(toApiError(e).message))}>
          <RotateCcw size={14} />
        </Button>
      </div>
    </aside>
  );
}

function GalleryToolbar() {
  const ui = useUi();
  return (
    <div style={{ "text-align": "left", padding: "0.2em" }}>
      <div style={styles.toolbarTitle}>{LABELS[ui.browserView()]}</div>
      <div role="group" aria-label="Gallery location">
        <For each={VIEWS}>
          {(v) => (
            <Button panel aria-label={v.label} title={v.label} aria-pressed={ui.browserView() === v.view}
              active={ui.browserView() === v.view} onClick={() => ui.setBrowserView(v.view)}>
              {v.label}
            </Button>
          )}
        </For>
      </div>
      <Show when={ui.browserView() === BrowserView.Renders}>
        <ProjectBar />
      </Show>
      <Show when={ui.browserView() === BrowserView.Files}>{" File browser soon.."}</Show>
    </div>
  );
}

function ProjectSelect(props: { value?: string; placeholder?: string; label: string; onChoose: (p: string) => void }) {
  const ui = useUi();
  return (
    <select
      aria-label={props.label}
      style={{ width: "8em" }}
      value={props.value ?? ""}
      onChange={(e) => props.onChoose(e.currentTarget.value)}
    >
      <Show when={props.placeholder}>
        <option value="" disabled>
          {props.placeholder}
        </option>
      </Show>
      <For each={ui.projectOptions()}>{(p) => <option value={p}>{p === ".." ? ".." : projectLabel(p)}</option>}</For>
      <StoredOption value={props.value} among={ui.projectOptions()} label={props.value ? projectLabel(props.value) : ""} />
    </select>
  );
}

function ProjectBar() {
  const ui = useUi();
  const [open, setOpen] = createSignal(false);
  const [name, setName] = createSignal("");
  return (
    <div>
      <ProjectSelect label="Project" value={ui.currentProject()} onChoose={(p) => ui.setCurrentProject(p)} />
      <Button panel aria-label="New project" aria-expanded={open()} onClick={() => setOpen(!open())}>
        +
      </Button>
      <Show when={open()}>
        <div>
          <input aria-label="Project name" style={{ width: "10em" }} value={name()} onInput={(e) => setName(e.currentTarget.value)} />
          <Button
            onClick={() => {
              Files.createRenderProject(name()).catch(logged("project creation"));
              setOpen(false);
              setName("");
            }}
          >
            CREATE
          </Button>
        </div>
      </Show>
    </div>
  );
}

export function LocalGallery() {
  const ui = useUi();
  return (
    <section id="local-panel" aria-label="Local gallery" class="scrollbar" style={{ flex: 1, overflow: "auto" }}>
      <div style={{ display: "flex", "flex-wrap": "wrap", "justify-content": "center", gap: "6px" }}>
        <For each={ui.renderFiles()}>{(file) => <RenderCard file={file} />}</For>
      </div>
    </section>
  );
}

function RenderCard(props: { file: string }) {
  const ui = useUi();
  const [more, setMore] = createSignal(false);
  let box: HTMLDivElement | undefined;
  const current = () => ui.generate.filename === props.file;
  createEffect(() => {
    if (current()) box?.scrollIntoView?.({ behavior: "smooth", block: "center" });
  });
  const asSource = async () => {
    try {
      const size = await Image.getImageMetadata(props.file);
      ui.setGenerate({ img2img: props.file, filename: "", ...(size ? { width: size.width, height: size.height } : {}) });
    } catch (e) {
      logged("image size")(e);
    }
  };
  return (
    <div
      ref={box}
      data-testid="render-card"
      data-file={props.file}
      onMouseDown={(e) => e.preventDefault()}
      style={{ "max-width": "12em", background: current() ? "rgba(253,254,255,0.24)" : undefined, "border-radius": ".4em" }}
    >
      <LocalImage path={props.file} alt={props.file} open={ui.setFullScreenImage} />
      <div style={{ display: "flex" }}>
        <Button panel aria-label={`Load ${props.file}`} onClick={() => void ui.handleLoadRender(props.file)}>
          <ArrowUpToLine size={14} />
        </Button>
        <Button
          panel
          aria-label={`Open ${props.file}`}
          onClick={() => (opensInFinder(props.file) ? Files.openFinder(props.file) : Files.openFileInApp(props.file)).catch(logged("open"))}
        >
          <ExternalLink size={14} />
        </Button>
        <Button panel aria-label={`More for ${props.file}`} aria-expanded={more()} onClick={() => setMore(!more())}>
          <Ellipsis size={14} />
        </Button>
      </div>
      <Show when={more()}>
        <div style={{ display: "flex", "flex-wrap": "wrap" }}>
          <Button panel onClick={() => void asSource()}>
            Src
          </Button>
          <ProjectSelect
            label={`Move ${props.file} to`}
            placeholder="Move to"
            onChoose={(p) => {
              if (p && p !== ui.currentProject()) Files.moveToProject(props.file, p).catch(logged("move"));
              setMore(false);
            }}
          />
          <Button panel aria-label={`Delete ${props.file}`} onClick={() => Files.deleteRenderFile(props.file).catch(logged("delete"))}>
            <Trash size={14} />
          </Button>
        </div>
      </Show>
    </div>
  );
}
