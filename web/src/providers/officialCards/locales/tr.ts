// CodeBuddy, Qoder ve WorkBuddy resmi hesap kartlarının Türkçe metinleri.
export const officialCardsTr = {
  codebuddy: {
    official: {
      removeLocked: "CodeBuddy aynı anda yalnızca bir hesapla oturum açabilir. Geçiş yapmak için başka bir resmi kart ekleyin.",
      loading: "Hesaplar yükleniyor…",
      readFailed: "CodeBuddy hesapları okunamadı. Yeniden deneyin.",
      reauth: "Bu hesabın oturumunun süresi doldu. Eklemeden önce Yetkilendirme Merkezi'nde yeniden oturum açın.",
      adding: "Ekleniyor…",
      removed: "Hesap kaldırıldı. Başka bir hesap seçin.",
      removedChip: "Hesap kaldırıldı",
      unbound: "Henüz hesap seçilmedi. Bir hesap seçmek için kartı düzenleyin.",
      added: "{{name}} eklendi. CodeBuddy artık bu hesapla oturum açmış durumda; çalışan CodeBuddy otomatik olarak geçiş yapar ve yeni oturumlar da bu hesabı kullanır.",
      addFailed: "Eklenemedi: {{error}}",
    },
  },
  qoder: {
    official: {
      removeLocked: "Qoder aynı anda yalnızca bir hesapla oturum açabilir. Geçiş yapmak için başka bir resmi kart ekleyin",
      manageInCenter: "Bu hesabı Yetkilendirme Merkezi'nde yönetin veya kaldırın.",
      loading: "Hesaplar yükleniyor…",
      readFailed: "Oturum durumu okunamıyor",
      missing: "Bu hesap artık Yetkilendirme Merkezi'nde değil",
      adding: "Ekleniyor…",
      unsaved: "Qoder, henüz kaydedilmemiş {{name}} hesabıyla oturum açmış. Geçiş bu oturumun üzerine yazar; bu yüzden önce onu Yetkilendirme Merkezi'nde kaydedin.",
      added: "{{name}} eklendi. Qoder artık bu hesabı kullanıyor",
      addFailed: "Eklenemedi: {{error}}",
    },
    selectModel: "Varsayılan modeli seç",
  },
  workbuddy: {
    official: {
      deletedChip: "Hesap silindi",
      noAccountChip: "Hesap yok",
      removeLocked: "WorkBuddy aynı anda yalnızca bir hesapla oturum açabilir. Geçiş yapmak için başka bir resmi kart ekleyin.",
      deleted: "Hesap silindi. Başka bir hesap seçin",
      noAccount: "Hesap seçilmedi",
      quitFirst: "Hesap değiştirmeden önce WorkBuddy'den çıkın",
      quitHint: "WorkBuddy'den tamamen çıkın (menü çubuğu / sistem tepsisi dahil), ardından yeniden geçiş yapın; aksi halde mevcut oturumunu geri yazar.",
      switching: "Geçiş yapılıyor…",
      switched: "\"{{name}}\" hesabına geçildi. WorkBuddy bir sonraki açılışta bu hesabı kullanacak.",
      openApp: "WorkBuddy'yi aç",
      switchFailed: "WorkBuddy hesabı değiştirilemedi",
    },
  },
};
