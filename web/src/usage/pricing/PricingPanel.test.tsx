// The pricing panel against a fake bridge: the pricing defaults saved for every tool, a catalogue
// model imported under its normalised id, and the automatic sync's selection saved sorted.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../../i18n";
import { createQueryClient } from "../../lib/api/queries";
import { ConfirmProvider } from "../../shell/confirm";
import { installFakeBridge } from "../../test/fakeBridge";
import { PricingPanel } from "./PricingPanel";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(cleanup);

const CATALOGUE = {
  anthropic: { name: "Anthropic", models: { "claude-b": { name: "Claude B", release_date: "2026-02-01", cost: { input: 3, output: 15 } } } },
  acme: { name: "Acme", models: { "acme/Acme-One@2026:free": { name: "Acme One", release_date: "2026-01-01", cost: { input: 0.25, output: 1.5, cache_read: 0.025 } } } },
};
const STATE = {
  config: { autoSyncEnabled: false, includeCommonModels: true, selectedModelKeys: [], excludedCommonModelKeys: [], lastSyncAt: null, lastSyncError: null },
  configPath: "/h/.quillmark-tallowby/model-pricing.json",
};

function renderPanel(answers: Record<string, (a: any) => unknown> = {}) {
  const bridge = installFakeBridge({
    get_settings: () => ({}),
    get_model_pricing: () => [],
    get_models_dev_sync_config: () => STATE,
    get_pricing_model_source: ({ appType }: any) => (appType === "codex" ? "request" : "response"),
    set_pricing_model_source: () => null,
    fetch_models_dev: () => JSON.stringify(CATALOGUE),
    update_model_pricing: () => null,
    save_models_dev_sync_config: ({ config }: any) => ({ ...STATE, config }),
    ...answers,
  });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>
        <PricingPanel onClose={() => {}} />
      </ConfirmProvider>
    </QueryClientProvider>,
  );
  return bridge;
}

describe("pricing panel", () => {
  it("summarises the pricing defaults and saves every tool's choice", async () => {
    const bridge = renderPanel();
    await waitFor(() => expect(screen.getByTestId("pricing-defaults-summary").textContent).toBe(
      "Priced by response model · Claude Code, Gemini CLI, Grok Build, and Antigravity and Priced by request model · Codex",
    ));
    fireEvent.click(screen.getByTestId("pricing-defaults-change"));
    const dialog = screen.getByTestId("pricing-defaults-dialog");
    expect((within(dialog).getByText("Save") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(within(dialog).getByTestId("pricing-source-gemini"), { target: { value: "request" } });
    fireEvent.click(within(dialog).getByText("Save"));
    await waitFor(() => expect(bridge.named("set_pricing_model_source")).toHaveLength(5));
    expect(bridge.named("set_pricing_model_source").map((c) => c.args)).toContainEqual({ appType: "gemini", value: "request" });
    expect(screen.getByTestId("pricing-file-menu")).toBeTruthy();
  });

  it("imports one catalogue model under its normalised id with catalogue prices", async () => {
    const bridge = renderPanel();
    fireEvent.click(await screen.findByTestId("import-catalog"));
    fireEvent.change(screen.getByTestId("catalog-search"), { target: { value: "acme" } });
    await waitFor(() => expect(screen.getAllByTestId("import-entry")).toHaveLength(1));
    expect(screen.getByTestId("listed-note").textContent).toBe("Showing first 1 of 1 results — refine your search");
    fireEvent.click(within(screen.getByTestId("import-entry")).getByText("Import"));
    await waitFor(() => expect(bridge.named("update_model_pricing")).toHaveLength(1));
    expect(bridge.named("update_model_pricing")[0].args).toEqual({
      modelId: "acme-one-2026", displayName: "Acme One", inputCost: "0.25", outputCost: "1.5", cacheReadCost: "0.025", cacheCreationCost: "0",
    });
  });

  it("saves the automatic sync's selection with sorted keys and a common model excluded", async () => {
    const bridge = renderPanel();
    fireEvent.click(await screen.findByTestId("choose-models"));
    const dialog = screen.getByTestId("selection-dialog");
    await waitFor(() => expect(within(dialog).getAllByTestId("selection-entry")).toHaveLength(2));
    expect(within(dialog).getByTestId("selected-count").textContent).toBe("1 model selected");
    const [claude, acme] = within(dialog).getAllByTestId("selection-entry");
    fireEvent.click(claude);
    fireEvent.click(acme);
    fireEvent.click(within(dialog).getByTestId("selection-save"));
    await waitFor(() => expect(bridge.named("save_models_dev_sync_config")).toHaveLength(1));
    expect(bridge.named("save_models_dev_sync_config")[0].args).toMatchObject({
      config: { includeCommonModels: true, selectedModelKeys: ["acme/acme/Acme-One@2026:free"], excludedCommonModelKeys: ["anthropic/claude-b"] },
    });
  });
});
