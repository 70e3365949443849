// The start-up pieces against a fake bridge: the conflict banner, the upgrade screen, the update
// provider's failure notice and the root's choice of tour, new-layout notice or release notes.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Toaster, toast } from "sonner";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../../i18n";
import { createQueryClient } from "../../lib/api/queries";
import { ConfirmProvider } from "../../shell/confirm";
import { installFakeBridge } from "../../test/fakeBridge";
import { resetTaskNotices } from "./backgroundTasks";
import { DbUpgradeScreen } from "./DbUpgradeScreen";
import { EnvBanner } from "./EnvBanner";
import { StartupNotices, resetStartupPriceSync } from "./StartupNotices";
import { InstallPrompt, UpdateProvider } from "./UpdateProvider";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  resetTaskNotices();
  resetStartupPriceSync();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const wrap = (node: React.ReactNode) =>
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>
        {node}
        <Toaster />
      </ConfirmProvider>
    </QueryClientProvider>,
  );

describe("environment-conflict banner", () => {
  it("masks secret values with a per-row Show, names the file, and deletes with a backup", async () => {
    let listed = [
      { varName: "ANTHROPIC_API_KEY", varValue: "sk-ant-0123456789abcdef", sourceType: "file", sourcePath: "/home/u/.bashrc" },
      { varName: "ANTHROPIC_BASE_URL", varValue: "https://relay.example", sourceType: "file", sourcePath: "/home/u/.bashrc" },
    ];
    const bridge = installFakeBridge({
      check_env_conflicts: ({ app }) => (app === "claude" ? listed : []),
      delete_env_vars: ({ conflicts }) => {
        listed = listed.filter((c) => !conflicts.some((d: any) => d.varName === c.varName));
        return { backupPath: "/home/u/.quillmark-tallowby/backups/env-backup-1.json", timestamp: "1", conflicts };
      },
    });
    wrap(<EnvBanner currentApp="claude" />);
    expect(await screen.findByText("Found 2 environment variables that may override your configuration")).toBeTruthy();
    fireEvent.click(screen.getByText("View Details"));
    const values = () => screen.getAllByTestId("env-value").map((e) => e.textContent);
    expect(values()).toEqual(["sk-a************", "https://relay.example"]);
    expect(document.body.textContent).not.toContain("sk-ant-0123456789abcdef");
    expect(screen.getAllByTestId("env-source").map((e) => e.textContent)).toEqual(["/home/u/.bashrc", "/home/u/.bashrc"]);
    const row = screen.getAllByTestId("env-row")[0];
    fireEvent.click(within(row).getByText("Show"));
    expect(values()[0]).toBe("sk-ant-0123456789abcdef");
    fireEvent.click(within(row).getByText("Hide"));
    expect(values()[0]).toBe("sk-a************");

    fireEvent.click(screen.getByText("Delete Selected (0)"));
    expect(await screen.findByText("Please select environment variables to delete")).toBeTruthy();
    fireEvent.click(within(row).getByRole("checkbox"));
    fireEvent.click(screen.getByText("Delete Selected (1)"));
    expect(await screen.findByText("Are you sure you want to delete 1 environment variable?", { exact: false })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(await screen.findByText("Backup location: /home/u/.quillmark-tallowby/backups/env-backup-1.json")).toBeTruthy();
    expect(bridge.named("delete_env_vars")[0].args).toEqual({ conflicts: [expect.objectContaining({ varName: "ANTHROPIC_API_KEY", varValue: "sk-ant-0123456789abcdef" })] });
    expect(await screen.findByText("Found 1 environment variable that may override your configuration")).toBeTruthy();
    // Every tool was looked at again after the deletion.
    expect(bridge.named("check_env_conflicts").map((c) => c.args?.app)).toEqual(["claude", "codex", "gemini", "grokbuild", "claude", "codex", "gemini", "grokbuild"]);
  });

  it("a tool that fails its check counts as clean; closing hides the banner for the session", async () => {
    installFakeBridge({
      check_env_conflicts: ({ app }) => {
        if (app === "codex") throw "denied";
        return app === "gemini" ? [{ varName: "GEMINI_API_KEY", varValue: "g", sourceType: "file", sourcePath: "/etc/environment" }] : [];
      },
    });
    wrap(<EnvBanner currentApp="codex" />);
    expect(await screen.findByText("Found 1 environment variable that may override your configuration")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Close"));
    expect(screen.queryByTestId("env-banner")).toBeNull();
    expect(sessionStorage.getItem("env_banner_dismissed")).toBe("true");
  });
});

describe("database-upgrade screen", () => {
  const record = { kind: "db_version_too_new", db_version: 99, supported_version: 9, path: "/h/.quillmark-tallowby/tallowby.db", error: "too new" };

  it("offers the available version and installs it; a false answer means incompatible", async () => {
    const bridge = installFakeBridge({ check_app_update_available: () => "4.1.0", install_update_and_restart: () => false });
    wrap(<DbUpgradeScreen record={record} />);
    expect(screen.getByText("Database v99 · App supports v9")).toBeTruthy();
    expect(await screen.findByText("Version v4.1.0 is available; upgrading will let you continue.")).toBeTruthy();
    fireEvent.click(screen.getByText("Upgrade app"));
    expect(await screen.findByText("Upgrading won't fix this")).toBeTruthy();
    expect(bridge.named("install_update_and_restart")[0].args).toEqual({});
    expect(screen.getByText("Open releases page")).toBeTruthy();
  });

  it.each([
    [() => null, "incompatible"],
    [() => { throw "offline"; }, "upgradable"],
  ])("a check answering %s leaves the state %s", async (answer, state) => {
    installFakeBridge({ check_app_update_available: answer });
    wrap(<DbUpgradeScreen record={record} />);
    await waitFor(() => expect(screen.getByTestId("db-upgrade-state").dataset.state).toBe(state));
  });

  it("an install failure shows the error and offers a retry", async () => {
    installFakeBridge({ check_app_update_available: () => "4.1.0", install_update_and_restart: () => { throw "signature mismatch"; } });
    wrap(<DbUpgradeScreen record={record} />);
    fireEvent.click(await screen.findByText("Upgrade app"));
    expect(await screen.findByText("signature mismatch")).toBeTruthy();
    expect(screen.getByText("Retry upgrade")).toBeTruthy();
  });
});

describe("update provider", () => {
  it("a failed check raises one notice; muting it keeps later runs quiet", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const bridge = installFakeBridge({
      get_auto_update_status: () => ({ supported: true, enabled: true, downloading: false, ready: null }),
      check_app_update_available: () => { throw "error sending request for url"; },
    });
    wrap(<UpdateProvider><span /></UpdateProvider>);
    await act(() => vi.advanceTimersByTimeAsync(1100));
    expect(await screen.findByText("Tallowby couldn't check for updates: couldn't reach the server")).toBeTruthy();
    fireEvent.click(screen.getByText("Don't show again"));
    expect(localStorage.getItem("tallowby:backgroundTaskNotice:muted:updateCheck")).toBe("1");
    expect(bridge.named("check_app_update_available")).toHaveLength(1);
    cleanup();
    resetTaskNotices();
    const warning = vi.spyOn(toast, "warning");
    wrap(<UpdateProvider><span /></UpdateProvider>);
    await act(() => vi.advanceTimersByTimeAsync(1100));
    await waitFor(() => expect(bridge.named("check_app_update_available")).toHaveLength(2));
    expect(warning).not.toHaveBeenCalled();
    warning.mockRestore();
  });

  it("the failure notice follows a language switch and shows once a run, reloads included", async () => {
    toast.dismiss();
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const bridge = installFakeBridge({
      get_auto_update_status: () => ({ supported: true, enabled: true, downloading: false, ready: null }),
      check_app_update_available: () => { throw "error sending request for url"; },
    });
    wrap(<UpdateProvider><span /></UpdateProvider>);
    await act(() => vi.advanceTimersByTimeAsync(1100));
    expect(await screen.findByText("Update check failed")).toBeTruthy();
    await act(() => syncLanguageFromSettings("de"));
    try {
      expect(await screen.findByText("Update-Prüfung fehlgeschlagen")).toBeTruthy();
      expect(screen.getByText("Tallowby konnte nicht nach Updates suchen: " + (await import("../../i18n")).default.t("backgroundTask.networkError"))).toBeTruthy();
      expect(screen.queryByText("Update check failed")).toBeNull();
    } finally {
      await act(() => syncLanguageFromSettings("en"));
    }
    cleanup();
    // The page loaded again in the same run checks again but says nothing.
    resetTaskNotices({ reload: true });
    const warning = vi.spyOn(toast, "warning");
    wrap(<UpdateProvider><span /></UpdateProvider>);
    await act(() => vi.advanceTimersByTimeAsync(1100));
    await waitFor(() => expect(bridge.named("check_app_update_available")).toHaveLength(2));
    expect(warning).not.toHaveBeenCalled();
    warning.mockRestore();
  });

  it("an available version with automatic updates on is downloaded once", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const bridge = installFakeBridge({
      get_auto_update_status: () => ({ supported: true, enabled: true, downloading: false, ready: null }),
      check_app_update_available: () => "4.1.0",
      download_app_update: () => null,
    });
    wrap(<UpdateProvider><span /></UpdateProvider>);
    await act(() => vi.advanceTimersByTimeAsync(1100));
    await waitFor(() => expect(bridge.named("download_app_update")).toHaveLength(1));
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(bridge.named("download_app_update")).toHaveLength(1);
  });
});

