// The browser's context menu shows only where text is chosen or edited. Returns the remover.
export function installContextMenuSuppression(): () => void {
  const on = (e: MouseEvent) => {
    const el = e.target as HTMLElement | null;
    if (window.getSelection()?.toString()) return;
    if (el?.closest("input,textarea,select,[contenteditable=true],pre,code,.cm-editor,[data-selectable]")) return;
    e.preventDefault();
  };
  document.addEventListener("contextmenu", on);
  return () => document.removeEventListener("contextmenu", on);
}
