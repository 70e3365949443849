// Rendering the settings view against a fake bridge whose settings record behaves like the
// stored one: saves replace it, and a test can change it "elsewhere".
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, render } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterEach, beforeAll, beforeEach } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { ConfirmProvider } from "../shell/confirm";
import { AppearanceProvider } from "../shell/theme";
import { installFakeBridge } from "../test/fakeBridge";
import { SettingsView } from "./frame";

beforeAll(async () => {
  await i18nReady;
});
beforeEach(async () => {
  localStorage.clear();
  await syncLanguageFromSettings("en");
});
afterEach(cleanup);

export function renderSettings(section: string, initial: Record<string, unknown>, extra: Record<string, (a: any) => unknown> = {}) {
  const store = { record: { language: "en", ...initial } as Record<string, unknown> };
  const bridge = installFakeBridge({
    get_settings: () => structuredClone(store.record),
    save_settings: ({ settings }) => {
      store.record = settings;
      return null;
    },
    "plugin:path|resolve_directory": () => "/home/ann",
    get_app_config_dir_override: () => null,
    set_app_config_dir_override: () => null,
    get_config_dir: ({ app }) => `/home/ann/.${app}`,
    update_tray_menu: () => null,
    get_codex_session_compression: () => false,
    get_codex_sessions_disk_usage: () => 2048,
    ...extra,
  });
  const client = createQueryClient();
  const tree = (shown: string) => (
    <QueryClientProvider client={client}>
      <AppearanceProvider>
        <ConfirmProvider>
          <SettingsView section={shown} onOpenPage={() => undefined} onSelectApp={() => undefined} />
          <Toaster />
        </ConfirmProvider>
      </AppearanceProvider>
    </QueryClientProvider>
  );
  const r = render(tree(section));
  // Opens another section in the same view, as the sidebar does.
  const open = (shown: string) => r.rerender(tree(shown));
  return { bridge, store, open };
}
export const saves = (bridge: ReturnType<typeof installFakeBridge>) => bridge.named("save_settings").map((c) => c.args!.settings as Record<string, unknown>);

