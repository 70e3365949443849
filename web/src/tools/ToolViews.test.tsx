// The OpenClaw and Hermes views against a fake bridge: the env check before sending, the
// unsupported tools profile, the debounced daily-memory search and its newest read, and the
// Hermes meter and save.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { Toaster } from "sonner";
import type { ReactNode } from "react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { ConfirmProvider } from "../shell/confirm";
import { installFakeBridge } from "../test/fakeBridge";
import { HermesMemoryView, OpenClawConfigView, WorkspaceView } from "./ToolViews";
import { todayMemoryFile } from "./logic";
import { OpenClawWarnings } from "./Warnings";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function show(node: ReactNode, answers: Record<string, (a: any) => unknown>) {
  const bridge = installFakeBridge(answers);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>
        {node}
        <Toaster />
      </ConfirmProvider>
    </QueryClientProvider>,
  );
  return bridge;
}

describe("OpenClaw config", () => {
  it("refuses [] and empty env text before sending anything", async () => {
    const bridge = show(<OpenClawConfigView />, { get_openclaw_env: () => ({ vars: { A: "1" } }), set_openclaw_env: () => null, scan_openclaw_config_health: () => [] });
    await screen.findByTestId("env-panel");
    const editor = await screen.findByTestId("code-editor");
    await waitFor(() => expect(editor.textContent).toContain('"A": "1"'));
    for (const [text, message] of [["[]", "OpenClaw env must be a JSON object."], ["", "OpenClaw env cannot be empty. Use {} for an empty object."]]) {
      const view = (await import("@codemirror/view")).EditorView.findFromDOM(editor.closest(".cm-editor") as HTMLElement)!;
      act(() => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } }));
      fireEvent.click(screen.getByRole("button", { name: "Save" }));
      expect(await screen.findByText(message)).toBeTruthy();
    }
    expect(bridge.named("set_openclaw_env")).toHaveLength(0);
  });

  it("shows an unsupported profile, keeps it on save, and lists the warnings", async () => {
    const bridge = show(
      <>
        <OpenClawWarnings />
        <OpenClawConfigView />
      </>,
      {
        get_openclaw_env: () => ({}),
        get_openclaw_tools: () => ({ profile: "legacy", allow: ["read"], other: 1 }),
        set_openclaw_tools: () => null,
        scan_openclaw_config_health: () => [{ code: "invalid_tools_profile", message: "x", path: "tools.profile" }, { code: "new_code", message: "Something else" }],
      },
    );
    expect(await screen.findByText(/OpenClaw currently expects minimal, coding, messaging, or full\. \(tools\.profile\)/)).toBeTruthy();
    expect(screen.getByText("Something else")).toBeTruthy();
    fireEvent.click(screen.getByRole("radio", { name: "Tool Permissions" }));
    expect(await screen.findByText("Unsupported tools profile detected")).toBeTruthy();
    expect((screen.getByRole("option", { name: "legacy (unsupported)" }) as HTMLOptionElement).disabled).toBe(true);
    // The warning shows with the loaded section; Save waits until the form holds it too.
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    await waitFor(() => expect(save.disabled).toBe(false));
    fireEvent.click(save);
    await waitFor(() => expect(bridge.named("set_openclaw_tools")).toHaveLength(1));
    expect(bridge.named("set_openclaw_tools")[0].args).toEqual({ tools: { profile: "legacy", allow: ["read"], deny: [], other: 1 } });
  });
});

