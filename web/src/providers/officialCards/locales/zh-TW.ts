// 繁體中文：CodeBuddy、Qoder 與 WorkBuddy 官方帳號卡片的文字。
export const officialCardsZhTW = {
  codebuddy: {
    official: {
      removeLocked: "CodeBuddy 同一時間只能登入一個帳號。要切換，請新增另一張官方卡片。",
      loading: "正在載入帳號…",
      readFailed: "無法讀取 CodeBuddy 帳號，請再試一次。",
      reauth: "這個帳號的登入已過期。請先在授權中心重新登入，再新增它。",
      adding: "正在新增…",
      removed: "帳號已被刪除，請另選一個。",
      removedChip: "帳號已刪除",
      unbound: "尚未選擇帳號。請編輯卡片選擇一個。",
      added: "已新增 {{name}}。CodeBuddy 現在登入的是這個帳號；執行中的 CodeBuddy 會自動切換，新的工作階段也會使用它。",
      addFailed: "新增失敗：{{error}}",
    },
  },
  qoder: {
    official: {
      removeLocked: "Qoder 同一時間只能登入一個帳號。要切換，請新增另一張官方卡片",
      manageInCenter: "請在授權中心管理或刪除這個帳號。",
      loading: "正在載入帳號…",
      readFailed: "無法讀取登入狀態",
      missing: "這個帳號已不在授權中心",
      adding: "正在新增…",
      unsaved: "Qoder 目前登入的 {{name}} 尚未儲存。切換會覆寫這個登入，請先在授權中心儲存它。",
      added: "已新增 {{name}}。Qoder 現在使用這個帳號",
      addFailed: "新增失敗：{{error}}",
    },
    selectModel: "選擇預設模型",
  },
  workbuddy: {
    official: {
      deletedChip: "帳號已刪除",
      noAccountChip: "未選帳號",
      removeLocked: "WorkBuddy 同一時間只能登入一個帳號。要切換，請新增另一張官方卡片。",
      deleted: "帳號已刪除，請另選一個帳號",
      noAccount: "未選擇帳號",
      quitFirst: "切換帳號前請先結束 WorkBuddy",
      quitHint: "請完全結束 WorkBuddy（包括選單列 / 系統匣），再重新切換，否則它會把目前的登入寫回去。",
      switching: "正在切換…",
      switched: "已切換到「{{name}}」。WorkBuddy 下次開啟時會使用這個帳號。",
      openApp: "開啟 WorkBuddy",
      switchFailed: "無法切換 WorkBuddy 帳號",
    },
  },
};
