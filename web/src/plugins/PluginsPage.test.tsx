// The plugins page against a fake bridge: install confirmations per tool and a second toggle
// refused while the first runs.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { ConfirmProvider } from "../shell/confirm";
import { installFakeBridge } from "../test/fakeBridge";
import { PluginsPage } from "./PluginsPage";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(cleanup);

function renderPage(app: string, answers: Record<string, (a: any) => unknown>) {
  const bridge = installFakeBridge(answers);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>
        <PluginsPage visibleApps={[app]} currentApp={app} />
        <Toaster />
      </ConfirmProvider>
    </QueryClientProvider>,
  );
  return bridge;
}

describe("plugins page", () => {
  it.each([["pi", true], ["claude", false]])("installing on %s asks first: %s", async (app, asks) => {
    const bridge = renderPage(app, {
      list_installed_plugins: () => [],
      list_plugin_catalog: () => [{ id: "fmt", name: "fmt", installable: true }],
      install_plugin: () => ({ needsConfiguration: false }),
    });
    fireEvent.click(await screen.findByRole("tab", { name: /Discover · 1/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Install" }));
    if (asks) {
      expect(await screen.findByText("Install fmt?")).toBeTruthy();
      expect(bridge.named("install_plugin")).toHaveLength(0);
      fireEvent.click(screen.getByRole("alertdialog").querySelector("button.btn-primary, button.btn-danger") as HTMLElement);
    }
    await waitFor(() => expect(bridge.named("install_plugin")).toHaveLength(1));
    if (!asks) expect(screen.queryByText("Install fmt?")).toBeNull();
  });

  it("refuses a second toggle while the first runs", async () => {
    let release!: () => void;
    const bridge = renderPage("claude", {
      list_installed_plugins: () => [{ id: "p", name: "p", installed: true, enabled: false, manageable: true, removable: true, scope: "user" }],
      list_plugin_catalog: () => [],
      set_plugin_enabled: () => new Promise<null>((r) => (release = () => r(null))),
    });
    const sw = await screen.findByRole("switch", { name: "Enable p" });
    fireEvent.click(sw);
    await waitFor(() => expect(bridge.named("set_plugin_enabled")).toHaveLength(1));
    fireEvent.click(screen.getByRole("switch", { name: "Enable p" }));
    expect(bridge.named("set_plugin_enabled")).toHaveLength(1);
    await act(async () => release());
    await screen.findByText("Enabled p");
  });
});
