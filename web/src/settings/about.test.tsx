// The About section's maker links: the sites, their fixed text and the source button exist only
// when the web build sets their addresses.
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { relaySites, relaySourcePage } from "../providers/presets/relay";
import { renderSettings } from "./testing";

// The web build's settings as the page reads them when a call passes none.
const build = vi.hoisted(() => ({ vars: {} as Record<string, string> }));
vi.mock("../providers/presets/relay", async (original) => {
  const m = await original<typeof import("../providers/presets/relay")>();
  return {
    ...m,
    relaySites: (vars?: Record<string, string>) => m.relaySites(vars ?? build.vars),
    relaySourcePage: (vars?: Record<string, string>) => m.relaySourcePage(vars ?? build.vars),
  };
});
afterEach(() => {
  build.vars = {};
});

describe("the maker's sites and source page", () => {
  it.each([
    [{}, [], ""],
    [{ VITE_RELAY_MAIN_WEB: "https://w.test", VITE_RELAY_MAIN_API: "" }, [], ""],
    [{ VITE_RELAY_BACKUP_WEB: " https://b.test ", VITE_RELAY_BACKUP_API: "https://api.b.test", VITE_RELAY_SOURCE_PAGE: "ftp://src.test" }, ["backup"], ""],
    [{ VITE_RELAY_MAIN_WEB: "https://w.test", VITE_RELAY_MAIN_API: "https://a.test", VITE_RELAY_SOURCE_PAGE: "https://src.test/q" }, ["main"], "https://src.test/q"],
  ])("%j gives sites %j and source page %j", (vars, ids, source) => {
    expect(relaySites(vars).map((s) => s.id)).toEqual(ids);
    expect(relaySourcePage(vars)).toBe(source);
  });

  it("with none set the cards, the site text and the source button are hidden", async () => {
    renderSettings("about", {}, { is_portable_mode: () => false });
    await screen.findByTestId("about-version");
    expect(screen.queryByTestId("about-site-main")).toBeNull();
    expect(screen.queryByTestId("about-site-backup")).toBeNull();
    expect(screen.queryByTestId("about-sites-text")).toBeNull();
    expect(screen.queryByTestId("about-source")).toBeNull();
    expect(screen.getByText("Open-source licences and copyright notices")).toBeTruthy();
  });

  it("with the build settings set, the card shows both addresses and the buttons open the pages", async () => {
    build.vars = {
      VITE_RELAY_MAIN_WEB: "https://www.relay.test",
      VITE_RELAY_MAIN_API: "https://api.relay.test",
      VITE_RELAY_MAIN_GUIDE: "https://www.relay.test/guide",
      VITE_RELAY_SOURCE_PAGE: "https://src.relay.test/tallowby",
    };
    const { bridge } = renderSettings("about", {}, { is_portable_mode: () => true, open_external: () => null });
    const card = await screen.findByTestId("about-site-main");
    await waitFor(() => expect(screen.getByTestId("about-version").textContent).toBe("v4.0.50-qm1 · Quillmark 2026.12.08.1 · Portable"));
    expect(screen.getByTestId("about-sites-text")).toBeTruthy();
    expect(screen.queryByTestId("about-site-backup")).toBeNull();
    expect(within(card).getByText("www.relay.test")).toBeTruthy();
    // The two address lines, with their ideographic space kept.
    const lines = [...card.querySelectorAll(".font-mono")].map((e) => e.textContent);
    expect(lines).toEqual(["Codex\u3000https://api.relay.test/v1", "Claude Code\u3000https://api.relay.test"]);
    fireEvent.click(within(card).getByRole("button", { name: "Open Main site" }));
    fireEvent.click(within(card).getByRole("button", { name: "Main site guide" }));
    fireEvent.click(screen.getByTestId("about-source"));
    await waitFor(() => expect(bridge.named("open_external")).toHaveLength(3));
    expect(bridge.named("open_external").map((c) => c.args!.url)).toEqual([
      "https://www.relay.test", "https://www.relay.test/guide", "https://src.relay.test/tallowby",
    ]);
  });
});

describe("taking the onboarding tour again", () => {
  it("the About button sends the window event the application root starts the tour on", async () => {
    renderSettings("about", {}, { is_portable_mode: () => false });
    const started = vi.fn();
    window.addEventListener("tallowby:onboarding-tour-start", started);
    try {
      fireEvent.click(await screen.findByRole("button", { name: "Take the tour again" }));
      expect(started).toHaveBeenCalledTimes(1);
    } finally {
      window.removeEventListener("tallowby:onboarding-tour-start", started);
    }
  });
});
