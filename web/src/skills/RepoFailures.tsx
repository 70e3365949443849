// The notice naming the repositories that could not be read, with what that means for the list.
import { useTranslation } from "react-i18next";
import { useSkillErrors } from "./hooks";
import type { RepoFailure } from "./logic";

export function RepoFailures({ failures, note, onDismiss }: { failures: readonly RepoFailure[]; note: string; onDismiss: () => void }) {
  const { t } = useTranslation();
  const { failuresText } = useSkillErrors();
  return (
    <div role="alert" className="mb-2 flex items-start gap-2 rounded-md border border-amber-300 bg-amber-50 p-2 text-sm dark:border-amber-700 dark:bg-amber-950">
      <div className="flex-1">
        <p>{t("skillsPage.repoFailures", { count: failures.length, repos: failuresText(failures) })}</p>
        <p className="text-xs">{note}</p>
      </div>
      <button className="btn btn-sm" onClick={onDismiss}>{t("skillsPage.banner.dismiss")}</button>
    </div>
  );
}
