// OpenClaw çalışma alanı ve yapılandırma görünümleri ile Hermes bellek görünümünün Türkçe metinleri.
export const workspaceTr = {
  title: "Çalışma alanı", openInFileManager: "Dosya yöneticisinde aç", exists: "Dosya var", missing: "Dosya henüz oluşturulmadı",
  files: {
    AGENTS: "Ajan talimatları ve kuralları", SOUL: "Ajanın kişiliği ve iletişim tarzı", USER: "Kullanıcı profili ve tercihleri",
    IDENTITY: "Ajanın adı ve avatarı", TOOLS: "Yerel araç belgeleri", MEMORY: "Uzun süreli bellek ve kararlar",
    HEARTBEAT: "Heartbeat çalıştırma kontrol listesi", BOOTSTRAP: "İlk çalıştırma hazırlık ritüeli", BOOT: "Ağ geçidi yeniden başlatma kontrol listesi",
  },
  dailyFiles: "Günlük bellek dosyaları", dailyTitle: "Günlük bellek", edit: "{{filename}} düzenle", back: "Geri", saving: "Kaydediliyor...",
  saved: "Başarıyla kaydedildi", saveFailed: "Kaydedilemedi", loadFailed: "Yüklenemedi",
  addMemory: "Bellek ekle", noDaily: "Henüz günlük bellek dosyası yok", listFailed: "Günlük bellek dosyaları yüklenemedi",
  searchHint: "Tüm günlük belleklerde tam metin arama. ⌘F", searchPlaceholder: "Tüm içerikte ara...", escToClose: "Kapatmak için Esc",
  searching: "Aranıyor...", noMatches: "Aramanızla eşleşen günlük bellek yok.", matches: "{{count}} eşleşme", searchFailed: "Arama başarısız",
  deleteTitle: "Günlük belleği sil", deleteMessage: "{{date}} tarihli günlük bellek silinsin mi? Bu geri alınamaz.",
  deleted: "Günlük bellek dosyası silindi", deleteFailed: "Günlük bellek dosyası silinemedi",
};

