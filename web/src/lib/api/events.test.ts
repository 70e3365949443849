import { QueryClient } from "@tanstack/react-query";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { installFakeBridge } from "../../test/fakeBridge";
import { handlers } from "./events";
import { qk } from "./queries";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn(), warning: vi.fn(), info: vi.fn() } }));
const t = (k: string, v?: Record<string, unknown>) => `${k}${v ? JSON.stringify(v) : ""}`;

describe("root events", () => {
  let qc: QueryClient;
  beforeEach(() => {
    qc = new QueryClient();
    vi.clearAllMocks();
  });

  it.each([
    [{ migratedStateRows: 0, migratedJsonlFiles: 3 }, 3],
    [{ migratedStateRows: 2, migratedJsonlFiles: 3 }, 2],
    [{ migratedStateRows: 0, migratedJsonlFiles: 0 }, null],
  ])("codex migration %j toasts count %s", (payload, count) => {
    installFakeBridge();
    handlers(qc, { t, onTrayNavigate: () => {} })["codex-unify-migration-finished"](payload);
    if (count === null) expect(toast.success).not.toHaveBeenCalled();
    else expect(vi.mocked(toast.success).mock.calls[0][0]).toContain(`"count":${count}`);
  });

  it("a manual sync error refreshes the settings without a toast; an automatic one toasts", async () => {
    installFakeBridge();
    qc.setQueryData(qk.settings(), { a: 1 });
    const h = handlers(qc, { t, onTrayNavigate: () => {} });
    h["webdav-sync-status-updated"]({ source: "manual", status: "error", error: "x" });
    expect(qc.getQueryState(qk.settings())?.isInvalidated).toBe(true);
    expect(toast.error).not.toHaveBeenCalled();
    h["s3-sync-status-updated"]({ source: "auto", status: "error", error: "" });
    expect(vi.mocked(toast.error).mock.calls[0][0]).toContain("common.unknown");
    h["webdav-sync-status-updated"](null);
  });

  it("a usage cache update fills the cache without a fetch", () => {
    const bridge = installFakeBridge();
    const h = handlers(qc, { t, onTrayNavigate: () => {} });
    h["usage-cache-updated"]({ kind: "script", appType: "claude", providerId: "p1", data: { success: true } });
    h["usage-cache-updated"]({ kind: "other", appType: "claude", providerId: "p1", data: 1 });
    expect(qc.getQueryData(qk.usageScript("p1", "claude"))).toEqual({ success: true });
    expect(bridge.calls).toEqual([]);
  });

  it("every tray-navigate takes the request once; an unrecognised result navigates nowhere", async () => {
    const results = [{ app: "codex" }, null];
    const bridge = installFakeBridge({ take_tray_navigation: () => results.shift() });
    const nav = vi.fn();
    const h = handlers(qc, { t, onTrayNavigate: nav });
    h["tray-navigate"](null);
    h["tray-navigate"](null);
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.named("take_tray_navigation")).toHaveLength(2);
    expect(nav.mock.calls).toEqual([[{ app: "codex" }], [null]]);
  });
});
