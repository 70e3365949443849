// Korean texts of the Skills view.
export const skillsPageKo = {
  title: "Skills",
  help: "기본 사본은 Tallowby 폴더에 있으며 체크한 앱에 동기화됩니다. Claude Desktop과 OpenClaw는 Skills를 지원하지 않아 열이 없습니다.",
  search: "이름, 폴더, 설명 또는 저장소 검색", counter: "Skill {{count}}개", counterFiltered: "{{count}}개 중 {{shown}}개",
  notEnabled: "사용 안 함", local: "로컬", enableFailed: "{{app}}에서 켜지 못했습니다: {{error}}", retry: "다시 시도", close: "닫기", error: "오류",
  loadFailed: "설치된 Skills를 불러올 수 없습니다", noChange: "Tallowby는 어떤 파일도 변경하지 않았습니다.",
  empty: { title: "아직 Skills가 없습니다", body: "Discover에서 설치하거나 이 컴퓨터에 이미 있는 Skills를 가져오세요." },
  targets: {
    label: "설치 대상: {{apps}}", more: "{{first}} 외 {{count}}개", title: "설치 후 이 앱들에서 켜기",
    help: "마지막 선택이 기억되며 ZIP 설치와 백업 복원에도 사용됩니다.", enableFailed: "{{apps}}에서 켜지 못했습니다. 목록에 표시했습니다",
  },
  zip: {
    action: "ZIP에서 설치", usedBy: "{{directory}}({{name}}이(가) 사용 중)",
    skipped: "Skill {{count}}개를 건너뛰었습니다: 폴더 이름이 이미 사용 중입니다", nothing: "설치된 항목 없음: ZIP의 Skill {{count}}개 모두 이미 사용 중인 폴더 이름을 씁니다",
    skippedHint: "{{list}}. ZIP의 버전을 쓰려면 같은 이름의 Skill을 먼저 제거하세요.",
    none: "ZIP 파일에서 Skill을 찾지 못했습니다(SKILL.md 파일 필요)",
    installedOne: "{{name}}을(를) 설치하고 {{apps}}에서 켰습니다", installedMany: "Skill {{count}}개를 설치하고 {{apps}}에서 켰습니다",
  },
  uninstall: {
    action: "제거", title: "{{name}}을(를) 제거할까요?",
    body: "모든 앱에서 제거되고 Tallowby의 기본 사본도 삭제됩니다. 먼저 {{path}}에 백업이 저장됩니다.",
    done: "Skill {{name}} 제거됨", backupAt: "백업 위치: {{path}}",
    piPreserved: "Pi의 사본이 Tallowby가 관리하는 것인지 확인할 수 없어 그대로 두었습니다: {{path}}",
    piIncomplete: "Pi 정리를 완료하지 못했습니다. Pi Skills 디렉터리에 남은 사본이 있는지 직접 확인하세요.",
  },
  restore: {
    action: "백업에서 복원", title: "백업에서 복원", none: "복원할 Skills 백업이 없습니다", backedUpAt: "백업 시각", path: "백업 경로",
    restore: "복원", delete: "삭제", done: "Skill {{name}}을(를) 백업에서 복원했습니다", failed: "백업에서 복원하지 못했습니다",
    deleteTitle: "백업 삭제", deleted: "{{name}}의 백업을 삭제했습니다", deleteFailed: "Skill 백업을 삭제하지 못했습니다",
  },
  errors: {
    unknown: "알 수 없는 오류", SKILL_NOT_FOUND: "Skill을 찾을 수 없습니다: {{directory}}", DOWNLOAD_TIMEOUT: "저장소 {{owner}}/{{name}} 다운로드 시간 초과({{timeout}}초)",
    DOWNLOAD_FAILED: "다운로드 실패: HTTP {{status}}", ARCHIVE_TOO_LARGE: "압축 파일이 {{limit_mb}} MB 추출 한도를 넘어 중단했습니다",
    ARCHIVE_TOO_MANY_ENTRIES: "압축 파일 항목이 너무 많습니다({{count}}). 한도는 {{limit}}입니다", ARCHIVE_INVALID: "압축 파일이 잘못되었거나 안전하지 않은 경로를 포함합니다",
    NO_SKILLS_IN_ZIP: "ZIP 파일에서 Skill을 찾지 못했습니다(SKILL.md 파일 필요)", SKILL_DIRECTORY_CONFLICT: "이 폴더 이름을 쓰는 Skill이 이미 설치되어 있습니다",
  },
  suggestions: {
    checkNetwork: "네트워크 연결을 확인하세요", retryLater: "잠시 후 다시 시도하세요", checkZipContent: "ZIP 파일의 내용을 확인하세요",
    uninstallFirst: "기존 Skill을 먼저 제거하세요", checkPermission: "폴더 권한을 확인하세요",
  },
  repos: { manage: "저장소 관리", title: "Skill 저장소 관리", addTitle: "Skill 저장소 추가", url: "저장소 URL", branch: "브랜치", add: "추가", listTitle: "추가된 저장소", off: "꺼짐", open: "열기", remove: "제거", added: "저장소 {{owner}}/{{name}} 추가됨", removed: "저장소 {{owner}}/{{name}} 제거됨", httpRefused: "GitLab과 Gitea 저장소는 https 주소를 써야 합니다", invalid: "잘못된 저장소 URL 형식" },
  tabInstalled: "설치됨 {{count}}",
  directory: { tab: "skills.sh 디렉터리", search: "디렉터리 검색(2자 이상, Enter)", failed: "디렉터리를 검색할 수 없습니다", installs: "{{count}}회 설치", installed: "설치됨", install: "설치", loadMore: "더 불러오기", installFailed: "설치 실패: {{reason}}" },
  import: { open: "이 컴퓨터에서 가져오기", title: "이 컴퓨터에서 Skills 가져오기", body: "SKILL.md가 있지만 아직 Tallowby가 관리하지 않는 폴더입니다. 가져오면 Tallowby 폴더로 복사되며 원본 파일은 그대로 유지됩니다.", all: "모두 선택", none: "모두 해제", foundIn: "발견 위치: {{places}}", enableIn: "가져온 후 이 앱들에서 켜기", action: "{{count}}개 가져오기", done: "Skill {{count}}개를 가져왔습니다", nothing: "가져올 Skill이 없습니다. 모든 Skill을 이미 Tallowby가 관리하고 있습니다." },
  updates: { check: "업데이트 확인", upToDate: "모든 Skill이 최신입니다", noneButFailures: "업데이트는 없지만 저장소 {{count}}개를 읽을 수 없습니다", repoFailures: "저장소 {{count}}개를 읽을 수 없습니다: {{repos}}", incomplete: "이 저장소들의 Skill은 확인하지 못해 결과가 불완전할 수 있습니다.", confirmTitle: "Skill {{count}}개를 업데이트할까요?", confirmBody: "업데이트하면 로컬 폴더가 저장소 내용으로 바뀝니다. 로컬 수정은 백업({{path}})에만 남습니다.", confirmAction: "{{count}}개 업데이트", progress: "업데이트 중 {{done}}/{{total}}…", failed: "업데이트 실패", doneOne: "Skill {{name}}을(를) 최신 버전으로 업데이트했습니다", doneMany: "Skill {{count}}개를 업데이트했습니다" },
  banner: { text: "이 컴퓨터에 Tallowby가 관리하지 않는 Skill이 {{count}}개 있습니다.", review: "검토 후 가져오기", ignore: "무시", dismiss: "닫기" },
};
