// The add and edit panels call the actions around the save: the coding-plan query travels with a
// new card, and an edited OpenClaw card's live models reach the catalog.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { ConfirmProvider } from "../shell/confirm";
import { installFakeBridge } from "../test/fakeBridge";
import { AddProviderPanel, EditProviderPanel } from "./form/ProviderPanels";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(cleanup);

function wrap(ui: React.ReactNode) {
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>{ui}</ConfirmProvider>
    </QueryClientProvider>,
  );
}

describe("provider panels and the add and update actions", { timeout: 60_000 }, () => {
  it("a new card on a coding-plan address is added with that vendor's quota query", async () => {
    const bridge = installFakeBridge({ add_provider: () => true });
    wrap(<AddProviderPanel app="openclaw" onClose={() => {}} />);
    fireEvent.click(await screen.findByText("Custom Configuration"));
    fireEvent.change(screen.getByPlaceholderText("e.g., Claude Official"), { target: { value: "GLM" } });
    fireEvent.change(screen.getByLabelText("Provider Key"), { target: { value: "glm" } });
    fireEvent.change(screen.getByLabelText("API Endpoint"), { target: { value: "https://open.bigmodel.cn/api/coding/paas/v4" } });
    fireEvent.change(screen.getByLabelText("API Key"), { target: { value: "sk-1" } });
    fireEvent.change(screen.getByLabelText("New model ID"), { target: { value: "glm-5" } });
    fireEvent.click(screen.getByRole("button", { name: "Add model" }));
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(bridge.named("add_provider")).toHaveLength(1));
    const p = (bridge.named("add_provider")[0].args as any).provider;
    expect(p.meta.usage_script).toMatchObject({ enabled: true, templateType: "token_plan", codingPlanProvider: "zhipu" });
  });

  it("saving an OpenClaw card adds its live models missing from the catalog", async () => {
    const settingsConfig = { baseUrl: "https://gw.example/v1", apiKey: "k", api: "openai-completions", models: [{ id: "m1" }] };
    const bridge = installFakeBridge({
      update_provider: () => true,
      get_openclaw_live_provider: () => ({ ...settingsConfig, models: [{ id: "m1" }, { id: "m2" }] }),
      get_openclaw_model_catalog: () => ({ "claw/m1": {} }),
      set_openclaw_model_catalog: () => ({}),
    });
    wrap(<EditProviderPanel app="openclaw" provider={{ id: "claw", name: "Claw", settingsConfig } as any} isCurrent={false} onClose={() => {}} />);
    fireEvent.click(await screen.findByRole("button", { name: "Save" }));
    await waitFor(() => expect(bridge.named("set_openclaw_model_catalog")).toHaveLength(1));
    expect(bridge.named("set_openclaw_model_catalog")[0].args).toEqual({ catalog: { "claw/m1": {}, "claw/m2": {} } });
  });
});
