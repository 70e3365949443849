// 한국어: OpenClaw 작업 공간과 설정 보기, Hermes 메모리 보기.
export const workspaceKo = {
  title: "작업 공간", openInFileManager: "파일 관리자에서 열기", exists: "파일 있음", missing: "아직 만들지 않은 파일",
  files: {
    AGENTS: "에이전트 지침과 규칙", SOUL: "에이전트 성격과 소통 방식", USER: "사용자 프로필과 선호",
    IDENTITY: "에이전트 이름과 아바타", TOOLS: "로컬 도구 문서", MEMORY: "장기 기억과 결정 사항",
    HEARTBEAT: "하트비트 실행 체크리스트", BOOTSTRAP: "첫 실행 부트스트랩 절차", BOOT: "게이트웨이 재시작 체크리스트",
  },
  dailyFiles: "일일 메모리 파일", dailyTitle: "일일 메모리", edit: "{{filename}} 편집", back: "뒤로", saving: "저장 중...",
  saved: "저장했습니다", saveFailed: "저장 실패", loadFailed: "불러오기 실패",
  addMemory: "메모리 추가", noDaily: "아직 일일 메모리 파일이 없습니다", listFailed: "일일 메모리 파일을 불러오지 못했습니다",
  searchHint: "모든 일일 메모리에서 전체 텍스트 검색. ⌘F", searchPlaceholder: "전체 내용 검색...", escToClose: "Esc로 닫기",
  searching: "검색 중...", noMatches: "검색과 일치하는 일일 메모리가 없습니다.", matches: "{{count}}개 일치", searchFailed: "검색 실패",
  deleteTitle: "일일 메모리 삭제", deleteMessage: "{{date}}의 일일 메모리를 삭제할까요? 되돌릴 수 없습니다.",
  deleted: "일일 메모리 파일을 삭제했습니다", deleteFailed: "일일 메모리 파일을 삭제하지 못했습니다",
};

export const openclawConfigKo = {
  title: "설정", tab: { env: "환경 변수", tools: "도구 권한", agents: "에이전트 설정" },
  warningsTitle: "OpenClaw 설정 경고가 감지되었습니다",
  warning: {
    invalid_tools_profile: "tools.profile에 지원되지 않는 값이 있습니다. OpenClaw는 현재 minimal, coding, messaging 또는 full을 기대합니다.",
    legacy_agents_timeout: "agents.defaults.timeout은 더 이상 사용되지 않습니다. 에이전트 패널을 저장하면 timeoutSeconds로 옮겨집니다.",
    stringified_env_vars: "env.vars는 객체여야 하지만 현재 값이 문자열로 바뀌었거나 형식이 잘못된 것 같습니다.",
    stringified_env_shell_env: "env.shellEnv는 객체여야 하지만 현재 값이 문자열로 바뀌었거나 형식이 잘못된 것 같습니다.",
    config_parse_failed: "openclaw.json을 유효한 JSON5로 해석할 수 없습니다. 여기서 편집하기 전에 파일을 고치세요.",
  },
  envHint: "env 섹션 전체를 JSON으로 편집합니다. env.vars와 env.shellEnv 같은 중첩 객체도 지원됩니다.",
  envSaved: "환경 변수를 저장했습니다", envSaveFailed: "환경 변수를 저장하지 못했습니다", envLoadFailed: "환경 변수를 불러오지 못했습니다",
  envError: {
    OPENCLAW_ENV_EMPTY: "OpenClaw env는 비워 둘 수 없습니다. 빈 객체는 {}를 사용하세요.",
    OPENCLAW_ENV_INVALID_JSON: "OpenClaw env는 유효한 JSON이어야 합니다.",
    OPENCLAW_ENV_OBJECT_REQUIRED: "OpenClaw env는 JSON 객체여야 합니다.",
  },
  profile: "권한 프로필", notSet: "설정 안 함", profiles: { minimal: "최소", coding: "코딩", messaging: "메시징", full: "전체" },
  unsupportedOption: "{{value}}(지원되지 않음)", unsupportedTitle: "지원되지 않는 도구 프로필이 감지되었습니다",
  unsupportedBody: "현재 tools.profile 값 '{{value}}'은(는) OpenClaw가 지원하는 목록에 없습니다. 새 값을 고를 때까지 유지됩니다.",
  allowList: "허용 목록", denyList: "거부 목록", addAllow: "허용 추가", addDeny: "거부 추가", toolPattern: "도구 이름 또는 패턴",
  toolsSaved: "도구 권한을 저장했습니다", toolsSaveFailed: "도구 권한을 저장하지 못했습니다", toolsLoadFailed: "도구 권한을 불러오지 못했습니다",
  agentsHint: "openclaw.json의 agents.defaults를 관리합니다(기본 모델, 실행 매개변수 등)",
  legacyTitle: "이전 방식의 타임아웃이 감지되었습니다", legacyBody: "이 설정은 아직 agents.defaults.timeout을 사용합니다. 여기서 저장하면 timeoutSeconds로 옮겨집니다.",
  modelSection: "모델 설정", defaultModel: "기본 모델", defaultModelHint: "설정된 공급자의 모델 중에서 선택",
  notConfigured: "{{value}}(설정되지 않음)", noModels: "설정된 공급자 모델이 없습니다. 먼저 OpenClaw 공급자를 추가하세요.",
  fallbacks: "대체 모델", fallbacksHint: "기본 모델을 쓸 수 없으면 대체 모델을 순서대로 시도합니다", addFallback: "대체 모델 추가",
  runtimeSection: "실행 매개변수", workspacePath: "작업 공간 경로", timeout: "타임아웃(초)", contextTokens: "컨텍스트 토큰", maxConcurrent: "최대 동시 실행",
  agentsSaved: "에이전트 설정을 저장했습니다", agentsSaveFailed: "에이전트 설정을 저장하지 못했습니다", agentsLoadFailed: "에이전트 설정을 불러오지 못했습니다",
};

