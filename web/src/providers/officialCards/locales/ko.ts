// 한국어: CodeBuddy, Qoder, WorkBuddy 공식 계정 카드의 텍스트.
export const officialCardsKo = {
  codebuddy: {
    official: {
      removeLocked: "CodeBuddy는 한 번에 하나의 계정에만 로그인할 수 있습니다. 전환하려면 다른 공식 카드를 추가하세요.",
      loading: "계정을 불러오는 중…",
      readFailed: "CodeBuddy 계정을 읽을 수 없습니다. 다시 시도하세요.",
      reauth: "이 계정의 로그인이 만료되었습니다. 추가하기 전에 인증 센터에서 다시 로그인하세요.",
      adding: "추가하는 중…",
      removed: "계정이 삭제되었습니다. 다른 계정을 선택하세요.",
      removedChip: "계정 삭제됨",
      unbound: "아직 계정을 선택하지 않았습니다. 카드를 편집해 계정을 선택하세요.",
      added: "{{name}}을(를) 추가했습니다. 이제 CodeBuddy가 이 계정으로 로그인되어 있습니다. 실행 중인 CodeBuddy는 자동으로 전환되고, 새 세션도 이 계정을 사용합니다.",
      addFailed: "추가하지 못했습니다: {{error}}",
    },
  },
  qoder: {
    official: {
      removeLocked: "Qoder는 한 번에 하나의 계정에만 로그인할 수 있습니다. 전환하려면 다른 공식 카드를 추가하세요",
      manageInCenter: "이 계정은 인증 센터에서 관리하거나 삭제하세요.",
      loading: "계정을 불러오는 중…",
      readFailed: "로그인 상태를 읽을 수 없습니다",
      missing: "이 계정은 더 이상 인증 센터에 없습니다",
      adding: "추가하는 중…",
      unsaved: "Qoder가 {{name}}(으)로 로그인되어 있지만 아직 저장되지 않았습니다. 전환하면 이 로그인을 덮어쓰므로 먼저 인증 센터에서 저장하세요.",
      added: "{{name}}을(를) 추가했습니다. 이제 Qoder가 이 계정을 사용합니다",
      addFailed: "추가하지 못했습니다: {{error}}",
    },
    selectModel: "기본 모델 선택",
  },
  workbuddy: {
    official: {
      deletedChip: "계정 삭제됨",
      noAccountChip: "계정 없음",
      removeLocked: "WorkBuddy는 한 번에 하나의 계정에만 로그인할 수 있습니다. 전환하려면 다른 공식 카드를 추가하세요.",
      deleted: "계정이 삭제되었습니다. 다른 계정을 선택하세요",
      noAccount: "선택한 계정이 없습니다",
      quitFirst: "계정을 전환하기 전에 WorkBuddy를 종료하세요",
      quitHint: "WorkBuddy를 (메뉴 막대 / 트레이까지) 완전히 종료한 뒤 다시 전환하세요. 그렇지 않으면 현재 로그인을 다시 써 넣습니다.",
      switching: "전환하는 중…",
      switched: "\"{{name}}\"(으)로 전환했습니다. WorkBuddy는 다음에 열 때 이 계정을 사용합니다.",
      openApp: "WorkBuddy 열기",
      switchFailed: "WorkBuddy 계정을 전환하지 못했습니다",
    },
  },
};
