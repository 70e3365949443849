// Pi's slash-command templates: the list, and the editor with the slug rules and the notes read
// from and written back to the front matter.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { promptsApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { clearArea, useEditorArea } from "../shell/unsavedGuard";
import { codePoints, formatSize, frontValue, readTemplate, utf8Bytes, slugProblem, templatePreview, writeTemplate } from "./logic";
import { HelpMark } from "../shared/icons";

interface Template {
  slug: string;
  content: string;
  revision: string;
}

export function PiTemplates() {
  const { t } = useTranslation();
  const [list, setList] = useState<Template[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [editing, setEditing] = useState<Template | "new" | null>(null);
  const [query, setQuery] = useState("");
  const [menu, setMenu] = useState<string | null>(null);
  const load = useCallback(async () => {
    try {
      setList((await promptsApi.listPiPromptTemplates()) as Template[]);
      setFailed(false);
    } catch {
      setFailed(true);
    }
  }, []);
  useEffect(() => void load(), [load]);

  const remove = async (tp: Template) => {
    try {
      await promptsApi.deletePiPromptTemplate(tp.slug, tp.revision);
      toast.success(t("prompts.pi.deleted", { slug: tp.slug }), {
        description: t("prompts.pi.deletedDetail", { slug: tp.slug }),
        action: {
          label: t("prompts.undo"),
          onClick: () => void promptsApi.upsertPiPromptTemplate(tp.slug, null, "missing", tp.content).then(() => { toast.success(t("prompts.pi.restored", { slug: tp.slug })); void load(); }, (e) => toast.error(errorText(e))),
        },
      });
    } catch (e) {
      toast.error(errorText(e) || t("prompts.pi.deleteFailed"));
    }
    await load();
  };

  if (editing) return <TemplateEditor template={editing === "new" ? null : editing} others={(list ?? []).map((x) => x.slug).filter((s) => editing === "new" || s !== editing.slug)} onClose={() => setEditing(null)} onSaved={load} />;
  const q = query.trim().toLowerCase();
  const shown = (list ?? []).filter((tp) => !q || [tp.slug, frontValue(tp.content, "description") ?? "", frontValue(tp.content, "argument-hint") ?? "", tp.content].some((v) => v.toLowerCase().includes(q)));
  const copyCommand = (slug: string) =>
    void navigator.clipboard.writeText(`/${slug}`).then(() => toast.success(t("prompts.pi.copiedCommand", { slug })), () => toast.error(t("prompts.copyFailed")));
  return (
    <div className="text-sm" data-testid="pi-templates">
      <div className="mb-2 flex items-center justify-end gap-2">
        {!!list?.length && (
          <input type="search" className="w-[220px] rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900" placeholder={t("prompts.pi.searchTemplates")} aria-label={t("prompts.pi.searchTemplates")} value={query} onChange={(e) => setQuery(e.target.value)} />
        )}
        <button className="btn btn-sm btn-primary" onClick={() => setEditing("new")}>{t("prompts.pi.newTemplate")}</button>
      </div>
      {failed ? <p role="alert">{t("prompts.pi.loadFailed")} <button className="btn btn-sm" onClick={() => void load()}>{t("prompts.pi.refresh")}</button></p>
        : list === null ? <p role="status">{t("prompts.loading")}</p>
        : list.length === 0 ? <div><p className="font-semibold">{t("prompts.pi.emptyTitle")}</p><p>{t("prompts.pi.emptyBody")}</p><button className="btn btn-sm" onClick={() => setEditing("new")}>{t("prompts.pi.newTemplate")}</button></div>
        : shown.length === 0 ? <p>{t("prompts.pi.noMatch", { query })} <button className="btn btn-sm" onClick={() => setQuery("")}>{t("prompts.clearSearch")}</button></p>
        : (
          <ul aria-label={t("prompts.pi.listLabel")}>
            {shown.map((tp) => {
              const hint = frontValue(tp.content, "argument-hint");
              return (
                <li key={tp.slug} data-testid={`pi-template-${tp.slug}`} className="flex cursor-pointer items-center gap-2 border-t border-zinc-200 py-2 dark:border-zinc-800" onClick={() => setEditing(tp)}>
                  <div className="min-w-0 flex-1">
                    <span className="font-mono">/{tp.slug}</span>
                    {hint && <span className="ml-2 font-mono text-xs text-zinc-500">{hint}</span>}
                    <div className="truncate text-xs text-zinc-500">{templatePreview(tp.content)}</div>
                  </div>
                  <button className="btn btn-sm" onClick={(e) => { e.stopPropagation(); setEditing(tp); }}>{t("prompts.edit")}</button>
                  <div className="relative" onClick={(e) => e.stopPropagation()}>
                    <button className="iconbtn" aria-haspopup="menu" aria-label={t("prompts.pi.moreActions", { name: `/${tp.slug}` })} onClick={() => setMenu(menu === tp.slug ? null : tp.slug)}>⋯</button>
                    {menu === tp.slug && (
                      <div role="menu" className="absolute right-0 z-20 mt-1 w-44 rounded-md border border-zinc-200 bg-white p-1 shadow dark:border-zinc-700 dark:bg-zinc-900">
                        <button role="menuitem" className="block w-full px-2 py-1 text-left" onClick={() => { setMenu(null); copyCommand(tp.slug); }}>{t("prompts.pi.copyCommand")}</button>
                        <button role="menuitem" className="block w-full px-2 py-1 text-left text-red-600" onClick={() => { setMenu(null); void remove(tp); }}>{t("prompts.delete")}</button>
                      </div>
                    )}
                  </div>
                </li>
              );
            })}
          </ul>
        )}
    </div>
  );
}

function TemplateEditor({ template, others, onClose, onSaved }: { template: Template | null; others: string[]; onClose: () => void; onSaved: () => Promise<void> }) {
  const { t } = useTranslation();
  const initial = readTemplate(template?.content ?? "");
  const [slug, setSlug] = useState(template?.slug ?? "");
  const [notes, setNotes] = useState(initial.notes);
  const [body, setBody] = useState(initial.body);
  const [attempted, setAttempted] = useState(false);
  const [saving, setSaving] = useState(false);
  const problem = slugProblem(slug, others);
  useEditorArea("pi-template");
  const save = async () => {
    setAttempted(true);
    if (problem || saving) return;
    const s = slug.trim();
    const changed = notes !== initial.notes || body !== initial.body;
    if (template && s === template.slug && !changed) return onClose();
    const content = changed ? writeTemplate(notes, body, template?.content ?? "") : template?.content ?? "";
    setSaving(true);
    try {
      await promptsApi.upsertPiPromptTemplate(s, template ? template.slug : null, template?.revision ?? "missing", content);
      clearArea("pi-template");
      toast.success(template ? t("prompts.pi.saved", { slug: s }) : t("prompts.pi.created", { slug: s }), { description: t("prompts.note.pi") });
      await onSaved();
      onClose();
    } catch (e) {
      toast.error(errorText(e) || t("prompts.pi.saveFailed"));
    } finally {
      setSaving(false);
    }
  };
  const input = "rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900";
  return (
    <div className="flex flex-col gap-2 text-sm" data-editor-area="pi-template" data-testid="pi-template-editor">
      <div className="flex items-center gap-2">
        <button className="btn btn-sm" disabled={saving} onClick={onClose}>{t("prompts.back")}</button>
        <h2 className="font-semibold">{template ? t("prompts.pi.editTitle", { slug: template.slug }) : t("prompts.pi.newTemplate")}</h2>
        <span className="text-xs text-zinc-500">{t("prompts.pi.editorSubtitle")}</span>
      </div>
      <label className="flex flex-col gap-1">{t("prompts.pi.slug")}
        <span className="flex items-center gap-1">/<input className={`${input} flex-1`} placeholder={t("prompts.pi.slugPlaceholder")} value={slug} onChange={(e) => setSlug(e.target.value)} /></span>
        {attempted && problem ? <span className="text-xs text-red-600">{t(`prompts.pi.${problem}`, { slug: slug.trim() })}</span>
          : template && slug.trim() !== template.slug ? <span className="text-xs text-zinc-500">{t("prompts.pi.renames", { from: template.slug, to: slug.trim() })}</span>
          : slug.trim() ? <span className="text-xs text-zinc-500">{t("prompts.pi.savedTo", { path: `~/.pi/agent/prompts/${slug.trim()}.md` })}</span> : null}
      </label>
      <label className="flex flex-col gap-1">{t("prompts.pi.notes")}<input className={input} placeholder={t("prompts.pi.notesPlaceholder")} value={notes} onChange={(e) => setNotes(e.target.value)} /></label>
      <label className="flex flex-col gap-1">
        <span>{t("prompts.pi.text")} <HelpMark title={t("prompts.pi.textHelp")} /></span>
        <textarea className={`${input} h-48 font-mono text-xs`} placeholder={t("prompts.pi.textPlaceholder")} value={body} onChange={(e) => setBody(e.target.value)} />
        <span className="text-xs text-zinc-500">{t("prompts.counter", { chars: codePoints(body), size: formatSize(utf8Bytes(body)) })}</span>
      </label>
      <div className="flex justify-end"><button className="btn btn-primary" disabled={saving} onClick={() => void save()}>{saving ? t("prompts.saving") : t("prompts.save")}</button></div>
    </div>
  );
}