export const hermesMemoryKo = {
  title: "메모리", files: "메모리 파일", unsaved: "저장하지 않은 변경 사항", adjustLimits: "Hermes Web UI에서 한도 조정",
  kind: {
    memory: { name: "에이전트 메모리", desc: "Hermes가 스스로 남기는 메모로, 시스템 프롬프트에 들어갑니다", placeholder: "acme-web 프로젝트는 pnpm과 Node 22를 사용한다.\n§\n배포는 GitHub Actions로 한다." },
    user: { name: "사용자 프로필", desc: "Hermes가 사용자에 대해 아는 내용으로, Hermes의 시스템 프롬프트에 들어갑니다", placeholder: "이름: octocat.\n§\n짧은 답변 선호: 결론 먼저." },
  },
  enable: "{{name}} 사용", helpTitle: "{{name}}이란?", helpBody: "{{desc}}. {{rule}}.", rule: "항목은 §만 있는 줄로 구분합니다",
  skipped: "다시 사용하도록 설정할 때까지 Hermes가 이 메모리를 건너뜁니다", contentLabel: "{{name}}({{file}}) 내용", readFailed: "메모리 파일을 읽지 못했습니다",
  remainingLabel: "남은 글자 수", remaining: "{{limit}}자 중 {{remaining}}자 남음",
  over: "한도를 {{over}}자 초과했습니다 — Hermes가 다음에 불러올 때 잘라냅니다",
  enabled: "{{name}}을(를) 사용합니다. Hermes를 다시 시작하거나 새 세션을 시작하면 적용됩니다.",
  disabled: "{{name}}을(를) 사용하지 않습니다. Hermes를 다시 시작하거나 새 세션을 시작하면 적용됩니다.",
  toggleFailed: "메모리를 전환하지 못했습니다", saved: "메모리를 저장했습니다. Hermes를 다시 시작하거나 새 세션을 시작하면 적용됩니다.",
  saveFailed: "메모리를 저장하지 못했습니다", noChanges: "저장하지 않은 변경 사항이 없습니다",
};
