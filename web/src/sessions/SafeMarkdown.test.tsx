import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installFakeBridge } from "../test/fakeBridge";
import { SafeMarkdown } from "./SafeMarkdown";

describe("transcript Markdown", () => {
  it("renders raw HTML, script links and handlers inert", () => {
    const { container } = render(
      <SafeMarkdown text={'Hi <img src=x onerror="alert(1)"> <script>alert(2)</script>\n\n[click](javascript:alert(3)) [data](data:text/html,x)'} />,
    );
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("script")).toBeNull();
    expect(container.querySelector("[onerror]")).toBeNull();
    expect(container.querySelectorAll("a")).toHaveLength(0);
    expect(container.querySelectorAll("[data-inert-link]")).toHaveLength(2);
  });

  it("opens web links only through the shell's opener", async () => {
    const bridge = installFakeBridge({ open_external: () => null });
    render(<SafeMarkdown text="see [docs](https://example.com/a)" />);
    const link = screen.getByText("docs");
    expect(link.getAttribute("href")).toBe("https://example.com/a");
    expect(fireEvent.click(link)).toBe(false);
    await Promise.resolve();
    expect(bridge.named("open_external").map((c) => c.args)).toEqual([{ url: "https://example.com/a" }]);
  });

  it("loads a remote image only on request", () => {
    const { container } = render(<SafeMarkdown text="![chart](https://example.com/c.png) ![local](file:///etc/x.png)" />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toContain("[local]");
    fireEvent.click(screen.getByTestId("load-remote-image"));
    expect(container.querySelector("img")?.getAttribute("src")).toBe("https://example.com/c.png");
  });
});
