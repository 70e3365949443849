// "Import Skills from this computer": the unmanaged skills found, each ticked, and the tools to
// switch them on in.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { appName } from "./hooks";
import { importApps, importColumns, type UnmanagedSkill } from "./logic";

// Where an unmanaged skill was found: a tool, the shared folder or the program's own folder.
const placeName = (p: string) => (p === "agents" ? "~/.agents/skills" : p === "tallowby" ? "Tallowby" : appName(p));

export function ImportDialog({ found, columns, onImport, onClose }: { found: UnmanagedSkill[]; columns: readonly string[]; onImport: (imports: { directory: string; apps: Record<string, boolean> }[]) => Promise<void>; onClose: () => void }) {
  const { t } = useTranslation();
  const offered = importColumns(columns);
  const [chosen, setChosen] = useState<Set<string>>(() => new Set(found.map((s) => s.directory)));
  const [ticked, setTicked] = useState<string[]>(() => offered.filter((a) => found.some((s) => s.foundIn.includes(a))));
  const [busy, setBusy] = useState(false);
  const [query, setQuery] = useState("");
  const q = query.trim().toLowerCase();
  const listed = q ? found.filter((s) => [s.name, s.directory, s.path].some((v) => v.toLowerCase().includes(q))) : found;
  const picked = found.filter((s) => chosen.has(s.directory));
  const submit = async () => {
    setBusy(true);
    try {
      await onImport(picked.map((s) => ({ directory: s.directory, apps: importApps(s, ticked, picked) })));
      onClose();
    } finally {
      setBusy(false);
    }
  };
  return (
    <div role="dialog" aria-label={t("skillsPage.import.title")} className="fixed inset-0 z-30 flex items-center justify-center bg-black/30">
      <div className="max-h-[80vh] w-[560px] overflow-auto rounded-lg bg-white p-4 text-sm shadow dark:bg-zinc-900">
        <h2 className="font-semibold">{t("skillsPage.import.title")}</h2>
        <p className="text-zinc-500">{t("skillsPage.import.body")}</p>
        <div className="my-1 flex gap-2">
          <input type="search" className="flex-1 rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900" placeholder={t("skillsPage.search")} aria-label={t("skillsPage.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
          <button className="btn btn-sm" onClick={() => setChosen(new Set(found.map((s) => s.directory)))}>{t("skillsPage.import.all")}</button>
          <button className="btn btn-sm" onClick={() => setChosen(new Set())}>{t("skillsPage.import.none")}</button>
        </div>
        <ul>
          {listed.map((s) => (
            <li key={s.directory} className="border-t border-zinc-200 py-1 dark:border-zinc-800">
              <label className="flex items-center gap-2">
                <input type="checkbox" checked={chosen.has(s.directory)} onChange={() => setChosen((c) => { const n = new Set(c); if (n.has(s.directory)) n.delete(s.directory); else n.add(s.directory); return n; })} />
                <span className="font-medium">{s.name}</span>
              </label>
              <p className="text-xs text-zinc-500">{t("skillsPage.import.foundIn", { places: s.foundIn.map(placeName).join(", ") })}</p>
            </li>
          ))}
        </ul>
        <fieldset className="mt-2">
          <legend className="font-medium">{t("skillsPage.import.enableIn")}</legend>
          <div className="flex flex-wrap gap-2">
            {offered.map((a) => (
              <label key={a} className="flex items-center gap-1">
                <input type="checkbox" checked={ticked.includes(a)} onChange={() => setTicked((x) => (x.includes(a) ? x.filter((y) => y !== a) : [...x, a]))} />
                {appName(a)}
              </label>
            ))}
          </div>
        </fieldset>
        <div className="mt-3 flex justify-end gap-2">
          <button className="btn btn-sm" disabled={busy} onClick={onClose}>{t("skillsPage.close")}</button>
          <button className="btn btn-sm btn-primary" disabled={busy || picked.length === 0} onClick={() => void submit()}>{t("skillsPage.import.action", { count: picked.length })}</button>
        </div>
      </div>
    </div>
  );
}
