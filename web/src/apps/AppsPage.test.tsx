// The Apps page against a fake bridge: sections, an update that did not change the version,
// the busy answer of the back end, and the last visible tool kept.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { ConfirmProvider } from "../shell/confirm";
import { installFakeBridge } from "../test/fakeBridge";
import { APP_IDS } from "../app/tools";
import { AppsPage } from "./AppsPage";
import { toolsStore } from "./store";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
beforeEach(() => toolsStore.reset());
afterEach(() => {
  cleanup();
  toolsStore.reset();
});

type Versions = Record<string, { version: string | null; latest_version?: string }>;

function renderPage(versions: Versions, extra: Record<string, (a: any) => unknown> = {}, settings: Record<string, unknown> = {}) {
  // Saved settings are read back, as the back end does.
  let stored: Record<string, unknown> = { language: "en", qoderEdition: "global", ...settings };
  const bridge = installFakeBridge({
    get_settings: () => stored,
    save_settings: ({ settings: next }: { settings: Record<string, unknown> }) => {
      stored = next;
      return null;
    },
    get_tool_versions: ({ tools }: { tools: string[] }) => tools.map((name) => ({ name, ...(versions[name] ?? { version: null }) })),
    list_tool_installations: () => [],
    probe_tool_installations: ({ tools }: { tools: string[] }) => tools.map((tool) => ({ tool, installs: [{ path: `/usr/bin/${tool}`, source: "npm", is_path_default: true }] })),
    get_claude_desktop_status: () => ({ supported: true, installed: false, configured: false }),
    get_agy_desktop_status: () => ({ supported: true, installed: false }),
    workbuddy_account_live_state: () => ({ running: false, signed_in: false }),
    get_zcode_live_provider_ids: () => [],
    ...extra,
  });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>
        <AppsPage />
        <Toaster />
      </ConfirmProvider>
    </QueryClientProvider>,
  );
  return bridge;
}

// A row once the list is split into its sections (the rows are mounted anew then).
async function row(app: string) {
  await screen.findByTestId("apps-installed");
  return screen.getByTestId(`app-row-${app}`);
}

