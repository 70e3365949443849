// Deutsche Texte der offiziellen Kontokarten von CodeBuddy, Qoder und WorkBuddy.
export const officialCardsDe = {
  codebuddy: {
    official: {
      removeLocked: "CodeBuddy kann jeweils nur mit einem Konto angemeldet sein. Füge eine andere offizielle Karte hinzu, um zu wechseln.",
      loading: "Konten werden geladen…",
      readFailed: "CodeBuddy-Konten konnten nicht gelesen werden. Versuche es erneut.",
      reauth: "Die Anmeldung dieses Kontos ist abgelaufen. Melde dich im Autorisierungszentrum erneut an, bevor du es hinzufügst.",
      adding: "Wird hinzugefügt…",
      removed: "Konto entfernt. Wähle ein anderes.",
      removedChip: "Konto entfernt",
      unbound: "Noch kein Konto gewählt. Bearbeite die Karte, um eines zu wählen.",
      added: "{{name}} hinzugefügt. CodeBuddy ist jetzt mit diesem Konto angemeldet; ein laufendes CodeBuddy wechselt automatisch, und neue Sitzungen verwenden es ebenfalls.",
      addFailed: "Hinzufügen fehlgeschlagen: {{error}}",
    },
  },
  qoder: {
    official: {
      removeLocked: "Qoder kann jeweils nur mit einem Konto angemeldet sein. Füge eine andere offizielle Karte hinzu, um zu wechseln",
      manageInCenter: "Verwalte oder entferne dieses Konto im Autorisierungszentrum.",
      loading: "Konten werden geladen…",
      readFailed: "Anmeldestatus kann nicht gelesen werden",
      missing: "Dieses Konto ist nicht mehr im Autorisierungszentrum",
      adding: "Wird hinzugefügt…",
      unsaved: "Qoder ist als {{name}} angemeldet, das noch nicht gespeichert ist. Ein Wechsel würde diese Anmeldung überschreiben, speichere sie also zuerst im Autorisierungszentrum.",
      added: "{{name}} hinzugefügt. Qoder verwendet jetzt dieses Konto",
      addFailed: "Hinzufügen fehlgeschlagen: {{error}}",
    },
    selectModel: "Standardmodell wählen",
  },
  workbuddy: {
    official: {
      deletedChip: "Konto gelöscht",
      noAccountChip: "Kein Konto",
      removeLocked: "WorkBuddy kann jeweils nur mit einem Konto angemeldet sein. Füge eine andere offizielle Karte hinzu, um zu wechseln.",
      deleted: "Konto gelöscht. Wähle ein anderes Konto",
      noAccount: "Kein Konto ausgewählt",
      quitFirst: "Beende WorkBuddy, bevor du das Konto wechselst",
      quitHint: "Beende WorkBuddy vollständig (auch in der Menüleiste bzw. im Infobereich) und wechsle dann erneut, sonst schreibt es seine aktuelle Anmeldung zurück.",
      switching: "Wird gewechselt…",
      switched: "Zu „{{name}}“ gewechselt. WorkBuddy verwendet dieses Konto beim nächsten Öffnen.",
      openApp: "WorkBuddy öffnen",
      switchFailed: "Das WorkBuddy-Konto konnte nicht gewechselt werden",
    },
  },
};
