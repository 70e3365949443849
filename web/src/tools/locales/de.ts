// German texts of the OpenClaw workspace and configuration views and of the Hermes memory view.
export const workspaceDe = {
  title: "Arbeitsbereich", openInFileManager: "Im Dateimanager öffnen", exists: "Datei vorhanden", missing: "Datei noch nicht angelegt",
  files: {
    AGENTS: "Anweisungen und Regeln des Agenten", SOUL: "Persönlichkeit und Kommunikationsstil des Agenten", USER: "Benutzerprofil und Vorlieben",
    IDENTITY: "Name und Avatar des Agenten", TOOLS: "Dokumentation lokaler Tools", MEMORY: "Langzeitgedächtnis und Entscheidungen",
    HEARTBEAT: "Checkliste für Heartbeat-Läufe", BOOTSTRAP: "Ritual für den ersten Start", BOOT: "Checkliste für den Gateway-Neustart",
  },
  dailyFiles: "Tägliche Erinnerungsdateien", dailyTitle: "Tägliche Erinnerungen", edit: "{{filename}} bearbeiten", back: "Zurück", saving: "Wird gespeichert...",
  saved: "Erfolgreich gespeichert", saveFailed: "Speichern fehlgeschlagen", loadFailed: "Laden fehlgeschlagen",
  addMemory: "Erinnerung hinzufügen", noDaily: "Noch keine täglichen Erinnerungsdateien", listFailed: "Tägliche Erinnerungsdateien konnten nicht geladen werden",
  searchHint: "Volltextsuche in allen täglichen Erinnerungen. ⌘F", searchPlaceholder: "Gesamten Inhalt durchsuchen...", escToClose: "Esc zum Schließen",
  searching: "Suche läuft...", noMatches: "Keine täglichen Erinnerungen passen zu Ihrer Suche.", matches: "{{count}} Treffer", searchFailed: "Suche fehlgeschlagen",
  deleteTitle: "Tägliche Erinnerung löschen", deleteMessage: "Die tägliche Erinnerung vom {{date}} löschen? Dies kann nicht rückgängig gemacht werden.",
  deleted: "Tägliche Erinnerungsdatei gelöscht", deleteFailed: "Tägliche Erinnerungsdatei konnte nicht gelöscht werden",
};

