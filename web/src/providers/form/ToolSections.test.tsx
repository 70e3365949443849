// The tool sections on screen against the fake bridge: structured fields reach the submitted
// configuration, and their own checks stop a save.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../../i18n";
import { createQueryClient } from "../../lib/api/queries";
import { ConfirmProvider } from "../../shell/confirm";
import { installFakeBridge } from "../../test/fakeBridge";
import { AddProviderPanel, EditProviderPanel } from "./ProviderPanels";
import { ProviderForm } from "./ProviderForm";
import { RELAY_PREFERRED_CODEX_MODEL } from "./models";
import { tomlTopString, tomlValue } from "./toolFields";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(cleanup);

function wrap(ui: React.ReactNode) {
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>{ui}</ConfirmProvider>
      <Toaster />
    </QueryClientProvider>,
  );
}

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

// A blank OpenClaw card named "Claw" under the key "my-claw", with its endpoint and key.
async function openCustomOpenClaw() {
  wrap(<AddProviderPanel app="openclaw" onClose={() => {}} />);
  fireEvent.click(await screen.findByText("Custom Configuration"));
  fireEvent.change(screen.getByPlaceholderText("e.g., Claude Official"), { target: { value: "Claw" } });
  type("Provider Key", "my-claw");
  type("API Endpoint", "https://gw.example/v1");
  type("API Key", "sk-1");
}

