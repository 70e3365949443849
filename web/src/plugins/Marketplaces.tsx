// The Marketplaces tab of the Plugins view and the dialog that adds one. Adding may outlast the
// dialog: closing it while the download runs leaves the operation going, and its toast arrives
// when it ends.
import { useTranslation } from "react-i18next";
import { errorText } from "../lib/api/errors";
import type { Marketplace } from "./logic";
import { Pager } from "./Pager";

export function MarketplacesTab({ appLabel, state, busy, removing, onRemove, onAdd, onRetry, page, pageSize, onPage, onPageSize }: {
  appLabel: string;
  state: { data?: Marketplace[]; isPending: boolean; isError: boolean; error: unknown };
  busy: boolean;
  removing: (name: string) => boolean;
  onRemove: (m: Marketplace) => void;
  onAdd: () => void;
  onRetry: () => void;
  page: number;
  pageSize: number;
  onPage: (n: number) => void;
  onPageSize: (n: number) => void;
}) {
  const { t } = useTranslation();
  if (state.isPending) return <p role="status">{t("pluginsPage.reading", { app: appLabel })}</p>;
  if (state.isError)
    return (
      <div role="alert">
        <p className="font-semibold">{t("pluginsPage.markets.readFailed")}</p>
        <p className="font-mono text-xs">{errorText(state.error)}</p>
        <button className="btn btn-sm" onClick={onRetry}>{t("pluginsPage.retry")}</button>
      </div>
    );
  const list = state.data ?? [];
  if (list.length === 0)
    return (
      <div data-testid="marketplaces-empty">
        <p className="font-semibold">{t("pluginsPage.markets.emptyTitle")}</p>
        <p>{t("pluginsPage.markets.emptyBody", { app: appLabel })}</p>
        <button className="btn btn-sm" onClick={onAdd}>{t("pluginsPage.markets.add")}</button>
      </div>
    );
  const shown = list.slice((page - 1) * pageSize, page * pageSize);
  return (
    <>
      <ul aria-label={t("pluginsPage.tabMarketplaces")}>
        {shown.map((m) => (
          <li key={m.name} data-testid={`marketplace-row-${m.name}`} className="flex items-center gap-2 border-t border-zinc-200 py-2 dark:border-zinc-800">
            <div className="min-w-0 flex-1">
              <span className="font-medium">{m.name}</span>
              {!m.removable && <span className="ml-1 rounded bg-zinc-200 px-1 text-xs dark:bg-zinc-800">{t("pluginsPage.builtIn")}</span>}
              {(m.source || m.location) && <div className="truncate font-mono text-xs text-zinc-500" title={m.source || m.location || ""}>{m.source || m.location}</div>}
            </div>
            {removing(m.name) && <span role="status" className="text-xs text-zinc-500">{t("pluginsPage.working")}</span>}
            {m.removable && (
              <button className="btn btn-sm" disabled={busy} onClick={() => onRemove(m)}>
                {t("pluginsPage.markets.remove")}
              </button>
            )}
          </li>
        ))}
      </ul>
      <Pager total={list.length} page={page} pageSize={pageSize} onPage={onPage} onPageSize={onPageSize} />
    </>
  );
}

export function AddMarketplaceDialog({ appLabel, source, running, onSource, onClose, onAdd }: {
  appLabel: string;
  source: string;
  running: boolean;
  onSource: (s: string) => void;
  onClose: () => void;
  onAdd: () => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="fixed inset-0 z-30 flex items-center justify-center bg-black/30" onKeyDown={(e) => e.key === "Escape" && onClose()}>
      <form role="dialog" aria-modal="true" aria-label={t("pluginsPage.markets.addTitle", { app: appLabel })} className="w-[440px] rounded-lg bg-white p-4 text-sm shadow dark:bg-zinc-900"
        onSubmit={(e) => {
          e.preventDefault();
          if (!running && source.trim()) onAdd();
        }}>
        <h2 className="font-semibold">{t("pluginsPage.markets.addTitle", { app: appLabel })}</h2>
        <p className="text-zinc-500">{t("pluginsPage.markets.addBody")}</p>
        <label className="mt-2 flex flex-col gap-1">
          {t("pluginsPage.markets.source")}
          <input autoFocus className="rounded border border-zinc-300 px-2 py-1 font-mono dark:border-zinc-700 dark:bg-zinc-900" placeholder="owner/repo" value={source} disabled={running} onChange={(e) => onSource(e.target.value)} />
        </label>
        {running && <p role="status" className="mt-2 text-xs text-zinc-500">{t("pluginsPage.markets.downloading")}</p>}
        <div className="mt-3 flex justify-end gap-2">
          <button type="button" className="btn btn-sm" onClick={onClose}>{running ? t("pluginsPage.markets.close") : t("pluginsPage.markets.cancel")}</button>
          <button type="submit" className="btn btn-sm btn-primary" disabled={running || !source.trim()}>{t("pluginsPage.markets.addButton")}</button>
        </div>
      </form>
    </div>
  );
}
