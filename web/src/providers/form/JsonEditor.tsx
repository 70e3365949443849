// The configuration editor: CodeMirror with JSON, JavaScript or TOML highlighting, line numbers,
// an optional JSON check and "Format". Text set from outside replaces only the part that differs
// and keeps the cursor next to the same text; such changes do not echo back as edits.
import { EditorSelection, EditorState, Annotation, type Extension } from "@codemirror/state";
import { EditorView, lineNumbers, keymap, highlightActiveLine } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { StreamLanguage, syntaxHighlighting, defaultHighlightStyle, bracketMatching } from "@codemirror/language";
import { json } from "@codemirror/lang-json";
import { javascript } from "@codemirror/lang-javascript";
import { toml } from "@codemirror/legacy-modes/mode/toml";
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { formatJson, jsonProblem, mapByAnchor, mapThroughChange, middleChange } from "./textSync";

const fromOutside = Annotation.define<boolean>();

export type EditorLanguage = "json" | "javascript" | "toml" | "plain";

function language(l: EditorLanguage): Extension {
  if (l === "toml") return StreamLanguage.define(toml);
  if (l === "javascript") return javascript();
  if (l === "plain") return [];
  return json();
}

export function JsonEditor(props: {
  value: string;
  onChange(v: string): void;
  language?: EditorLanguage;
  rows?: number;
  height?: string;
  readOnly?: boolean;
  validate?: boolean;
  showFormat?: boolean;
  label?: string;
}) {
  const { t } = useTranslation();
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const onChange = useRef(props.onChange);
  onChange.current = props.onChange;
  const lang = props.language ?? "json";

  useEffect(() => {
    const minHeight = props.height ?? `${(props.rows ?? 3) * 18}px`;
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: props.value,
        extensions: [
          lineNumbers(), history(), highlightActiveLine(), bracketMatching(),
          keymap.of([...defaultKeymap, ...historyKeymap]),
          syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
          language(lang),
          EditorState.readOnly.of(!!props.readOnly),
          EditorView.contentAttributes.of({ "aria-label": props.label ?? "", "data-testid": "code-editor" }),
          EditorView.theme({
            "&": { fontSize: "14px", minHeight, ...(props.height ? { height: props.height } : {}) },
            ".cm-content, .cm-gutters": { fontFamily: "ui-monospace, monospace", minHeight },
            ".cm-scroller": { overflow: "auto" },
          }),
          EditorView.updateListener.of((u) => {
            if (!u.docChanged) return;
            if (u.transactions.some((tr) => tr.annotation(fromOutside))) return;
            onChange.current(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
    };
    // The editor lives as long as the component; value changes are applied below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [lang, props.readOnly]);

  useEffect(() => {
    const v = view.current;
    if (!v) return;
    const old = v.state.doc.toString();
    const change = middleChange(old, props.value);
    if (!change) return;
    const map = (pos: number) => mapByAnchor(old, props.value, pos) ?? mapThroughChange(change, pos);
    const sel = v.state.selection;
    const clamp = (n: number) => Math.max(0, Math.min(props.value.length, n));
    v.dispatch({
      changes: change,
      selection: EditorSelection.create(sel.ranges.map((r) => EditorSelection.range(clamp(map(r.anchor)), clamp(map(r.head)))), sel.mainIndex),
      annotations: fromOutside.of(true),
    });
  }, [props.value]);

  const problem = props.validate && lang === "json" ? jsonProblem(props.value) : null;
  const format = () => {
    try {
      const next = formatJson(props.value);
      if (next !== props.value) props.onChange(next);
      toast.success(t("providerForm.json.formatted"));
    } catch (e) {
      toast.error(t("providerForm.json.formatFailed", { error: (e as Error).message }));
    }
  };
  return (
    <div className="space-y-1">
      <div ref={host} className="overflow-hidden rounded-md border border-zinc-300 dark:border-zinc-700" />
      <div className="flex items-center justify-between gap-2">
        {problem ? <p className="text-xs text-red-600" role="alert">{t(problem.key, problem.values)}</p> : <span />}
        {props.showFormat !== false && lang === "json" && !props.readOnly && (
          <button type="button" className="btn btn-sm" onClick={format}>{t("providerForm.json.format")}</button>
        )}
      </div>
    </div>
  );
}
