// The custom icon rules: accepted files, the redraw onto a 96 × 96 canvas (full bleed for nearly
// square opaque images, else a centred 66 px box) and the checks on the resulting PNG data URL.

export const MAX_FILE_BYTES = 2 * 1024 * 1024;
export const MAX_SIDE = 4096;
export const CANVAS = 96;
export const BOX = 66; // 22/32 of the canvas
export const MAX_NEW_DATA_URL = 64 * 1024;
export const MAX_STORED_DATA_URL = Math.ceil((256 * 1024 * 4) / 3) + 64;

const TYPES: Record<string, string> = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", webp: "image/webp", svg: "image/svg+xml" };

export function imageType(fileType: string, fileName: string): string | null {
  if (Object.values(TYPES).includes(fileType)) return fileType;
  const ext = /\.([A-Za-z0-9]+)$/.exec(fileName)?.[1]?.toLowerCase();
  return ext && TYPES[ext] ? TYPES[ext] : null;
}

export type IconProblem = "unsupported" | "tooLarge" | "tooManyPixels" | "unreadable" | "badResult";

export function fileProblem(fileType: string, fileName: string, size: number): IconProblem | null {
  if (!imageType(fileType, fileName)) return "unsupported";
  if (size > MAX_FILE_BYTES) return "tooLarge";
  return null;
}

export interface Layout {
  // Source rectangle and destination rectangle on the canvas.
  sx: number; sy: number; sw: number; sh: number;
  dx: number; dy: number; dw: number; dh: number;
}

export function iconLayout(w: number, h: number, cornersOpaque: boolean): Layout {
  const ratio = w / h;
  if (ratio >= 0.9 && ratio <= 1.1 && cornersOpaque) {
    const side = Math.min(w, h);
    return { sx: (w - side) / 2, sy: (h - side) / 2, sw: side, sh: side, dx: 0, dy: 0, dw: CANVAS, dh: CANVAS };
  }
  const scale = BOX / Math.max(w, h);
  const dw = w * scale, dh = h * scale;
  return { sx: 0, sy: 0, sw: w, sh: h, dx: (CANVAS - dw) / 2, dy: (CANVAS - dh) / 2, dw, dh };
}

// The four pixels one pixel inside each corner, from RGBA data of a w × h image.
export function cornersOpaque(data: Uint8ClampedArray, w: number, h: number): boolean {
  if (w < 3 || h < 3) return false;
  const alpha = (x: number, y: number) => data[(y * w + x) * 4 + 3];
  return [[1, 1], [w - 2, 1], [1, h - 2], [w - 2, h - 2]].every(([x, y]) => alpha(x, y) >= 250);
}

// Width and height declared by a PNG data URL's header, or null when it is not a PNG.
export function pngSize(dataUrl: string): { width: number; height: number } | null {
  const m = /^data:image\/png;base64,([A-Za-z0-9+/=]+)$/.exec(dataUrl);
  if (!m) return null;
  let bytes: Uint8Array;
  try {
    const bin = atob(m[1].slice(0, 44));
    bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
  const sig = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (bytes.length < 24 || sig.some((b, i) => bytes[i] !== b)) return null;
  if (String.fromCharCode(...bytes.slice(12, 16)) !== "IHDR") return null;
  const u32 = (i: number) => ((bytes[i] << 24) | (bytes[i + 1] << 16) | (bytes[i + 2] << 8) | bytes[i + 3]) >>> 0;
  return { width: u32(16), height: u32(20) };
}

export function resultAcceptable(dataUrl: string, stored = false): boolean {
  if (dataUrl.length > (stored ? MAX_STORED_DATA_URL : MAX_NEW_DATA_URL)) return false;
  const s = pngSize(dataUrl);
  return !!s && s.width >= 1 && s.width <= 256 && s.height >= 1 && s.height <= 256;
}

export function defaultIconName(fileName: string): string {
  return fileName.replace(/\.[^.]+$/, "").slice(0, 64);
}

// Redraws a chosen file in the browser; the result is a PNG data URL or the problem.
export async function processIconFile(file: File): Promise<{ dataUrl: string } | { problem: IconProblem }> {
  const early = fileProblem(file.type, file.name, file.size);
  if (early) return { problem: early };
  // Read as a data URL: the page's content policy allows data: images but not blob: ones.
  const url = await new Promise<string>((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  }).catch(() => null);
  if (!url) return { problem: "unreadable" };
  return redrawIcon(url);
}

// Redraws a picture given as a data URL (a chosen file, a fetched link icon) as the 96-pixel PNG.
export async function redrawIcon(url: string): Promise<{ dataUrl: string } | { problem: IconProblem }> {
  try {
    const img = await new Promise<HTMLImageElement>((resolve, reject) => {
      const i = new Image();
      i.onload = () => resolve(i);
      i.onerror = reject;
      i.src = url;
    });
    const w = img.naturalWidth, h = img.naturalHeight;
    if (!w || !h) return { problem: "unreadable" };
    if (w > MAX_SIDE || h > MAX_SIDE) return { problem: "tooManyPixels" };
    const probe = document.createElement("canvas");
    probe.width = w;
    probe.height = h;
    const pc = probe.getContext("2d");
    if (!pc) return { problem: "unreadable" };
    pc.drawImage(img, 0, 0);
    const opaque = cornersOpaque(pc.getImageData(0, 0, w, h).data, w, h);
    const l = iconLayout(w, h, opaque);
    const canvas = document.createElement("canvas");
    canvas.width = CANVAS;
    canvas.height = CANVAS;
    const c = canvas.getContext("2d")!;
    c.imageSmoothingEnabled = true;
    c.imageSmoothingQuality = "high";
    c.drawImage(img, l.sx, l.sy, l.sw, l.sh, l.dx, l.dy, l.dw, l.dh);
    const dataUrl = canvas.toDataURL("image/png");
    return resultAcceptable(dataUrl) ? { dataUrl } : { problem: "badResult" };
  } catch {
    return { problem: "unreadable" };
  }
}
