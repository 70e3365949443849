// English texts of the Skills view.
export const skillsPageEn = {
  title: "Skills",
  help: "The main copy lives in Tallowby's folder and is synced to the apps you tick. Claude Desktop and OpenClaw don't support Skills, so they have no column.",
  search: "Search name, folder, description or repo", counter: "{{count}} Skills", counterFiltered: "{{shown}} of {{count}}",
  notEnabled: "Not enabled", local: "Local", enableFailed: "Enabling in {{app}} failed: {{error}}", retry: "Retry", close: "Close", error: "Error",
  loadFailed: "Couldn't load installed Skills", noChange: "Tallowby didn't change any files.",
  empty: { title: "No Skills yet", body: "Install one from Discover, or import Skills already on this computer." },
  targets: {
    label: "Install to: {{apps}}", more: "{{first}} and {{count}} more", title: "Enable in these apps after installing",
    help: "The last choice is remembered and also used for ZIP installs and backup restores.", enableFailed: "Couldn't enable in {{apps}}; marked in the list",
  },
  zip: {
    action: "Install from ZIP", usedBy: "{{directory}} (used by {{name}})",
    skipped: "Skipped {{count}} Skills: folder name already in use", nothing: "Nothing installed: all {{count}} Skills in the ZIP use folder names that are already taken",
    skippedHint: "{{list}}. To use the version in the ZIP, uninstall the Skill with the same name first.",
    none: "No skills found in ZIP file (requires SKILL.md file)",
    installedOne: "Installed {{name}} and enabled it in {{apps}}", installedMany: "Installed {{count}} Skills and enabled them in {{apps}}",
  },
  uninstall: {
    action: "Uninstall", title: "Uninstall {{name}}?",
    body: "It's removed from every app and the main copy in Tallowby is deleted. A backup is saved to {{path}} first.",
    done: "Skill {{name}} uninstalled", backupAt: "Backup location: {{path}}",
    piPreserved: "Pi's copy could not be verified as Tallowby-managed and was left in place: {{path}}",
    piIncomplete: "Pi cleanup could not be completed. Check the Pi Skills directory manually for a leftover copy.",
  },
  restore: {
    action: "Restore from backup", title: "Restore From Backup", none: "No Skills backups available to restore", backedUpAt: "Backed up at", path: "Backup path",
    restore: "Restore", delete: "Delete", done: "Skill {{name}} restored from backup", failed: "Failed to restore from backup",
    deleteTitle: "Delete Backup", deleted: "Deleted backup for {{name}}", deleteFailed: "Failed to delete skill backup",
  },
  errors: {
    unknown: "Unknown error", SKILL_NOT_FOUND: "Skill not found: {{directory}}", DOWNLOAD_TIMEOUT: "Download repository {{owner}}/{{name}} timeout ({{timeout}}s)",
    DOWNLOAD_FAILED: "Download failed: HTTP {{status}}", ARCHIVE_TOO_LARGE: "Archive exceeds the {{limit_mb}} MB extraction limit; aborted",
    ARCHIVE_TOO_MANY_ENTRIES: "Archive has too many entries ({{count}}); the limit is {{limit}}", ARCHIVE_INVALID: "The archive is invalid or contains unsafe paths",
    NO_SKILLS_IN_ZIP: "No skills found in ZIP file (requires SKILL.md file)", SKILL_DIRECTORY_CONFLICT: "A Skill with this folder name is already installed",
  },
  suggestions: {
    checkNetwork: "Please check network connection", retryLater: "Please try again later", checkZipContent: "Check the ZIP file's contents",
    uninstallFirst: "Uninstall the existing Skill first", checkPermission: "Check the folder's permissions",
  },
  repos: { manage: "Manage repositories", title: "Manage Skill Repositories", addTitle: "Add Skill Repository", url: "Repository URL", branch: "Branch", add: "Add", listTitle: "Added Repositories", off: "Off", open: "Open", remove: "Remove", added: "Repository {{owner}}/{{name}} added", removed: "Repository {{owner}}/{{name}} removed", httpRefused: "GitLab and Gitea repositories must use an https address", invalid: "Invalid repository URL format" },
  tabInstalled: "Installed {{count}}",
  directory: { tab: "skills.sh directory", search: "Search the directory (at least 2 characters, Enter)", failed: "Couldn't search the directory", installs: "{{count}} installs", installed: "Installed", install: "Install", loadMore: "Load More", installFailed: "Install failed: {{reason}}" },
  import: { open: "Import from this computer", title: "Import Skills from this computer", body: "Folders that contain a SKILL.md but aren't managed by Tallowby yet. Importing copies them into Tallowby's folder; the original files stay as they are.", all: "Select all", none: "Select none", foundIn: "Found in: {{places}}", enableIn: "Enable in these apps after importing", action: "Import {{count}}", done: "Successfully imported {{count}} skills", nothing: "No skills to import found. All skills are already managed by Tallowby." },
  updates: { check: "Check Updates", upToDate: "All skills are up to date", noneButFailures: "No updates found, but {{count}} repositories couldn't be read", repoFailures: "Couldn't read {{count}} repositories: {{repos}}", incomplete: "Skills from these repositories weren't checked, so the results may be incomplete.", confirmTitle: "Update {{count}} Skills?", confirmBody: "Updating replaces the local folder with the repository's content. Local edits are kept only in the backup ({{path}}).", confirmAction: "Update {{count}}", progress: "Updating {{done}}/{{total}}…", failed: "Failed to update", doneOne: "Skill {{name}} updated to latest version", doneMany: "Successfully updated {{count}} skill(s)" },
  banner: { text: "{{count}} Skills on this computer aren't managed by Tallowby.", review: "Review and import", ignore: "Ignore", dismiss: "Dismiss" },
};
