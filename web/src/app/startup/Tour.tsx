// The onboarding tour: ten steps over marked parts of the window, a highlight around each step's
// targets and a card beside it; keys move through it and some steps open their page.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { View } from "../../shell/storage";
import { cardPosition, highlightRect, type Rect } from "./logic";

export interface TourStep {
  id: string;
  // Marker selectors of the step's targets; the first found group is highlighted.
  targets: string[];
  page?: View;
}

export const TOUR_STEPS: readonly TourStep[] = [
  { id: "welcome", targets: [] },
  { id: "apps", targets: ['[data-tour="apps"]'] },
  { id: "providers", targets: ['[data-testid="provider-card"]', '[data-testid="empty-state"]'] },
  { id: "add", targets: ['[data-tour="add"]'] },
  { id: "modes", targets: ['[data-tour="modes"]'] },
  { id: "shared", targets: ['[data-tour="shared"]'] },
  { id: "appsPage", targets: ["#main"], page: "apps" },
  { id: "usage", targets: ["#main"], page: "usage" },
  { id: "accounts", targets: ["#main"], page: "auth" },
  { id: "more", targets: ['[data-tour="more"]'] },
];

const toRect = (r: DOMRect): Rect => ({ left: r.left, top: r.top, width: r.width, height: r.height });

// The part of an element that its scrolling ancestors leave visible.
function clipOf(el: Element): Rect {
  let clip: Rect = { left: 0, top: 0, width: window.innerWidth, height: window.innerHeight };
  for (let p = el.parentElement; p; p = p.parentElement) {
    const s = getComputedStyle(p);
    if (!/(auto|scroll|hidden)/.test(`${s.overflow}${s.overflowX}${s.overflowY}`)) continue;
    const r = p.getBoundingClientRect();
    const left = Math.max(clip.left, r.left), top = Math.max(clip.top, r.top);
    clip = { left, top, width: Math.max(0, Math.min(clip.left + clip.width, r.right) - left), height: Math.max(0, Math.min(clip.top + clip.height, r.bottom) - top) };
  }
  return clip;
}

// The first selector with elements: all of its elements (a step's marked group); the first
// provider card alone.
function findTargets(step: TourStep): Element[] {
  for (const sel of step.targets) {
    const found = Array.from(document.querySelectorAll(sel));
    if (found.length > 0) return step.id === "providers" ? found.slice(0, 1) : found;
  }
  return [];
}

export function Tour({ onClose, onShowPage }: { onClose(): void; onShowPage(view: View): void }) {
  const { t } = useTranslation();
  const [index, setIndex] = useState(0);
  const [box, setBox] = useState<Rect | null>(null);
  const [found, setFound] = useState(true);
  const card = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: 0, top: 0 });
  const step = TOUR_STEPS[index];
  const last = index === TOUR_STEPS.length - 1;

  // A step with a page shows it; other steps return to the provider list.
  useEffect(() => {
    onShowPage(step.page ?? "providers");
  }, [step, onShowPage]);

  useLayoutEffect(() => {
    let frame = 0;
    const measure = () => {
      const els = findTargets(step);
      setFound(els.length > 0 || step.targets.length === 0);
      const rect = highlightRect(els.map((el) => ({ rect: toRect(el.getBoundingClientRect()), clip: clipOf(el) })));
      setBox(rect);
      const c = card.current?.getBoundingClientRect();
      setPos(cardPosition(rect, { width: c?.width ?? 360, height: c?.height ?? 200 }, { width: window.innerWidth, height: window.innerHeight }));
    };
    const els = findTargets(step);
    els[0]?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
    // The page of a step may still be rendering: measure again on the next frames.
    const loop = (n: number) => {
      measure();
      if (n > 0) frame = requestAnimationFrame(() => loop(n - 1));
    };
    loop(10);
    window.addEventListener("resize", measure);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", measure);
    };
  }, [step]);

  const next = () => (last ? onClose() : setIndex((i) => i + 1));
  const back = () => setIndex((i) => Math.max(0, i - 1));
  const latest = useRef({ next, back, onClose });
  latest.current = { next, back, onClose };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        latest.current.onClose();
      } else if (e.key === "ArrowRight") {
        e.preventDefault();
        latest.current.next();
      } else if (e.key === "ArrowLeft") {
        e.preventDefault();
        latest.current.back();
      } else if (e.key === "Tab") {
        const buttons = Array.from(card.current?.querySelectorAll<HTMLButtonElement>("button:not([disabled])") ?? []);
        if (buttons.length === 0) return;
        e.preventDefault();
        const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
        const to = e.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : (at + 1) % buttons.length;
        buttons[to].focus();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
  useEffect(() => { card.current?.querySelector<HTMLButtonElement>("[data-primary]")?.focus(); }, [index]);

  const body =
    step.id === "welcome"
      ? [t("firstRunNotice.bodyDefault"), t("firstRunNotice.bodyBackup")]
      : [t(`tutorial.steps.${step.id}.body`)];
  const substitute = !found && (step.id === "modes" || step.id === "providers") ? t(`tutorial.steps.${step.id}.missing`) : null;
  return (
    <div className="fixed inset-0 z-[60]" data-testid="tour" data-step={step.id}>
      {box ? (
        <div
          className="pointer-events-none absolute rounded-md ring-2 ring-blue-500"
          style={{ left: box.left, top: box.top, width: box.width, height: box.height, boxShadow: "0 0 0 9999px rgba(0,0,0,0.45)" }}
          data-testid="tour-highlight"
        />
      ) : (
        <div className="absolute inset-0 bg-black/45" />
      )}
      <div
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-labelledby="tour-title"
        className="absolute w-[360px] max-w-[calc(100vw-24px)] rounded-lg bg-white p-4 shadow-xl dark:bg-zinc-900"
        style={{ left: pos.left, top: pos.top }}
      >
        <div className="text-xs text-zinc-500">{t("tutorial.counter", { current: index + 1, total: TOUR_STEPS.length })}</div>
        <h2 id="tour-title" className="mt-1 font-semibold">
          {step.id === "welcome" ? t("firstRunNotice.title") : t(`tutorial.steps.${step.id}.title`)}
        </h2>
        {(substitute ? [substitute] : body).map((p, i) => (
          <p key={i} className="mt-2 whitespace-pre-line text-sm text-zinc-600 dark:text-zinc-300">{p}</p>
        ))}
        <div className="mt-4 flex items-center gap-2">
          <button className="btn btn-sm" onClick={onClose}>{t("tutorial.skip")}</button>
          <div className="flex-1" />
          <button className="btn btn-sm" disabled={index === 0} onClick={back}>{t("tutorial.back")}</button>
          <button className="btn btn-primary btn-sm" data-primary onClick={next}>{last ? t("tutorial.getStarted") : t("tutorial.next")}</button>
        </div>
      </div>
    </div>
  );
}
