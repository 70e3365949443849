// The Data section against a fake bridge: backups, SQL import, the sync forms' records and the
// type switch, the privacy filter's roll-back.
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { renderSettings } from "./testing";

const base = {
  list_db_backups: () => [
    { filename: "db_backup_20250102_030405_2.db", createdAt: "2025-01-02T03:04:05Z", sizeBytes: 2048 },
    { filename: "manual.db", createdAt: "2025-01-01T00:00:00Z", sizeBytes: 10 },
  ],
  list_backup_locations: () => [{ id: "skills", path: "/b/skills", sizeBytes: 1024, itemCount: 2, deletable: true }],
  get_privacy_filter_config: () => ({ enabled: false, filterToolResults: false }),
  get_log_config: () => ({ enabled: true, level: "info" }),
};
const data = (settings: Record<string, unknown> = {}, extra: Record<string, (a: any) => unknown> = {}) => renderSettings("data", settings, { ...base, ...extra });

describe("database backups", () => {
  it("shows display names, renames with the trimmed name and leaves it on Escape", async () => {
    const { bridge } = data({}, { rename_db_backup: () => null });
    const names = await screen.findAllByTestId("db-backup-name");
    expect(names.map((n) => n.textContent)).toEqual(["2025-01-02 03:04:05", "manual"]);
    const row = screen.getAllByTestId("db-backup")[1];
    fireEvent.click(within(row).getByRole("button", { name: "Rename" }));
    const field = within(row).getByRole("textbox", { name: "Enter new name" });
    fireEvent.change(field, { target: { value: "   " } });
    expect((within(row).getByRole("button", { name: "Confirm" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(field, { key: "Escape" });
    expect(within(row).getByTestId("db-backup-name").textContent).toBe("manual");
    fireEvent.click(within(row).getByRole("button", { name: "Rename" }));
    fireEvent.change(within(row).getByRole("textbox"), { target: { value: " before upgrade " } });
    fireEvent.keyDown(within(row).getByRole("textbox"), { key: "Enter" });
    await waitFor(() => expect(bridge.named("rename_db_backup").map((c) => c.args)).toEqual([{ oldFilename: "manual.db", newName: "before upgrade" }]));
  });

  it("a refused SQL import keeps its message in the status box", async () => {
    data({}, { open_file_dialog: () => "/tmp/bad.sql", import_config_from_file: () => ({ success: false, message: "Not a Tallowby export" }) });
    const group = await screen.findByTestId("data-sql");
    fireEvent.click(within(group).getByRole("button", { name: "Select SQL File" }));
    expect((await within(group).findByTestId("sql-file")).textContent).toBe("bad.sql");
    fireEvent.click(within(group).getByRole("button", { name: "Import" }));
    const status = await within(group).findByTestId("sql-status");
    await waitFor(() => expect(status.textContent).toBe("Import FailedNot a Tallowby export"));
  });
});

describe("cloud sync", () => {
  const saved = { webdavSync: { enabled: true, baseUrl: "https://dav.example.com/", username: "ann", password: "", remoteRoot: "tallowby-sync", profile: "default" } };

  it("a save without touching the password sends it empty and the follow-up test keeps the stored one", async () => {
    const { bridge } = data(saved, { webdav_sync_save_settings: () => null, webdav_test_connection: () => null });
    const form = await screen.findByTestId("webdav-form");
    fireEvent.change(within(form).getByRole("textbox", { name: "Sync Profile Name" }), { target: { value: "laptop" } });
    expect(within(form).getByText("Unsaved")).toBeTruthy();
    fireEvent.click(within(form).getByRole("button", { name: "Save Config" }));
    await waitFor(() => expect(bridge.named("webdav_test_connection")).toHaveLength(1));
    const save = bridge.named("webdav_sync_save_settings")[0].args as any;
    expect(save.passwordTouched).toBe(false);
    expect(save.settings).toMatchObject({ password: "", profile: "laptop", baseUrl: "https://dav.example.com/" });
    expect(bridge.named("webdav_test_connection")[0].args!.preserveEmptyPassword).toBe(true);
    expect(await screen.findByText("Config saved, connection OK")).toBeTruthy();
  });

  it("choosing Nextcloud fills its address and typing another one turns it into Custom on blur", async () => {
    data();
    const form = await screen.findByTestId("webdav-form");
    const preset = within(form).getByRole("combobox", { name: "Provider" }) as HTMLSelectElement;
    fireEvent.change(preset, { target: { value: "nextcloud" } });
    const url = within(form).getByRole("textbox", { name: "WebDAV Server URL" }) as HTMLInputElement;
    expect(url.value).toContain("/remote.php/dav/files/USERNAME/");
    fireEvent.change(url, { target: { value: "https://cloud.example.org/webdav/" } });
    fireEvent.blur(url);
    expect(preset.value).toBe("custom");
  });

  it("encrypted remote data with another key stops the upload before any dialog", async () => {
    data(saved, { webdav_sync_fetch_remote_info: () => ({ encryptionStatus: "key_mismatch", compatible: true }) });
    const form = await screen.findByTestId("webdav-form");
    fireEvent.click(within(form).getByRole("button", { name: "Upload to Cloud" }));
    expect(await screen.findByText(/does not match the encrypted remote snapshot/)).toBeTruthy();
    expect(screen.queryByTestId("sync-plan")).toBeNull();
  });

  it("encrypted remote data without a key here needs the checkbox before the upload", async () => {
    const { bridge } = data(saved, { webdav_sync_fetch_remote_info: () => ({ encryptionStatus: "missing_key", compatible: true, deviceName: "desk" }), webdav_sync_upload: () => null });
    fireEvent.click(within(await screen.findByTestId("webdav-form")).getByRole("button", { name: "Upload to Cloud" }));
    const dialog = await screen.findByTestId("sync-plan");
    const go = within(dialog).getByRole("button", { name: "Confirm Upload" }) as HTMLButtonElement;
    expect(go.disabled).toBe(true);
    fireEvent.click(within(dialog).getByRole("checkbox"));
    fireEvent.click(go);
    await waitFor(() => expect(bridge.named("webdav_sync_upload").map((c) => c.args)).toEqual([{ allowPlaintextOverwrite: true }]));
  });

  it("a download shows the remote snapshot's artifacts, whether listed or keyed by name", async () => {
    const { bridge } = data(saved, {
      webdav_sync_fetch_remote_info: () => ({ compatible: true, layout: "current", encryptionStatus: "none", dbCompatVersion: null, artifacts: { "db.sql": {}, "skills.zip": {} }, deviceName: "desk" }),
      webdav_sync_download: () => null,
    });
    fireEvent.click(within(await screen.findByTestId("webdav-form")).getByRole("button", { name: "Download from Cloud" }));
    const dialog = await screen.findByTestId("sync-plan");
    expect(dialog.textContent).toContain("Contents: db.sql,skills.zip");
    expect(dialog.textContent).toContain("DB compatibility: Unknown");
    fireEvent.click(within(dialog).getByRole("button", { name: "Confirm Restore" }));
    await waitFor(() => expect(bridge.named("webdav_sync_download")).toHaveLength(1));
  });

  it("switching to S3 while WebDAV is configured asks, then disables WebDAV", async () => {
    const { bridge } = data(saved, { webdav_sync_save_settings: () => null });
    fireEvent.change(await screen.findByRole("combobox", { name: "Sync Type" }), { target: { value: "s3" } });
    expect(await screen.findByText("Enabling S3 sync will disable the current WebDAV sync. Continue?")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    await waitFor(() => expect(bridge.named("webdav_sync_save_settings")).toHaveLength(1));
    expect(bridge.named("webdav_sync_save_settings")[0].args).toMatchObject({ settings: { enabled: false, autoSync: false }, passwordTouched: false });
    await waitFor(() => expect(screen.getByTestId("s3-form").parentElement!.hidden).toBe(false));
  });
});

describe("switch groups", () => {
  it("a failed privacy filter switch returns to off", async () => {
    data({}, { set_privacy_filter_config: () => Promise.reject("proxy busy") });
    const sw = (await screen.findByRole("switch", { name: "Enable privacy filter" })) as HTMLInputElement;
    fireEvent.click(sw);
    expect(await screen.findByText("proxy busy")).toBeTruthy();
    await waitFor(() => expect(sw.checked).toBe(false));
  });

  it("the backup interval is auto-saved", async () => {
    const { bridge } = data();
    fireEvent.change(await screen.findByRole("combobox", { name: "Auto-backup Interval" }), { target: { value: "168" } });
    await waitFor(() => expect(bridge.named("save_settings")).toHaveLength(1));
    expect((bridge.named("save_settings")[0].args!.settings as any).backupIntervalHours).toBe(168);
  });
});
