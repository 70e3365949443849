// The prompts page against a fake bridge: enabling over text that is in no prompt names the
// backup and offers no undo; a first enable on a missing file offers an undo that disables it;
// the chooser's counts, reloads held while the copy dialog is open, buttons disabled only once
// an operation lasts 300 ms, and Pi's outside-change warning and system files.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { installFakeBridge } from "../test/fakeBridge";
import { PromptsPage } from "./PromptsPage";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
beforeEach(() => localStorage.clear());
afterEach(cleanup);

function setup(file: string | null) {
  const prompts: Record<string, any> = { a: { id: "a", name: "Alpha", content: "alpha", enabled: false } };
  const bridge = installFakeBridge({
    get_prompts: () => ({ ...prompts }),
    get_current_prompt_file_content: () => file,
    get_prompt_file_location: () => ({ path: "/h/.claude/CLAUDE.md", displayPath: "~/.claude/CLAUDE.md" }),
    enable_prompt: ({ id }) => {
      if (file?.trim()) prompts["backup-1"] = { id: "backup-1", name: "Original prompt", content: file, enabled: false };
      for (const p of Object.values(prompts)) p.enabled = p.id === id;
      file = prompts[id].content;
      return null;
    },
    upsert_prompt: ({ id, prompt }) => {
      prompts[id] = prompt;
      if (!prompt.enabled) file = "";
      return null;
    },
  });
  render(<QueryClientProvider client={createQueryClient()}><PromptsPage visibleApps={["claude"]} initialApp="claude" /><Toaster /></QueryClientProvider>);
  return bridge;
}

