// Pure rules of the Data section: backup names, the export file name, the cloud-sync presets
// and the records the sync forms send.

// "db_backup_YYYYMMDD_HHMMSS[_n].db" reads as its date and time; other names lose ".db".
export function backupDisplayName(filename: string): string {
  const m = /^db_backup_(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})(?:_\d+)?\.db$/.exec(filename);
  if (m) return `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}:${m[6]}`;
  return filename.replace(/\.db$/, "");
}

// A time (seconds or milliseconds since the epoch, or a date text) in the interface's language.
export function localDateTime(value: unknown, locale: string): string {
  if (typeof value !== "string" && typeof value !== "number") return "";
  const d = new Date(typeof value === "number" && value < 1e12 ? value * 1000 : value);
  return Number.isNaN(d.getTime()) ? String(value) : d.toLocaleString(locale);
}

// What a restore answers: the safety backup's id, null when there was no database file to back
// up, or the place a damaged database file was set aside instead of being backed up.
export function restoreOutcome(answer: unknown): { safetyId?: string; setAside?: string } {
  if (typeof answer === "string" && answer) return { safetyId: answer };
  if (answer && typeof answer === "object" && typeof (answer as any).damagedFileSetAside === "string") return { setAside: (answer as any).damagedFileSetAside };
  return {};
}

const pad = (n: number) => String(n).padStart(2, "0");
export function exportFileName(now: Date): string {
  const date = `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}`;
  const time = `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`;
  return `tallowby-export-${date}_${time}.sql`;
}

export function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

// ---- backup settings --------------------------------------------------------------------------

export const BACKUP_INTERVALS = [0, 6, 12, 24, 48, 168];
export const BACKUP_RETAIN = [3, 5, 10, 15, 20, 30, 50];
export const BACKUP_LIMIT_GB = [0, 1, 2, 5, 10, 20];

export const LOCATION_IDS = [
  "database", "skills", "codexHistoryUnify", "codexHistoryUnifyRestore", "codexHistoryProviderMigration", "liveFirstWrite", "hermes",
  "openclaw", "proxyLiveBackup", "envVars", "legacyConfigBackups", "legacyConfigArchive", "legacyDbUpgrade", "legacyToolSearch",
];

// ---- WebDAV -----------------------------------------------------------------------------------

export interface WebDavPreset {
  id: "jianguoyun" | "nextcloud" | "synology" | "custom";
  url: string;
  // Text whose presence in a URL recognises the preset.
  match: string;
}

export const WEBDAV_PRESETS: WebDavPreset[] = [
  { id: "jianguoyun", url: "https://dav.jianguoyun.com/dav/", match: "jianguoyun.com" },
  { id: "nextcloud", url: "https://your-server/remote.php/dav/files/USERNAME/", match: "remote.php/dav" },
  { id: "synology", url: "http://your-nas-ip:5005", match: ":5005" },
  { id: "custom", url: "", match: "" },
];

export function webdavPresetFor(url: string | undefined): WebDavPreset["id"] {
  const u = (url ?? "").toLowerCase();
  return WEBDAV_PRESETS.find((p) => p.match && u.includes(p.match.toLowerCase()))?.id ?? "custom";
}

// On leaving the URL field: a preset whose text is no longer in the URL gives way to Custom.
export function webdavPresetAfterEdit(preset: WebDavPreset["id"], url: string): WebDavPreset["id"] {
  const p = WEBDAV_PRESETS.find((x) => x.id === preset);
  if (!p || !p.match) return preset;
  return url.toLowerCase().includes(p.match.toLowerCase()) ? preset : "custom";
}

export interface WebDavForm {
  baseUrl: string;
  username: string;
  password: string;
  remoteRoot: string;
  profile: string;
  autoSync: boolean;
  encryptionKey: string;
}

export function webdavFormOf(saved: Record<string, any> | undefined): WebDavForm {
  return {
    baseUrl: saved?.baseUrl ?? "", username: saved?.username ?? "", password: saved?.password ?? "",
    remoteRoot: saved?.remoteRoot ?? "", profile: saved?.profile ?? "", autoSync: saved?.autoSync === true, encryptionKey: saved?.encryptionKey ?? "",
  };
}

// The record test and save send; the password only when the user typed one.
export function webdavRecord(f: WebDavForm, passwordTouched: boolean) {
  return {
    enabled: true,
    baseUrl: f.baseUrl.trim(),
    username: f.username.trim(),
    password: passwordTouched ? f.password : "",
    remoteRoot: f.remoteRoot.trim() || "tallowby-sync",
    profile: f.profile.trim() || "default",
    autoSync: f.autoSync,
    encryptionKey: f.encryptionKey,
  };
}

// ---- S3 ---------------------------------------------------------------------------------------

export interface S3Preset {
  id: "aws-s3" | "s3-minio" | "s3-r2" | "s3-oss" | "s3-cos" | "s3-obs" | "s3-custom";
  region: string;
  // The endpoint domain that recognises the preset.
  domain?: string;
}

