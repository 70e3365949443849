// The side sheet that adds or edits one MCP server, or adds a pasted batch.
import * as Dialog from "@radix-ui/react-dialog";
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { APP_NAMES, type AppId } from "../app/tools";
import {
  buildServer, formToSpec, freeId, maskSpec, parseJsonEditor, recognizePaste, specToForm, templates, validateForm,
  type FieldError, type FormModel, type McpServer, type Row, type Spec,
} from "./logic";
import { HelpMark } from "../shared/icons";

const appName = (a: string) => APP_NAMES[a as AppId] ?? a;

interface Props {
  server: McpServer | null;
  servers: McpServer[];
  columns: readonly string[];
  onClose: () => void;
  save: (s: McpServer) => Promise<boolean | undefined>;
  readable: (e: unknown) => string;
}

type BatchEntry = { name: string; spec: Spec; ticked: boolean; replace: boolean; exists: boolean };

export function McpSheet({ server, servers, columns, onClose, save, readable }: Props) {
  const { t } = useTranslation();
  const isNew = server === null;
  const ids = servers.map((s) => s.id);
  const [name, setName] = useState(server?.id ?? "");
  const [form, setForm] = useState<FormModel>(() => specToForm(server?.server ?? { type: "stdio", command: "" }));
  const [ticked, setTicked] = useState<string[]>(() => (server ? columns.filter((a) => server.apps?.[a]) : [...columns]));
  const [meta, setMeta] = useState({ displayName: server?.name && server.name !== server.id ? server.name : "", description: server?.description ?? "", homepage: server?.homepage ?? "", docs: server?.docs ?? "", tags: (server?.tags ?? []).join(", ") });
  const [mode, setMode] = useState<"form" | "json">("form");
  const [jsonText, setJsonText] = useState("");
  const [jsonError, setJsonError] = useState<string | null>(null);
  const [showValues, setShowValues] = useState(false);
  const [shownRows, setShownRows] = useState<Set<string>>(new Set());
  const [paste, setPaste] = useState("");
  const [pasteNote, setPasteNote] = useState<string | null>(null);
  const [batch, setBatch] = useState<{ format: string; entries: BatchEntry[] } | null>(null);
  const [attempted, setAttempted] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const fieldRefs = useRef<Record<string, HTMLInputElement | null>>({});

  const errors = validateForm(name, isNew, ids, form);
  const visibleErrors = errors.filter((e) => attempted || e.key === "nameExists");
  const errorFor = (f: FieldError["field"]) => visibleErrors.find((e) => e.field === f);

  const specForJson = () => formToSpec(form);
  const toJson = () => {
    const spec = specForJson();
    setJsonText(JSON.stringify(showValues ? spec : maskSpec(spec), null, 2));
    setJsonError(null);
    setMode("json");
  };
  const readJson = (): boolean => {
    const r = parseJsonEditor(jsonText, specForJson());
    if (r.ok) {
      setForm(specToForm(r.spec));
      setJsonError(null);
      return true;
    }
    setJsonError(
      r.error === "syntax" ? (r.line ? t("mcpPage.form.jsonSyntax", { line: r.line }) : t("mcpPage.form.jsonSyntaxNoLine"))
        : r.error === "notObject" ? t("mcpPage.form.jsonNotObject") : t("mcpPage.form.jsonMasked", { key: r.key }),
    );
    return false;
  };
  const fromJson = () => readJson() && setMode("form");

  const applyTemplate = (id: string) => {
    const tp = templates().find((x) => x.id === id)!;
    setName(freeId(tp.id, ids));
    setForm(specToForm(tp.spec));
    setMeta((m) => ({ ...m, displayName: tp.name, description: t(`mcpPage.templates.${tp.descriptionKey}`), homepage: tp.homepage, docs: tp.docs, tags: tp.tags.join(", ") }));
  };

  const onPaste = (text: string) => {
    setPaste(text);
    setBatch(null);
    if (!text.trim()) return setPasteNote(null);
    const r = recognizePaste(text);
    if (!r.ok) return setPasteNote(t("mcpPage.form.unrecognized"));
    const format = t(`mcpPage.formats.${r.format}`);
    if (r.servers.length === 1) {
      const [one] = r.servers;
      setForm(specToForm(one.spec));
      if (one.name) setName(one.name);
      setPasteNote(one.name ? t("mcpPage.form.recognizedOne", { format, name: one.name }) : t("mcpPage.form.recognizedNoName", { format }));
      return;
    }
    setPasteNote(null);
    setBatch({ format, entries: r.servers.map((s) => ({ name: s.name!, spec: s.spec, exists: ids.includes(s.name!), ticked: !ids.includes(s.name!), replace: false })) });
  };

  const showError = (e: unknown) => {
    const text = readable(e);
    setSaveError(text);
    toast.error(text, { duration: 6000 });
  };

  async function submit() {
    if (saving) return;
    setSaveError(null);
    if (batch) return submitBatch();
    if (mode === "json" && !readJson()) return;
    setAttempted(true);
    const current = validateForm(name, isNew, ids, mode === "json" ? form : form);
    if (current.length) {
      fieldRefs.current[current[0].field]?.focus();
      return;
    }
    const id = isNew ? name.trim() : server!.id;
    const record = buildServer({ id, displayName: meta.displayName, spec: formToSpec(form), previousApps: server?.apps, columns, ticked, description: meta.description, homepage: meta.homepage, docs: meta.docs, tags: meta.tags });
    setSaving(true);
    try {
      const done = await save(record);
      if (done === undefined) return;
      toast.success(isNew ? t("mcpPage.form.added", { id }) : t("mcpPage.form.saved", { id }));
      onClose();
    } catch (e) {
      showError(e);
    } finally {
      setSaving(false);
    }
  }

  async function submitBatch() {
    const chosen = batch!.entries.filter((e) => e.ticked);
    if (!chosen.length) return setSaveError(t("mcpPage.form.batchNone"));
    setSaving(true);
    let added = 0;
    let replaced = 0;
    const left: BatchEntry[] = [];
    for (const e of chosen) {
      const prev = servers.find((s) => s.id === e.name);
      const record = prev
        ? { ...prev, server: e.spec }
        : buildServer({ id: e.name, displayName: "", spec: e.spec, columns, ticked, description: "", homepage: "", docs: "", tags: "" });
      try {
        await save(record);
        if (prev) replaced++;
        else added++;
      } catch (err) {
        left.push(e);
        showError(err);
      }
    }
    setSaving(false);
    toast.success(replaced ? t("mcpPage.form.batchReplaced", { count: added, replaced }) : t("mcpPage.form.batchAdded", { count: added }));
    if (left.length) setBatch({ ...batch!, entries: left });
    else onClose();
  }

  const setRows = (group: "env" | "headers", rows: Row[]) => setForm((f) => ({ ...f, [group]: rows }));

  // Environment and header values are secrets alike (API keys, Authorization): both are hidden
  // rows with the same show and hide control.
  const rowEditor = (group: "env" | "headers", addKey: string) => (
    <div className="flex flex-col gap-1">
      {form[group].map((r, i) => {
        const rowId = `${group}:${i}`;
        const shown = shownRows.has(rowId);
        return (
          <div key={i} className="flex gap-1" data-testid={`mcp-${group}-row`}>
            <input className="w-40 rounded border px-1" aria-label={t("mcpPage.form.rowName")} value={r.name} onChange={(e) => setRows(group, form[group].map((x, j) => (j === i ? { ...x, name: e.target.value } : x)))} />
            <input className="flex-1 rounded border px-1" type={shown ? "text" : "password"} autoComplete="off" aria-label={t("mcpPage.form.rowValue")} value={r.value} onChange={(e) => setRows(group, form[group].map((x, j) => (j === i ? { ...x, value: e.target.value } : x)))} />
            <button type="button" className="btn btn-sm" onClick={() => setShownRows((s) => { const n = new Set(s); if (shown) n.delete(rowId); else n.add(rowId); return n; })}>{shown ? t("mcpPage.form.hide") : t("mcpPage.form.show")}</button>
            <button type="button" className="btn btn-sm" aria-label={t("mcpPage.form.remove")} onClick={() => setRows(group, form[group].filter((_, j) => j !== i))}>×</button>
          </div>
        );
      })}
      <button type="button" className="btn btn-sm self-start" onClick={() => setRows(group, [...form[group], { name: "", value: "" }])}>{t(addKey)}</button>
    </div>
  );

  const sseCodex = form.transport === "sse" && ticked.includes("codex");
  const sseBad = form.transport === "sse" ? ticked.filter((a) => a === "pi" || a === "agy") : [];
  const label = "flex flex-col gap-1 text-sm";
  const input = "rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900";

  return (
    <Dialog.Root open onOpenChange={(o) => { if (!o && !saving) onClose(); }}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-30 bg-black/30" />
        <Dialog.Content className="fixed right-0 top-0 z-40 flex h-full w-[560px] flex-col gap-3 overflow-auto bg-white p-4 shadow-xl dark:bg-zinc-900" aria-describedby={undefined} onEscapeKeyDown={(e) => saving && e.preventDefault()}>
          <Dialog.Title className="text-base font-semibold">{isNew ? t("mcpPage.form.addTitle") : t("mcpPage.form.editTitle")}</Dialog.Title>
          {isNew && (
            <>
              <div>
                <p className="text-sm font-medium">{t("mcpPage.form.fromTemplate")}</p>
                <div className="flex flex-wrap gap-1">{templates().map((tp) => <button key={tp.id} type="button" className="btn btn-sm" title={t(`mcpPage.templates.${tp.descriptionKey}`)} onClick={() => applyTemplate(tp.id)}>{tp.id}</button>)}</div>
              </div>
              <label className={label}>
                {t("mcpPage.form.pasteConfig")}
                <textarea className={`${input} h-20 font-mono text-xs`} placeholder={t("mcpPage.form.pastePlaceholder")} value={paste} onChange={(e) => onPaste(e.target.value)} />
              </label>
              {pasteNote && <p className="text-xs text-zinc-600" role="status">{pasteNote}</p>}
            </>
          )}
          {batch ? (
            <div data-testid="mcp-batch">
              <p className="text-sm font-medium">{t("mcpPage.form.batchFound", { count: batch.entries.length, format: batch.format })} <button type="button" className="btn btn-sm" onClick={() => onPaste("")}>{t("mcpPage.form.batchClear")}</button></p>
              <ul className="text-sm">
                {batch.entries.map((e, i) => (
                  <li key={e.name} className="flex items-center gap-2">
                    <input type="checkbox" aria-label={e.name} checked={e.ticked} onChange={() => setBatch({ ...batch, entries: batch.entries.map((x, j) => (j === i ? { ...x, ticked: !x.ticked } : x)) })} />
                    <span className="font-mono">{e.name}</span>
                    <span className="text-xs text-zinc-500">{e.spec.type}</span>
                    {e.exists ? (
                      <>
                        <span className="text-xs text-amber-600">{t("mcpPage.form.nameExistsMark")}</span>
                        <button type="button" className="btn btn-sm" aria-pressed={!e.ticked} onClick={() => setBatch({ ...batch, entries: batch.entries.map((x, j) => (j === i ? { ...x, ticked: false } : x)) })}>{t("mcpPage.form.skip")}</button>
                        <button type="button" className="btn btn-sm" aria-pressed={e.ticked} onClick={() => setBatch({ ...batch, entries: batch.entries.map((x, j) => (j === i ? { ...x, ticked: true, replace: true } : x)) })}>{t("mcpPage.form.replace")}</button>
                      </>
                    ) : <span className="text-xs text-emerald-600">{t("mcpPage.form.newMark")}</span>}
                  </li>
                ))}
              </ul>
            </div>
          ) : (
            <>
              {isNew && (
                <label className={label}>
                  {t("mcpPage.form.name")}
                  <input ref={(el) => { fieldRefs.current.name = el; }} className={input} placeholder={t("mcpPage.form.namePlaceholder")} value={name} onChange={(e) => setName(e.target.value)} aria-invalid={!!errorFor("name")} />
                  {errorFor("name") && <span className="text-xs text-red-600">{t(`mcpPage.v.${errorFor("name")!.key}`, errorFor("name")!.values)}</span>}
                </label>
              )}
              <div className="flex items-center gap-2 text-sm">
                {t("mcpPage.form.editAs")}
                <button type="button" className={`btn btn-sm ${mode === "form" ? "btn-primary" : ""}`} onClick={() => mode === "json" && fromJson()}>{t("mcpPage.form.modeForm")}</button>
                <button type="button" className={`btn btn-sm ${mode === "json" ? "btn-primary" : ""}`} onClick={() => mode === "form" && toJson()}>JSON</button>
              </div>
              {mode === "json" ? (
                <div className="flex flex-col gap-1">
                  <label className="flex items-center gap-1 text-xs">
                    <input type="checkbox" checked={showValues} onChange={(e) => {
                      const on = e.target.checked;
                      const r = parseJsonEditor(jsonText, specForJson());
                      setShowValues(on);
                      if (r.ok) setJsonText(JSON.stringify(on ? r.spec : maskSpec(r.spec), null, 2));
                    }} />
                    {t("mcpPage.form.showValues")}
                  </label>
                  <textarea aria-label="JSON" className={`${input} h-64 font-mono text-xs`} value={jsonText} onChange={(e) => setJsonText(e.target.value)} />
                  {jsonError && <p role="alert" className="text-xs text-red-600">{jsonError}</p>}
                </div>
              ) : (
                <>
                  <label className={label}>
                    {t("mcpPage.form.transport")}
                    <select className={input} value={form.transport} onChange={(e) => setForm({ ...form, transport: e.target.value as FormModel["transport"] })}>
                      <option value="stdio">{t("mcpPage.form.stdio")}</option>
                      <option value="http">HTTP</option>
                      <option value="sse">SSE</option>
                    </select>
                  </label>
                  {form.transport === "stdio" ? (
                    <>
                      <label className={label}>
                        {t("mcpPage.form.command")}
                        <input ref={(el) => { fieldRefs.current.command = el; }} className={input} placeholder={t("mcpPage.form.commandPlaceholder")} value={form.command} onChange={(e) => setForm({ ...form, command: e.target.value })} aria-invalid={!!errorFor("command")} />
                        {errorFor("command") && <span className="text-xs text-red-600">{t(`mcpPage.v.${errorFor("command")!.key}`)}</span>}
                      </label>
                      <div className={label}>
                        {t("mcpPage.form.args")}
                        {form.args.map((a, i) => (
                          <div key={i} className="flex gap-1">
                            <input className={`${input} flex-1`} aria-label={`${t("mcpPage.form.args")} ${i + 1}`} value={a} onChange={(e) => setForm({ ...form, args: form.args.map((x, j) => (j === i ? e.target.value : x)) })} />
                            <button type="button" className="btn btn-sm" aria-label={t("mcpPage.form.remove")} onClick={() => setForm({ ...form, args: form.args.filter((_, j) => j !== i) })}>×</button>
                          </div>
                        ))}
                        <button type="button" className="btn btn-sm self-start" onClick={() => setForm({ ...form, args: [...form.args, ""] })}>{t("mcpPage.form.addArg")}</button>
                      </div>
                      <div className={label}>{t("mcpPage.form.env")}{rowEditor("env", "mcpPage.form.addVar")}</div>
                      <label className={label}>
                        {t("mcpPage.form.cwd")} <span className="text-xs text-zinc-500">{t("mcpPage.form.optional")}</span>
                        <input className={input} placeholder={t("mcpPage.form.cwdPlaceholder")} value={form.cwd} onChange={(e) => setForm({ ...form, cwd: e.target.value })} />
                      </label>
                    </>
                  ) : (
                    <>
                      <label className={label}>
                        URL
                        <input ref={(el) => { fieldRefs.current.url = el; }} className={input} value={form.url} onChange={(e) => setForm({ ...form, url: e.target.value })} aria-invalid={!!errorFor("url")} />
                        {errorFor("url") && <span className="text-xs text-red-600">{t(`mcpPage.v.${errorFor("url")!.key}`)}</span>}
                      </label>
                      <div className={label}>{t("mcpPage.form.headers")}{rowEditor("headers", "mcpPage.form.addHeader")}</div>
                    </>
                  )}
                  {Object.keys(form.extra).length > 0 && (
                    <div className="text-sm">
                      {t("mcpPage.form.extra", { count: Object.keys(form.extra).length })}: <span className="font-mono text-xs">{Object.keys(form.extra).join(", ")}</span>{" "}
                      <button type="button" className="btn btn-sm" onClick={toJson}>{t("mcpPage.form.editInJson")}</button>
                    </div>
                  )}
                </>
              )}
            </>
          )}
          <fieldset className="text-sm">
            <legend className="font-medium">{t("mcpPage.form.writeTo")} <HelpMark title={t("mcpPage.form.writeToHelp")} /></legend>
            <div className="flex flex-wrap gap-2">
              {columns.map((a) => (
                <label key={a} className="flex items-center gap-1">
                  <input type="checkbox" checked={ticked.includes(a)} onChange={() => setTicked((s) => (s.includes(a) ? s.filter((x) => x !== a) : [...s, a]))} />
                  {appName(a)}
                </label>
              ))}
            </div>
          </fieldset>
          {sseCodex && <p className="text-xs text-amber-700">{t("mcpPage.form.sseCodex", { apps: appName("codex") })}</p>}
          {sseBad.length > 0 && <p className="text-xs text-red-600">{t("mcpPage.form.sseUnsupported", { apps: sseBad.map(appName).join(", ") })} {t("mcpPage.form.sseUnsupportedHelp")}</p>}
          {!batch && (
            <details className="text-sm">
              <summary>{t("mcpPage.form.meta")}</summary>
              {(["displayName", "description", "tags", "homepage", "docs"] as const).map((k) => (
                <label key={k} className={label}>
                  {t(`mcpPage.form.${k}`)}
                  <input className={input} value={meta[k]} onChange={(e) => setMeta({ ...meta, [k]: e.target.value })} />
                </label>
              ))}
            </details>
          )}
          {saveError && <p role="alert" className="text-xs text-red-600">{saveError}</p>}
          <div className="mt-auto flex justify-end gap-2">
            <button type="button" className="btn" disabled={saving} onClick={onClose}>{t("mcpPage.form.cancel")}</button>
            <button type="button" className="btn btn-primary" disabled={saving} onClick={() => void submit()}>{t("mcpPage.form.save")}</button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
