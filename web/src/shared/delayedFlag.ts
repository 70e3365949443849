// A busy flag shown only once it has lasted a while, so short operations don't make the view's
// buttons flicker; it drops at once when the work ends.
import { useEffect, useState } from "react";

export function useDelayedFlag(on: boolean, delayMs: number): boolean {
  const [late, setLate] = useState(false);
  useEffect(() => {
    if (!on) {
      setLate(false);
      return;
    }
    const timer = setTimeout(() => setLate(true), delayMs);
    return () => clearTimeout(timer);
  }, [on, delayMs]);
  return on && late;
}
