// The unsaved-changes guard: editor areas (elements marked `data-editor-area`) count as changed
// after a text input or change event inside them, or a click on a checkable control or an
// element marked `data-edit`; parts marked `data-guard-ignore` never count. A saved editor
// clears its mark with `clearArea`; an editor that closes (`useEditorArea`) or is no longer on the
// page takes its mark with it, so only an editor still open with changes asks before leaving.
import { useEffect } from "react";

const dirty = new Set<string>();

function areaOf(el: EventTarget | null): string | null {
  const node = el instanceof Element ? el : null;
  if (!node || node.closest("[data-guard-ignore]")) return null;
  return node.closest<HTMLElement>("[data-editor-area]")?.dataset.editorArea ?? null;
}

const CHECKABLE =
  'input[type=checkbox],input[type=radio],[role=switch],[role=radio],[role=checkbox],[role=option],[role=menuitemcheckbox],[role=menuitemradio],button[aria-pressed],[data-edit]';

export function installUnsavedTracking(doc: Document = document) {
  const mark = (e: Event) => {
    const area = areaOf(e.target);
    if (area) dirty.add(area);
  };
  doc.addEventListener("input", mark, true);
  doc.addEventListener("change", mark, true);
  doc.addEventListener(
    "click",
    (e) => {
      const target = e.target instanceof Element ? e.target.closest(CHECKABLE) : null;
      if (target) mark({ target } as unknown as Event);
    },
    true,
  );
}

export function hasUnsavedChanges(doc: Document = document): boolean {
  const open = new Set([...doc.querySelectorAll<HTMLElement>("[data-editor-area]")].map((el) => el.dataset.editorArea));
  for (const area of [...dirty]) if (!open.has(area)) dirty.delete(area);
  return dirty.size > 0;
}
export const clearArea = (area: string) => dirty.delete(area);
export const clearAllAreas = () => dirty.clear();

// An editor area's mark lives no longer than the editor.
export function useEditorArea(area: string) {
  useEffect(() => () => void dirty.delete(area), [area]);
}