describe("prompts page", () => {
  it("names the backup prompt and offers no undo", async () => {
    setup("text from elsewhere");
    fireEvent.click(await screen.findByRole("button", { name: "Enable Alpha" }));
    const toast = (await screen.findByText('Enabled "Alpha" and overwrote ~/.claude/CLAUDE.md')).closest("[data-sonner-toast]") as HTMLElement;
    expect(within(toast).getByText(/saved as "Original prompt"/)).toBeTruthy();
    expect(within(toast).queryByRole("button", { name: "Undo" })).toBeNull();
  });

  it("undoes a first enable on a missing file by disabling it again", async () => {
    const bridge = setup(null);
    fireEvent.click(await screen.findByRole("button", { name: "Enable Alpha" }));
    fireEvent.click(await screen.findByRole("button", { name: "Undo" }));
    await waitFor(() => expect(bridge.named("upsert_prompt").at(-1)?.args).toMatchObject({ id: "a", prompt: { enabled: false } }));
    await screen.findByRole("button", { name: "Enable Alpha" });
  });

  it("shows each tool's prompt count in the chooser, loaded when it opens", async () => {
    const bridge = installFakeBridge({
      get_prompts: ({ app }) => (app === "claude" ? { a: { id: "a", name: "A", content: "a", enabled: false } } : { x: {}, y: {} }),
      get_current_prompt_file_content: () => null,
      get_prompt_file_location: () => ({ path: "/h/x", displayPath: "~/x" }),
    });
    render(<QueryClientProvider client={createQueryClient()}><PromptsPage visibleApps={["claude", "codex", "claude-desktop"]} initialApp="claude" /></QueryClientProvider>);
    const chooser = await screen.findByRole("button", { name: /App: Claude Code\s*1/ });
    expect(bridge.named("get_prompts").filter((c) => c.args?.app === "codex")).toHaveLength(0);
    fireEvent.click(chooser);
    const codex = within(screen.getByRole("listbox")).getByRole("option", { name: /Codex/ });
    await waitFor(() => expect(codex.textContent).toContain("2"));
    expect(screen.getByText("Claude Desktop uses Claude Code's prompts.")).toBeTruthy();
  });

  it("holds a reload asked for while the copy dialog is open and runs it once afterwards", async () => {
    const bridge = installFakeBridge({
      get_prompts: () => ({ a: { id: "a", name: "Alpha", content: "alpha", enabled: false } }),
      get_current_prompt_file_content: () => null,
      get_prompt_file_location: () => ({ path: "/h/x", displayPath: "~/x" }),
    });
    render(<QueryClientProvider client={createQueryClient()}><PromptsPage visibleApps={["claude", "codex"]} initialApp="claude" /><Toaster /></QueryClientProvider>);
    fireEvent.click(await screen.findByRole("button", { name: "Copy to other apps" }));
    await screen.findByRole("dialog");
    const loads = () => bridge.named("get_prompts").filter((c) => c.args?.app === "claude").length;
    const before = loads();
    act(() => {
      window.dispatchEvent(new CustomEvent("prompt-imported", { detail: { app: "claude" } }));
      window.dispatchEvent(new Event("focus"));
    });
    expect(loads()).toBe(before);
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(loads()).toBe(before + 1));
  });

  it("disables the buttons only once an operation has lasted 300 ms", async () => {
    let release!: () => void;
    installFakeBridge({
      get_prompts: () => ({ a: { id: "a", name: "Alpha", content: "alpha", enabled: false } }),
      get_current_prompt_file_content: () => null,
      get_prompt_file_location: () => ({ path: "/h/x", displayPath: "~/x" }),
      enable_prompt: () => new Promise((r) => (release = () => r(null))),
    });
    render(<QueryClientProvider client={createQueryClient()}><PromptsPage visibleApps={["claude"]} initialApp="claude" /><Toaster /></QueryClientProvider>);
    const edit = await screen.findByRole("button", { name: "Edit Alpha" });
    await waitFor(() => expect((edit as HTMLButtonElement).disabled).toBe(false));
    const started = Date.now();
    fireEvent.click(screen.getByRole("button", { name: "Enable Alpha" }));
    expect((edit as HTMLButtonElement).disabled).toBe(false);
    await waitFor(() => expect((edit as HTMLButtonElement).disabled).toBe(true));
    expect(Date.now() - started).toBeGreaterThanOrEqual(290);
    await act(async () => release());
    await waitFor(() => expect((screen.getByRole("button", { name: "Edit Alpha" }) as HTMLButtonElement).disabled).toBe(false));
  });

  it("warns when Pi's AGENTS.md holds text in no library prompt, and saves it to the library", async () => {
    const bridge = installFakeBridge({
      get_prompts: () => ({ a: { id: "a", name: "Alpha", content: "alpha", enabled: false } }),
      get_current_prompt_file_content: () => "hand-written",
      get_prompt_file_location: () => ({ path: "/h/.pi/agent/AGENTS.md", displayPath: "~/.pi/agent/AGENTS.md" }),
      import_prompt_from_file: () => "imported-1",
    });
    render(<QueryClientProvider client={createQueryClient()}><PromptsPage visibleApps={["pi"]} initialApp="pi" /><Toaster /></QueryClientProvider>);
    const warning = await screen.findByTestId("pi-outside-change");
    expect(within(warning).getByText(/Its content \(12 B\) differs/)).toBeTruthy();
    fireEvent.click(within(warning).getByRole("button", { name: "Save to library" }));
    await waitFor(() => expect(bridge.named("import_prompt_from_file")).toHaveLength(1));
    await screen.findByText("Saved AGENTS.md to the library; the file is unchanged");
  });

  it("deletes a Pi system file with an Undo that writes it back, and saves an edit against the opened revision", async () => {
    const files: Record<string, any> = {
      system_append: { exists: true, content: "Be brief.", revision: "r1" },
      system_override: { exists: false, content: "", revision: "missing" },
    };
    const bridge = installFakeBridge({
      get_prompts: () => ({}),
      get_current_prompt_file_content: () => null,
      get_prompt_file_location: () => ({ path: "/h/.pi/agent/AGENTS.md", displayPath: "~/.pi/agent/AGENTS.md" }),
      get_pi_prompt_file: ({ kind }) => files[kind],
      replace_pi_prompt_file: ({ kind, content }) => (files[kind] = { exists: true, content, revision: "r2" }),
      delete_pi_prompt_file: ({ kind }) => void (files[kind] = { exists: false, content: "", revision: "missing" }),
    });
    render(<QueryClientProvider client={createQueryClient()}><PromptsPage visibleApps={["pi"]} initialApp="pi" /><Toaster /></QueryClientProvider>);
    fireEvent.click(await screen.findByRole("tab", { name: "System prompt" }));
    const row = await screen.findByTestId("pi-file-system_append");
    await within(row).findByText("Configured · 9 B");
    expect(within(screen.getByTestId("pi-file-system_override")).getByText("Not configured")).toBeTruthy();

    fireEvent.click(within(row).getByRole("button", { name: "Edit APPEND_SYSTEM.md" }));
    fireEvent.change(screen.getByRole("textbox", { name: "APPEND_SYSTEM.md" }), { target: { value: "Be very brief." } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await screen.findByText("APPEND_SYSTEM.md saved");
    expect(bridge.named("replace_pi_prompt_file")[0].args).toEqual({ kind: "system_append", expectedRevision: "r1", content: "Be very brief." });

    fireEvent.click(within(await screen.findByTestId("pi-file-system_append")).getByRole("button", { name: "Edit APPEND_SYSTEM.md" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete file" }));
    const toast = (await screen.findByText("Deleted APPEND_SYSTEM.md; Pi no longer appends it")).closest("[data-sonner-toast]") as HTMLElement;
    expect(bridge.named("delete_pi_prompt_file")[0].args).toEqual({ kind: "system_append", expectedRevision: "r2" });
    fireEvent.click(within(toast).getByRole("button", { name: "Undo" }));
    await screen.findByText("Wrote ~/.pi/agent/APPEND_SYSTEM.md back");
    expect(bridge.named("replace_pi_prompt_file")[1].args).toEqual({ kind: "system_append", expectedRevision: "missing", content: "Be very brief." });
  });
});
