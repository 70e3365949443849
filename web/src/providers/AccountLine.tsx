// The secondary line of a card backed by a sign-in centre account, read from the kind's
// account list (shared with the sidebar and the provider form).
import { useQuery } from "@tanstack/react-query";
import type { Provider } from "../lib/api/types";
import { invoke } from "../shell/bridge";
import { qk } from "../lib/api/queries";
import type { AppId } from "../app/tools";
import { accountLine, type AccountCardKind, type LineStatus } from "./accountLine";
import { accountQuotaSource, quotaPlan } from "./accountQuota";
import type { SubscriptionQuota } from "./quota";

export function AccountLine(props: { app: AppId; provider: Provider; kind: AccountCardKind; onChoose(): void; t: (key: string, values?: Record<string, unknown>) => string }) {
  const { t, kind } = props;
  const q = useQuery({
    queryKey: qk.managedAuthStatus(kind),
    queryFn: () => invoke<LineStatus>("auth_get_status", { authProvider: kind }),
    staleTime: 30_000,
    retry: false,
  });
  // The plan of the card's quota result, read from the cache the quota area fills.
  const source = accountQuotaSource(props.app, props.provider);
  const quota = useQuery<SubscriptionQuota>({ queryKey: source?.key ?? ["account-quota", "none"], queryFn: () => Promise.resolve({}), enabled: false });
  const plan = source ? quotaPlan(source, quota.data) : null;
  const line = accountLine(props.app, props.provider, kind, { loading: q.isLoading, error: q.isError, status: q.data });
  if (line.kind === "loading") return <span className="text-zinc-400">{t("authCenter.card.loading")}</span>;
  if (line.kind === "notes") return <>{line.text}</>;
  if (line.kind === "text") {
    return (
      <span className={line.tone === "danger" ? "text-red-600" : ""} data-testid="account-line">
        {t(line.key, line.values)}
        {line.choose && (
          <button type="button" className="ml-2 text-blue-600 hover:underline" onClick={props.onChoose}>{t("authCenter.card.choose")}</button>
        )}
      </span>
    );
  }
  const parts = [
    line.label ? t(line.label.key, line.label.values) : line.login,
    line.region ? t(line.region === "cn" ? "authCenter.codebuddy.china" : "authCenter.codebuddy.intl") : null,
    line.extra ?? plan,
  ].filter(Boolean);
  return (
    <span data-testid="account-line" title={line.login}>
      {parts.join(" · ")}
      {line.reauth && <span className="ml-2 text-amber-600">{t(line.reauth)}</span>}
    </span>
  );
}