describe("install prompt", () => {
  it("offers a downloaded update, warns about routing, and remembers Later per version", async () => {
    const bridge = installFakeBridge({
      get_auto_update_status: () => ({ supported: true, enabled: true, downloading: false, ready: { version: "4.1.0", notes: "" }, routingInUse: true }),
      check_app_update_available: () => "4.1.0",
      install_update_and_restart: () => false,
    });
    wrap(<UpdateProvider><InstallPrompt /></UpdateProvider>);
    expect(await screen.findByText("v4.1.0 has been downloaded")).toBeTruthy();
    expect(screen.getByText("Install it now? Tallowby will restart, and requests in progress through local routing will be cut off.")).toBeTruthy();
    localStorage.setItem("tallowby:update:dismissedVersion", "4.1.0");
    fireEvent.click(screen.getByText("Install and restart"));
    await waitFor(() => expect(bridge.named("install_update_and_restart")[0]?.args).toEqual({ version: "4.1.0" }));
    // Installing resets the dismissal; a false answer checks again.
    expect(localStorage.getItem("tallowby:update:dismissedVersion")).toBeNull();
    await waitFor(() => expect(bridge.named("check_app_update_available").length).toBeGreaterThan(0));
    fireEvent.click(await screen.findByText("Later"));
    expect(screen.queryByTestId("install-prompt")).toBeNull();
    expect(localStorage.getItem("tallowby:autoUpdate:promptDismissedVersion")).toBe("4.1.0");
  });
});

