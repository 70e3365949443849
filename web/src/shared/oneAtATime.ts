// One writing operation at a time: a request while one runs is ignored. `busy` drives the
// disabled state of the view's writing actions; navigation is blocked while one runs.
import { useCallback, useRef, useState } from "react";
import { blockNavigation } from "../shell/navigationBlock";

export function useOneAtATime() {
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const run = useCallback(async <T,>(fn: () => Promise<T>): Promise<T | undefined> => {
    if (running.current) return undefined;
    running.current = true;
    setBusy(true);
    const release = blockNavigation();
    try {
      return await fn();
    } finally {
      release();
      running.current = false;
      setBusy(false);
    }
  }, []);
  return { busy, run, isRunning: () => running.current };
}