describe("tool sections", { timeout: 60_000 }, () => {
  it("an OMO card's Other Config must be a JSON object before it is saved, and then travels in the card", async () => {
    const bridge = installFakeBridge({ add_provider: () => true });
    wrap(<AddProviderPanel app="opencode" onClose={() => {}} />);
    fireEvent.click((await screen.findAllByText("Oh My OpenCode"))[0]);
    // Plugin cards have no provider key: their ids are made on add.
    expect(screen.queryByText("Provider Key")).toBeNull();
    type("Other Config", "[1]");
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect((await screen.findAllByText("Other Config must be a JSON object")).length).toBeGreaterThan(0);
    type("Other Config", "{oops");
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect((await screen.findAllByText("Other Fields contains invalid JSON")).length).toBeGreaterThan(0);
    expect(bridge.named("add_provider")).toHaveLength(0);
    type("Other Config", '{"disabled_hooks": []}');
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(bridge.named("add_provider")).toHaveLength(1));
    const p = (bridge.named("add_provider")[0].args as any).provider;
    expect(p).toMatchObject({ category: "omo", settingsConfig: { otherFields: { disabled_hooks: [] } } });
  });

  it("an OpenClaw model added in the table is saved with its limits under the typed key", async () => {
    const bridge = installFakeBridge({ add_provider: () => true });
    await openCustomOpenClaw();
    type("New model ID", "m1");
    fireEvent.click(screen.getByRole("button", { name: "Add model" }));
    type("Context length", "128000");
    fireEvent.click(screen.getByLabelText("Image input"));
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(bridge.named("add_provider")).toHaveLength(1));
    const p = (bridge.named("add_provider")[0].args as any).provider;
    expect(p.id).toBe("my-claw");
    expect(p.settingsConfig).toMatchObject({ baseUrl: "https://gw.example/v1", apiKey: "sk-1", models: [{ id: "m1", contextWindow: 128000, input: ["image"] }] });
  });

  it("models picked without limits from the provider or preset take them from the public catalogue", async () => {
    const catalogue = {
      moonshotai: { name: "Moonshot", models: { "moonshotai/Kimi-K2:free": { limit: { context: 262144, output: 16384 } } } },
      other: "not a vendor",
    };
    const bridge = installFakeBridge({
      add_provider: () => true,
      fetch_models_for_config: () => [{ id: "m-own", contextWindow: 32000 }, "kimi-k2", "unknown-x"],
      fetch_models_dev: () => JSON.stringify(catalogue),
    });
    await openCustomOpenClaw();
    fireEvent.click(screen.getByRole("button", { name: "Fetch Models" }));
    fireEvent.click(await screen.findByRole("button", { name: "Select all" }));
    fireEvent.click(screen.getByRole("button", { name: "Apply" }));
    await screen.findByText("Filled in context window and other parameters for 2 models (source: the provider's model list). Please double-check.");
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(bridge.named("add_provider")).toHaveLength(1));
    expect((bridge.named("add_provider")[0].args as any).provider.settingsConfig.models).toEqual([
      { id: "m-own", contextWindow: 32000 }, { id: "kimi-k2", contextWindow: 262144, maxTokens: 16384 }, { id: "unknown-x" },
    ]);
    expect(bridge.named("fetch_models_dev")).toHaveLength(1);
  });

  it("a Qoder card names the edition whose settings it edits; the official row signs in to that edition", async () => {
    installFakeBridge({ get_settings: () => ({ language: "en", qoderEdition: "cn" }) });
    wrap(<AddProviderPanel app="qoder" onClose={() => {}} />);
    expect((await screen.findAllByText("Qoder CN Account")).length).toBeGreaterThan(0);
    expect(screen.queryByText("Qoder Account")).toBeNull();
    fireEvent.click(await screen.findByText("Custom Configuration"));
    expect((await screen.findByTestId("qoder-edition")).textContent).toBe("Managing the China edition. Switch editions on the Apps page.");
  });

  it("an OpenCode card may leave package and models to OpenCode only for a provider id its file already has", async () => {
    const bridge = installFakeBridge({ add_provider: () => true });
    wrap(<AddProviderPanel app="opencode" liveKeys={["anthropic"]} onClose={() => {}} />);
    fireEvent.click(await screen.findByText("Custom Configuration"));
    fireEvent.change(screen.getByPlaceholderText("e.g., Claude Official"), { target: { value: "A" } });
    type("Provider Key", "mine");
    expect(screen.getByLabelText("API Format")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Use OpenCode built-in provider defaults"));
    expect(screen.queryByLabelText("API Format")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await screen.findByText(/only an existing ID in the live config may inherit defaults/);
    type("Provider Key", "anthropic");
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(bridge.named("add_provider")).toHaveLength(1));
    const cfg = (bridge.named("add_provider")[0].args as any).provider.settingsConfig;
    expect(cfg.npm).toBeUndefined();
    expect(cfg.models).toBeUndefined();
  });

  it("a relay Codex card needs a key group; choosing one sets the model it prefers", async () => {
    const bridge = installFakeBridge({
      add_provider: () => true,
      get_quillmark_codex_groups: () => ({ expiresAt: "2999-01-01T00:00:00Z", groups: [{ id: 7, name: "Pro", models: ["a", RELAY_PREFERRED_CODEX_MODEL] }] }),
    });
    const preset = {
      name: "Quillmark 主站", category: "third_party" as const, relaySite: "main",
      settingsConfig: { auth: { OPENAI_API_KEY: "k" }, config: 'model_provider = "custom"\n\n[model_providers.custom]\nbase_url = "https://relay.example/v1"\n' },
    };
    wrap(
      <ProviderForm
        app="codex" mode="add" preset={preset} init={{ config: structuredClone(preset.settingsConfig) }} opening={1}
        title="Add provider" backLabel="Back" onBack={() => {}} onClose={() => {}} onDone={() => {}}
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await screen.findByText("Choose a key group, or choose to enter the model manually.");
    await screen.findByRole("option", { name: "Pro" });
    type("Key group", "7");
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(bridge.named("add_provider")).toHaveLength(1));
    const p = (bridge.named("add_provider")[0].args as any).provider;
    expect(tomlTopString(p.settingsConfig.config, "model")).toBe(RELAY_PREFERRED_CODEX_MODEL);
  });

  it("a native OpenCode V2 card is edited as JSON only and stays native when saved", async () => {
    const bridge = installFakeBridge({ update_provider: () => true });
    const provider = {
      id: "native", name: "Native", category: "custom", meta: { opencodeConfigFormat: "v2" },
      settingsConfig: { package: "@ai-sdk/openai-compatible", options: { baseURL: "https://n.example/v1", apiKey: "k" }, models: { m: {} } },
    };
    wrap(<EditProviderPanel app="opencode" provider={provider as any} isCurrent={false} onClose={() => {}} />);
    await screen.findByText("Edit native OpenCode V2 configuration as JSON below. Provider and model fields are preserved when saving.");
    expect(screen.queryByLabelText("New model ID")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(bridge.named("update_provider")).toHaveLength(1));
    const p = (bridge.named("update_provider")[0].args as any).provider;
    expect(p.meta).toMatchObject({ opencodeConfigFormat: "v2" });
    expect(p.settingsConfig.package).toBe("@ai-sdk/openai-compatible");
  });

  it("a Codex card keeps its model list in the catalogue, its Chat reasoning in meta, and the first model as default", async () => {
    const bridge = installFakeBridge({ add_provider: () => true });
    wrap(<AddProviderPanel app="codex" onClose={() => {}} />);
    fireEvent.click(await screen.findByText("Custom Configuration"));
    fireEvent.change(screen.getByPlaceholderText("e.g., Claude Official"), { target: { value: "Gw" } });
    type("API Endpoint", "https://gw.example/v1");
    type("API Key", "sk-1");
    type("Upstream Format", "openai_chat");
    fireEvent.click(screen.getByLabelText("Supports Thinking Mode"));
    type("New model ID", "gpt-x");
    fireEvent.click(screen.getByRole("button", { name: "Add model" }));
    type("Context window", "400000");
    type("Sub-agent Model", "sub-x");
    type("Sub-agent concurrency limit", "4");
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(bridge.named("add_provider")).toHaveLength(1));
    const p = (bridge.named("add_provider")[0].args as any).provider;
    expect(p.meta).toMatchObject({ apiFormat: "openai_chat", codexChatReasoning: { supportsThinking: true } });
    expect(p.settingsConfig.modelCatalog).toEqual({ models: [{ model: "gpt-x", contextWindow: 400000 }] });
    expect(tomlTopString(p.settingsConfig.config, "model")).toBe("gpt-x");
    expect(p.settingsConfig.config).toContain('wire_api = "responses"');
    expect(tomlValue(p.settingsConfig.config, "agents", "default_subagent_model")).toBe("sub-x");
    expect(tomlValue(p.settingsConfig.config, "agents", "max_threads")).toBe("4");
  });

  it("an OpenClaw card sends the User-Agent it is given as one of its headers", async () => {
    const bridge = installFakeBridge({ add_provider: () => true });
    await openCustomOpenClaw();
    const ua = screen.getByLabelText("Send User-Agent");
    fireEvent.change(ua, { target: { value: "my-agent/1.0" } });
    fireEvent.blur(ua);
    type("New model ID", "m1");
    fireEvent.click(screen.getByRole("button", { name: "Add model" }));
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(bridge.named("add_provider")).toHaveLength(1));
    expect((bridge.named("add_provider")[0].args as any).provider.settingsConfig.headers).toEqual({ "User-Agent": "my-agent/1.0" });
  });

  it("a one-model tool picks from a searchable list; a vendor with its own models path gets it filled in", async () => {
    const bridge = installFakeBridge({ add_provider: () => true, fetch_models_for_config: () => ["gemini-flash", "gemini-pro"] });
    wrap(<AddProviderPanel app="gemini" onClose={() => {}} />);
    fireEvent.click(await screen.findByText("Custom Configuration"));
    fireEvent.change(screen.getByPlaceholderText("e.g., Claude Official"), { target: { value: "G" } });
    type("API Endpoint", "https://api.githubcopilot.com/v1");
    type("API Key", "k");
    fireEvent.click(screen.getByRole("button", { name: "Fetch Models" }));
    fireEvent.change(await screen.findByPlaceholderText("Search models..."), { target: { value: "zzz" } });
    expect(screen.getByText("No matching models.")).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("Search models..."), { target: { value: "PRO" } });
    fireEvent.click(screen.getByRole("option", { name: "gemini-pro" }));
    expect(bridge.named("fetch_models_for_config")[0].args).toMatchObject({ modelsUrl: "https://api.githubcopilot.com/models" });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(bridge.named("add_provider")).toHaveLength(1));
    expect((bridge.named("add_provider")[0].args as any).provider.settingsConfig.env).toMatchObject({ GEMINI_MODEL: "gemini-pro" });
  });
});
