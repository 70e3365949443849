// Russian texts of the Skills view.
export const skillsPageRu = {
  title: "Skills",
  help: "Основная копия хранится в папке Tallowby и синхронизируется с отмеченными приложениями. Claude Desktop и OpenClaw не поддерживают Skills, поэтому у них нет столбца.",
  search: "Поиск по имени, папке, описанию или репозиторию", counter: "Skills: {{count}}", counterFiltered: "{{shown}} из {{count}}",
  notEnabled: "Не включён", local: "Локальный", enableFailed: "Не удалось включить в {{app}}: {{error}}", retry: "Повторить", close: "Закрыть", error: "Ошибка",
  loadFailed: "Не удалось загрузить установленные Skills", noChange: "Tallowby не изменил ни одного файла.",
  empty: { title: "Skills пока нет", body: "Установите Skill из Discover или импортируйте Skills, которые уже есть на этом компьютере." },
  targets: {
    label: "Установить в: {{apps}}", more: "{{first}} и ещё {{count}}", title: "Включить в этих приложениях после установки",
    help: "Последний выбор запоминается и используется также при установке из ZIP и восстановлении из резервных копий.", enableFailed: "Не удалось включить в {{apps}}; отмечено в списке",
  },
  zip: {
    action: "Установить из ZIP", usedBy: "{{directory}} (используется {{name}})",
    skipped: "Пропущено Skills: {{count}} — имя папки уже занято", nothing: "Ничего не установлено: все {{count}} Skills в ZIP используют уже занятые имена папок",
    skippedHint: "{{list}}. Чтобы использовать версию из ZIP, сначала удалите Skill с тем же именем.",
    none: "В ZIP-файле не найдено Skills (нужен файл SKILL.md)",
    installedOne: "{{name}} установлен и включён в {{apps}}", installedMany: "Установлено Skills: {{count}}, включены в {{apps}}",
  },
  uninstall: {
    action: "Удалить", title: "Удалить {{name}}?",
    body: "Skill будет удалён из всех приложений, основная копия в Tallowby тоже будет удалена. Сначала резервная копия сохраняется в {{path}}.",
    done: "Skill {{name}} удалён", backupAt: "Резервная копия: {{path}}",
    piPreserved: "Не удалось подтвердить, что копия Pi управляется Tallowby, поэтому она оставлена на месте: {{path}}",
    piIncomplete: "Очистку для Pi завершить не удалось. Проверьте вручную папку Skills Pi на наличие оставшейся копии.",
  },
  restore: {
    action: "Восстановить из резервной копии", title: "Восстановление из резервной копии", none: "Нет резервных копий Skills для восстановления", backedUpAt: "Дата копии", path: "Путь к копии",
    restore: "Восстановить", delete: "Удалить", done: "Skill {{name}} восстановлен из резервной копии", failed: "Не удалось восстановить из резервной копии",
    deleteTitle: "Удалить резервную копию", deleted: "Резервная копия {{name}} удалена", deleteFailed: "Не удалось удалить резервную копию Skill",
  },
  errors: {
    unknown: "Неизвестная ошибка", SKILL_NOT_FOUND: "Skill не найден: {{directory}}", DOWNLOAD_TIMEOUT: "Истекло время загрузки репозитория {{owner}}/{{name}} ({{timeout}} с)",
    DOWNLOAD_FAILED: "Ошибка загрузки: HTTP {{status}}", ARCHIVE_TOO_LARGE: "Архив превышает предел распаковки {{limit_mb}} МБ; прервано",
    ARCHIVE_TOO_MANY_ENTRIES: "В архиве слишком много записей ({{count}}); предел — {{limit}}", ARCHIVE_INVALID: "Архив повреждён или содержит небезопасные пути",
    NO_SKILLS_IN_ZIP: "В ZIP-файле не найдено Skills (нужен файл SKILL.md)", SKILL_DIRECTORY_CONFLICT: "Skill с таким именем папки уже установлен",
  },
  suggestions: {
    checkNetwork: "Проверьте подключение к сети", retryLater: "Повторите попытку позже", checkZipContent: "Проверьте содержимое ZIP-файла",
    uninstallFirst: "Сначала удалите существующий Skill", checkPermission: "Проверьте права доступа к папке",
  },
  repos: { manage: "Управление репозиториями", title: "Репозитории Skills", addTitle: "Добавить репозиторий Skills", url: "URL репозитория", branch: "Ветка", add: "Добавить", listTitle: "Добавленные репозитории", off: "Выкл.", open: "Открыть", remove: "Удалить", added: "Репозиторий {{owner}}/{{name}} добавлен", removed: "Репозиторий {{owner}}/{{name}} удалён", httpRefused: "Репозитории GitLab и Gitea должны использовать адрес https", invalid: "Неверный формат URL репозитория" },
  tabInstalled: "Установленные {{count}}",
  directory: { tab: "Каталог skills.sh", search: "Поиск по каталогу (не менее 2 символов, Enter)", failed: "Не удалось выполнить поиск по каталогу", installs: "Установок: {{count}}", installed: "Установлен", install: "Установить", loadMore: "Загрузить ещё", installFailed: "Не удалось установить: {{reason}}" },
  import: { open: "Импорт с этого компьютера", title: "Импорт Skills с этого компьютера", body: "Папки с файлом SKILL.md, которые Tallowby ещё не управляет. При импорте они копируются в папку Tallowby; исходные файлы остаются как есть.", all: "Выбрать все", none: "Снять выбор", foundIn: "Найдено в: {{places}}", enableIn: "Включить в этих приложениях после импорта", action: "Импортировать {{count}}", done: "Успешно импортировано Skills: {{count}}", nothing: "Skills для импорта не найдено. Всеми Skills уже управляет Tallowby." },
  updates: { check: "Проверить обновления", upToDate: "Все Skills актуальны", noneButFailures: "Обновлений нет, но не удалось прочитать репозиториев: {{count}}", repoFailures: "Не удалось прочитать репозиториев: {{count}}: {{repos}}", incomplete: "Skills из этих репозиториев не проверены, поэтому результат может быть неполным.", confirmTitle: "Обновить Skills: {{count}}?", confirmBody: "Обновление заменит локальную папку содержимым репозитория. Локальные правки сохранятся только в резервной копии ({{path}}).", confirmAction: "Обновить {{count}}", progress: "Обновление {{done}}/{{total}}…", failed: "Не удалось обновить", doneOne: "Skill {{name}} обновлён до последней версии", doneMany: "Успешно обновлено Skills: {{count}}" },
  banner: { text: "На этом компьютере есть Skills, которыми не управляет Tallowby: {{count}}.", review: "Просмотреть и импортировать", ignore: "Игнорировать", dismiss: "Скрыть" },
};
