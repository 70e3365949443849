import { describe, expect, it } from "vitest";
import {
  backupDisplayName, downloadPlan, exportFileName, lastSegment, localDateTime, s3FormOf, s3PresetFor, s3Record, uploadPlan, webdavPresetAfterEdit,
  webdavPresetFor, webdavRecord, webdavFormOf,
} from "./dataLogic";

describe("backup names", () => {
  it.each([
    ["db_backup_20250102_030405.db", "2025-01-02 03:04:05"],
    ["db_backup_20250102_030405_2.db", "2025-01-02 03:04:05"],
    ["manual.db", "manual"],
    ["db_backup_2025_x.db", "db_backup_2025_x"],
    ["notes.txt", "notes.txt"],
  ])("%s reads %s", (file, shown) => expect(backupDisplayName(file)).toBe(shown));

  it("the export name carries the local date and time", () =>
    expect(exportFileName(new Date(2026, 0, 2, 3, 4, 5))).toBe("tallowby-export-20260102_030405.sql"));

  it("backup times read in the interface's language, not the browser's", () => {
    const at = new Date(2027, 0, 1, 21, 48, 45).getTime() / 1000;
    expect(localDateTime(at, "de")).toBe("1.1.2027, 21:48:45");
    expect(localDateTime(at, "zh")).toBe("2027/1/1 21:48:45");
    expect(localDateTime(at * 1000, "en")).toBe(new Date(at * 1000).toLocaleString("en"));
    expect(localDateTime("not a date", "de")).toBe("not a date");
    expect(localDateTime(null, "de")).toBe("");
  });

  it.each([["/home/a/x.sql", "x.sql"], ["C:\\b\\y.sql", "y.sql"], ["z.sql", "z.sql"]])("%s ends in %s", (p, s) => expect(lastSegment(p)).toBe(s));
});

describe("WebDAV presets", () => {
  it.each([
    ["https://dav.jianguoyun.com/dav/", "jianguoyun"],
    ["https://cloud.example.org/remote.php/dav/files/ann/", "nextcloud"],
    ["http://192.168.1.2:5005/", "synology"],
    ["https://dav.example.com/", "custom"],
    ["", "custom"],
  ])("%s is recognised as %s", (url, preset) => expect(webdavPresetFor(url)).toBe(preset));

  it("Nextcloud turns into Custom once the URL no longer has its path", () => {
    expect(webdavPresetAfterEdit("nextcloud", "https://cloud.example.org/remote.php/dav/files/ann/")).toBe("nextcloud");
    expect(webdavPresetAfterEdit("nextcloud", "https://cloud.example.org/webdav/")).toBe("custom");
    expect(webdavPresetAfterEdit("custom", "https://x/")).toBe("custom");
  });

  it("an untouched password is sent empty; roots and profiles get their defaults", () => {
    const form = { ...webdavFormOf({ baseUrl: " https://d/ ", username: " ann ", password: "typed" }), remoteRoot: " ", profile: "" };
    expect(webdavRecord(form, false)).toEqual({ enabled: true, baseUrl: "https://d/", username: "ann", password: "", remoteRoot: "tallowby-sync", profile: "default", autoSync: false, encryptionKey: "" });
    expect(webdavRecord(form, true).password).toBe("typed");
  });
});

describe("S3 presets", () => {
  it.each([
    [undefined, "", "aws-s3"],
    [undefined, "https://abc123.r2.cloudflarestorage.com", "s3-r2"],
    [undefined, "oss-cn-hangzhou.aliyuncs.com", "s3-oss"],
    [undefined, "https://cos.ap-guangzhou.myqcloud.com", "s3-cos"],
    [undefined, "https://obs.cn-north-4.myhuaweicloud.com", "s3-obs"],
    [undefined, "https://s3.eu-west-1.amazonaws.com", "aws-s3"],
    [undefined, "http://127.0.0.1:9000", "s3-custom"],
    [undefined, "https://evil-aliyuncs.com", "s3-custom"],
    ["s3-minio", "http://127.0.0.1:9000", "s3-minio"],
    ["unknown", "", "aws-s3"],
  ])("stored %s with endpoint %j is %s", (stored, endpoint, preset) => expect(s3PresetFor(stored, endpoint)).toBe(preset));

  it("an empty endpoint is left out of the record", () => {
    const r = s3Record({ ...s3FormOf(undefined), bucket: " b ", endpoint: " " });
    expect(r.bucket).toBe("b");
    expect("endpoint" in r).toBe(false);
  });
});

describe("upload and download plans", () => {
  it.each([
    ["remote encrypted with another key stops", { encryptionStatus: "key_mismatch" }, "webdav", { stop: "keyMismatch" }],
    ["a malformed snapshot stops", { encryptionStatus: "malformed" }, "s3", { stop: "unsupportedFormat" }],
    ["encrypted data without a key here asks for the checkbox", { encryptionStatus: "missing_key" }, "webdav", { plaintextCheck: true, legacy: false }],
    ["a legacy layout opens without the checkbox even when encrypted", { layout: "legacy", encryptionStatus: "missing_key" }, "webdav", { plaintextCheck: false, legacy: true }],
    ["no remote data opens the dialog", { empty: true }, "s3", { plaintextCheck: false, legacy: false }],
  ])("upload: %s", (_n, info, kind, plan) => expect(uploadPlan(info as any, kind as any)).toEqual(plan));

  it.each([
    [{ empty: true }, { stop: "noRemote", info: true }],
    [{ compatible: false }, { stop: "incompatible" }],
    [{ compatible: true, encryptionStatus: "missing_key" }, { stop: "missingKey" }],
    [{ compatible: true, encryptionStatus: "key_mismatch" }, { stop: "keyMismatch" }],
    [{ compatible: true, layout: "legacy" }, { legacy: true }],
  ])("download of %o: %o", (info, plan) => expect(downloadPlan(info as any)).toEqual(plan));
});
