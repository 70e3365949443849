// German texts of the Skills view.
export const skillsPageDe = {
  title: "Skills",
  help: "Die Hauptkopie liegt im Tallowby-Ordner und wird mit den angehakten Apps synchronisiert. Claude Desktop und OpenClaw unterstützen keine Skills und haben daher keine Spalte.",
  search: "Name, Ordner, Beschreibung oder Repository suchen", counter: "{{count}} Skills", counterFiltered: "{{shown}} von {{count}}",
  notEnabled: "Nicht aktiviert", local: "Lokal", enableFailed: "Aktivieren in {{app}} fehlgeschlagen: {{error}}", retry: "Erneut versuchen", close: "Schließen", error: "Fehler",
  loadFailed: "Installierte Skills konnten nicht geladen werden", noChange: "Tallowby hat keine Dateien geändert.",
  empty: { title: "Noch keine Skills", body: "Installieren Sie einen über Discover oder importieren Sie Skills, die schon auf diesem Computer liegen." },
  targets: {
    label: "Installieren in: {{apps}}", more: "{{first}} und {{count}} weitere", title: "Nach der Installation in diesen Apps aktivieren",
    help: "Die letzte Auswahl wird gespeichert und auch für ZIP-Installationen und Wiederherstellungen aus Backups verwendet.", enableFailed: "Aktivieren in {{apps}} nicht möglich; in der Liste markiert",
  },
  zip: {
    action: "Aus ZIP installieren", usedBy: "{{directory}} (verwendet von {{name}})",
    skipped: "{{count}} Skills übersprungen: Ordnername bereits vergeben", nothing: "Nichts installiert: Alle {{count}} Skills im ZIP verwenden bereits vergebene Ordnernamen",
    skippedHint: "{{list}}. Um die Version aus dem ZIP zu verwenden, deinstallieren Sie zuerst den gleichnamigen Skill.",
    none: "Keine Skills in der ZIP-Datei gefunden (SKILL.md erforderlich)",
    installedOne: "{{name}} installiert und in {{apps}} aktiviert", installedMany: "{{count}} Skills installiert und in {{apps}} aktiviert",
  },
  uninstall: {
    action: "Deinstallieren", title: "{{name}} deinstallieren?",
    body: "Der Skill wird aus allen Apps entfernt und die Hauptkopie in Tallowby gelöscht. Vorher wird ein Backup in {{path}} gespeichert.",
    done: "Skill {{name}} deinstalliert", backupAt: "Backup-Ort: {{path}}",
    piPreserved: "Die Kopie von Pi konnte nicht als von Tallowby verwaltet bestätigt werden und wurde belassen: {{path}}",
    piIncomplete: "Die Bereinigung für Pi konnte nicht abgeschlossen werden. Prüfen Sie den Skills-Ordner von Pi manuell auf eine übrig gebliebene Kopie.",
  },
  restore: {
    action: "Aus Backup wiederherstellen", title: "Aus Backup wiederherstellen", none: "Keine Skills-Backups zum Wiederherstellen vorhanden", backedUpAt: "Gesichert am", path: "Backup-Pfad",
    restore: "Wiederherstellen", delete: "Löschen", done: "Skill {{name}} aus dem Backup wiederhergestellt", failed: "Wiederherstellen aus dem Backup fehlgeschlagen",
    deleteTitle: "Backup löschen", deleted: "Backup von {{name}} gelöscht", deleteFailed: "Skill-Backup konnte nicht gelöscht werden",
  },
  errors: {
    unknown: "Unbekannter Fehler", SKILL_NOT_FOUND: "Skill nicht gefunden: {{directory}}", DOWNLOAD_TIMEOUT: "Zeitüberschreitung beim Herunterladen von {{owner}}/{{name}} ({{timeout}} s)",
    DOWNLOAD_FAILED: "Download fehlgeschlagen: HTTP {{status}}", ARCHIVE_TOO_LARGE: "Das Archiv überschreitet die Entpackgrenze von {{limit_mb}} MB; abgebrochen",
    ARCHIVE_TOO_MANY_ENTRIES: "Das Archiv hat zu viele Einträge ({{count}}); die Grenze ist {{limit}}", ARCHIVE_INVALID: "Das Archiv ist ungültig oder enthält unsichere Pfade",
    NO_SKILLS_IN_ZIP: "Keine Skills in der ZIP-Datei gefunden (SKILL.md erforderlich)", SKILL_DIRECTORY_CONFLICT: "Ein Skill mit diesem Ordnernamen ist bereits installiert",
  },
  suggestions: {
    checkNetwork: "Bitte prüfen Sie die Netzwerkverbindung", retryLater: "Bitte versuchen Sie es später erneut", checkZipContent: "Prüfen Sie den Inhalt der ZIP-Datei",
    uninstallFirst: "Deinstallieren Sie zuerst den vorhandenen Skill", checkPermission: "Prüfen Sie die Berechtigungen des Ordners",
  },
  repos: { manage: "Repositories verwalten", title: "Skill-Repositories verwalten", addTitle: "Skill-Repository hinzufügen", url: "Repository-URL", branch: "Branch", add: "Hinzufügen", listTitle: "Hinzugefügte Repositories", off: "Aus", open: "Öffnen", remove: "Entfernen", added: "Repository {{owner}}/{{name}} hinzugefügt", removed: "Repository {{owner}}/{{name}} entfernt", httpRefused: "GitLab- und Gitea-Repositories müssen eine https-Adresse verwenden", invalid: "Ungültiges Format der Repository-URL" },
  tabInstalled: "Installiert {{count}}",
  directory: { tab: "skills.sh-Verzeichnis", search: "Verzeichnis durchsuchen (mindestens 2 Zeichen, Enter)", failed: "Das Verzeichnis konnte nicht durchsucht werden", installs: "{{count}} Installationen", installed: "Installiert", install: "Installieren", loadMore: "Mehr laden", installFailed: "Installation fehlgeschlagen: {{reason}}" },
  import: { open: "Von diesem Computer importieren", title: "Skills von diesem Computer importieren", body: "Ordner mit einer SKILL.md, die Tallowby noch nicht verwaltet. Beim Import werden sie in den Tallowby-Ordner kopiert; die Originaldateien bleiben unverändert.", all: "Alle auswählen", none: "Keine auswählen", foundIn: "Gefunden in: {{places}}", enableIn: "Nach dem Import in diesen Apps aktivieren", action: "{{count}} importieren", done: "{{count}} Skills erfolgreich importiert", nothing: "Keine Skills zum Importieren gefunden. Alle Skills werden bereits von Tallowby verwaltet." },
  updates: { check: "Nach Updates suchen", upToDate: "Alle Skills sind aktuell", noneButFailures: "Keine Updates gefunden, aber {{count}} Repositories konnten nicht gelesen werden", repoFailures: "{{count}} Repositories konnten nicht gelesen werden: {{repos}}", incomplete: "Skills aus diesen Repositories wurden nicht geprüft, daher ist das Ergebnis eventuell unvollständig.", confirmTitle: "{{count}} Skills aktualisieren?", confirmBody: "Beim Aktualisieren wird der lokale Ordner durch den Inhalt des Repositorys ersetzt. Lokale Änderungen bleiben nur im Backup ({{path}}) erhalten.", confirmAction: "{{count}} aktualisieren", progress: "Aktualisiere {{done}}/{{total}}…", failed: "Aktualisierung fehlgeschlagen", doneOne: "Skill {{name}} auf die neueste Version aktualisiert", doneMany: "{{count}} Skill(s) erfolgreich aktualisiert" },
  banner: { text: "{{count}} Skills auf diesem Computer werden nicht von Tallowby verwaltet.", review: "Prüfen und importieren", ignore: "Ignorieren", dismiss: "Ausblenden" },
};
