// Views that run a write report it here; while any does, the shell refuses navigation.
let holds = 0;

export function blockNavigation(): () => void {
  holds++;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    holds--;
  };
}

export const isNavigationBlocked = () => holds > 0;
