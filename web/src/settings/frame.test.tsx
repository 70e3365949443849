// The settings frame against a fake bridge: what an auto-save sends, the steps that follow it,
// the roll-back, and the explicit save with its restart prompt.
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import i18n from "../i18n";
import { renderSettings, saves } from "./testing";

describe("auto-save", () => {
  it("applies only the change to the record as stored now, keeping what another window changed", async () => {
    const { bridge, store } = renderSettings("general", { showProviderSearch: true, nativeTrayMenu: false });
    const search = await screen.findByRole("switch", { name: "Show provider search" });
    // The tray switches the style after this view read the record.
    store.record = { ...store.record, nativeTrayMenu: true, lightweightMode: true };
    fireEvent.click(search);
    await waitFor(() => expect(saves(bridge)).toHaveLength(1));
    expect(saves(bridge)[0]).toMatchObject({ showProviderSearch: false, nativeTrayMenu: true, lightweightMode: true, language: "en" });
  });

  it("two changes made one after the other both reach the stored record, however slowly the first save's read answers", async () => {
    let release: () => void = () => undefined;
    let hold = false;
    const { bridge, store } = renderSettings("general", { showProviderSearch: true, quotaDisplay: "left" });
    const search = await screen.findByRole("switch", { name: "Show provider search" });
    // From now on the first read of the record answers what was stored when it was asked, but
    // only once the test lets it.
    const { answers } = bridge;
    const read = answers.get_settings;
    answers.get_settings = (a) => {
      const now = read(a);
      if (!hold) return now;
      hold = false;
      return new Promise((resolve) => (release = () => resolve(now)));
    };
    hold = true;
    fireEvent.click(search);
    fireEvent.click(screen.getByRole("radio", { name: "Used" }));
    await waitFor(() => expect(hold).toBe(false));
    release();
    await waitFor(() => expect(store.record).toMatchObject({ showProviderSearch: false, quotaDisplay: "used" }));
  });

  it("a switch changed beside an unsaved folder edit sends the stored folder", async () => {
    const { bridge } = renderSettings("appConfig", { claudeConfigDir: "/home/ann/.claude" });
    const card = await screen.findByTestId("app-config-claude");
    fireEvent.change(within(card).getByRole("textbox"), { target: { value: "/elsewhere" } });
    expect(within(card).getByRole("button", { name: "Save" })).toBeTruthy();
    fireEvent.click(within(card).getByRole("switch", { name: "Apply to Claude Code extension" }));
    await waitFor(() => expect(saves(bridge)).toHaveLength(1));
    expect(saves(bridge)[0].claudeConfigDir).toBe("/home/ann/.claude");
    // The edit is still pending.
    expect((within(card).getByRole("textbox") as HTMLInputElement).value).toBe("/elsewhere");
  });

  it("sends the onboarding step only when the value changes, and the plugin step with the provider's category", async () => {
    const { bridge } = renderSettings("appConfig", {}, {
      apply_claude_onboarding_skip: () => null,
      apply_claude_plugin_config: () => null,
      get_current_provider: () => "p1",
      get_providers: () => ({ p1: { id: "p1", name: "Official", category: "official" } }),
      sync_current_providers_live: () => ({ success: true }),
    });
    const card = await screen.findByTestId("app-config-claude");
    fireEvent.click(within(card).getByRole("switch", { name: "Skip Claude Code first-run confirmation" }));
    await waitFor(() => expect(bridge.named("apply_claude_onboarding_skip")).toHaveLength(1));
    fireEvent.click(within(card).getByRole("switch", { name: "Apply to Claude Code extension" }));
    await waitFor(() => expect(bridge.named("sync_current_providers_live")).toHaveLength(1));
    expect(bridge.named("apply_claude_plugin_config")[0].args).toEqual({ official: true });
    // The second save did not touch the onboarding value, so its step did not run again.
    expect(bridge.named("apply_claude_onboarding_skip")).toHaveLength(1);
    expect(bridge.named("clear_claude_onboarding_skip")).toHaveLength(0);
  });

  it("a failed save puts the earlier value back and says so", async () => {
    renderSettings("general", { quotaDisplay: "left" }, { save_settings: () => Promise.reject("disk full") });
    const used = await screen.findByRole("radio", { name: "Used" });
    fireEvent.click(used);
    expect(await screen.findByText("Failed to save settings: disk full")).toBeTruthy();
    expect(await screen.findByText("Save failed, please try again")).toBeTruthy();
    await waitFor(() => expect(screen.getByRole("radio", { name: "Left" }).getAttribute("aria-checked")).toBe("true"));
  });

  it("the language is kept in local storage and the tray menu is told", async () => {
    const { bridge } = renderSettings("general", {});
    fireEvent.change(await screen.findByRole("combobox", { name: "Language" }), { target: { value: "de" } });
    await waitFor(() => expect(bridge.named("update_tray_menu")).toHaveLength(1));
    expect(localStorage.getItem("language")).toBe("de");
    expect(saves(bridge)[0].language).toBe("de");
    // The interface follows; waiting for it keeps the switch from landing in the next test.
    await waitFor(() => expect(i18n.language).toBe("de"));
  });
});

describe("explicit save", () => {
  it("stores the edited folder, syncs the live configuration for a live tool and not for Pi", async () => {
    const { bridge, store } = renderSettings("appConfig", {}, { sync_current_providers_live: () => ({ success: true }) });
    const pi = await screen.findByTestId("app-config-pi");
    fireEvent.change(within(pi).getByRole("textbox"), { target: { value: " /pi " } });
    fireEvent.click(within(pi).getByRole("button", { name: "Save" }));
    expect(await screen.findByText("Settings saved")).toBeTruthy();
    expect(store.record.piConfigDir).toBe("/pi");
    expect(bridge.named("sync_current_providers_live")).toHaveLength(0);

    const claude = screen.getByTestId("app-config-claude");
    fireEvent.change(within(claude).getByRole("textbox"), { target: { value: "/c2" } });
    fireEvent.click(within(claude).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(bridge.named("sync_current_providers_live")).toHaveLength(1));
    expect(store.record.claudeConfigDir).toBe("/c2");
    expect(screen.queryByTestId("restart-dialog")).toBeNull();
  });
});

