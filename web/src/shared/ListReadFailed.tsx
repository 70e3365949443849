// A list that the back end could not read (a damaged database, say): the error as it came, that
// nothing was changed, and the ways on: asking again, or the backups in Settings → Data. It
// stands in place of the list's empty state, which would invite writing into the damaged file.
import { useTranslation } from "react-i18next";
import { errorText } from "../lib/api/errors";

export function ListReadFailed(props: { error: unknown; retrying?: boolean; onRetry(): void; onOpenData?: () => void; testId?: string }) {
  const { t } = useTranslation();
  return (
    <div role="alert" className="notice notice-danger flex flex-col gap-1" data-testid={props.testId ?? "list-read-failed"}>
      <p className="font-medium">{t("databaseDamage.listFailed")}</p>
      <p className="font-mono text-xs break-all" data-testid="list-read-error">{errorText(props.error) || String(props.error ?? "")}</p>
      <p className="text-xs">{t("databaseDamage.listFailedHint")}</p>
      <div className="mt-1 flex gap-2">
        <button className="btn btn-sm" disabled={props.retrying} onClick={props.onRetry}>{t("databaseDamage.retry")}</button>
        {props.onOpenData && <button className="btn btn-sm" onClick={props.onOpenData}>{t("databaseDamage.openBackups")}</button>}
      </div>
    </div>
  );
}
