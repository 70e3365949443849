// The prompts page against a fake bridge: enabling over text that is in no prompt names the
// backup and offers no undo; a first enable on a missing file offers an undo that disables it.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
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
});
