// What the media view needs to know about a source: its kind of playback and
// whether its path is a native file path.

export interface MediaSource {
  kind: "local";
  path: string;
  mime?: string;
  release?: () => void;
}

const VIDEO_EXTENSIONS = ["mp4", "mov", "webm", "m4v", "ogv"];

export function mediaType(source: Pick<MediaSource, "path" | "mime">): "image" | "video" {
  const mime = (source.mime ?? "").split(";")[0].trim().toLowerCase();
  if (mime.startsWith("video/")) return "video";
  if (mime.startsWith("image/")) return "image";
  const dot = source.path.lastIndexOf(".");
  return dot >= 0 && VIDEO_EXTENSIONS.includes(source.path.slice(dot + 1).toLowerCase()) ? "video" : "image";
}

// A native path: not empty, not "//…", and no URL scheme (a drive letter is fine).
export function isNativePath(path: string): boolean {
  if (!path || path.startsWith("//")) return false;
  const scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(path);
  return !scheme || /^[a-zA-Z]$/.test(scheme[1]);
}

// The open button's test is case-sensitive on purpose: it follows the file name.
export const opensInFinder = (file: string) => file.endsWith(".mov") || file.endsWith(".mp4");

export const baseName = (path: string) => {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
};

// A project shown by its base name; the renders folder itself is "/".
export const projectLabel = (p: string) => (p === "" || p === "/" || p.endsWith("ZELV/renders") ? "/" : baseName(p));
