// The picker on screen: family rows that match through some versions, the empty result, and
// picking a family version.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../../i18n";
import { createQueryClient } from "../../lib/api/queries";
import { installFakeBridge } from "../../test/fakeBridge";
import { PresetPicker } from "./PresetPicker";
import { presetsFor } from "./tables";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(cleanup);

function show(onPick: (p: any, family?: any[]) => void = () => {}) {
  installFakeBridge({});
  render(
    <QueryClientProvider client={createQueryClient()}>
      <PresetPicker app="claude" presets={presetsFor("claude")} onPick={onPick} />
    </QueryClientProvider>,
  );
  return screen.getByLabelText("Search name or URL, e.g. kimi, zhipu, openrouter");
}

describe("preset picker", { timeout: 30_000 }, () => {
  it("kimi coding keeps the Kimi row and says which versions matched; picking it passes the family", () => {
    let picked: any = null, family: any[] | undefined;
    const search = show((p, f) => ((picked = p), (family = f)));
    fireEvent.change(search, { target: { value: "kimi coding" } });
    fireEvent.click(screen.getByText("Matches Kimi For Coding and 1 more"));
    expect(picked.name).toBe("Kimi For Coding");
    expect(family!.map((v) => v.name)).toEqual(["Kimi", "Kimi Global", "Kimi For Coding", "Kimi For Coding Global"]);
  });

  it("no match offers a custom configuration", () => {
    let picked: any = "unset";
    const search = show((p) => (picked = p));
    fireEvent.change(search, { target: { value: "no-such-vendor" } });
    expect(screen.getByText("Nothing found for “no-such-vendor”")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Add with a custom config" }));
    expect(picked).toBeNull();
  });

  it("the sign-in group lists rows that say which account they use", () => {
    show();
    fireEvent.click(screen.getByRole("button", { name: /^Account sign-in/ }));
    expect(screen.getByText("Sign in with a GitHub Copilot account")).toBeTruthy();
  });
});
