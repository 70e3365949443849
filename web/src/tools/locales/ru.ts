// Русские тексты рабочей области и настроек OpenClaw и памяти Hermes.
export const workspaceRu = {
  title: "Рабочая область", openInFileManager: "Открыть в файловом менеджере", exists: "Файл есть", missing: "Файл ещё не создан",
  files: {
    AGENTS: "Инструкции и правила агента", SOUL: "Характер и стиль общения агента", USER: "Профиль и предпочтения пользователя",
    IDENTITY: "Имя и аватар агента", TOOLS: "Документация локальных инструментов", MEMORY: "Долговременная память и решения",
    HEARTBEAT: "Чек-лист запуска heartbeat", BOOTSTRAP: "Ритуал первого запуска", BOOT: "Чек-лист перезапуска шлюза",
  },
  dailyFiles: "Файлы ежедневной памяти", dailyTitle: "Ежедневная память", edit: "Редактирование {{filename}}", back: "Назад", saving: "Сохранение...",
  saved: "Сохранено", saveFailed: "Не удалось сохранить", loadFailed: "Не удалось загрузить",
  addMemory: "Добавить запись", noDaily: "Файлов ежедневной памяти пока нет", listFailed: "Не удалось загрузить файлы ежедневной памяти",
  searchHint: "Полнотекстовый поиск по всей ежедневной памяти. ⌘F", searchPlaceholder: "Поиск по всему содержимому...", escToClose: "Esc — закрыть",
  searching: "Поиск...", noMatches: "Ни одна запись ежедневной памяти не соответствует запросу.", matches: "Совпадений: {{count}}", searchFailed: "Поиск не удался",
  deleteTitle: "Удалить ежедневную память", deleteMessage: "Удалить ежедневную память за {{date}}? Это действие нельзя отменить.",
  deleted: "Файл ежедневной памяти удалён", deleteFailed: "Не удалось удалить файл ежедневной памяти",
};

export const openclawConfigRu = {
  title: "Настройки", tab: { env: "Переменные окружения", tools: "Права инструментов", agents: "Настройки агентов" },
  warningsTitle: "Обнаружены предупреждения в настройках OpenClaw",
  warning: {
    invalid_tools_profile: "tools.profile содержит неподдерживаемое значение. Сейчас OpenClaw ожидает minimal, coding, messaging или full.",
    legacy_agents_timeout: "agents.defaults.timeout устарел. Сохраните панель агентов, чтобы перенести его в timeoutSeconds.",
    stringified_env_vars: "env.vars должен быть объектом, но текущее значение похоже на строку или повреждено.",
    stringified_env_shell_env: "env.shellEnv должен быть объектом, но текущее значение похоже на строку или повреждено.",
    config_parse_failed: "openclaw.json не удалось разобрать как корректный JSON5. Исправьте файл, прежде чем редактировать его здесь.",
  },
  envHint: "Редактируйте весь раздел env как JSON. Поддерживаются вложенные объекты, например env.vars и env.shellEnv.",
  envSaved: "Переменные окружения сохранены", envSaveFailed: "Не удалось сохранить переменные окружения", envLoadFailed: "Не удалось загрузить переменные окружения",
  envError: {
    OPENCLAW_ENV_EMPTY: "OpenClaw env не может быть пустым. Для пустого объекта используйте {}.",
    OPENCLAW_ENV_INVALID_JSON: "OpenClaw env должен быть корректным JSON.",
    OPENCLAW_ENV_OBJECT_REQUIRED: "OpenClaw env должен быть объектом JSON.",
  },
  profile: "Профиль прав", notSet: "Не задано", profiles: { minimal: "Минимальный", coding: "Программирование", messaging: "Сообщения", full: "Полный" },
  unsupportedOption: "{{value}} (не поддерживается)", unsupportedTitle: "Обнаружен неподдерживаемый профиль инструментов",
  unsupportedBody: "Текущее значение tools.profile '{{value}}' отсутствует в списке, поддерживаемом OpenClaw. Оно сохранится, пока вы не выберете новое.",
  allowList: "Список разрешённых", denyList: "Список запрещённых", addAllow: "Добавить разрешение", addDeny: "Добавить запрет", toolPattern: "Имя инструмента или шаблон",
  toolsSaved: "Права инструментов сохранены", toolsSaveFailed: "Не удалось сохранить права инструментов", toolsLoadFailed: "Не удалось загрузить права инструментов",
  agentsHint: "Управление agents.defaults в openclaw.json (модель по умолчанию, параметры выполнения и т. д.)",
  legacyTitle: "Обнаружен устаревший тайм-аут", legacyBody: "В этих настройках ещё используется agents.defaults.timeout. При сохранении здесь он будет перенесён в timeoutSeconds.",
  modelSection: "Настройки модели", defaultModel: "Модель по умолчанию", defaultModelHint: "Выберите из моделей настроенных провайдеров",
  notConfigured: "{{value}} (не настроено)", noModels: "Нет моделей настроенных провайдеров. Сначала добавьте провайдера OpenClaw.",
  fallbacks: "Запасные модели", fallbacksHint: "Если основная модель недоступна, запасные пробуются по порядку", addFallback: "Добавить запасную модель",
  runtimeSection: "Параметры выполнения", workspacePath: "Путь рабочей области", timeout: "Тайм-аут (секунды)", contextTokens: "Токены контекста", maxConcurrent: "Макс. одновременно",
  agentsSaved: "Настройки агентов сохранены", agentsSaveFailed: "Не удалось сохранить настройки агентов", agentsLoadFailed: "Не удалось загрузить настройки агентов",
};

export const hermesMemoryRu = {
  title: "Память", files: "Файлы памяти", unsaved: "Есть несохранённые изменения", adjustLimits: "Изменить лимиты в веб-интерфейсе Hermes",
  kind: {
    memory: { name: "Память агента", desc: "Заметки, которые Hermes ведёт для себя; они попадают в его системный промпт", placeholder: "Проект acme-web использует pnpm и Node 22.\n§\nРазвёртывание идёт через GitHub Actions." },
    user: { name: "Профиль пользователя", desc: "Что Hermes знает о вас; это попадает в системный промпт Hermes", placeholder: "Имя: octocat.\n§\nПредпочитает короткие ответы: сначала вывод." },
  },
  enable: "Включить «{{name}}»", helpTitle: "Что такое «{{name}}»?", helpBody: "{{desc}}. {{rule}}.", rule: "Разделяйте записи строкой, содержащей только §",
  skipped: "Hermes будет пропускать эту память, пока её снова не включат", contentLabel: "Содержимое «{{name}}» ({{file}})", readFailed: "Не удалось прочитать файл памяти",
  remainingLabel: "Осталось символов", remaining: "Осталось {{remaining}} из {{limit}} символов",
  over: "Превышение лимита на {{over}} символов — Hermes обрежет текст при следующей загрузке",
  enabled: "«{{name}}» включена. Изменение вступит в силу после перезапуска Hermes или в новом сеансе.",
  disabled: "«{{name}}» выключена. Изменение вступит в силу после перезапуска Hermes или в новом сеансе.",
  toggleFailed: "Не удалось переключить память", saved: "Память сохранена. Изменение вступит в силу после перезапуска Hermes или в новом сеансе.",
  saveFailed: "Не удалось сохранить память", noChanges: "Нет несохранённых изменений",
};