export const openclawConfigTr = {
  title: "Yapılandırma", tab: { env: "Ortam değişkenleri", tools: "Araç izinleri", agents: "Ajan yapılandırması" },
  warningsTitle: "OpenClaw yapılandırma uyarıları algılandı",
  warning: {
    invalid_tools_profile: "tools.profile desteklenmeyen bir değer içeriyor. OpenClaw şu anda minimal, coding, messaging ya da full bekliyor.",
    legacy_agents_timeout: "agents.defaults.timeout kullanımdan kalktı. timeoutSeconds'a taşımak için Ajanlar panelini kaydedin.",
    stringified_env_vars: "env.vars bir nesne olmalı, ancak mevcut değer metne dönüştürülmüş ya da bozuk görünüyor.",
    stringified_env_shell_env: "env.shellEnv bir nesne olmalı, ancak mevcut değer metne dönüştürülmüş ya da bozuk görünüyor.",
    config_parse_failed: "openclaw.json geçerli JSON5 olarak ayrıştırılamadı. Burada düzenlemeden önce dosyayı düzeltin.",
  },
  envHint: "env bölümünün tamamını JSON olarak düzenleyin. env.vars ve env.shellEnv gibi iç içe nesneler desteklenir.",
  envSaved: "Ortam değişkenleri kaydedildi", envSaveFailed: "Ortam değişkenleri kaydedilemedi", envLoadFailed: "Ortam değişkenleri yüklenemedi",
  envError: {
    OPENCLAW_ENV_EMPTY: "OpenClaw env boş olamaz. Boş nesne için {} kullanın.",
    OPENCLAW_ENV_INVALID_JSON: "OpenClaw env geçerli JSON olmalı.",
    OPENCLAW_ENV_OBJECT_REQUIRED: "OpenClaw env bir JSON nesnesi olmalı.",
  },
  profile: "İzin profili", notSet: "Ayarlanmadı", profiles: { minimal: "En az", coding: "Kodlama", messaging: "Mesajlaşma", full: "Tam" },
  unsupportedOption: "{{value}} (desteklenmiyor)", unsupportedTitle: "Desteklenmeyen araç profili algılandı",
  unsupportedBody: "Mevcut tools.profile değeri '{{value}}' OpenClaw'un desteklediği listede yok. Yeni bir değer seçene kadar korunur.",
  allowList: "İzin listesi", denyList: "Engel listesi", addAllow: "İzin ekle", addDeny: "Engel ekle", toolPattern: "Araç adı ya da kalıp",
  toolsSaved: "Araç izinleri kaydedildi", toolsSaveFailed: "Araç izinleri kaydedilemedi", toolsLoadFailed: "Araç izinleri yüklenemedi",
  agentsHint: "openclaw.json içindeki agents.defaults'u yönetin (varsayılan model, çalışma parametreleri vb.)",
  legacyTitle: "Eski zaman aşımı algılandı", legacyBody: "Bu yapılandırma hâlâ agents.defaults.timeout kullanıyor. Burada kaydetmek onu timeoutSeconds'a taşır.",
  modelSection: "Model yapılandırması", defaultModel: "Varsayılan model", defaultModelHint: "Yapılandırılmış sağlayıcıların modellerinden seçin",
  notConfigured: "{{value}} (yapılandırılmadı)", noModels: "Yapılandırılmış sağlayıcı modeli yok. Önce bir OpenClaw sağlayıcısı ekleyin.",
  fallbacks: "Yedek modeller", fallbacksHint: "Ana model kullanılamadığında yedekler sırayla denenir", addFallback: "Yedek model ekle",
  runtimeSection: "Çalışma parametreleri", workspacePath: "Çalışma alanı yolu", timeout: "Zaman aşımı (saniye)", contextTokens: "Bağlam belirteçleri", maxConcurrent: "En çok eşzamanlı",
  agentsSaved: "Ajan yapılandırması kaydedildi", agentsSaveFailed: "Ajan yapılandırması kaydedilemedi", agentsLoadFailed: "Ajan yapılandırması yüklenemedi",
};

export const hermesMemoryTr = {
  title: "Bellek", files: "Bellek dosyaları", unsaved: "Kaydedilmemiş değişiklikler", adjustLimits: "Sınırları Hermes Web UI'da ayarla",
  kind: {
    memory: { name: "Ajan belleği", desc: "Hermes'in kendisi için tuttuğu notlar; sistem istemine eklenir", placeholder: "acme-web projesi pnpm ve Node 22 kullanıyor.\n§\nDağıtımlar GitHub Actions üzerinden yapılıyor." },
    user: { name: "Kullanıcı profili", desc: "Hermes'in sizin hakkınızda bildikleri; Hermes'in sistem istemine eklenir", placeholder: "Ad: octocat.\n§\nKısa yanıtları sever: önce sonuç." },
  },
  enable: "{{name}} etkinleştir", helpTitle: "{{name}} nedir?", helpBody: "{{desc}}. {{rule}}.", rule: "Girdileri yalnızca § içeren bir satırla ayırın",
  skipped: "Yeniden etkinleştirilene kadar Hermes bu belleği atlar", contentLabel: "{{name}} ({{file}}) içeriği", readFailed: "Bellek dosyası okunamadı",
  remainingLabel: "Kalan karakter", remaining: "{{limit}} karakterden {{remaining}} kaldı",
  over: "Sınırın {{over}} karakter üzerinde — Hermes bir sonraki yüklemede kırpacak",
  enabled: "{{name}} etkinleştirildi. Hermes yeniden başladığında ya da yeni bir oturum açtığında geçerli olur.",
  disabled: "{{name}} devre dışı bırakıldı. Hermes yeniden başladığında ya da yeni bir oturum açtığında geçerli olur.",
  toggleFailed: "Bellek değiştirilemedi", saved: "Bellek kaydedildi. Hermes yeniden başladığında ya da yeni bir oturum açtığında geçerli olur.",
  saveFailed: "Bellek kaydedilemedi", noChanges: "Kaydedilmemiş değişiklik yok",
};