describe("the Qoder edition", () => {
  it("a switch to Chinese moves a pending Qoder folder edit to the cn field and asks for the cn folder", async () => {
    const { bridge, store, open } = renderSettings("appConfig", { qoderConfigDir: "/home/ann/global-qoder" });
    let card = await screen.findByTestId("app-config-qoder");
    expect((within(card).getByRole("textbox") as HTMLInputElement).value).toBe("/home/ann/global-qoder");
    fireEvent.change(within(card).getByRole("textbox"), { target: { value: "/q" } });
    open("general");
    fireEvent.change(await screen.findByRole("combobox", { name: "Language" }), { target: { value: "zh" } });
    await waitFor(() => expect(store.record.language).toBe("zh"));
    // The language's auto-save carried no folder edit.
    expect(saves(bridge)[0]).toMatchObject({ qoderConfigDir: "/home/ann/global-qoder" });
    expect(saves(bridge)[0].qoderCnConfigDir).toBeUndefined();
    open("appConfig");
    card = await screen.findByTestId("app-config-qoder");
    await waitFor(() => expect((within(card).getByRole("textbox") as HTMLInputElement).value).toBe("/q"));
    await waitFor(() => expect(bridge.named("get_config_dir").map((c) => c.args)).toContainEqual({ app: "qoder", qoderEdition: "cn" }));
    fireEvent.click(within(card).getByRole("button", { name: i18n.t("common.save") }));
    await waitFor(() => expect(store.record.qoderCnConfigDir).toBe("/q"));
    // The global edition keeps its own folder.
    expect(store.record.qoderConfigDir).toBe("/home/ann/global-qoder");
    await waitFor(() => expect(i18n.language).toBe("zh"));
  });
});

describe("the data folder", () => {
  it("a changed override is stored with the explicit save and asks to restart", async () => {
    const { bridge } = renderSettings("data", {}, {
      list_db_backups: () => [], list_backup_locations: () => [], get_privacy_filter_config: () => ({}), get_log_config: () => ({}),
      restart_app: () => null,
    });
    const field = await screen.findByTestId("data-dir-field");
    fireEvent.change(within(field).getByRole("textbox"), { target: { value: " /data/tallowby " } });
    fireEvent.click(within(screen.getByTestId("data-location")).getByRole("button", { name: "Save" }));
    const dialog = await screen.findByTestId("restart-dialog");
    expect(bridge.named("set_app_config_dir_override").map((c) => c.args)).toEqual([{ path: "/data/tallowby" }]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Restart Now" }));
    await waitFor(() => expect(bridge.named("restart_app")).toHaveLength(1));
  });
});

describe("switches with follow-ups", () => {
  it("turning unified history off with no backup and nothing migrated offers no restore and never restores", async () => {
    const { bridge } = renderSettings("appConfig", { unifyCodexSessionHistory: true, unifyCodexMigrateExisting: false }, {
      has_codex_unify_history_backup: () => false,
      restore_codex_unified_history: () => ({}),
    });
    fireEvent.click(within(await screen.findByTestId("app-config-codex")).getByRole("switch", { name: "Unified Codex session history" }));
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).queryByRole("checkbox")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Turn off" }));
    await waitFor(() => expect(saves(bridge)).toHaveLength(1));
    expect(saves(bridge)[0]).toMatchObject({ unifyCodexSessionHistory: false, unifyCodexMigrateExisting: false });
    expect(bridge.named("restore_codex_unified_history")).toHaveLength(0);
  });

  it("turning launch on startup off hides silent startup and leaves its value", async () => {
    const { bridge } = renderSettings("general", { launchOnStartup: true, silentStartup: true }, { set_auto_launch: () => null });
    expect(await screen.findByRole("switch", { name: "Silent Startup" })).toBeTruthy();
    fireEvent.click(screen.getByRole("switch", { name: "Launch on Startup" }));
    await waitFor(() => expect(bridge.named("set_auto_launch").map((c) => c.args)).toEqual([{ enabled: false }]));
    expect(screen.queryByRole("switch", { name: "Silent Startup" })).toBeNull();
    expect(saves(bridge)[0]).toMatchObject({ launchOnStartup: false, silentStartup: true });
  });
});

describe("Codex thresholds", () => {
  it.each(["0", "100", "5.5", ""])("%j disables the save and shows the hint", async (text) => {
    renderSettings("appConfig", {});
    const row = await screen.findByTestId("quota-cutoffs");
    fireEvent.change(within(row).getAllByRole("textbox")[0], { target: { value: text } });
    expect((within(row).getByRole("button", { name: "Save thresholds" }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(row).getByText("Enter whole numbers from 1 to 99.")).toBeTruthy();
  });

  it("a valid change saves the record keeping the switch", async () => {
    const { bridge } = renderSettings("appConfig", {});
    const row = await screen.findByTestId("quota-cutoffs");
    fireEvent.change(within(row).getAllByRole("textbox")[1], { target: { value: "90" } });
    fireEvent.click(within(row).getByRole("button", { name: "Save thresholds" }));
    await waitFor(() => expect(saves(bridge)).toHaveLength(1));
    expect(saves(bridge)[0].codexQuotaProtection).toEqual({ enabled: true, fiveHourThreshold: 95, weeklyThreshold: 90 });
  });
});
