// The pager of the Discover and Marketplaces lists: the total, the rows-per-page choice (offered
// above 20 rows), previous and next, and a page field applied on Enter or leaving it.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { PAGE_SIZES, pageCount, parsePage } from "./logic";

export function Pager({ total, page, pageSize, onPage, onPageSize }: {
  total: number;
  page: number;
  pageSize: number;
  onPage: (n: number) => void;
  onPageSize: (n: number) => void;
}) {
  const { t } = useTranslation();
  const pages = pageCount(total, pageSize);
  const [text, setText] = useState(String(page));
  useEffect(() => { setText(String(page)); }, [page]);
  if (pages <= 1 && total <= 20) return null;
  const apply = () => {
    const n = parsePage(text, page, pages);
    setText(String(n));
    if (n !== page) onPage(n);
  };
  return (
    <div className="mt-2 flex items-center gap-2 text-xs" data-testid="plugins-pager">
      <span>{t("pluginsPage.total", { total })}</span>
      {total > 20 && (
        <select aria-label={t("pluginsPage.rowsPerPage")} value={pageSize} onChange={(e) => onPageSize(Number(e.target.value))}>
          {PAGE_SIZES.map((n) => <option key={n} value={n}>{t("pluginsPage.perPage", { count: n })}</option>)}
        </select>
      )}
      <button className="btn btn-sm" aria-label={t("pluginsPage.prevPage")} disabled={page <= 1} onClick={() => onPage(page - 1)}>‹</button>
      <input className="w-10 rounded border px-1" aria-label={t("pluginsPage.pageField")} value={text} onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") apply();
          if (e.key === "Escape") setText(String(page));
        }}
        onBlur={apply} />
      <span>/ {pages}</span>
      <button className="btn btn-sm" aria-label={t("pluginsPage.nextPage")} disabled={page >= pages} onClick={() => onPage(page + 1)}>›</button>
    </div>
  );
}
