// 简体中文：CodeBuddy、Qoder 和 WorkBuddy 官方账号卡片的文字。
export const officialCardsZh = {
  codebuddy: {
    official: {
      removeLocked: "CodeBuddy 同一时间只能登录一个账号。要切换，请添加另一张官方卡片。",
      loading: "正在加载账号…",
      readFailed: "无法读取 CodeBuddy 账号，请重试。",
      reauth: "这个账号的登录已过期。请先在授权中心重新登录，再添加它。",
      adding: "正在添加…",
      removed: "账号已被删除，请另选一个。",
      removedChip: "账号已删除",
      unbound: "还没有选择账号。请编辑卡片选择一个。",
      added: "已添加 {{name}}。CodeBuddy 现在登录的是这个账号；正在运行的 CodeBuddy 会自动切换，新会话也会使用它。",
      addFailed: "添加失败：{{error}}",
    },
  },
  qoder: {
    official: {
      removeLocked: "Qoder 同一时间只能登录一个账号。要切换，请添加另一张官方卡片",
      manageInCenter: "请在授权中心管理或删除这个账号。",
      loading: "正在加载账号…",
      readFailed: "无法读取登录状态",
      missing: "这个账号已不在授权中心",
      adding: "正在添加…",
      unsaved: "Qoder 当前登录的 {{name}} 还没有保存。切换会覆盖这个登录，请先在授权中心保存它。",
      added: "已添加 {{name}}。Qoder 现在使用这个账号",
      addFailed: "添加失败：{{error}}",
    },
    selectModel: "选择默认模型",
  },
  workbuddy: {
    official: {
      deletedChip: "账号已删除",
      noAccountChip: "未选账号",
      removeLocked: "WorkBuddy 同一时间只能登录一个账号。要切换，请添加另一张官方卡片。",
      deleted: "账号已删除，请另选一个账号",
      noAccount: "未选择账号",
      quitFirst: "切换账号前请先退出 WorkBuddy",
      quitHint: "请完全退出 WorkBuddy（包括菜单栏 / 托盘），再重新切换，否则它会把当前的登录写回去。",
      switching: "正在切换…",
      switched: "已切换到「{{name}}」。WorkBuddy 下次打开时会使用这个账号。",
      openApp: "打开 WorkBuddy",
      switchFailed: "无法切换 WorkBuddy 账号",
    },
  },
};
