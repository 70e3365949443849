#include "services/accounts/account_protection.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "models/base64_text.hpp"
#include "platform/secret_store.hpp"

namespace tallowby::services::accounts {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kKeyLogTarget = "tallowby_lib::services::accounts::account_protection";

// Serialises finding, making and moving the key, so two first seals cannot store two keys.
std::mutex g_key_mutex;

using Key = std::array<unsigned char, kKeyBytes>;

std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0x0f]);
  }
  return out;
}

bool from_hex(std::string_view s, unsigned char* out, std::size_t n) {
  auto d = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (s.size() != n * 2) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = d(s[2 * i]);
    const int lo = d(s[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// Where a key can be kept: the keyring (present when a Secret Service answered at start-up)
// and the 0600 file, which also records where the key lives. A store of another kind (a fake)
// plays the file; `dir` (the folder of the account files) is then unknown.
struct Places {
  platform::CredentialStore* keyring = nullptr;
  platform::CredentialStore* file = nullptr;
  std::filesystem::path file_path;
  std::filesystem::path dir;
};

Places places_of(platform::CredentialStore& store) {
  if (auto* k = dynamic_cast<platform::KeyringCredentialStore*>(&store)) {
    return {&k->service(), &k->earlier(), k->earlier().path(), k->earlier().path().parent_path()};
  }
  if (auto* f = dynamic_cast<platform::FileCredentialStore*>(&store)) {
    return {nullptr, f, f->path(), f->path().parent_path()};
  }
  return {nullptr, &store, {}, {}};
}

enum class Place : std::uint8_t { Keyring, File };

struct FoundKey {
  Key key{};
  Place place = Place::File;
};

// What the places hold: the one key new seals use (none when it cannot be reached) and every
// other key found, which still opens records sealed under it.
struct KeySet {
  std::optional<FoundKey> one;
  std::vector<FoundKey> others;
  // The one key is out of reach and records exist that no key at hand opens.
  std::optional<AppError> locked;

  ~KeySet() {
    if (one) {
      OPENSSL_cleanse(one->key.data(), one->key.size());
    }
    for (auto& k : others) {
      OPENSSL_cleanse(k.key.data(), k.key.size());
    }
  }
};

Result<std::optional<Key>> parse_key(std::optional<std::string> stored) {
  if (!stored) {
    return std::optional<Key>{};
  }
  Key key{};
  const bool valid = from_hex(*stored, key.data(), key.size());
  OPENSSL_cleanse(stored->data(), stored->size());
  if (!valid) {
    return fail(AppError::config("account store seal key is damaged"));
  }
  return std::optional<Key>(key);
}

Status store_key(platform::CredentialStore& place, const Key& key) {
  std::string hex = to_hex(key.data(), key.size());
  auto saved = platform::write_credential(place, kAccountSealKeyName, "", hex);
  OPENSSL_cleanse(hex.data(), hex.size());
  return saved;
}

Status record_home(const Places& at, Place place) {
  return platform::write_credential(*at.file, kAccountSealKeyHomeName, "",
                                    place == Place::Keyring ? kSealKeyInKeyring : kSealKeyInFile);
}

bool opens(const Key& key, std::string_view sealed);

// The sealed texts in the files of `dir` ("<name>.json", the credentials file left out); with
// `accounts_only`, only those of the account files ("..._accounts.json").
struct SealedFile {
  std::filesystem::path path;
  std::string text;
};
std::vector<SealedFile> sealed_files(const std::filesystem::path& dir,
                                     const std::filesystem::path& skip, bool accounts_only) {
  std::vector<SealedFile> out;
  std::error_code ec;
  if (dir.empty()) {
    return out;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json") || entry.path() == skip ||
        (accounts_only && !name.ends_with("_accounts.json")) ||
        !entry.is_regular_file(ec)) {
      continue;
    }
    auto text = core::fs::read_file_bytes(entry.path());
    if (text && text->find(kSealedPrefix) != std::string::npos) {
      out.push_back({entry.path(), std::move(*text)});
    }
  }
  return out;
}

// Each sealed text in `text`: its offset and length.
template <class F>
void for_each_sealed(std::string_view text, F&& f) {
  auto base64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/' || c == '=';
  };
  std::size_t at = text.find(kSealedPrefix);
  while (at != std::string_view::npos) {
    std::size_t end = at + kSealedPrefix.size();
    while (end < text.size() && base64(text[end])) {
      ++end;
    }
    f(at, end - at);
    at = text.find(kSealedPrefix, end);
  }
}

bool any_opens(const std::vector<const Key*>& keys, std::string_view sealed) {
  return std::any_of(keys.begin(), keys.end(), [&](const Key* k) { return opens(*k, sealed); });
}

// Whether an account file holds a sealed record that none of `keys` opens.
bool unopened_records(const Places& at, const std::vector<const Key*>& keys) {
  for (const auto& file : sealed_files(at.dir, at.file_path, true)) {
    bool found = false;
    for_each_sealed(file.text, [&](std::size_t pos, std::size_t len) {
      found = found || !any_opens(keys, std::string_view(file.text).substr(pos, len));
    });
    if (found) {
      return true;
    }
  }
  return false;
}

AppError locked_error(bool keyring_unavailable) {
  if (keyring_unavailable) {
    return AppError::localized(
        "accounts.sealKey.keyringUnavailable",
        "账号已锁定：打开这些账号的密钥保存在系统钥匙环（Secret Service）里，而本次会话中钥匙环"
        "没有响应（例如 SSH 登录，或桌面的钥匙环未启动、未解锁）。请在钥匙环已解锁的桌面会话中"
        "重新启动 Tallowby。已保存的账号不会被改动。如果那个钥匙环已永久不可用，可以删除这些已"
        "锁定的账号后重新登录，届时会生成新的密钥。",
        "Accounts are locked: the key that opens them is kept in the system keyring (Secret "
        "Service), which does not answer in this session (an SSH login, or a desktop whose "
        "keyring is not started or not unlocked). Start Tallowby again in a desktop session "
        "with the keyring unlocked. The saved accounts are left as they are. If that keyring is "
        "gone for good, remove the locked accounts and sign in again: a new key is made then.");
  }
  return AppError::localized(
      "accounts.sealKey.missing",
      "账号已锁定：打开这些账号的密钥已不在它原来的位置（系统钥匙环或 credentials.json）。如果能"
      "恢复那个钥匙环或文件，请恢复后重新启动 Tallowby。已保存的账号不会被改动。如果密钥已永久"
      "丢失，可以删除这些已锁定的账号后重新登录，届时会生成新的密钥。",
      "Accounts are locked: the key that opens them is no longer where it was kept (the system "
      "keyring or credentials.json). If that keyring or file can be brought back, do so and "
      "start Tallowby again. The saved accounts are left as they are. If the key is lost for "
      "good, remove the locked accounts and sign in again: a new key is made then.");
}

// Finds the one key and every other key of the user. The one key is where the file records it;
// a home without a record (earlier versions) takes the keyring's key, else the file's, and
// records that. A key found only in the file while the keyring is its home moves there.
// `create`: when the one key cannot be reached and no account record needs it, a new key is made
// where it can be kept now (the keyring when it answers) and recorded.
Result<KeySet> find_keys(platform::CredentialStore& store, bool create) {
  const Places at = places_of(store);
  const auto home = TRY(platform::read_credential(*at.file, kAccountSealKeyHomeName));
  KeySet set;
  std::optional<Key> in_file = TRY(parse_key(TRY(platform::read_credential(*at.file, kAccountSealKeyName))));
  std::optional<Key> in_keyring;
  bool keyring_answers = false;
  if (at.keyring != nullptr) {
    if (auto stored = platform::read_credential(*at.keyring, kAccountSealKeyName)) {
      keyring_answers = true;
      in_keyring = TRY(parse_key(std::move(*stored)));
    } else {
      TLOG_WARN(kKeyLogTarget, "the keyring does not answer for the account seal key: {}",
                stored.error().display());
    }
  }
  auto take = [&](std::optional<Key>& key, Place place) {
    if (!key) {
      return;
    }
    FoundKey found{*key, place};
    OPENSSL_cleanse(key->data(), key->size());
    key.reset();
    if (!set.one) {
      set.one = found;
    } else if (found.key != set.one->key) {
      set.others.push_back(found);
    }
  };
  const bool home_keyring = home && *home == kSealKeyInKeyring;
  const bool home_file = home && *home == kSealKeyInFile;
  bool reached = true;
  if (home_file) {
    if (in_file) {
      take(in_file, Place::File);
    } else if (in_keyring) {
      TRY_VOID(record_home(at, Place::Keyring));
      take(in_keyring, Place::Keyring);
    } else {
      reached = false;
    }
  } else if (in_keyring) {
    if (!home_keyring) {
      TRY_VOID(record_home(at, Place::Keyring));
    }
    take(in_keyring, Place::Keyring);
  } else if (in_file && keyring_answers) {
    // The file's key goes to the keyring: its recorded home, or (a home of an earlier version)
    // the place secrets are kept when a keyring answers.
    TRY_VOID(store_key(*at.keyring, *in_file));
    TRY_VOID(record_home(at, Place::Keyring));
    if (auto removed = platform::delete_credential(*at.file, kAccountSealKeyName); !removed) {
      TLOG_WARN(kKeyLogTarget,
                "the account seal key was copied to the keyring but stays in the file: {}",
                removed.error().display());
    }
    take(in_file, Place::Keyring);
  } else if (in_file && !home_keyring) {
    TRY_VOID(record_home(at, Place::File));
    take(in_file, Place::File);
  } else {
    reached = false;
  }
  take(in_keyring, Place::Keyring);
  take(in_file, Place::File);
  if (reached) {
    return set;
  }
  // The one key is out of reach: what was found opens what it opens, nothing more.
  if (set.one) {
    set.others.insert(set.others.begin(), *set.one);
    OPENSSL_cleanse(set.one->key.data(), set.one->key.size());
    set.one.reset();
  }
  std::vector<const Key*> known;
  for (const auto& k : set.others) {
    known.push_back(&k.key);
  }
  if (unopened_records(at, known)) {
    set.locked = locked_error(!home_file && !keyring_answers);
    return set;
  }
  if (!create) {
    return set;
  }
  // No record needs the lost key: the key already kept where one can be kept now serves, else a
  // new one is made there.
  const Place now = keyring_answers ? Place::Keyring : Place::File;
  auto kept = std::find_if(set.others.begin(), set.others.end(),
                           [&](const FoundKey& k) { return k.place == now; });
  if (kept != set.others.end()) {
    set.one = *kept;
    set.others.erase(kept);
  } else {
    set.one = FoundKey{{}, now};
    if (RAND_bytes(set.one->key.data(), static_cast<int>(set.one->key.size())) != 1) {
      return fail(AppError::message("Failed to generate the account store seal key"));
    }
    TRY_VOID(store_key(now == Place::Keyring ? *at.keyring : *at.file, set.one->key));
  }
  TRY_VOID(record_home(at, now));
  return set;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

Result<std::string> seal_with(const Key& key, std::string_view plain) {
  std::string blob(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
  auto* body = nonce + kNonceBytes;
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) {
    return fail(AppError::message("Failed to seal an account secret"));
  }
  CipherCtx c;
  int len = 0;
  int total = 0;
  bool ok =
      c.ctx != nullptr &&
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(c.ctx, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(c.ctx, body + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                 body + total) == 1;
  if (!ok) {
    return fail(AppError::message("Failed to seal an account secret"));
  }
  return std::string(kSealedPrefix) + models::base64_encode(blob);
}

// The plain text of a sealed value, or none when `key` does not open it.
std::optional<std::string> open_with(const Key& key, const std::string& blob) {
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
  const auto* body = nonce + kNonceBytes;
  const std::size_t body_len = blob.size() - kNonceBytes - kTagBytes;
  std::string plain(body_len, '\0');
  CipherCtx c;
  int len = 0;
  bool ok = c.ctx != nullptr &&
            EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                              static_cast<int>(body_len)) == 1;
  std::array<unsigned char, kTagBytes> tag{};
  std::copy(body + body_len, body + body_len + kTagBytes, tag.begin());
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                 tag.data()) == 1;
  int fin = 0;
  ok = ok &&
       EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

Result<std::string> sealed_blob(std::string_view sealed) {
  if (!is_sealed_text(sealed)) {
    return fail(AppError::message("not a sealed value"));
  }
  auto blob = models::base64_decode(sealed.substr(kSealedPrefix.size()));
  if (!blob || blob->size() < kNonceBytes + kTagBytes) {
    return fail(AppError::message("sealed value is damaged"));
  }
  return std::move(*blob);
}

bool opens(const Key& key, std::string_view sealed) {
  auto blob = sealed_blob(sealed);
  if (!blob) {
    return false;
  }
  auto plain = open_with(key, *blob);
  if (plain) {
    OPENSSL_cleanse(plain->data(), plain->size());
  }
  return plain.has_value();
}

}  // namespace

bool is_sealed_text(std::string_view text) { return text.starts_with(kSealedPrefix); }

Status adopt_legacy_seal_key(platform::CredentialStore& keys, const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    return {};
  }
  platform::FileCredentialStore legacy(file);
  auto old = TRY(parse_key(TRY(platform::read_credential(legacy, kAccountSealKeyName))));
  if (!old) {
    return {};
  }
  std::lock_guard lock(g_key_mutex);
  {
    KeySet found = TRY(find_keys(keys, false));
    const bool known =
        (found.one && found.one->key == *old) ||
        std::any_of(found.others.begin(), found.others.end(),
                    [&](const FoundKey& k) { return k.key == *old; });
    if (found.one || found.locked) {
      OPENSSL_cleanse(old->data(), old->size());
      if (known) {
        std::filesystem::remove(file, ec);
      }
      // A user who has a key keeps it; records sealed under the old one are resealed when
      // the old key is known, else the old file stays where it is.
      return {};
    }
  }
  const Places at = places_of(keys);
  const Place place = at.keyring != nullptr ? Place::Keyring : Place::File;
  auto saved = store_key(place == Place::Keyring ? *at.keyring : *at.file, *old);
  OPENSSL_cleanse(old->data(), old->size());
  TRY_VOID(std::move(saved));
  TRY_VOID(record_home(at, place));
  std::filesystem::remove(file, ec);
  return {};
}

