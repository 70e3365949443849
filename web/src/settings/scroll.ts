// Bringing a tool's card into view: the smallest scroll that shows it whole with a margin, an
// eased animation the user can cancel, then a short flash of its outline.

const MARGIN = 8;
const DURATION = 350;
const NAV_KEYS = ["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "];

// The scroll position that shows the card, or null when it stays where it is: a card already
// inside, or one taller than the area that overlaps both edges, does not move.
export function scrollTargetFor(
  view: { top: number; height: number; scrollTop: number; scrollHeight: number },
  card: { top: number; height: number },
): number | null {
  const top = card.top - view.top; // relative to the visible area
  const bottom = top + card.height;
  const fitsTop = top >= MARGIN, fitsBottom = bottom <= view.height - MARGIN;
  if (fitsTop && fitsBottom) return null;
  if (top < MARGIN && bottom > view.height - MARGIN) return null;
  const delta = !fitsTop || card.height > view.height - 2 * MARGIN ? top - MARGIN : bottom - (view.height - MARGIN);
  const max = Math.max(0, view.scrollHeight - view.height);
  const target = Math.min(max, Math.max(0, view.scrollTop + delta));
  return target === view.scrollTop ? null : target;
}

const easeOut = (x: number) => 1 - Math.pow(1 - x, 3);

function flash(card: HTMLElement) {
  card.animate?.(
    [{ boxShadow: "0 0 0 0 rgba(2,132,199,0)" }, { boxShadow: "0 0 0 2px rgba(2,132,199,1)" }, { boxShadow: "0 0 0 0 rgba(2,132,199,0)" }],
    { duration: 650, iterations: 2 },
  );
}

// Returns the cancel function.
export function scrollCardIntoView(area: HTMLElement, card: HTMLElement): () => void {
  const a = area.getBoundingClientRect(), c = card.getBoundingClientRect();
  const target = scrollTargetFor({ top: a.top, height: area.clientHeight, scrollTop: area.scrollTop, scrollHeight: area.scrollHeight }, { top: c.top, height: c.height });
  if (target === null) {
    flash(card);
    return () => undefined;
  }
  const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
  if (reduced) {
    area.scrollTop = target;
    flash(card);
    return () => undefined;
  }
  const start = area.scrollTop;
  const began = performance.now();
  let frame = 0;
  let expected = start;
  let cancelled = false;
  const stop = () => {
    cancelled = true;
    cancelAnimationFrame(frame);
    area.removeEventListener("wheel", stop);
    area.removeEventListener("touchstart", stop);
    area.removeEventListener("pointerdown", stop);
    area.removeEventListener("scroll", onScroll);
    window.removeEventListener("keydown", onKey, true);
  };
  const onKey = (e: KeyboardEvent) => {
    const el = e.target as HTMLElement | null;
    const editable = el && (el.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName));
    if (!editable && NAV_KEYS.includes(e.key)) stop();
  };
  // A scroll that is not ours (someone else moved the area) ends the animation.
  const onScroll = () => {
    if (Math.abs(area.scrollTop - expected) > 2) stop();
  };
  area.addEventListener("wheel", stop, { passive: true });
  area.addEventListener("touchstart", stop, { passive: true });
  area.addEventListener("pointerdown", stop);
  area.addEventListener("scroll", onScroll);
  window.addEventListener("keydown", onKey, true);
  const step = (now: number) => {
    if (cancelled) return;
    const x = Math.min(1, (now - began) / DURATION);
    expected = Math.round(start + (target - start) * easeOut(x));
    area.scrollTop = expected;
    if (x < 1) frame = requestAnimationFrame(step);
    else {
      stop();
      flash(card);
    }
  };
  frame = requestAnimationFrame(step);
  return stop;
}
