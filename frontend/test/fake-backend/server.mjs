// A stand-in back end for the page in a browser: serves the built page and
// answers the shell's bridge over http (POST /ipc/<command>, JSON body; 200
// with the JSON value or 400 with a JSON error text), with files of a
// temporary folder as asset URLs (GET /asset/<percent-encoded path>).
// Its queue, settings and account live in memory; tests script delays and
// failures and read the call log.
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

const MIME = {
  ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png",
  ".ico": "image/x-icon", ".woff2": "font/woff2", ".mp4": "video/mp4",
};

export function defaultSettings() {
  return {
    render_location: "Local", serve_render_worker: false, num_previews: 0, status: "", serve_nr_comfy: false,
    comfy_url: "http://127.0.0.1:8188", auto_download_images: false,
    divadur_settings: { username: "", password: "", api_key: "" },
  };
}

const notSignedIn = JSON.stringify({ kind: "http", status: 401, message: "Sign in to continue" });
// What the real commands answer when the service refuses a request without
// an account: these report the service's status line as plain text.
const REFUSED = "error in response: status code 401 Unauthorized";
const REFUSED_SIGNED_OUT = new Set([
  "api_update_me", "api_get_user_by_id", "api_transfer_credit", "api_create_payment_intent", "api_payment_methods",
  "get_all_users", "my_farms", "farm_get_by_id", "farm_create", "farm_update", "farm_add_user", "farm_update_user_access",
  "farm_delete", "my_workers", "worker_get_by_id", "worker_update", "worker_delete", "network_render_get_all",
  "network_render_get_all_ids", "network_render_update", "network_render_delete",
]);
const boundaryWire = (message) => JSON.stringify({ kind: "boundary", status: null, message });
const validRequestId = (id) => typeof id === "string" && /^[0-9a-fA-F-]{36}$/.test(id);

// The back end refuses, when a render is queued, a repository that its
// route cannot render (app/generation.hpp, check_route). The fake knows the
// repositories of the contract table of catalogue routes.
const catalogueRoutes = JSON.parse(fs.readFileSync(new URL("../contract/catalogue-routes.json", import.meta.url), "utf8")).routes;
function routeRefusal(render) {
  const pipeline = String(render.pipeline ?? "");
  const repo = render.reponame;
  if (typeof repo !== "string") return null;
  const family = pipeline.startsWith("DIFFUSERS") ? "DIFFUSERS" : pipeline.startsWith("Z-IMAGE") ? "Z-IMAGE" : null;
  if (!family) return null;
  const known = catalogueRoutes.filter(([p]) => p.startsWith(family)).map(([, r]) => r);
  if (known.includes(repo)) return null;
  if (family === "DIFFUSERS")
    return `No diffusers pipeline script renders the repository "${repo}" (pipeline ${pipeline}): choose one of the listed models.`;
  return `The Z-Image pipeline cannot render the repository "${repo}": it renders ${known.join(", ").replace(/, ([^,]*)$/, " and $1")}.`;
}