export const openclawConfigDe = {
  title: "Konfiguration", tab: { env: "Umgebungsvariablen", tools: "Tool-Berechtigungen", agents: "Agenten-Konfiguration" },
  warningsTitle: "Warnungen in der OpenClaw-Konfiguration erkannt",
  warning: {
    invalid_tools_profile: "tools.profile enthält einen nicht unterstützten Wert. OpenClaw erwartet derzeit minimal, coding, messaging oder full.",
    legacy_agents_timeout: "agents.defaults.timeout ist veraltet. Speichern Sie das Agenten-Panel, um es zu timeoutSeconds zu migrieren.",
    stringified_env_vars: "env.vars sollte ein Objekt sein, der aktuelle Wert wirkt aber als Text kodiert oder fehlerhaft.",
    stringified_env_shell_env: "env.shellEnv sollte ein Objekt sein, der aktuelle Wert wirkt aber als Text kodiert oder fehlerhaft.",
    config_parse_failed: "openclaw.json konnte nicht als gültiges JSON5 gelesen werden. Korrigieren Sie die Datei, bevor Sie sie hier bearbeiten.",
  },
  envHint: "Bearbeiten Sie den gesamten env-Abschnitt als JSON. Verschachtelte Objekte wie env.vars und env.shellEnv werden unterstützt.",
  envSaved: "Umgebungsvariablen gespeichert", envSaveFailed: "Umgebungsvariablen konnten nicht gespeichert werden", envLoadFailed: "Umgebungsvariablen konnten nicht geladen werden",
  envError: {
    OPENCLAW_ENV_EMPTY: "OpenClaw env darf nicht leer sein. Verwenden Sie {} für ein leeres Objekt.",
    OPENCLAW_ENV_INVALID_JSON: "OpenClaw env muss gültiges JSON sein.",
    OPENCLAW_ENV_OBJECT_REQUIRED: "OpenClaw env muss ein JSON-Objekt sein.",
  },
  profile: "Berechtigungsprofil", notSet: "Nicht festgelegt", profiles: { minimal: "Minimal", coding: "Programmieren", messaging: "Nachrichten", full: "Vollständig" },
  unsupportedOption: "{{value}} (nicht unterstützt)", unsupportedTitle: "Nicht unterstütztes Tool-Profil erkannt",
  unsupportedBody: "Der aktuelle Wert '{{value}}' von tools.profile ist nicht in der Liste der von OpenClaw unterstützten Werte. Er bleibt erhalten, bis Sie einen neuen Wert wählen.",
  allowList: "Zulassungsliste", denyList: "Sperrliste", addAllow: "Zulassung hinzufügen", addDeny: "Sperre hinzufügen", toolPattern: "Tool-Name oder Muster",
  toolsSaved: "Tool-Berechtigungen gespeichert", toolsSaveFailed: "Tool-Berechtigungen konnten nicht gespeichert werden", toolsLoadFailed: "Tool-Berechtigungen konnten nicht geladen werden",
  agentsHint: "agents.defaults in openclaw.json verwalten (Standardmodell, Laufzeitparameter usw.)",
  legacyTitle: "Veraltetes Timeout erkannt", legacyBody: "Diese Konfiguration verwendet noch agents.defaults.timeout. Beim Speichern hier wird es zu timeoutSeconds migriert.",
  modelSection: "Modellkonfiguration", defaultModel: "Standardmodell", defaultModelHint: "Aus den Modellen der eingerichteten Anbieter wählen",
  notConfigured: "{{value}} (nicht eingerichtet)", noModels: "Keine Modelle eingerichteter Anbieter. Fügen Sie zuerst einen OpenClaw-Anbieter hinzu.",
  fallbacks: "Ausweichmodelle", fallbacksHint: "Ist das Hauptmodell nicht verfügbar, werden die Ausweichmodelle der Reihe nach versucht", addFallback: "Ausweichmodell hinzufügen",
  runtimeSection: "Laufzeitparameter", workspacePath: "Pfad des Arbeitsbereichs", timeout: "Timeout (Sekunden)", contextTokens: "Kontext-Tokens", maxConcurrent: "Max. gleichzeitig",
  agentsSaved: "Agenten-Konfiguration gespeichert", agentsSaveFailed: "Agenten-Konfiguration konnte nicht gespeichert werden", agentsLoadFailed: "Agenten-Konfiguration konnte nicht geladen werden",
};

export const hermesMemoryDe = {
  title: "Gedächtnis", files: "Gedächtnisdateien", unsaved: "Ungespeicherte Änderungen", adjustLimits: "Grenzen in der Hermes-Weboberfläche anpassen",
  kind: {
    memory: { name: "Agentengedächtnis", desc: "Notizen, die Hermes für sich selbst führt; sie gehen in seinen Systemprompt ein", placeholder: "Projekt acme-web verwendet pnpm und Node 22.\n§\nDeployments laufen über GitHub Actions." },
    user: { name: "Benutzerprofil", desc: "Was Hermes über Sie weiß; es geht in den Systemprompt von Hermes ein", placeholder: "Name: octocat.\n§\nBevorzugt kurze Antworten: Fazit zuerst." },
  },
  enable: "{{name}} aktivieren", helpTitle: "Was ist {{name}}?", helpBody: "{{desc}}. {{rule}}.", rule: "Einträge durch eine Zeile trennen, die nur § enthält",
  skipped: "Hermes überspringt dieses Gedächtnis, bis es wieder aktiviert wird", contentLabel: "Inhalt von {{name}} ({{file}})", readFailed: "Gedächtnisdatei konnte nicht gelesen werden",
  remainingLabel: "Verbleibende Zeichen", remaining: "{{remaining}} von {{limit}} Zeichen verbleibend",
  over: "{{over}} Zeichen über dem Limit — Hermes kürzt beim nächsten Laden",
  enabled: "{{name}} aktiviert. Wirkt, wenn Hermes neu startet oder eine neue Sitzung beginnt.",
  disabled: "{{name}} deaktiviert. Wirkt, wenn Hermes neu startet oder eine neue Sitzung beginnt.",
  toggleFailed: "Gedächtnis konnte nicht umgeschaltet werden", saved: "Gedächtnis gespeichert. Wirkt, wenn Hermes neu startet oder eine neue Sitzung beginnt.",
  saveFailed: "Gedächtnis konnte nicht gespeichert werden", noChanges: "Keine ungespeicherten Änderungen",
};