export const S3_PRESETS: S3Preset[] = [
  { id: "aws-s3", region: "us-east-1", domain: "amazonaws.com" },
  { id: "s3-minio", region: "us-east-1" },
  { id: "s3-r2", region: "auto", domain: "r2.cloudflarestorage.com" },
  { id: "s3-oss", region: "cn-hangzhou", domain: "aliyuncs.com" },
  { id: "s3-cos", region: "ap-guangzhou", domain: "myqcloud.com" },
  { id: "s3-obs", region: "cn-north-4", domain: "myhuaweicloud.com" },
  { id: "s3-custom", region: "us-east-1" },
];

function hostOf(endpoint: string): string {
  try {
    return new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(endpoint) ? endpoint : `https://${endpoint}`).hostname.toLowerCase();
  } catch {
    return endpoint.toLowerCase();
  }
}
const onDomain = (host: string, domain: string) => host === domain || host.endsWith(`.${domain}`);

export function s3PresetFor(stored: string | undefined, endpoint: string | undefined): S3Preset["id"] {
  if (stored && S3_PRESETS.some((p) => p.id === stored)) return stored as S3Preset["id"];
  const e = (endpoint ?? "").trim();
  if (e === "") return "aws-s3";
  const host = hostOf(e);
  for (const id of ["s3-r2", "s3-oss", "s3-cos", "s3-obs"] as const) if (onDomain(host, S3_PRESETS.find((p) => p.id === id)!.domain!)) return id;
  if (onDomain(host, "amazonaws.com") || onDomain(host, "amazonaws.com.cn")) return "aws-s3";
  return "s3-custom";
}

export interface S3Form {
  enabled: boolean;
  autoSync: boolean;
  region: string;
  bucket: string;
  accessKeyId: string;
  secretAccessKey: string;
  endpoint: string;
  remoteRoot: string;
  profile: string;
  preset: S3Preset["id"];
  encryptionKey: string;
}

export function s3FormOf(saved: Record<string, any> | undefined): S3Form {
  return {
    enabled: saved?.enabled === true, autoSync: saved?.autoSync === true, region: saved?.region ?? "", bucket: saved?.bucket ?? "",
    accessKeyId: saved?.accessKeyId ?? "", secretAccessKey: saved?.secretAccessKey ?? "", endpoint: saved?.endpoint ?? "",
    remoteRoot: saved?.remoteRoot ?? "", profile: saved?.profile ?? "", preset: s3PresetFor(saved?.preset, saved?.endpoint),
    encryptionKey: saved?.encryptionKey ?? "",
  };
}

export function s3Record(f: S3Form) {
  const endpoint = f.endpoint.trim();
  return {
    enabled: f.enabled,
    autoSync: f.autoSync,
    region: f.region.trim(),
    bucket: f.bucket.trim(),
    accessKeyId: f.accessKeyId.trim(),
    secretAccessKey: f.secretAccessKey,
    ...(endpoint ? { endpoint } : {}),
    remoteRoot: f.remoteRoot.trim() || "tallowby-sync",
    profile: f.profile.trim() || "default",
    preset: f.preset,
    encryptionKey: f.encryptionKey,
  };
}

// ---- remote information ------------------------------------------------------------------------

export interface RemoteInfo {
  empty?: boolean;
  layout?: string;
  encryptionStatus?: string;
  compatible?: boolean;
  protocolVersion?: number;
  dbCompatVersion?: number | null;
  version?: number;
  deviceName?: string;
  createdAt?: string;
  remotePath?: string;
  artifacts?: string[] | Record<string, unknown>;
}

// What an upload does with the remote information: stop with a message key, or open its dialog
// (asking for the plaintext-overwrite checkbox when the remote data is encrypted and this
// device has no key).
export function uploadPlan(info: RemoteInfo | null, kind: "webdav" | "s3"): { stop: string } | { plaintextCheck: boolean; legacy: boolean } {
  const legacy = kind === "webdav" && info?.layout === "legacy";
  if (!info || "empty" in info || legacy) return { plaintextCheck: false, legacy };
  const s = info.encryptionStatus;
  if (s === "key_mismatch") return { stop: "keyMismatch" };
  if (s === "unsupported_version" || s === "malformed") return { stop: "unsupportedFormat" };
  return { plaintextCheck: s === "missing_key", legacy: false };
}

export function downloadPlan(info: RemoteInfo | null): { stop: string; info?: boolean } | { legacy: boolean } {
  if (!info || "empty" in info) return { stop: "noRemote", info: true };
  if (info.compatible === false) return { stop: "incompatible" };
  const s = info.encryptionStatus;
  if (s === "missing_key") return { stop: "missingKey" };
  if (s === "key_mismatch") return { stop: "keyMismatch" };
  if (s === "unsupported_version" || s === "malformed") return { stop: "unsupportedFormat" };
  return { legacy: info.layout === "legacy" };
}

// The remote artifacts by name: a list of names, or a record keyed by them.
export function artifactNames(a: unknown): string[] {
  if (Array.isArray(a)) return a.map(String);
  return a && typeof a === "object" ? Object.keys(a) : [];
}
