// 日本語：CodeBuddy、Qoder、WorkBuddy の公式アカウントカードのテキスト。
export const officialCardsJa = {
  codebuddy: {
    official: {
      removeLocked: "CodeBuddy は一度に 1 つのアカウントにしかサインインできません。切り替えるには別の公式カードを追加してください。",
      loading: "アカウントを読み込み中…",
      readFailed: "CodeBuddy のアカウントを読み取れませんでした。もう一度お試しください。",
      reauth: "このアカウントのサインインは期限切れです。追加する前に認証センターでもう一度サインインしてください。",
      adding: "追加中…",
      removed: "アカウントは削除されました。別のアカウントを選んでください。",
      removedChip: "アカウント削除済み",
      unbound: "アカウントがまだ選ばれていません。カードを編集して選んでください。",
      added: "{{name}} を追加しました。CodeBuddy はこのアカウントでサインインしています。起動中の CodeBuddy は自動で切り替わり、新しいセッションもこのアカウントを使います。",
      addFailed: "追加できませんでした：{{error}}",
    },
  },
  qoder: {
    official: {
      removeLocked: "Qoder は一度に 1 つのアカウントにしかサインインできません。切り替えるには別の公式カードを追加してください",
      manageInCenter: "このアカウントの管理や削除は認証センターで行ってください。",
      loading: "アカウントを読み込み中…",
      readFailed: "サインイン状態を読み取れません",
      missing: "このアカウントはもう認証センターにありません",
      adding: "追加中…",
      unsaved: "Qoder は {{name}} でサインインしていますが、まだ保存されていません。切り替えるとこのサインインが上書きされるため、先に認証センターで保存してください。",
      added: "{{name}} を追加しました。Qoder はこのアカウントを使います",
      addFailed: "追加できませんでした：{{error}}",
    },
    selectModel: "デフォルトモデルを選択",
  },
  workbuddy: {
    official: {
      deletedChip: "アカウント削除済み",
      noAccountChip: "アカウントなし",
      removeLocked: "WorkBuddy は一度に 1 つのアカウントにしかサインインできません。切り替えるには別の公式カードを追加してください。",
      deleted: "アカウントは削除されました。別のアカウントを選んでください",
      noAccount: "アカウントが選ばれていません",
      quitFirst: "アカウントを切り替える前に WorkBuddy を終了してください",
      quitHint: "WorkBuddy を（メニューバー / トレイも含めて）完全に終了してから切り替え直してください。そうしないと現在のサインインが書き戻されます。",
      switching: "切り替え中…",
      switched: "「{{name}}」に切り替えました。WorkBuddy は次に開いたときにこのアカウントを使います。",
      openApp: "WorkBuddy を開く",
      switchFailed: "WorkBuddy のアカウントを切り替えられませんでした",
    },
  },
};
