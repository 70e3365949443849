// Turkish texts of the Skills view.
export const skillsPageTr = {
  title: "Skills",
  help: "Ana kopya Tallowby klasöründe durur ve işaretlediğiniz uygulamalara eşitlenir. Claude Desktop ve OpenClaw Skills'i desteklemediği için sütunları yoktur.",
  search: "Ad, klasör, açıklama veya depo ara", counter: "{{count}} Skill", counterFiltered: "{{count}} içinden {{shown}}",
  notEnabled: "Etkin değil", local: "Yerel", enableFailed: "{{app}} içinde etkinleştirme başarısız: {{error}}", retry: "Yeniden dene", close: "Kapat", error: "Hata",
  loadFailed: "Yüklü Skills yüklenemedi", noChange: "Tallowby hiçbir dosyayı değiştirmedi.",
  empty: { title: "Henüz Skill yok", body: "Discover'dan bir tane yükleyin ya da bu bilgisayarda zaten olan Skills'i içe aktarın." },
  targets: {
    label: "Şuraya yükle: {{apps}}", more: "{{first}} ve {{count}} tane daha", title: "Yükledikten sonra bu uygulamalarda etkinleştir",
    help: "Son seçim hatırlanır ve ZIP yüklemeleri ile yedekten geri yüklemelerde de kullanılır.", enableFailed: "{{apps}} içinde etkinleştirilemedi; listede işaretlendi",
  },
  zip: {
    action: "ZIP'ten yükle", usedBy: "{{directory}} ({{name}} tarafından kullanılıyor)",
    skipped: "{{count}} Skill atlandı: klasör adı zaten kullanımda", nothing: "Hiçbir şey yüklenmedi: ZIP'teki {{count}} Skill'in tümü zaten kullanılan klasör adlarını kullanıyor",
    skippedHint: "{{list}}. ZIP'teki sürümü kullanmak için önce aynı adlı Skill'i kaldırın.",
    none: "ZIP dosyasında Skill bulunamadı (SKILL.md dosyası gerekir)",
    installedOne: "{{name}} yüklendi ve {{apps}} içinde etkinleştirildi", installedMany: "{{count}} Skill yüklendi ve {{apps}} içinde etkinleştirildi",
  },
  uninstall: {
    action: "Kaldır", title: "{{name}} kaldırılsın mı?",
    body: "Her uygulamadan kaldırılır ve Tallowby'daki ana kopya silinir. Önce {{path}} konumuna bir yedek kaydedilir.",
    done: "Skill {{name}} kaldırıldı", backupAt: "Yedek konumu: {{path}}",
    piPreserved: "Pi'nin kopyasının Tallowby tarafından yönetildiği doğrulanamadı ve yerinde bırakıldı: {{path}}",
    piIncomplete: "Pi temizliği tamamlanamadı. Pi Skills dizininde kalmış bir kopya olup olmadığını elle denetleyin.",
  },
  restore: {
    action: "Yedekten geri yükle", title: "Yedekten Geri Yükle", none: "Geri yüklenecek Skills yedeği yok", backedUpAt: "Yedekleme zamanı", path: "Yedek yolu",
    restore: "Geri yükle", delete: "Sil", done: "Skill {{name}} yedekten geri yüklendi", failed: "Yedekten geri yükleme başarısız",
    deleteTitle: "Yedeği Sil", deleted: "{{name}} yedeği silindi", deleteFailed: "Skill yedeği silinemedi",
  },
  errors: {
    unknown: "Bilinmeyen hata", SKILL_NOT_FOUND: "Skill bulunamadı: {{directory}}", DOWNLOAD_TIMEOUT: "{{owner}}/{{name}} deposunun indirilmesi zaman aşımına uğradı ({{timeout}} sn)",
    DOWNLOAD_FAILED: "İndirme başarısız: HTTP {{status}}", ARCHIVE_TOO_LARGE: "Arşiv {{limit_mb}} MB açma sınırını aşıyor; durduruldu",
    ARCHIVE_TOO_MANY_ENTRIES: "Arşivde çok fazla girdi var ({{count}}); sınır {{limit}}", ARCHIVE_INVALID: "Arşiv geçersiz ya da güvenli olmayan yollar içeriyor",
    NO_SKILLS_IN_ZIP: "ZIP dosyasında Skill bulunamadı (SKILL.md dosyası gerekir)", SKILL_DIRECTORY_CONFLICT: "Bu klasör adını kullanan bir Skill zaten yüklü",
  },
  suggestions: {
    checkNetwork: "Lütfen ağ bağlantısını denetleyin", retryLater: "Lütfen daha sonra yeniden deneyin", checkZipContent: "ZIP dosyasının içeriğini denetleyin",
    uninstallFirst: "Önce mevcut Skill'i kaldırın", checkPermission: "Klasörün izinlerini denetleyin",
  },
  repos: { manage: "Depoları yönet", title: "Skill Depolarını Yönet", addTitle: "Skill Deposu Ekle", url: "Depo URL'si", branch: "Dal", add: "Ekle", listTitle: "Eklenen Depolar", off: "Kapalı", open: "Aç", remove: "Kaldır", added: "{{owner}}/{{name}} deposu eklendi", removed: "{{owner}}/{{name}} deposu kaldırıldı", httpRefused: "GitLab ve Gitea depoları https adresi kullanmalıdır", invalid: "Geçersiz depo URL biçimi" },
  tabInstalled: "Yüklü {{count}}",
  directory: { tab: "skills.sh dizini", search: "Dizinde ara (en az 2 karakter, Enter)", failed: "Dizinde arama yapılamadı", installs: "{{count}} yükleme", installed: "Yüklü", install: "Yükle", loadMore: "Daha fazla yükle", installFailed: "Yükleme başarısız: {{reason}}" },
  import: { open: "Bu bilgisayardan içe aktar", title: "Skills'i bu bilgisayardan içe aktar", body: "SKILL.md içeren ama henüz Tallowby tarafından yönetilmeyen klasörler. İçe aktarma onları Tallowby klasörüne kopyalar; özgün dosyalar olduğu gibi kalır.", all: "Tümünü seç", none: "Hiçbirini seçme", foundIn: "Bulunduğu yer: {{places}}", enableIn: "İçe aktardıktan sonra bu uygulamalarda etkinleştir", action: "{{count}} tanesini içe aktar", done: "{{count}} Skill başarıyla içe aktarıldı", nothing: "İçe aktarılacak Skill bulunamadı. Tüm Skills zaten Tallowby tarafından yönetiliyor." },
  updates: { check: "Güncellemeleri denetle", upToDate: "Tüm Skills güncel", noneButFailures: "Güncelleme bulunamadı ancak {{count}} depo okunamadı", repoFailures: "{{count}} depo okunamadı: {{repos}}", incomplete: "Bu depolardaki Skills denetlenmedi, sonuçlar eksik olabilir.", confirmTitle: "{{count}} Skill güncellensin mi?", confirmBody: "Güncelleme yerel klasörü deponun içeriğiyle değiştirir. Yerel düzenlemeler yalnızca yedekte ({{path}}) kalır.", confirmAction: "{{count}} tanesini güncelle", progress: "Güncelleniyor {{done}}/{{total}}…", failed: "Güncelleme başarısız", doneOne: "Skill {{name}} en son sürüme güncellendi", doneMany: "{{count}} Skill başarıyla güncellendi" },
  banner: { text: "Bu bilgisayarda Tallowby tarafından yönetilmeyen {{count}} Skill var.", review: "İncele ve içe aktar", ignore: "Yok say", dismiss: "Kapat" },
};