describe("agents config", () => {
  it("migrates the legacy timeout and offers fallbacks without the default model", async () => {
    const bridge = show(<OpenClawConfigView />, {
      get_openclaw_env: () => ({}),
      get_openclaw_agents_defaults: () => ({ timeout: 120, model: { primary: "acme/big" }, keep: 1 }),
      set_openclaw_agents_defaults: () => null,
      scan_openclaw_config_health: () => [],
      get_providers: () => ({ acme: { name: "Acme", settingsConfig: { models: [{ id: "big", name: "Big" }, { id: "small", name: "Small" }] } } }),
      get_current_provider: () => "acme",
      get_proxy_status: () => ({ running: false }),
    });
    fireEvent.click(await screen.findByRole("radio", { name: "Agents Config" }));
    expect(await screen.findByText("Legacy timeout detected")).toBeTruthy();
    await screen.findByRole("option", { name: "Acme / Big" });
    expect((screen.getByPlaceholderText("300") as HTMLInputElement).value).toBe("120");
    fireEvent.click(screen.getByRole("button", { name: "Add fallback model" }));
    const row = screen.getByRole("combobox", { name: "Fallback Models 1" });
    expect([...row.querySelectorAll("option")].map((o) => o.textContent)).toEqual(["Not set", "Acme / Small"]);
    fireEvent.change(row, { target: { value: "acme/small" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(bridge.named("set_openclaw_agents_defaults")).toHaveLength(1));
    expect(bridge.named("set_openclaw_agents_defaults")[0].args).toEqual({
      defaults: { timeoutSeconds: 120, model: { primary: "acme/big", fallbacks: ["acme/small"] }, keep: 1 },
    });
  });
});

describe("daily memory", () => {
  it("searches 300 ms after the last key stroke and shows only the newest read", async () => {
    const reads: Record<string, (v: string) => void> = {};
    const bridge = show(<WorkspaceView />, {
      read_workspace_file: () => null,
      list_daily_memory_files: () => [
        { filename: "2026-01-01.md", date: "2026-01-01", sizeBytes: 10, preview: "first" },
        { filename: "2026-01-02.md", date: "2026-01-02", sizeBytes: 2048, preview: "second" },
      ],
      read_daily_memory_file: ({ filename }: { filename: string }) => new Promise((r) => (reads[filename] = r)),
      search_daily_memory_files: ({ query }: { query: string }) => [{ filename: "2026-01-02.md", date: "2026-01-02", sizeBytes: 2048, matchCount: 2, snippet: `…${query}…` }],
    });
    fireEvent.click(await screen.findByText("Daily Memory Files"));
    expect(await screen.findByText("2.0 KB")).toBeTruthy();

    // Two reads: the first one answering last is dropped.
    fireEvent.click(screen.getByText("first"));
    fireEvent.click(screen.getByText("second"));
    await waitFor(() => expect(Object.keys(reads)).toHaveLength(2));
    await act(async () => reads["2026-01-02.md"]("newest"));
    await act(async () => reads["2026-01-01.md"]("stale"));
    expect(await screen.findByRole("dialog", { name: "Edit 2026-01-02.md" })).toBeTruthy();
    expect((screen.getByRole("textbox", { name: "Edit 2026-01-02.md" }) as HTMLTextAreaElement).value).toBe("newest");
    fireEvent.click(screen.getAllByRole("button", { name: "Back" })[1]);

    vi.useFakeTimers({ shouldAdvanceTime: false });
    fireEvent.click(screen.getByRole("button", { name: /Full-text search/ }));
    const field = screen.getByRole("textbox", { name: "Search full content..." });
    fireEvent.change(field, { target: { value: "de" } });
    await act(async () => vi.advanceTimersByTime(200));
    fireEvent.change(field, { target: { value: " deploy " } });
    await act(async () => vi.advanceTimersByTime(299));
    expect(bridge.named("search_daily_memory_files")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(bridge.named("search_daily_memory_files").map((c) => c.args)).toEqual([{ query: "deploy" }]);
    vi.useRealTimers();
    expect(await screen.findByText("2 match(es)")).toBeTruthy();
    expect(screen.queryByText("first")).toBeNull();
  });
});

describe("daily memory, adding today's file", () => {
  it.each([[true], [false]])("today's file listed: %s", async (listed) => {
    const today = todayMemoryFile();
    const bridge = show(<WorkspaceView />, {
      read_workspace_file: () => null,
      list_daily_memory_files: () => (listed ? [{ filename: today, date: today.slice(0, 10), sizeBytes: 4, preview: "old" }] : []),
      read_daily_memory_file: () => "old notes",
      write_daily_memory_file: () => null,
    });
    fireEvent.click(await screen.findByText("Daily Memory Files"));
    await screen.findByText(listed ? "old" : "No daily memory files yet");
    fireEvent.click(screen.getByRole("button", { name: "Add Memory" }));
    const editor = (await screen.findByRole("textbox", { name: `Edit ${today}` })) as HTMLTextAreaElement;
    await waitFor(() => expect(editor.value).toBe(listed ? "old notes" : ""));
    expect(bridge.named("read_daily_memory_file")).toHaveLength(listed ? 1 : 0);
    expect(bridge.named("write_daily_memory_file")).toHaveLength(0);
  });
});

describe("Hermes memory", () => {
  it("drops unsaved drafts when the view closes", async () => {
    const answers = { get_hermes_memory_limits: () => ({}), get_config_dir: () => "/home/o/.hermes", get_hermes_memory: () => "stored" };
    show(<HermesMemoryView />, answers);
    const area = (await screen.findByRole("textbox", { name: "Agent Memory (MEMORY.md) content" })) as HTMLTextAreaElement;
    await waitFor(() => expect(area.value).toBe("stored"));
    fireEvent.change(area, { target: { value: "draft" } });
    cleanup();
    // Opened again, the file is read afresh instead of showing the dropped draft.
    const bridge = show(<HermesMemoryView />, answers);
    const again = (await screen.findByRole("textbox", { name: "Agent Memory (MEMORY.md) content" })) as HTMLTextAreaElement;
    await waitFor(() => expect(again.value).toBe("stored"));
    expect(bridge.named("get_hermes_memory")).toHaveLength(1);
  });

  it("counts against the limit, marks the draft changed and saves it", async () => {
    const bridge = show(<HermesMemoryView />, {
      get_hermes_memory_limits: () => ({ memory: 5, user: 9, userEnabled: false }),
      get_config_dir: () => "/home/octo/.hermes",
      get_hermes_memory: ({ kind }: { kind: string }) => (kind === "memory" ? "abc" : "me"),
      set_hermes_memory: () => null,
    });
    const area = (await screen.findByRole("textbox", { name: "Agent Memory (MEMORY.md) content" })) as HTMLTextAreaElement;
    await waitFor(() => expect(area.value).toBe("abc"));
    expect(await screen.findByText("2 of 5 characters remaining")).toBeTruthy();
    expect(screen.getByTestId("memory-path").textContent).toBe("~/.hermes/memories/MEMORY.md");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(await screen.findByText("No unsaved changes")).toBeTruthy();
    fireEvent.change(area, { target: { value: "abcde" } });
    expect(screen.getByText("0 of 5 characters remaining")).toBeTruthy();
    fireEvent.change(area, { target: { value: "abcdef" } });
    expect(screen.getByText("1 characters over the limit — Hermes will truncate on next load")).toBeTruthy();
    expect(screen.getByRole("img", { name: "Unsaved changes" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(bridge.named("set_hermes_memory")).toHaveLength(1));
    expect(bridge.named("set_hermes_memory")[0].args).toEqual({ kind: "memory", content: "abcdef" });
    await waitFor(() => expect(screen.queryByRole("img", { name: "Unsaved changes" })).toBeNull());

    fireEvent.click(screen.getByRole("tab", { name: /User Profile/ }));
    expect(await screen.findByText("Hermes will skip this memory until re-enabled")).toBeTruthy();
  });
});