Result<std::string> seal_text(platform::CredentialStore& keys, std::string_view plain) {
  std::lock_guard lock(g_key_mutex);
  KeySet found = TRY(find_keys(keys, true));
  if (!found.one) {
    return fail(found.locked ? std::move(*found.locked) : locked_error(false));
  }
  return seal_with(found.one->key, plain);
}

Result<std::string> unseal_text(platform::CredentialStore& keys, std::string_view sealed) {
  const std::string blob = TRY(sealed_blob(sealed));
  std::lock_guard lock(g_key_mutex);
  KeySet found = TRY(find_keys(keys, false));
  if (found.one) {
    if (auto plain = open_with(found.one->key, blob)) {
      return std::move(*plain);
    }
  }
  for (const auto& k : found.others) {
    if (auto plain = open_with(k.key, blob)) {
      return std::move(*plain);
    }
  }
  if (found.locked) {
    return fail(std::move(*found.locked));
  }
  if (!found.one) {
    return fail(AppError::message("account store seal key is missing"));
  }
  return fail(AppError::message("sealed value cannot be opened with this user's key"));
}

Result<std::optional<AppError>> seal_key_lock(platform::CredentialStore& keys) {
  std::lock_guard lock(g_key_mutex);
  KeySet found = TRY(find_keys(keys, false));
  return std::move(found.locked);
}