export async function startFakeBackend({ dist, platform = "linux", samplePng } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "zelv-fake-"));
  const renders = path.join(root, "ZELV", "renders");
  fs.mkdirSync(renders, { recursive: true });
  const state = {
    root, renders, platform,
    queue: new Map(),
    queueExists: false, // like the real store: no queue table before the first render
    settings: defaultSettings(),
    user: null,
    systemInfo: { zelv_version: "0.12.1", gpu: { memory_info: { used: 2.5e9, total: 8e9 } } },
    calls: [],
    delays: new Map(),
    failures: new Map(),
    catalog: null,
    // The service's side: accounts, farms, workers, payments, the updater.
    accounts: [],
    resetCodes: new Map(),
    farms: new Map(),
    workers: new Map(),
    transfers: [],
    intents: [],
    paymentMethods: [],
    update: null,
    held: new Map(),
    cloudGpus: [],
    cloudCapacity: true,
    networkRenders: [],
    references: new Map(),
    openStreams: new Set(),
    pngMetadata: new Map(),
    // Sizes by base name for get_image_metadata (others read 4 x 4), and the
    // answers the single-file dialog gives in turn (null when cancelled).
    imageSizes: new Map(),
    dialogAnswers: [],
    loraFiles: [],
    samplePng,
    hubRepos: new Map(),
    holdDownloads: false,
  };
  const fail = (text) => ({ fail: text });
  const inRoot = (p) => typeof p === "string" && path.resolve(p).startsWith(root + path.sep);
  const listFiles = (dir) =>
    fs.existsSync(dir) ? fs.readdirSync(dir).map((n) => path.join(dir, n)).filter((p) => fs.statSync(p).isFile()).sort() : [];
  const listDirs = (dir) =>
    fs.existsSync(dir) ? fs.readdirSync(dir).map((n) => path.join(dir, n)).filter((p) => fs.statSync(p).isDirectory()).sort() : [];

  const publicUser = (a) => {
    const { password, api_key, ...rest } = a;
    return structuredClone(rest);
  };
  const addAccount = (a) => {
    const n = state.accounts.length + 1;
    const account = {
      id: `user-${n}`, display_name: a.display_name ?? `User ${n}`, email: a.email, password: a.password,
      api_key: a.api_key ?? `zk_live_${"k".repeat(20)}${n}`, credits: { available: 0, reserved: 0 }, plexa: { enabled: false },
      admin: false, ...a,
    };
    state.accounts.push(account);
    return account;
  };
  const hold = (command, args) =>
    new Promise((resolve) => {
      state.held.set(command, { args, release: (value = null) => resolve(value) });
    });

  // The Hub: repositories the tests add (files with sizes, a model record)
  // and a cache folder laid out as the Hub client lays it out (HF_HOME/hub,
  // models--owner--name/snapshots/<commit>/<file>, token in HF_HOME/token).
  const hfHome = path.join(root, "hf");
  const hubCache = path.join(hfHome, "hub");
  const tokenFile = path.join(hfHome, "token");
  const COMMIT = "0123456789abcdef0123456789abcdef01234567";
  const MODEL_KEYS = [
    "_id", "model_id", "id", "author", "sha", "created_at", "last_modified", "private", "disabled", "downloads",
    "downloads_all_time", "gated", "gguf", "inference", "likes", "library_name", "tags", "pipeline_tag", "mask_token",
    "card_data", "widget_data", "model_index", "config", "transformers_info", "trending_score", "siblings", "spaces",
    "safetensors",
  ];
  const LIST_KEYS = ["id", "author", "sha", "createdAt", "lastModified", "private", "downloads", "likes", "tags", "pipeline_tag", "library_name", "config", "siblings"];
  const ordered = (keys, from) => Object.fromEntries(keys.map((k) => [k, from[k] ?? null]));
  const hubRepo = (name) => state.hubRepos.get(name);
  const notOnHub = (name) => fail(`repository ${name} not found on the Hub`);
  const repoDir = (name) => {
    const [org, model] = String(name).split("/");
    return path.join(hubCache, `models--${org}--${model}`);
  };
  const snapshot = (name) => path.join(repoDir(name), "snapshots", COMMIT);
  const modelRecord = (name, r) =>
    ordered(MODEL_KEYS, {
      id: name, author: name.split("/")[0], sha: COMMIT, gated: "false", downloads: 0, likes: 0,
      siblings: r.files.map((f) => ({ rfilename: f.name, size: null, blob_id: null, lfs: null })), ...r.model,
    });
  const osError = (e) => (e?.code === "ENOENT" ? "No such file or directory (os error 2)" : String(e?.message ?? e));
  const newestFirst = (dirs) => dirs.map((d) => [d, fs.statSync(d).mtimeMs]).sort((a, b) => b[1] - a[1]).map(([d]) => d);

  const handlers = {
    "plugin:os|platform": () => state.platform,
    "plugin:window|minimize": () => null,
    "plugin:window|toggle_maximize": () => null,
    "plugin:window|close": () => null,
    "plugin:window|start_dragging": () => null,
    "plugin:window|internal_toggle_maximize": () => null,
    "plugin:process|restart": () => null,
    system_info: () => state.systemInfo,
    get_zelv_settings: () => state.settings,
    update_zelv_settings: ({ newSettings }) => {
      state.settings = newSettings;
      return null;
    },
    api_get_me: () => (state.user ? publicUser(state.user) : fail(notSignedIn)),
    api_login: ({ input }) => {
      const a = state.accounts.find((x) => x.email === input?.email);
      if (!a || a.password !== input?.password)
        return fail(JSON.stringify({ kind: "http", status: 401, message: JSON.stringify({ detail: "Invalid email or password" }) }));
      state.user = a;
      state.settings = { ...state.settings, divadur_settings: { username: a.email, password: "", api_key: a.api_key } };
      return null;
    },
    api_logout: () => {
      state.user = null;
      state.settings = { ...state.settings, divadur_settings: { username: "", password: "", api_key: "" } };
      return null;
    },
    api_register: ({ input }) => {
      if (state.accounts.some((x) => x.email === input?.email))
        return fail(JSON.stringify({ kind: "http", status: 409, message: "Email already registered" }));
      const a = addAccount({ email: input.email, password: input.password, display_name: input.name, machine_id: input.machine_id });
      return publicUser(a);
    },
    request_reset_password: ({ input }) => {
      const a = state.accounts.find((x) => x.email === input?.email);
      if (a) state.resetCodes.set("RESET-1", a.email);
      return null;
    },
    set_password: ({ input }) => {
      const email = state.resetCodes.get(input?.code);
      if (!email) return fail(JSON.stringify({ kind: "http", status: 400, message: "Invalid reset code" }));
      state.resetCodes.delete(input.code);
      state.accounts.find((x) => x.email === email).password = input.new_password;
      return null;
    },
    api_update_me: ({ input }) => {
      if (!state.user) return fail(notSignedIn);
      if (input?.plexa) state.user.plexa = { ...input.plexa };
      return publicUser(state.user);
    },
    api_get_user_by_id: ({ id }) => {
      const a = state.accounts.find((x) => x.id === id);
      return a ? publicUser(a) : fail(JSON.stringify({ kind: "http", status: 404, message: "Not found" }));
    },
    get_all_users: () => (state.user?.admin ? state.accounts.map(publicUser) : fail(JSON.stringify({ kind: "http", status: 403, message: "Forbidden" }))),
    api_transfer_credit: ({ input }) => {
      if (!state.user) return fail(notSignedIn);
      state.transfers.push(input);
      return null;
    },
    api_create_payment_intent: ({ input }) => {
      if (!state.user) return fail(notSignedIn);
      const n = state.intents.length + 1;
      state.intents.push(input);
      return { payment_intent_id: `pi_${n}`, client_secret: `pi_${n}_secret_x` };
    },
    api_payment_methods: () => state.paymentMethods,
    my_farms: () => [...state.farms.values()].filter((f) => f.user_ids.includes(state.user?.id)),
    farm_get_by_id: ({ id }) => state.farms.get(id) ?? fail(JSON.stringify({ kind: "http", status: 404, message: "Farm not found" })),
    farm_create: ({ name }) => {
      const id = `farm-${state.farms.size + 1}-${Date.now()}`;
      const me = state.user.id;
      const f = { id, name, user_id: me, idle_shutdown_secs: null, user_ids: [me], worker_ids: [], farm_access: [{ user_id: me, farm_id: id, admin: true, status: "ACTIVE" }] };
      state.farms.set(id, f);
      return f;
    },
    farm_update: ({ id, update }) => {
      const f = state.farms.get(id);
      if (!f) return fail(REFUSED.replace("401 Unauthorized", "404 Not Found"));
      Object.assign(f, update);
      return null;
    },
    farm_delete: ({ id }) => {
      state.farms.delete(id);
      return null;
    },
    farm_add_user: ({ input }) => {
      const f = state.farms.get(input?.farm_id);
      const a = state.accounts.find((x) => x.email === input?.user_email);
      if (!f || !a) return fail(JSON.stringify({ kind: "http", status: 404, message: "User not found" }));
      f.user_ids.push(a.id);
      f.farm_access.push({ user_id: a.id, farm_id: f.id, admin: !!input.admin, status: "ACTIVE" });
      return null;
    },
    farm_update_user_access: ({ update }) => {
      const f = state.farms.get(update?.farm_id);
      const e = f?.farm_access.find((x) => x.user_id === update.user_id);
      if (!e) return fail("access entry not found");
      e.status = update.status;
      return null;
    },
    my_workers: ({ limit = 50, offset = 0 }) =>
      [...state.workers.values()].filter((w) => w.user_id === state.user?.id).reverse().slice(offset, offset + limit),
    worker_get_by_id: ({ id }) => state.workers.get(id) ?? fail("worker not found"),
    worker_available_cloud_gpus: () => ({ gpus: state.cloudGpus }),
    worker_create: ({ name, farmId, kind, cloudConfig, idleShutdownSecs }) => {
      if (kind === "CLOUD" && !state.cloudCapacity)
        return fail(JSON.stringify({ kind: "http", status: 400, message: JSON.stringify({ status: 400, detail: "There are no longer any instances available with the requested specifications. Please refresh and try again." }) }));
      const id = `worker-${state.workers.size + 1}`;
      const now = Date.now();
      const w = {
        id, name, kind, status: "ACTIVE", machine_id: "machine-0123456789", gpu: "Local GPU", memory: 8, user_id: state.user?.id,
        farm_id: farmId ?? null, idle_shutdown_secs: idleShutdownSecs ?? null, cloud_config: cloudConfig ?? null, created_at: now, updated_at: now,
      };
      state.workers.set(id, w);
      if (farmId && state.farms.has(farmId)) state.farms.get(farmId).worker_ids.push(id);
      return w;
    },
    worker_update: ({ id, newWorker }) => {
      const w = state.workers.get(id);
      if (!w) return fail("worker not found");
      Object.assign(w, newWorker);
      return w;
    },
    worker_delete: ({ id }) => {
      state.workers.delete(id);
      return null;
    },
    get_huggingface_token: () => {
      const t = fs.existsSync(tokenFile) ? fs.readFileSync(tokenFile, "utf8").trim() : "";
      if (!t) return "No Token";
      return t.length <= 4 ? "****" : `****${t.slice(-4)}`;
    },
    set_huggingface_token: ({ token }) => {
      if (typeof token !== "string") return fail("invalid args `token` for command `set_huggingface_token`: missing field `token`");
      if (!token) return null;
      fs.mkdirSync(hfHome, { recursive: true });
      fs.writeFileSync(tokenFile, token);
      return null;
    },
    list_huggingface_cache: () => {
      fs.mkdirSync(hubCache, { recursive: true });
      return newestFirst(listDirs(hubCache).filter((d) => !path.basename(d).startsWith(".")));
    },
    hf_repo_to_local_folder: ({ reponame }) => {
      const snaps = path.join(repoDir(reponame), "snapshots");
      const list = fs.existsSync(snaps) ? newestFirst(listDirs(snaps)) : [];
      return list.length ? list[0] : fail("not found");
    },
    hf_model_info: ({ reponame }) => (hubRepo(reponame) ? modelRecord(reponame, hubRepo(reponame)) : notOnHub(reponame)),
    hf_repo_files: ({ reponame }) => (hubRepo(reponame) ? hubRepo(reponame).files.map((f) => f.name) : notOnHub(reponame)),
    hf_repo_info: ({ reponame }) => {
      const r = hubRepo(reponame);
      if (!r) return notOnHub(reponame);
      const parts = String(reponame).split("/");
      if (parts.length !== 2) return fail("No Repo Found");
      return { organization: parts[0], model: parts[1], size: r.files.reduce((n, f) => n + f.size, 0) };
    },
    hf_file_info: ({ reponame, filename }) => {
      const f = hubRepo(reponame)?.files.find((x) => x.name === filename);
      return f ? { commit_hash: COMMIT, etag: `etag-${filename}`, size: f.size } : fail(`${filename} of ${reponame} not found at revision main`);
    },
    // Writes the first half at once; with `holdDownloads` the rest waits for
    // the test's `release`, else it follows a moment later.
    hf_download_file: async (args) => {
      const f = hubRepo(args.reponame)?.files.find((x) => x.name === args.filename);
      if (!f) return fail(`cannot look up ${args.filename} of ${args.reponame} on the Hub: not found`);
      const file = path.join(snapshot(args.reponame), f.name);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, Buffer.alloc(Math.floor(f.size / 2)));
      if (state.holdDownloads) await hold("hf_download_file", args);
      else await new Promise((r) => setTimeout(r, 200));
      fs.writeFileSync(file, Buffer.alloc(f.size));
      return null;
    },
    hf_list_models: ({ params }) => {
      const q = String(params?.search ?? "").toLowerCase();
      return [...state.hubRepos.entries()]
        .filter(([id]) => id.toLowerCase().includes(q))
        .map(([id, r]) => ordered(LIST_KEYS, { id, author: id.split("/")[0], downloads: r.model?.downloads ?? 0, likes: r.model?.likes ?? 0, tags: r.model?.tags ?? null, pipeline_tag: r.model?.pipeline_tag ?? null }))
        .sort((a, b) => b.downloads - a.downloads);
    },
    file_metadata: ({ path: p }) => {
      try {
        return { size: fs.statSync(p).size };
      } catch (e) {
        return fail(osError(e));
      }
    },
    delete_file: ({ path: p }) => {
      if (!inRoot(p)) return fail(`Refusing to delete ${p}`);
      try {
        fs.unlinkSync(p);
        return null;
      } catch (e) {
        return fail(osError(e));
      }
    },
    delete_directory: ({ path: p }) => {
      if (!inRoot(p)) return fail(`Refusing to delete ${p}`);
      if (!fs.existsSync(p)) return fail(osError({ code: "ENOENT" }));
      fs.rmSync(p, { recursive: true, force: true });
      return null;
    },
    "plugin:updater|check": () => state.update,
    // Held until the test streams the reply on the channel and calls `release`.
    chat: (args) => hold("chat", args),
    "plugin:shell|open": () => null,
    "plugin:deep-link|get_current": () => state.deepLinks ?? null,
    // Image tools write a new file next to the source; sizes follow.
    rotate_image: ({ path: p }) => {
      if (!inRoot(p) || !fs.existsSync(p)) return fail(`No such file: ${p}`);
      const out = p.replace(/\.png$/, "") + `-rot${Date.now()}.png`;
      fs.copyFileSync(p, out);
      const s = state.imageSizes.get(path.basename(p)) ?? { width: 4, height: 4 };
      state.imageSizes.set(path.basename(out), { width: s.height, height: s.width });
      return out;
    },
    vae_encode_decode: ({ file }) => {
      if (!inRoot(file) || !fs.existsSync(file)) return fail(`No such file: ${file}`);
      const out = file.replace(/\.png$/, "") + "-vae.png";
      fs.copyFileSync(file, out);
      return out;
    },
    image_resize: ({ path: p, nwidth, nheight }) => {
      if (!inRoot(p) || !fs.existsSync(p)) return fail(`No such file: ${p}`);
      const out = p.replace(/\.png$/, "") + `-${nwidth}x${nheight}.png`;
      fs.copyFileSync(p, out);
      state.imageSizes.set(path.basename(out), { width: nwidth, height: nheight });
      return out;
    },
    // Held until the test sends the channel's events and calls `release`.
    "plugin:updater|download_and_install": (args) => hold("plugin:updater|download_and_install", args),
    model_list: () => (state.catalog ? state.catalog : fail(JSON.stringify({ kind: "network", status: null, message: "Service unreachable" }))),
    get_queue: () =>
      !state.queueExists ? fail("no queue") : [...state.queue.values()]
        .filter((r) => r.status !== "FINISHED")
        .sort((a, b) => String(a.created ?? "").localeCompare(String(b.created ?? ""))),
    get_render: ({ id }) => (!state.queueExists ? fail("table `queue` does not exist") : state.queue.has(id) ? state.queue.get(id) : fail(`Get Render Not Found ${id}`)),
    // Stores the record under its id, new or not.
    update_render: ({ render }) => {
      if (!render || typeof render.id !== "string") return fail("the render has no id; nothing was stored");
      state.queueExists = true;
      state.queue.set(render.id, { ...render });
      return null;
    },
    delete_render: ({ id }) => {
      state.queue.delete(id);
      return null;
    },
    generate: ({ render }) => {
      if (!render || typeof render !== "object" || typeof render.img2imgstrength !== "number")
        return fail("invalid args `render` for command `generate`: missing field `img2imgstrength`");
      const refused = routeRefusal(render);
      if (refused) return fail(refused);
      state.queueExists = true;
      const id = `job-${state.queue.size + 1}-${Date.now()}`;
      state.queue.set(id, { ...render, id, status: "QUEUED", created: new Date().toISOString() });
      return id;
    },
    list_render_dir: () => listFiles(renders),
    list_dir: ({ path: p }) => (inRoot(p) ? listFiles(p) : fail("Path outside the renders folder")),
    list_render_directories: () => listDirs(renders),
    list_directories: ({ path: p }) => (inRoot(p) ? listDirs(p) : fail("Path outside the renders folder")),
    create_render_project: ({ project }) => {
      fs.mkdirSync(path.join(renders, path.basename(String(project))), { recursive: true });
      return null;
    },
    move_to_project: ({ file, project }) => {
      if (!inRoot(file) || !inRoot(project)) return fail("Path outside the renders folder");
      fs.renameSync(file, path.join(project, path.basename(file)));
      return null;
    },
    delete_render_file: ({ file }) => {
      if (!inRoot(file)) return fail("Path outside the renders folder");
      fs.rmSync(file);
      return null;
    },
    png_load_metadata: ({ path: p }) =>
      fs.existsSync(String(p))
        ? state.pngMetadata.get(path.basename(String(p))) ?? null
        : fail(`cannot open "${p}": No such file or directory error getting png no metadata`),
    network_render_get_all: ({ limit = 20, offset = 0 }) =>
      state.user ? state.networkRenders.filter((r) => r.user_id === state.user.id).slice(offset, offset + limit) : fail(notSignedIn),
    network_render_get_by_id: ({ id }) =>
      !state.user
        ? fail(notSignedIn)
        : state.networkRenders.find((r) => r.id === id) ?? fail(JSON.stringify({ kind: "http", status: 404, message: "Not found" })),
    network_render_delete: ({ id }) => {
      state.networkRenders = state.networkRenders.filter((r) => r.id !== id);
      return null;
    },
    // Ids of the user's network renders, oldest first, with the status words
    // asked for (all of them without a status filter).
    network_render_get_all_ids: ({ limit = 100, offset = 0, searches = [] }) =>
      state.user
        ? state.networkRenders
            .filter((r) => r.user_id === state.user.id && (!searches.length || searches.includes(r.status)))
            .sort((a, b) => a.created_at - b.created_at)
            .slice(offset, offset + limit)
            .map((r) => r.id)
        : fail(notSignedIn),
    network_render_update: ({ id, input }) => {
      const r = state.networkRenders.find((x) => x.id === id && x.user_id === state.user?.id);
      if (!r) return fail("Not found");
      if (input?.status) r.status = input.status;
      return null;
    },
    // A job with references waits in "PAUSED" until each referenced slot
    // has been uploaded.
    network_render_create: ({ input }) => {
      if (!state.user) return fail(notSignedIn);
      const render = structuredClone(input?.render ?? {});
      const now = Date.now();
      const id = `nr-${state.networkRenders.length + 1}-${now}`;
      const r = {
        id, created_at: now, updated_at: now, status: render.img2img || render.img2img2 ? "PAUSED" : "QUEUED",
        user_id: state.user.id, render,
      };
      state.networkRenders.push(r);
      return structuredClone(r);
    },
    network_render_upload_reference: ({ id, slot, path: p }) => {
      if (slot !== 1 && slot !== 2) return fail(boundaryWire("Reference slot must be 1 or 2"));
      if (!fs.existsSync(String(p))) return fail(JSON.stringify({ kind: "io", status: null, message: "No such file or directory" }));
      if (!state.user) return fail(notSignedIn);
      const r = state.networkRenders.find((x) => x.id === id);
      if (!r) return fail(JSON.stringify({ kind: "http", status: 404, message: "Not found" }));
      state.references.set(`${id}/${slot}`, p);
      const wanted = [r.render.img2img ? 1 : 0, r.render.img2img2 ? 2 : 0].filter(Boolean);
      if (r.status === "PAUSED" && wanted.every((n) => state.references.has(`${id}/${n}`))) r.status = "QUEUED";
      return null;
    },
    // Fetches the uploaded reference into "img2img"/<id>/<slot>.
    network_render_retry_reference: ({ id, slot }) => {
      if (slot !== 1 && slot !== 2) return fail(boundaryWire("Reference slot must be 1 or 2"));
      if (!state.user) return fail(notSignedIn);
      const from = state.references.get(`${id}/${slot}`);
      const r = state.networkRenders.find((x) => x.id === id);
      if (!r || !from) return fail(JSON.stringify({ kind: "http", status: 404, message: "Not found" }));
      const dir = path.join(root, "ZELV", "img2img", id, String(slot));
      fs.mkdirSync(dir, { recursive: true });
      const out = path.join(dir, String(slot === 1 ? r.render.img2img : r.render.img2img2));
      fs.copyFileSync(from, out);
      return out;
    },
    // Writes the output into the temporary folder (the renders folder for a
    // download) and counts the request id open until it is released.
    network_render_stream: ({ id, purpose, requestId }) => {
      if (!validRequestId(requestId) || (purpose !== "download" && purpose !== "preview")) return fail("Invalid media request");
      if (!state.user) return fail(notSignedIn);
      if (state.openStreams.size >= 8 || state.openStreams.has(requestId)) return fail("Media request canceled or limit reached");
      const job = state.networkRenders.find((r) => r.render_files?.includes(id));
      if (!job) return fail(JSON.stringify({ kind: "http", status: 404, message: "Not found" }));
      const dir = purpose === "download" ? renders : fs.mkdtempSync(path.join(root, "zelv-media-preview-"));
      const filename = `${id}.png`;
      const file = path.join(dir, filename);
      fs.copyFileSync(state.samplePng, file);
      state.openStreams.add(requestId);
      return { path: file, filename, mime: "image/png", saved: purpose === "download" };
    },
    network_render_stream_release: ({ requestId }) => {
      state.openStreams.delete(requestId);
      return null;
    },
    get_image_metadata: ({ input }) =>
      fs.existsSync(String(input))
        ? state.imageSizes.get(path.basename(String(input))) ?? { width: 4, height: 4 }
        : fail(`cannot open "${input}": No such file or directory`),
    list_loras_dir: () => state.loraFiles,
    "plugin:dialog|open": () => (state.dialogAnswers.length ? state.dialogAnswers.shift() : null),
    open_file_in_app: () => null,
    open_finder: () => null,
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://localhost");
    if (req.method === "POST" && url.pathname.startsWith("/ipc/")) {
      const command = decodeURIComponent(url.pathname.slice(5));
      let body = "";
      for await (const chunk of req) body += chunk;
      let args = {};
      try {
        args = JSON.parse(body || "{}");
      } catch {
        args = {};
      }
      const entry = { command, args, at: Date.now(), answered: false };
      state.calls.push(entry);
      // A scripted delay: milliseconds, or a promise the answer waits for.
      const delay = state.delays.get(command);
      if (delay instanceof Promise) await delay;
      else if (delay) await new Promise((r) => setTimeout(r, delay));
      // A scripted failure: a text, or a function of the arguments giving
      // the text or undefined (no failure).
      let scripted = state.failures.get(command);
      if (typeof scripted === "function") scripted = scripted(args);
      const h = !state.user && REFUSED_SIGNED_OUT.has(command) ? () => fail(REFUSED) : handlers[command];
      let status = 200;
      let value;
      if (scripted !== undefined) {
        status = 400;
        value = scripted;
      } else if (!h) {
        status = 400;
        value = `Command ${command} not found`;
      } else {
        try {
          const out = await h(args);
          if (out && typeof out === "object" && "fail" in out && Object.keys(out).length === 1) {
            status = 400;
            value = out.fail;
          } else value = out ?? null;
        } catch (e) {
          status = 400;
          value = String(e?.message ?? e);
        }
      }
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(value));
      entry.answered = true;
      return;
    }
    if (req.method === "GET" && url.pathname.startsWith("/asset/")) {
      const file = decodeURIComponent(url.pathname.slice("/asset".length));
      if (!inRoot(file) || !fs.existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "content-type": MIME[path.extname(file).toLowerCase()] ?? "application/octet-stream", "cache-control": "no-store" });
      res.end(fs.readFileSync(file));
      return;
    }
    // The built page.
    const rel = url.pathname === "/" ? "/index.html" : url.pathname;
    const file = path.join(dist, path.normalize(rel));
    if (file.startsWith(dist) && fs.existsSync(file) && fs.statSync(file).isFile()) {
      res.writeHead(200, { "content-type": MIME[path.extname(file)] ?? "application/octet-stream" });
      res.end(fs.readFileSync(file));
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  return {
    state,
    url: `http://127.0.0.1:${port}/`,
    callsOf: (command) => state.calls.filter((c) => c.command === command),
    addAccount,
    held: (command) => state.held.get(command),
    // A Hub repository: files [{name, size}] and fields of its model record.
    addHubRepo(id, { files = [], model = {} } = {}) {
      state.hubRepos.set(id, { files, model });
    },
    // A repository already in the cache with these files fully downloaded.
    cacheHubRepo(id, files) {
      for (const f of files) {
        const file = path.join(snapshot(id), f.name);
        fs.mkdirSync(path.dirname(file), { recursive: true });
        fs.writeFileSync(file, Buffer.alloc(f.size));
      }
      return repoDir(id);
    },
    hubCache,
    addRender(record) {
      state.queueExists = true;
      state.queue.set(record.id, { created: new Date().toISOString(), ...record });
    },
    async close() {
      await new Promise((r) => server.close(r));
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}
