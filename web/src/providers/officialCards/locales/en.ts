// English texts of the official account cards of CodeBuddy, Qoder and WorkBuddy.
export const officialCardsEn = {
  codebuddy: {
    official: {
      removeLocked: "CodeBuddy can only be signed in to one account at a time. Add another official card to switch.",
      loading: "Loading accounts…",
      readFailed: "Couldn't read CodeBuddy accounts. Try again.",
      reauth: "This account's sign-in has expired. Sign in again in the Auth Center before adding it.",
      adding: "Adding…",
      removed: "Account removed. Choose another one.",
      removedChip: "Account removed",
      unbound: "No account chosen yet. Edit the card to choose one.",
      added: "Added {{name}}. CodeBuddy is now signed in to this account; a running CodeBuddy switches automatically, and new sessions use it too.",
      addFailed: "Couldn't add: {{error}}",
    },
  },
  qoder: {
    official: {
      removeLocked: "Qoder can sign in to one account at a time. Add another official card to switch",
      manageInCenter: "Manage or remove this account in the Authorization Center.",
      loading: "Loading accounts…",
      readFailed: "Cannot read sign-in status",
      missing: "This account is no longer in the Authorization Center",
      adding: "Adding…",
      unsaved: "Qoder is signed in as {{name}}, which isn't saved yet. Switching would overwrite that sign-in, so save it in the Authorization Center first.",
      added: "Added {{name}}. Qoder now uses this account",
      addFailed: "Couldn't add: {{error}}",
    },
    selectModel: "Select Default Model",
  },
  workbuddy: {
    official: {
      deletedChip: "Account deleted",
      noAccountChip: "No account",
      removeLocked: "WorkBuddy can only be signed in to one account at a time. Add another official card to switch.",
      deleted: "Account deleted. Choose another account",
      noAccount: "No account selected",
      quitFirst: "Quit WorkBuddy before switching accounts",
      quitHint: "Quit WorkBuddy completely (including the menu bar / tray), then switch again, or it will write its current sign-in back.",
      switching: "Switching…",
      switched: "Switched to \"{{name}}\". WorkBuddy will use this account the next time it opens.",
      openApp: "Open WorkBuddy",
      switchFailed: "Couldn't switch the WorkBuddy account",
    },
  },
};
