// DeepSeek Harness's account card: the signed-in DeepSeek account, whose models the harness
// provides itself, shown first among the added providers. It has nothing to edit; the
// sign-in centre manages the account.
import type { KindStatus } from "../accounts/adapters";

export function DshAccountCard({ status, onManage, t }: { status: KindStatus; onManage(): void; t: (key: string, values?: Record<string, unknown>) => string }) {
  const row = status.rows[0];
  if (!row) return null;
  const raw = status.raw ?? {};
  const wallets: { currency: string; balance: string }[] = raw.wallets ?? [];
  const balance = wallets.map((w) => `${w.balance} ${w.currency}`).join(" · ");
  return (
    <div data-testid="dsh-account-card" className="flex items-center gap-3 rounded-lg border border-zinc-200 bg-white px-3 py-2 dark:border-zinc-800 dark:bg-zinc-900">
      <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-md bg-blue-600 text-sm font-semibold text-white" aria-hidden>D</span>
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-1.5">
          <span className="truncate font-medium">DeepSeek</span>
          {row.needsReauth && <span className="chip chip-warning">{t("authCenter.reauth")}</span>}
        </div>
        <div className="truncate text-xs text-zinc-500" data-testid="account-line">
          {row.login}
          {balance && ` · ${t("authCenter.dsh.balance", { amount: balance })}`}
        </div>
      </div>
      <button className="btn btn-sm" onClick={onManage}>{t("authCenter.manageLink", { service: "DeepSeek" })}</button>
      <button className="iconbtn" disabled aria-label={t("authCenter.card.dshNoEdit")} title={t("authCenter.card.dshNoEdit")}>✎</button>
    </div>
  );
}
