// Draws a tool's structured fields and model table from its SectionSpec; every edit goes
// straight into the stored configuration, so the editor below follows.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  addModel, cellValue, getAt, levelsText, parseLevels, jsonFieldProblem, modelRows, readPairs, setAt, writeCell, writeModelRows, writePairs,
  type CellKind, type FieldSpec, type JsonFieldProblem, type ModelTable, type Pair, type SectionSpec,
} from "./toolFields";

type Cfg = Record<string, any>;

function useLabel() {
  const { t } = useTranslation();
  return (label: string) => (label.startsWith("providerForm.") ? (t(label) as string) : label);
}

const splitList = (text: string) => text.split(",").map((x) => x.trim()).filter(Boolean);

// Comma-separated text for a list of strings: the text typed stays as typed (a trailing comma
// included) while the list it stands for is written at once.
export function ListInput(props: { value: readonly string[]; onChange(list: string[]): void; label: string; className?: string }) {
  const [text, setText] = useState(() => props.value.join(", "));
  useEffect(() => {
    if (splitList(text).join("\u0000") !== props.value.join("\u0000")) setText(props.value.join(", "));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.value.join("\u0000")]);
  return (
    <input
      className={props.className ?? "input"} aria-label={props.label} placeholder={props.label} value={text}
      onChange={(e) => { setText(e.target.value); props.onChange(splitList(e.target.value)); }}
    />
  );
}

// Text whose parsed meaning is written at once while the typed text itself stays on screen.
// `same` tells whether the typed text already stands for a value, so an outside change (the JSON
// editor) replaces the text and an echo of the typing does not.
function TextCommit(props: { value: string; same(text: string, value: string): boolean; onCommit(text: string): void; label: string; className?: string; placeholder?: string }) {
  const [text, setText] = useState(props.value);
  const [seen, setSeen] = useState(props.value);
  if (props.value !== seen) {
    setSeen(props.value);
    if (!props.same(text, props.value)) setText(props.value);
  }
  return (
    <input
      className={props.className} aria-label={props.label} placeholder={props.placeholder} value={text}
      onChange={(e) => { setText(e.target.value); props.onCommit(e.target.value); }}
    />
  );
}

function Cell(props: { spec: { path: readonly string[]; label: string } & CellKind; value: Cfg; onChange(v: Cfg): void; compact?: boolean }) {
  const label = useLabel();
  const { spec } = props;
  const v = cellValue(props.value, spec);
  const aria = label(spec.label);
  if (spec.kind === "checkbox" || spec.kind === "token")
    return <input type="checkbox" aria-label={aria} checked={v === true} onChange={(e) => props.onChange(writeCell(props.value, spec, e.target.checked))} />;
  if (spec.kind === "levels")
    return <TextCommit label={aria} placeholder="high=max, off=-" same={(text, value) => levelsText(parseLevels(text)) === value} className={props.compact ? "input w-48" : "input"} value={String(v)} onCommit={(text) => props.onChange(writeCell(props.value, spec, text))} />;
  if (spec.kind === "object" || spec.kind === "rest")
    return (
      <TextCommit
        label={aria} className={props.compact ? "input w-48 font-mono" : "input font-mono"} value={String(v)}
        same={(text, value) => {
          try {
            return JSON.stringify(JSON.parse(text)) === value;
          } catch {
            return false;
          }
        }}
        onCommit={(text) => props.onChange(writeCell(props.value, spec, text))}
      />
    );
  if (spec.kind === "list") {
    const v = getAt(props.value, spec.path);
    return (
      <ListInput
        label={aria} className={props.compact ? "input w-32" : "input"} value={Array.isArray(v) ? v.map(String) : []}
        onChange={(list) => props.onChange(writeCell(props.value, spec, list.join(",")))}
      />
    );
  }
  if (spec.kind === "select") {
    const known = spec.options.some((o) => o.value === v);
    return (
      <select className="input" aria-label={aria} value={String(v)} onChange={(e) => props.onChange(writeCell(props.value, spec, e.target.value))}>
        {!known && <option value={String(v)}>{String(v)}</option>}
        {spec.options.map((o) => <option key={o.value} value={o.value}>{label(o.label)}</option>)}
      </select>
    );
  }
  return (
    <input
      className={props.compact ? "input w-24" : "input"} aria-label={aria} value={String(v)}
      inputMode={spec.kind === "number" ? "decimal" : undefined}
      onChange={(e) => props.onChange(writeCell(props.value, spec, e.target.value))}
    />
  );
}

function PairsField(props: { spec: Extract<FieldSpec, { kind: "pairs" }>; cfg: Cfg; onCfg(c: Cfg): void }) {
  const { t } = useTranslation();
  const label = useLabel();
  const rows = readPairs(props.cfg, props.spec);
  const [draft, setDraft] = useState<Pair>(["", ""]);
  const write = (next: Pair[]) => props.onCfg(writePairs(props.cfg, props.spec, next));
  return (
    <div className="space-y-1">
      {rows.map(([k, v], i) => (
        <div key={k} className="flex gap-2">
          <input className="input w-48 font-mono" aria-label={t("providerForm.fields.pairName")} value={k} readOnly />
          <input
            className="input flex-1" aria-label={`${k} ${t("providerForm.fields.pairValue")}`} value={v}
            onChange={(e) => write(rows.map((r, j) => (j === i ? [k, e.target.value] : r)))}
          />
          <button type="button" className="iconbtn" aria-label={t("providerForm.fields.remove")} onClick={() => write(rows.filter((_, j) => j !== i))}>×</button>
        </div>
      ))}
      <div className="flex gap-2">
        <input className="input w-48 font-mono" placeholder={t("providerForm.fields.pairName")} value={draft[0]} onChange={(e) => setDraft([e.target.value, draft[1]])} />
        <input className="input flex-1" placeholder={t("providerForm.fields.pairValue")} value={draft[1]} onChange={(e) => setDraft([draft[0], e.target.value])} />
        <button
          type="button" className="btn btn-sm" aria-label={t("providerForm.fields.addTo", { field: label(props.spec.label) })}
          disabled={draft[0].trim() === "" || rows.some(([k]) => k === draft[0].trim())}
          onClick={() => { write([...rows, draft]); setDraft(["", ""]); }}
        >
          {t("providerForm.addRow")}
        </button>
      </div>
    </div>
  );
}

