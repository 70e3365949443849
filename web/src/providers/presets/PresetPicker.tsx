// The preset picker: groups on the left, "Custom Configuration" first, family rows and a search
// that keeps a family row when only some of its versions match.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { buildRows, displayHost, filterRows, GROUP_ORDER, groupOf, loginKind, offersUniversal, type GroupId, type PickerRow } from "./picker";
import type { ProviderPreset } from "./types";
import { UniversalProviderManager } from "./UniversalProviders";

export function PresetPicker(props: {
  app: string;
  presets: ProviderPreset[];
  onPick(p: ProviderPreset | null, family?: ProviderPreset[]): void;
  onUniversal?(): void;
  needsRouting?(p: ProviderPreset): boolean;
}) {
  const { t } = useTranslation();
  const [query, setQuery] = useState("");
  const [group, setGroup] = useState<GroupId | "universal">("all");
  const search = useRef<HTMLInputElement>(null);
  const rows = useMemo(() => buildRows(props.presets), [props.presets]);
  const shown = useMemo(() => filterRows(rows, query), [rows, query]);
  const inGroup = (r: PickerRow, g: GroupId) => g === "all" || r.versions.some((v) => groupOf(v) === g);
  const groups = GROUP_ORDER.filter((g) => rows.some((r) => inGroup(r, g)));
  const visible = group === "universal" ? [] : shown.filter((r) => inGroup(r, group));

  useEffect(() => { search.current?.focus(); }, []);
  useEffect(() => {
    const on = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "f") {
        e.preventDefault();
        search.current?.focus();
      }
    };
    window.addEventListener("keydown", on);
    return () => window.removeEventListener("keydown", on);
  }, []);

  return (
    <div className="flex gap-4">
      <nav className="w-48 shrink-0 space-y-1" aria-label={t("providerPreset.groupsLabel")}>
        {(["all", ...groups] as GroupId[]).map((g) => {
          const count = shown.filter((r) => inGroup(r, g)).length;
          return (
            <button
              key={g} type="button" onClick={() => setGroup(g)}
              className={`flex w-full justify-between rounded px-2 py-1 text-left text-sm ${group === g ? "bg-zinc-200 dark:bg-zinc-800" : ""} ${query && count === 0 ? "opacity-40" : ""}`}
            >
              <span>{t(`providerPreset.group.${g}`)}</span>
              <span className="text-zinc-500">{count}</span>
            </button>
          );
        })}
        {offersUniversal(props.app) && props.onUniversal && (
          <>
            <hr className="my-2 border-zinc-200 dark:border-zinc-800" />
            <p className="px-2 text-xs text-zinc-500">{t("providerPreset.acrossApps")}</p>
            <button type="button" className={`w-full rounded px-2 py-1 text-left text-sm ${group === "universal" ? "bg-zinc-200 dark:bg-zinc-800" : ""}`} onClick={() => setGroup("universal")}>
              {t("providerPreset.group.universal")}
            </button>
          </>
        )}
      </nav>
      <div className="min-w-0 flex-1 space-y-2">
        <input
          ref={search} className="input w-full" value={query} placeholder={t("providerPreset.searchPlaceholder")}
          aria-label={t("providerPreset.searchPlaceholder")}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape" && query) {
              e.preventDefault();
              setQuery("");
            }
          }}
        />
        {group !== "all" && <p className="text-xs text-zinc-500">{t(`providerPreset.groupHint.${group}`)}</p>}
        {group === "universal" ? (
          <div className="space-y-4">
            <button type="button" className="btn" onClick={props.onUniversal}>{t("universalProvider.add")}</button>
            <UniversalProviderManager />
          </div>
        ) : (
          <ul className="grid grid-cols-1 gap-2 md:grid-cols-2">
            <li>
              <button type="button" className="w-full rounded-md border border-dashed border-zinc-300 p-3 text-left dark:border-zinc-700" onClick={() => props.onPick(null)}>
                <div className="text-sm font-medium">{t("providerPreset.custom")}</div>
                <div className="text-xs text-zinc-500">{t("providerPreset.customHint")}</div>
              </button>
            </li>
            {visible.map((r) => (
              <PickerRowItem key={r.key} app={props.app} row={r} onPick={props.onPick} needsRouting={props.needsRouting} />
            ))}
          </ul>
        )}
        {group !== "universal" && query && visible.length === 0 && (
          <div className="p-4 text-center text-sm">
            <p>{t("providerPreset.nothingFound", { query })}</p>
            <p className="text-zinc-500">{t("providerPreset.nothingFoundHint")}</p>
            <button type="button" className="btn mt-2" onClick={() => props.onPick(null)}>{t("providerPreset.addCustom")}</button>
          </div>
        )}
      </div>
    </div>
  );
}

// One row; unchanged rows are not drawn again while the query changes.
const PickerRowItem = memo(function PickerRowItem(props: {
  app: string;
  row: PickerRow;
  onPick(p: ProviderPreset | null, family?: ProviderPreset[]): void;
  needsRouting?(p: ProviderPreset): boolean;
}) {
  const { t } = useTranslation();
  const r = props.row;
  return (
    <li>
      <button
        type="button" className="flex w-full items-center gap-3 rounded-md border border-zinc-200 p-3 text-left hover:bg-zinc-50 dark:border-zinc-800 dark:hover:bg-zinc-900"
        onClick={() => props.onPick((r.matched ?? r.versions)[0], r.family ? r.versions : undefined)}
      >
        <Avatar preset={r.versions[0]} name={r.name} />
        <div className="min-w-0">
          <div className="truncate text-sm font-medium">{r.name}</div>
          <div className="truncate text-xs text-zinc-500">{rowDetail(r, props.app, t)}</div>
        </div>
        {props.needsRouting && r.versions.every(props.needsRouting) && (
          <span className="ml-auto rounded bg-amber-100 px-1.5 py-0.5 text-[10px] text-amber-800">{t("providerPreset.needsRouting")}</span>
        )}
      </button>
    </li>
  );
});

function rowDetail(r: PickerRow, app: string, t: (k: string, o?: any) => string): string {
  // Sign-in presets say which account they sign in with.
  if (!r.family && groupOf(r.versions[0]) === "signIn") return t(`providerPreset.loginWith.${loginKind(r.versions[0], app)}`);
  if (r.matched) {
    const [first, ...rest] = r.matched;
    return rest.length ? t("providerPreset.matchesMore", { name: first.name, more: rest.length }) : t("providerPreset.matches", { name: first.name });
  }
  if (r.family) return r.versions.map((v) => v.name).join(" · ");
  return displayHost(r.versions[0].websiteUrl);
}

// Logos that are not supplied yet show the first letter in the preset's colours.
export function Avatar(props: { preset: ProviderPreset; name: string }) {
  const bg = props.preset.theme?.backgroundColor ?? props.preset.iconColor ?? "#e4e4e7";
  const fg = props.preset.theme?.textColor ?? "#18181b";
  return (
    <span aria-hidden className="flex h-8 w-8 shrink-0 items-center justify-center rounded-md text-sm font-semibold" style={{ background: bg, color: fg }}>
      {[...props.name][0]?.toUpperCase() ?? "?"}
    </span>
  );
}