describe("apps page", () => {
  it("splits installed tools from the others once every state is known", async () => {
    renderPage({ codex: { version: "1.0.0", latest_version: "1.1.0" } });
    const installed = await screen.findByTestId("apps-installed");
    expect(within(installed).getByText("Installed · 1")).toBeTruthy();
    expect(within(installed).getByText("1.1.0 available")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Update All (1)" })).toBeTruthy();
    expect(within(screen.getByTestId("apps-not-installed")).getByTestId("app-row-claude")).toBeTruthy();
  });

  it("warns 'Version did not change' when an update leaves the old version, with no success toast", async () => {
    const bridge = renderPage({ codex: { version: "1.0.0", latest_version: "1.1.0" } }, { run_tool_lifecycle_action: () => null });
    fireEvent.click(within(await row("codex")).getByRole("button", { name: "Update" }));
    expect(await screen.findByText("Version did not change")).toBeTruthy();
    expect(screen.getByText(/Still on 1\.0\.0 \(latest: 1\.1\.0\)/)).toBeTruthy();
    expect(screen.queryByText(/completed for/)).toBeNull();
    expect(bridge.named("run_tool_lifecycle_action")[0].args).toMatchObject({ tools: ["codex"], action: "update" });
    // Probed before, then read again after.
    expect(bridge.named("probe_tool_installations")[0].args).toEqual({ tools: ["codex"] });
  });

  it("reports a busy tool with the information only", async () => {
    renderPage({}, { run_tool_lifecycle_action: () => Promise.reject("TOOL_ACTION_IN_PROGRESS") });
    fireEvent.click(within(await row("gemini")).getByRole("button", { name: "Install" }));
    expect(await screen.findByText("An app operation is still running")).toBeTruthy();
    expect(screen.queryByText("Install/update command failed")).toBeNull();
  });

  it("skips an installation npm did not make, with the warning", async () => {
    const bridge = renderPage({ codex: { version: "1.0.0", latest_version: "1.1.0" } }, {
      probe_tool_installations: () => [{ tool: "codex", installs: [{ path: "/opt/codex", source: "unknown", is_path_default: true }], unmanaged: true }],
      run_tool_lifecycle_action: () => null,
    });
    fireEvent.click(within(await row("codex")).getByRole("button", { name: "Update" }));
    expect(await screen.findByText("Skipped upgrading these tools")).toBeTruthy();
    expect(screen.getByText(/Codex \(\/opt\/codex\) wasn't installed by npm/)).toBeTruthy();
    expect(bridge.named("run_tool_lifecycle_action")).toHaveLength(0);
  });

  it("cannot hide the last visible tool; other switches save at once", async () => {
    const hidden = Object.fromEntries(APP_IDS.filter((a) => a !== "codex" && a !== "pi").map((a) => [a, false]));
    const bridge = renderPage({ codex: { version: "1.0.0" }, pi: { version: "1.0.0" } }, {}, { visibleApps: hidden });
    await row("pi");
    fireEvent.click(screen.getByRole("switch", { name: "Show Pi in the sidebar" }));
    await waitFor(() => expect(bridge.named("save_settings")).toHaveLength(1));
    expect((bridge.named("save_settings")[0].args as any).settings.visibleApps.pi).toBe(false);
    await waitFor(() => expect((screen.getByRole("switch", { name: "Show Pi in the sidebar" }) as HTMLInputElement).checked).toBe(false));
    fireEvent.click(screen.getByRole("switch", { name: "Show Codex in the sidebar" }));
    expect(await screen.findByText("At least one app must stay visible")).toBeTruthy();
    expect(bridge.named("save_settings")).toHaveLength(1);
    expect((screen.getByRole("switch", { name: "Show Codex in the sidebar" }) as HTMLInputElement).checked).toBe(true);
  });

  it("uninstalls the chosen installation with its plan", async () => {
    const plan = { tool: "codex", path: "/b/codex", real_path: "/b/codex", command: "npm uninstall -g @openai/codex", native: false };
    let installed = true;
    const bridge = renderPage({}, {
      get_tool_versions: () => [{ name: "codex", version: installed ? "1.0.0" : null }],
      prepare_tool_uninstall: () => [
        { path: "/a/codex", source: "system", is_path_default: true, plan: null, unavailable_reason: "not ours" },
        { path: "/b/codex", source: "npm", is_path_default: false, plan },
      ],
      run_tool_lifecycle_action: () => {
        installed = false;
        return null;
      },
    });
    fireEvent.click(within(await row("codex")).getByRole("button", { name: "More actions for Codex" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Uninstall" }));
    const dialog = await screen.findByRole("dialog", { name: "Uninstall Codex?" });
    expect((await within(dialog).findByTestId("uninstall-command")).textContent).toBe("npm uninstall -g @openai/codex");
    fireEvent.click(within(dialog).getByText("/a/codex"));
    expect(within(dialog).getByText(/Cannot uninstall automatically/)).toBeTruthy();
    expect((within(dialog).getByRole("button", { name: "Uninstall" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(dialog).getByText("/b/codex"));
    fireEvent.click(within(dialog).getByRole("button", { name: "Uninstall" }));
    expect(await screen.findByText("Uninstall completed for 1 tool")).toBeTruthy();
    expect(bridge.named("run_tool_lifecycle_action")[0].args).toEqual({ tools: ["codex"], action: "uninstall", uninstallPlan: plan });
  });

  it("switches the Qoder edition and checks the chosen one", async () => {
    const bridge = renderPage({ qoder: { version: "1.0.0" } });
    const edition = within(await row("qoder")).getByRole("combobox", { name: "Qoder · Edition" });
    expect(bridge.named("get_tool_versions").some((c) => (c.args as any).tools[0] === "qodercn")).toBe(false);
    fireEvent.change(edition, { target: { value: "cn" } });
    await waitFor(() => expect(bridge.named("get_tool_versions").some((c) => (c.args as any).tools[0] === "qodercn")).toBe(true));
    expect((bridge.named("save_settings")[0].args as any).settings.qoderEdition).toBe("cn");
  });

  it("shows the manual install script in shell form and copies it", async () => {
    const bridge = renderPage({}, { copy_text_to_clipboard: () => null });
    fireEvent.click(await screen.findByRole("button", { name: "Manual install commands" }));
    const script = await screen.findByTestId("manual-script");
    expect(script.textContent).toContain("# Codex\nnpm i -g @openai/codex@latest");
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    expect(await screen.findByText("Install commands copied")).toBeTruthy();
    expect(bridge.named("copy_text_to_clipboard")[0].args).toEqual({ text: script.textContent });
  });
});