Result<std::size_t> reseal_under_one_key(platform::CredentialStore& keys) {
  std::lock_guard lock(g_key_mutex);
  KeySet found = TRY(find_keys(keys, false));
  if (!found.one || found.others.empty()) {
    return std::size_t{0};
  }
  const Places at = places_of(keys);
  std::size_t resealed = 0;
  // Whether a record is still sealed under each other key after the pass.
  std::vector<bool> still_needed(found.others.size(), false);
  for (auto& file : sealed_files(at.dir, at.file_path, false)) {
    std::string out;
    std::size_t copied = 0;
    std::size_t here = 0;
    bool failed = false;
    for_each_sealed(file.text, [&](std::size_t pos, std::size_t len) {
      const std::string_view token = std::string_view(file.text).substr(pos, len);
      out.append(file.text, copied, pos - copied);
      copied = pos + len;
      auto blob = sealed_blob(token);
      if (!blob || open_with(found.one->key, *blob).has_value() || failed) {
        out.append(token);
        return;
      }
      for (std::size_t i = 0; i < found.others.size(); ++i) {
        auto plain = open_with(found.others[i].key, *blob);
        if (!plain) {
          continue;
        }
        auto again = seal_with(found.one->key, *plain);
        OPENSSL_cleanse(plain->data(), plain->size());
        if (again) {
          out.append(*again);
          ++here;
        } else {
          failed = true;
          still_needed[i] = true;
          out.append(token);
        }
        return;
      }
      out.append(token);
    });
    out.append(file.text, copied, std::string::npos);
    if (here == 0) {
      continue;
    }
    if (auto st = core::fs::write_file_atomic(file.path, out, {.secret = true}); !st) {
      TLOG_WARN(kKeyLogTarget, "could not reseal the accounts in {}: {}", file.path.string(),
                st.error().display());
      std::fill(still_needed.begin(), still_needed.end(), true);
      continue;
    }
    TLOG_INFO(kKeyLogTarget, "resealed {} account secrets in {} under the one key", here,
              file.path.string());
    resealed += here;
  }
  // An other key goes once nothing is sealed under it any more.
  for (const auto& file : sealed_files(at.dir, at.file_path, false)) {
    for_each_sealed(file.text, [&](std::size_t pos, std::size_t len) {
      const std::string_view token = std::string_view(file.text).substr(pos, len);
      for (std::size_t i = 0; i < found.others.size(); ++i) {
        if (!opens(found.one->key, token) && opens(found.others[i].key, token)) {
          still_needed[i] = true;
        }
      }
    });
  }
  for (std::size_t i = 0; i < found.others.size(); ++i) {
    const auto& other = found.others[i];
    if (still_needed[i] || other.place == found.one->place || at.dir.empty()) {
      continue;
    }
    auto& place = other.place == Place::Keyring ? *at.keyring : *at.file;
    if (auto st = platform::delete_credential(place, kAccountSealKeyName); !st) {
      TLOG_WARN(kKeyLogTarget, "could not remove the second account seal key: {}",
                st.error().display());
    }
  }
  return resealed;
}

}  // namespace tallowby::services::accounts
