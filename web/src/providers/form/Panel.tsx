// The full-page panel the provider form opens in: a header with the back button, a scrolling
// body and a footer. Escape closes only the top-most panel, and only when nothing else handled
// the key and the focus is not in an editable field. While a panel is open the page behind
// does not scroll.
import { useEffect, useRef, type ReactNode } from "react";

const stack: number[] = [];
let nextId = 1;

function editable(el: Element | null): boolean {
  if (!el) return false;
  const h = el as HTMLElement;
  if (h.isContentEditable || h.closest?.("[contenteditable=true], .cm-editor")) return true;
  return ["INPUT", "TEXTAREA", "SELECT"].includes(h.tagName);
}

export function usePanelEscape(open: boolean, onEscape: () => void) {
  const cb = useRef(onEscape);
  cb.current = onEscape;
  useEffect(() => {
    if (!open) return;
    const id = nextId++;
    stack.push(id);
    const prevOverflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    const on = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      if (stack[stack.length - 1] !== id) return;
      if (editable(document.activeElement)) return;
      // A dialog opened above the panel takes the key itself.
      if (document.querySelector("[role=dialog][data-state=open], [role=alertdialog][data-state=open]")) return;
      e.preventDefault();
      cb.current();
    };
    window.addEventListener("keydown", on);
    return () => {
      window.removeEventListener("keydown", on);
      const i = stack.indexOf(id);
      if (i >= 0) stack.splice(i, 1);
      if (stack.length === 0) document.body.style.overflow = prevOverflow;
    };
  }, [open]);
}

export function Panel(props: {
  title: string;
  subtitle?: string;
  backLabel: string;
  onBack(): void;
  onClose(): void;
  footer?: ReactNode;
  children: ReactNode;
}) {
  usePanelEscape(true, props.onClose);
  return (
    <div role="region" aria-label={props.title} className="fixed inset-0 z-40 flex flex-col bg-white dark:bg-zinc-950">
      <header className="flex items-center gap-3 border-b border-zinc-200 px-4 py-3 dark:border-zinc-800">
        <button type="button" className="btn btn-sm" onClick={props.onBack}>
          ← {props.backLabel}
        </button>
        <div className="min-w-0">
          <h2 className="truncate text-base font-semibold">{props.title}</h2>
          {props.subtitle && <p className="truncate text-xs text-zinc-500">{props.subtitle}</p>}
        </div>
      </header>
      <div className="flex-1 overflow-y-auto px-6 py-4">{props.children}</div>
      {props.footer && (
        <footer className="flex h-14 shrink-0 items-center justify-end gap-2 border-t border-zinc-200 px-4 dark:border-zinc-800">
          {props.footer}
        </footer>
      )}
    </div>
  );
}
