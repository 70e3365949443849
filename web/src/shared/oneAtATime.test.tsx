import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { isNavigationBlocked } from "../shell/navigationBlock";
import { useOneAtATime } from "./oneAtATime";

describe("one write at a time", () => {
  it("ignores a second request while one runs and blocks navigation until it ends", async () => {
    const { result } = renderHook(() => useOneAtATime());
    let release!: () => void;
    let first!: Promise<unknown>;
    act(() => {
      first = result.current.run(() => new Promise<void>((r) => (release = r)));
    });
    expect(isNavigationBlocked()).toBe(true);
    let ran = false;
    await act(async () => {
      expect(await result.current.run(async () => (ran = true))).toBeUndefined();
    });
    expect(ran).toBe(false);
    await act(async () => {
      release();
      await first;
    });
    expect(isNavigationBlocked()).toBe(false);
    expect(result.current.busy).toBe(false);
  });

  it("releases the block when the write fails", async () => {
    const { result } = renderHook(() => useOneAtATime());
    await act(async () => {
      await result.current.run(async () => { throw new Error("x"); }).catch(() => {});
    });
    expect(isNavigationBlocked()).toBe(false);
  });
});