// The back end's take: the list once, then nothing.
const std = <T,>(list: T[], clear: (empty: T[]) => void) => {
  clear([]);
  return list;
};

describe("start-up notices", () => {
  const answers = (settings: Record<string, unknown>, providers: Record<string, unknown> = {}) => ({
    get_settings: () => settings,
    save_settings: () => null,
    get_providers: () => providers,
    "plugin:app|version": () => "4.0.50",
    get_migration_result: () => true,
    get_skills_migration_result: () => ({ count: 2 }),
    get_models_dev_sync_config: () => ({ config: { autoSyncEnabled: true, lastSyncAt: Date.now() - 5 * 3600_000 } }),
  });

  it("the tour comes first; closing it records every flag", async () => {
    const bridge = installFakeBridge(answers({ onboardingTourSeen: false, whatsNewSeenVersion: "4.0.18" }, { p1: {} }));
    const shown: string[] = [];
    wrap(<StartupNotices onShowPage={(v) => shown.push(v)} />);
    expect(await screen.findByTestId("tour")).toBeTruthy();
    expect(screen.getByText("1 / 10")).toBeTruthy();
    fireEvent.keyDown(window, { key: "ArrowRight" });
    expect(screen.getByText("2 / 10")).toBeTruthy();
    fireEvent.keyDown(window, { key: "ArrowLeft" });
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(bridge.named("save_settings")).toHaveLength(1));
    expect(bridge.named("save_settings")[0].args?.settings).toMatchObject({ onboardingTourSeen: true, firstRunNoticeConfirmed: true, newLayoutNoticeConfirmed: true, whatsNewSeenVersion: "4.0.50" });
    expect(screen.queryByTestId("release-notes")).toBeNull();
    expect(await screen.findByText("Configuration migrated successfully")).toBeTruthy();
    expect(await screen.findByText("Automatically imported 2 skill(s) into unified management")).toBeTruthy();
    // The last sync was five hours ago: the start-up run skipped it without fetching.
    expect(bridge.named("fetch_models_dev")).toHaveLength(0);
  });

  it("what start-up did on the user's behalf shows once, from the back end's one-time list", async () => {
    let notices = [
      { kind: "empty_database_initialized", message: "The database file was empty", path: "/h/.quillmark-tallowby/tallowby.db" },
      { kind: "something_else", message: "Start-up moved a file aside", path: "/h/moved" },
    ];
    const bridge = installFakeBridge({
      ...answers({ onboardingTourSeen: true, newLayoutNoticeConfirmed: true, whatsNewSeenVersion: "9.0.0" }),
      take_startup_notices: () => std(notices, (n) => (notices = n)),
    });
    wrap(<StartupNotices onShowPage={() => {}} />);
    expect(await screen.findByText("The database was empty and has been set up anew")).toBeTruthy();
    expect(screen.getByText(/The database file \/h\/\.quillmark-tallowby\/tallowby\.db held no data \(0 bytes\)/)).toBeTruthy();
    expect(screen.getByText("Start-up moved a file aside")).toBeTruthy();
    expect(bridge.named("take_startup_notices")).toHaveLength(1);
    cleanup();
    wrap(<StartupNotices onShowPage={() => {}} />);
    await waitFor(() => expect(bridge.named("take_startup_notices")).toHaveLength(2));
    // The toast of the first mount stays until closed; the second mount adds none.
    expect(await screen.findAllByText("The database was empty and has been set up anew")).toHaveLength(1);
  });

  it("the tour-start event closes the provider dialogs and opens the tour again", async () => {
    installFakeBridge(answers({ onboardingTourSeen: true, newLayoutNoticeConfirmed: true, whatsNewSeenVersion: "4.0.50" }));
    const events: string[] = [];
    wrap(<StartupNotices onShowPage={(v) => events.push(v)} onTourStart={() => events.push("close dialogs")} />);
    await waitFor(() => expect(screen.queryByTestId("tour")).toBeNull());
    act(() => void window.dispatchEvent(new Event("tallowby:onboarding-tour-start")));
    expect(await screen.findByText("Welcome to Tallowby")).toBeTruthy();
    expect(events.slice(0, 2)).toEqual(["close dialogs", "providers"]);
  });

  it("after the tour: the new-layout notice when providers exist, else the release notes", async () => {
    const bridge = installFakeBridge(answers({ onboardingTourSeen: true, whatsNewSeenVersion: "4.0.18" }, { p1: {} }));
    wrap(<StartupNotices onShowPage={() => {}} />);
    expect(await screen.findByText("Tallowby has a new look")).toBeTruthy();
    fireEvent.click(screen.getByText("Got it"));
    await waitFor(() => expect(bridge.named("save_settings")[0]?.args?.settings).toMatchObject({ newLayoutNoticeConfirmed: true, whatsNewSeenVersion: "4.0.50" }));
    expect(screen.queryByTestId("release-notes")).toBeNull();
    cleanup();

    installFakeBridge(answers({ onboardingTourSeen: true, newLayoutNoticeConfirmed: true, whatsNewSeenVersion: "4.0.18" }));
    wrap(<StartupNotices onShowPage={() => {}} />);
    expect(await screen.findByText("Updated to v4.0.50")).toBeTruthy();
    expect(screen.getByText("What changed since v4.0.18")).toBeTruthy();
    expect(screen.getByText("v4.0.50")).toBeTruthy();
  });

  it("a failed start-up price sync raises its notice, which can turn automatic sync off", async () => {
    const saved: unknown[] = [];
    installFakeBridge({
      ...answers({ onboardingTourSeen: true, newLayoutNoticeConfirmed: true, whatsNewSeenVersion: "9.0.0" }),
      get_models_dev_sync_config: () => ({ config: { autoSyncEnabled: true, lastSyncAt: Date.now() - 7 * 3600_000 } }),
      fetch_models_dev: () => { throw "HTTP 503 from catalogue"; },
      record_models_dev_sync_result: () => null,
      save_models_dev_sync_config: ({ config }) => void saved.push(config),
    });
    wrap(<StartupNotices onShowPage={() => {}} />);
    expect(await screen.findByText("The automatic model price sync didn't finish: HTTP 503 from catalogue")).toBeTruthy();
    fireEvent.click(screen.getByText("Turn off auto sync"));
    expect(await screen.findByText("Automatic model price sync turned off")).toBeTruthy();
    expect(saved).toEqual([expect.objectContaining({ autoSyncEnabled: false })]);
  });
});