function JsonField(props: { spec: FieldSpec; cfg: Cfg; onCfg(c: Cfg): void; onProblem(p: JsonFieldProblem | null): void }) {
  const { t } = useTranslation();
  const label = useLabel();
  const stored = getAt(props.cfg, props.spec.path);
  const [text, setText] = useState(() => (stored === undefined ? "" : JSON.stringify(stored, null, 2)));
  const problem = jsonFieldProblem(text, label(props.spec.label));
  useEffect(() => { props.onProblem(problem); }, [problem?.key]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => props.onProblem(null), []); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <>
      <textarea
        className="input font-mono" rows={4} aria-label={label(props.spec.label)} value={text}
        onChange={(e) => {
          setText(e.target.value);
          if (e.target.value.trim() === "") props.onCfg(setAt(props.cfg, props.spec.path, undefined));
          else if (!jsonFieldProblem(e.target.value, "")) props.onCfg(setAt(props.cfg, props.spec.path, JSON.parse(e.target.value)));
        }}
      />
      {problem && <p className="text-xs text-red-600" role="alert">{t(problem.key, "values" in problem ? problem.values : {})}</p>}
    </>
  );
}

function ModelsTable(props: { table: ModelTable; cfg: Cfg; onCfg(c: Cfg): void; providerKey: string }) {
  const { t } = useTranslation();
  const label = useLabel();
  const { table } = props;
  const rows = modelRows(props.cfg, table);
  const [draft, setDraft] = useState("");
  const write = (next: typeof rows) => props.onCfg(writeModelRows(props.cfg, table, next, props.providerKey));
  const add = () => {
    const next = addModel(props.cfg, table, draft, props.providerKey);
    if (next) {
      props.onCfg(next);
      setDraft("");
    }
  };
  return (
    <div className="space-y-2">
      <p className="text-sm font-medium">{t("providerForm.fields.models")}</p>
      {rows.length > 0 && (
        <div className="overflow-x-auto">
          <table className="text-xs">
            <thead>
              <tr>
                <th className="px-1 text-left">{label(table.idLabel ?? "providerForm.fields.modelId")}</th>
                {table.columns.map((c) => <th key={c.path.join(".") + c.label} className="px-1 text-left">{label(c.label)}</th>)}
                <th />
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => (
                <tr key={r.id || i}>
                  <td className="px-1 font-mono">{r.id}</td>
                  {table.columns.map((c) => (
                    <td key={c.path.join(".") + c.label} className="px-1">
                      <Cell spec={c} value={r.value} compact onChange={(v) => write(rows.map((x, j) => (j === i ? { ...x, value: v } : x)))} />
                    </td>
                  ))}
                  <td>
                    <button type="button" className="iconbtn" aria-label={`${t("providerForm.fields.remove")} ${r.id}`} onClick={() => write(rows.filter((_, j) => j !== i))}>×</button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <div className="flex gap-2">
        <input
          className="input flex-1 font-mono" aria-label={t("providerForm.fields.newModel")} placeholder={t("providerForm.fields.newModel")} value={draft}
          onChange={(e) => setDraft(e.target.value)} onKeyDown={(e) => e.key === "Enter" && (e.preventDefault(), add())}
        />
        <button type="button" className="btn btn-sm" disabled={draft.trim() === "" || rows.some((r) => r.id === draft.trim())} onClick={add}>
          {t("providerForm.fields.addModel")}
        </button>
      </div>
    </div>
  );
}

export function ToolFields(props: {
  spec: SectionSpec;
  cfg: Cfg;
  onCfg(c: Cfg): void;
  providerKey: string;
  onProblem(path: string, p: JsonFieldProblem | null): void;
}) {
  const { t } = useTranslation();
  const label = useLabel();
  const { spec, cfg } = props;
  return (
    <div className="space-y-3 rounded-md border border-zinc-200 p-3 dark:border-zinc-800">
      {(spec.notes ?? []).map((n) => <p key={n} className="text-xs text-zinc-500">{t(n, { key: props.providerKey || "…" })}</p>)}
      {spec.fields.map((f) => (
        <label key={f.path.join(".") + f.label} className="block space-y-1">
          <span className="text-sm font-medium">{label(f.label)}</span>
          {f.kind === "pairs" ? (
            <PairsField spec={f} cfg={cfg} onCfg={props.onCfg} />
          ) : f.kind === "json" ? (
            <JsonField spec={f} cfg={cfg} onCfg={props.onCfg} onProblem={(p) => props.onProblem(f.path.join("."), p)} />
          ) : f.kind === "checkbox" || f.kind === "token" ? (
            <div><Cell spec={f} value={cfg} onChange={props.onCfg} /></div>
          ) : (
            <Cell spec={f} value={cfg} onChange={props.onCfg} />
          )}
          {f.hint && <p className="text-xs text-zinc-500">{label(f.hint)}</p>}
        </label>
      ))}
      {spec.models && <ModelsTable table={spec.models} cfg={cfg} onCfg={props.onCfg} providerKey={props.providerKey} />}
    </div>
  );
}
