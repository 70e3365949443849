// Pi's two system prompt files: their states, the editor that saves against the revision read
// when it opened, and deleting with an Undo that writes the old content back.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { promptsApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { useConfirm } from "../shell/confirm";
import { clearArea, useEditorArea } from "../shell/unsavedGuard";
import { codePoints, formatSize, RESULT_TOAST, UNDO_OUTCOME, utf8Bytes } from "./logic";

export type PiFileKind = "system_append" | "system_override";
interface Snapshot {
  exists: boolean;
  content: string;
  revision: string;
}
export const PI_FILES: { kind: PiFileKind; file: string; recommended: boolean }[] = [
  { kind: "system_append", file: "APPEND_SYSTEM.md", recommended: true },
  { kind: "system_override", file: "SYSTEM.md", recommended: false },
];
const TOAST = RESULT_TOAST;

export function PiSystemFiles({ run, disabled }: { run: <T>(fn: () => Promise<T>) => Promise<T | undefined>; disabled: boolean }) {
  const { t } = useTranslation();
  const [snaps, setSnaps] = useState<Record<string, Snapshot | "failed" | undefined>>({});
  const [editing, setEditing] = useState<PiFileKind | null>(null);

  const read = useCallback(async (kind: PiFileKind) => {
    try {
      const s = (await promptsApi.getPiPromptFile(kind)) as Snapshot;
      setSnaps((m) => ({ ...m, [kind]: s }));
      return s;
    } catch {
      setSnaps((m) => ({ ...m, [kind]: "failed" }));
      return null;
    }
  }, []);
  useEffect(() => {
    for (const f of PI_FILES) void read(f.kind);
  }, [read]);

  const remove = (kind: PiFileKind, file: string, snap: Snapshot) =>
    run(async () => {
      try {
        await promptsApi.deletePiPromptFile(kind, snap.revision);
      } catch (e) {
        toast.error(errorText(e) || t("prompts.piSystem.deleteFailed"), { id: TOAST });
        await read(kind);
        return;
      }
      await read(kind);
      setEditing(null);
      const undoable = snap.content.trim() !== "";
      let undoing = false;
      toast.success(t(kind === "system_append" ? "prompts.piSystem.deletedAppend" : "prompts.piSystem.deletedOverride"), {
        id: TOAST,
        closeButton: true,
        duration: undoable ? 10000 : 4000,
        description: t(undoable ? "prompts.piSystem.undoable" : "prompts.piSystem.notUndoable") + t("prompts.piSystem.reloadNote"),
        action: undoable
          ? {
              label: t("prompts.undo"),
              onClick: (event) => {
                // Kept open until the outcome replaces it (see the prompts page's result toast).
                event.preventDefault();
                if (undoing) return;
                undoing = true;
                void run(async () => {
                  try {
                    await promptsApi.replacePiPromptFile(kind, "missing", snap.content);
                    toast.success(t("prompts.piSystem.restored", { filename: file }), UNDO_OUTCOME);
                  } catch (e) {
                    toast.error(t("prompts.undoFailed", { reason: errorText(e) || t("prompts.unknown") }), UNDO_OUTCOME);
                  }
                  await read(kind);
                });
              },
            }
          : undefined,
      });
    });

  const open = editing ? PI_FILES.find((f) => f.kind === editing)! : null;
  const openSnap = editing ? snaps[editing] : undefined;
  if (open && openSnap && openSnap !== "failed")
    return <PiFileEditor kind={open.kind} file={open.file} snapshot={openSnap} run={run} onClose={() => setEditing(null)} onStored={(s) => setSnaps((m) => ({ ...m, [open.kind]: s }))} reread={() => read(open.kind)} onDelete={() => void remove(open.kind, open.file, openSnap)} />;

  return (
    <ul aria-label={t("prompts.piSystem.list")} className="text-sm" data-testid="pi-system-files">
      {PI_FILES.map((f) => {
        const s = snaps[f.kind];
        const state = s === undefined ? t("prompts.loading")
          : s === "failed" ? t("prompts.piSystem.unavailable")
          : !s.exists ? t("prompts.piSystem.notConfigured")
          : !s.content.trim() ? t("prompts.piSystem.configuredEmpty")
          : t("prompts.piSystem.configured", { size: formatSize(utf8Bytes(s.content)) });
        const title = f.kind === "system_append" ? "append" : "override";
        return (
          <li key={f.kind} data-testid={`pi-file-${f.kind}`} className="flex items-center gap-2 border-t border-zinc-200 py-2 dark:border-zinc-800">
            <div className="min-w-0 flex-1">
              <span className="font-medium">{t(`prompts.piSystem.${title}Title`)}</span>
              <span className="ml-2 font-mono text-xs text-zinc-500">{f.file}</span>
              {f.recommended && <span className="ml-2 rounded bg-emerald-100 px-1 text-xs text-emerald-800">{t("prompts.piSystem.recommended")}</span>}
              <div className="text-xs text-zinc-500">{t(`prompts.piSystem.${title}Desc`)}</div>
              <div className="text-xs" role="status">{state}</div>
            </div>
            {s === "failed" ? (
              <button className="btn btn-sm" onClick={() => void read(f.kind)}>{t("prompts.pi.refresh")}</button>
            ) : (
              <button className="btn btn-sm" disabled={disabled || s === undefined} aria-label={`${t(s?.exists ? "prompts.edit" : "prompts.piSystem.create")} ${f.file}`} onClick={() => setEditing(f.kind)}>
                {t(s?.exists ? "prompts.edit" : "prompts.piSystem.create")}
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}

function PiFileEditor({ kind, file, snapshot, run, onClose, onStored, reread, onDelete }: {
  kind: PiFileKind;
  file: string;
  snapshot: Snapshot;
  run: <T>(fn: () => Promise<T>) => Promise<T | undefined>;
  onClose: () => void;
  onStored: (s: Snapshot) => void;
  reread: () => Promise<unknown>;
  onDelete: () => void;
}) {
  const { t } = useTranslation();
  const confirm = useConfirm();
  // The file as it was when the editor opened: saving checks it is still that revision.
  const [opened] = useState(snapshot);
  const [content, setContent] = useState(snapshot.content);
  const [attempted, setAttempted] = useState(false);
  const [saving, setSaving] = useState(false);
  const creatingOverride = kind === "system_override" && !opened.exists;
  const blank = !content.trim();
  useEditorArea("pi-system-file");

  const save = () =>
    run(async () => {
      setAttempted(true);
      if (blank) return;
      if (opened.exists && content === opened.content) return onClose();
      if (creatingOverride && !(await confirm({ title: t("prompts.piSystem.confirmTitle", { filename: file }), message: t("prompts.piSystem.confirmBody", { filename: file }), confirmText: t("prompts.piSystem.saveConfigure"), variant: "info" }))) return;
      setSaving(true);
      try {
        const next = (await promptsApi.replacePiPromptFile(kind, opened.revision, content)) as Snapshot;
        clearArea("pi-system-file");
        onStored(next);
        toast.success(t("prompts.piSystem.saved", { filename: file }), { id: TOAST, description: t("prompts.note.pi"), closeButton: true });
        onClose();
      } catch (e) {
        toast.error(errorText(e) || t("prompts.piSystem.saveFailed"), { id: TOAST });
        await reread();
      } finally {
        setSaving(false);
      }
    });

  return (
    <div className="flex min-h-0 flex-1 flex-col text-sm" data-editor-area="pi-system-file" data-testid="pi-file-editor" onKeyDown={(e) => e.key === "Escape" && !saving && onClose()}>
      <div className="mb-2 flex items-center gap-2">
        <button className="btn btn-sm" disabled={saving} onClick={onClose}>{t("prompts.back")}</button>
        <h2 className="font-semibold">{t(opened.exists ? "prompts.piSystem.editTitle" : "prompts.piSystem.createTitle", { filename: file })}</h2>
      </div>
      {kind === "system_override" && <p role="note" className="mb-2 rounded bg-amber-50 p-2 text-xs text-amber-900">{t("prompts.piSystem.overrideWarning")}</p>}
      <textarea aria-label={file} className="min-h-[240px] flex-1 rounded border border-zinc-300 p-2 font-mono text-xs dark:border-zinc-700 dark:bg-zinc-900" value={content} onChange={(e) => setContent(e.target.value)} />
      <span className="text-xs text-zinc-500">{t("prompts.counter", { chars: codePoints(content), size: formatSize(utf8Bytes(content)) })}</span>
      {attempted && blank && <span role="alert" className="text-xs text-red-600">{t("prompts.piSystem.blank")}</span>}
      <div className="mt-2 flex items-center gap-2">
        {opened.exists && <button className="btn btn-sm text-red-600" disabled={saving} onClick={onDelete}>{t("prompts.piSystem.deleteFile")}</button>}
        <div className="flex-1" />
        <button className="btn btn-primary" disabled={saving} onClick={() => void save()}>
          {saving ? t("prompts.saving") : creatingOverride ? t("prompts.piSystem.saveConfigure") : t("prompts.save")}
        </button>
      </div>
    </div>
  );
}
