/*
 * Keeps secrets addressed by service and account, either in process memory or in one JSON file,
 * and picks the store the process uses by default. The file store holds no items between calls:
 * each operation locks, loads the file, works on that map and, for a change, saves it before the
 * lock goes. Failures come back as SecretError values, with a missing item kept apart from a store
 * that cannot be reached. The default store is chosen once under a mutex and stays until it is
 * replaced.
 */
#include "identity/secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "core/crypto.hpp"
#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/os.hpp"
#include "core/text.hpp"

namespace keychain {

namespace fs = std::filesystem;

bool skip_keychain_env() {
  const char* v = std::getenv("NEXT_PUBLIC_DESKTOP_SKIP_KEYCHAIN");
  if (!v) return false;
  std::string_view value(v);
  // The comparison is exact and case-sensitive: "TRUE", "yes" and an empty value all leave the
  // switch off.
  return value == "1" || value == "true";
}

namespace {

using Key = std::pair<std::string, std::string>;

// Secrets held by this process only.
class MemoryStore final : public SecretStore {
 public:
  SecretResult<std::string> read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(Key(service, account));
    if (it == items_.end()) return std::unexpected(SecretError::no_entry());
    // write takes any bytes, so the check comes at read time. An item that fails it stays in the
    // store and can still be replaced or removed.
    if (!text::is_valid_utf8(it->second)) return std::unexpected(SecretError::not_utf8());
    return it->second;
  }
  SecretResult<void> write(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    // operator[] makes an empty slot for a new key, so creating and replacing take the same path.
    auto& slot = items_[Key(service, account)];
    // Wipe first: assigning a longer secret can move the string to a new buffer and free the old
    // one with its contents.
    crypto::secure_zero(slot);
    slot.assign(secret);
    return {};
  }
  SecretResult<void> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(Key(service, account));
    if (it == items_.end()) return std::unexpected(SecretError::no_entry());
    // The wipe must precede erase, which frees the string's memory.
    crypto::secure_zero(it->second);
    items_.erase(it);
    return {};
  }
  ~MemoryStore() override {
    for (auto& [key, secret] : items_) crypto::secure_zero(secret);
  }

 private:
  std::mutex mutex_;
  std::map<Key, std::string> items_;
};

// Secrets in one private file. Every operation takes the file's lock (which
// also excludes other processes), reads the whole file and, for a change,
// replaces it atomically. A file that does not parse is never overwritten:
// its items would be lost.
class FileStore final : public SecretStore {
 public:
  explicit FileStore(fs::path file) : file_(std::move(file)) {}

  SecretResult<std::string> read(std::string_view service, std::string_view account) override {
    return with_items([&](Items& items) -> SecretResult<std::string> {
      auto it = items.find(Key(service, account));
      if (it == items.end()) return std::unexpected(SecretError::no_entry());
      if (!text::is_valid_utf8(it->second)) return std::unexpected(SecretError::not_utf8());
      return it->second;
    });
  }

  SecretResult<void> write(std::string_view service, std::string_view account, std::string_view secret) override {
    return with_items([&](Items& items) -> SecretResult<void> {
      // This changes only the map loaded for this call. If save fails, the map is dropped and the
      // next operation loads the file afresh.
      items[Key(service, account)] = std::string(secret);
      return save(items);
    });
  }

  SecretResult<void> remove(std::string_view service, std::string_view account) override {
    return with_items([&](Items& items) -> SecretResult<void> {
      auto it = items.find(Key(service, account));
      // A missing item returns before save, so the file is not rewritten for nothing.
      if (it == items.end()) return std::unexpected(SecretError::no_entry());
      crypto::secure_zero(it->second);
      items.erase(it);
      return save(items);
    });
  }

 private:
  // Wipes the secrets of a loaded item map when it goes away.
  struct Items : std::map<Key, std::string> {
    // The destructor suppresses the implicit move, so it is declared by hand for load to hand the
    // map out. Declaring it also deletes copying, which keeps a second set of the secrets from
    // being made by accident.
    Items() = default;
    Items(Items&&) = default;
    ~Items() {
      for (auto& [key, secret] : *this) crypto::secure_zero(secret);
    }
  };

  // Runs `op` on the file's items while holding the file's lock.
  template <class Op>
  auto with_items(Op op) -> decltype(op(std::declval<Items&>())) {
    // The lock lives until this function returns and so spans load, the operation and its save.
    // Letting it go between load and save would allow another process's change to be overwritten
    // with older items.
    auto lock = take_lock();
    if (!lock) return std::unexpected(lock.error());
    auto items = load();
    if (!items) return std::unexpected(items.error());
    return op(*items);
  }

  SecretResult<files::FileLock> take_lock() {
    // A store made by unplaced() stops here in every operation, before any folder or lock file is
    // touched.
    if (file_.empty()) return std::unexpected(SecretError::unreachable("no application data folder: " + no_folder_));
    fs::path dir = file_.parent_path();
    if (auto made = files::create_private_dir(dir); !made) return std::unexpected(SecretError::unreachable(made.error()));
    // The lock sits in a file of its own, such as "secrets.json.lock" beside "secrets.json". The
    // data file is replaced on each save, so a lock held on it would stay with the replaced one.
    fs::path lock_path = dir / (file_.filename().string() + ".lock");
    auto lock = files::FileLock::exclusive(lock_path);
    if (!lock) return std::unexpected(SecretError::unreachable("lock " + lock_path.string() + ": " + lock.error()));
    // Copies left by a write that was killed hold secrets; no write is under
    // way while the lock is held.
    files::remove_stale_temporaries(file_);
    return std::move(*lock);
  }

  SecretResult<Items> load() {
    Items items;
    // Never blocks on a FIFO and never follows a link in the file's place.
    auto opened = files::open_regular_if_exists(file_);
    if (!opened) return std::unexpected(SecretError::unreachable("open " + file_.string() + ": " + opened.error()));
    // No file yet means an empty store: read and remove then answer no_entry, and the first write
    // creates the file.
    if (!*opened) return items;
    core::UniqueFd fd = std::move(**opened);
    // The checks below go through the open descriptor, not the path, so they describe the very
    // file that is read. For the mode, 0644 & 0077 is 0044 and leads to fchmod, while 0600 & 0077
    // is 0 and needs no change.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0)
      return std::unexpected(SecretError::unreachable("inspect " + file_.string() + ": " + core::last_os_error()));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      return std::unexpected(
          SecretError::unreachable(file_.string() + " is not a regular file owned by this user; refusing to use it"));
    // Someone widened the mode: narrow it again before trusting the file.
    if ((st.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0600) != 0)
      return std::unexpected(SecretError::unreachable("secure " + file_.string() + ": " + core::last_os_error()));
    auto raw = files::read_to_end(fd.get());
    if (!raw) return std::unexpected(SecretError::unreachable("read " + file_.string() + ": " + raw.error()));
    crypto::SecretBytes wipe_raw(std::move(*raw));
    // Returning this error from load keeps with_items from running the operation, so save is never
    // reached and the malformed file stays in place.
    auto malformed = [&](std::string_view why) {
      return std::unexpected(SecretError::failure(file_.string() + " is malformed (" + std::string(why) +
                                                  "); it is left as it is"));
    };
    auto doc = json::parse(wipe_raw.view());
    if (!doc) return malformed(doc.error());
    const json::Value* list = doc->is_object() ? doc->find("items") : nullptr;
    if (!list || !list->is_array()) return malformed("no item list");
    // The list is looked up again through the non-const document because the loop wipes the
    // secrets inside it.
    for (json::Value& item : doc->find("items")->as_array()) {
      const json::Value* service = item.find("service");
      const json::Value* account = item.find("account");
      json::Value* secret = item.find("secret");
      if (!service || !account || !secret || !service->is_string() || !account->is_string() || !secret->is_string())
        return malformed("an item lacks its service, account or secret");
      auto bytes = text::base64_decode(secret->as_string());
      // The encoded text is wiped before the decoding result is checked, so a secret that fails to
      // decode is wiped too.
      crypto::secure_zero(secret->as_string());
      if (!bytes) return malformed("a secret is not base64");
      // If the file names the same service and account twice, the later entry wins.
      items[Key(service->as_string(), account->as_string())] = std::move(*bytes);
    }
    return items;
  }

  // Must run under the file's lock, as it does when called from an operation inside with_items. It
  // writes the whole map, not just the changed item.
  SecretResult<void> save(const Items& items) {
    json::Value list = json::Value::array();
    // Base64 lets a secret of any bytes pass through JSON: "abc" is stored as "YWJj". The map's
    // order sorts the items by service, then account.
    for (const auto& [key, secret] : items)
      list.push(json::obj({{"service", key.first},
                           {"account", key.second},
                           {"secret", text::base64_encode(secret)}}));
    json::Value doc = json::obj({{"version", 1}, {"items", std::move(list)}});
    crypto::SecretBytes body(doc.dump(2));
    // The document's own copies of the encoded secrets are wiped once dumped. Doing it before the
    // dump would write wiped text to the file.
    for (json::Value& item : doc.find("items")->as_array()) crypto::secure_zero(item.find("secret")->as_string());
    if (auto written = files::write_atomic(file_, body.view(), 0600); !written)
      return std::unexpected(SecretError::failure("write " + file_.string() + ": " + written.error()));
    return {};
  }

  // Empty in a store made by unplaced(); take_lock tests for that.
  fs::path file_;
  std::string no_folder_;  // why there is no file, when file_ is empty

 public:
  // A store without a place for its file: every operation says why.
  static std::shared_ptr<FileStore> unplaced(std::string why) {
    // The reason is set before the store is handed out, so no other thread can see it change.
    auto store = std::make_shared<FileStore>(fs::path());
    store->no_folder_ = std::move(why);
    return store;
  }
};

// Guards the slot below. default_slot takes no lock itself, so its callers must hold this mutex
// for as long as they use the reference.
std::mutex default_mutex;
std::shared_ptr<SecretStore>& default_slot() {
  static std::shared_ptr<SecretStore> slot;
  return slot;
}

}  // namespace

std::shared_ptr<SecretStore> make_memory_store() { return std::make_shared<MemoryStore>(); }

std::shared_ptr<SecretStore> make_file_store(fs::path file) { return std::make_shared<FileStore>(std::move(file)); }

Result<fs::path> default_secret_file() {
  auto base = files::app_data_dir();
  if (!base) return fail(std::move(base).error());
  return *base / "secure-storage" / "secrets.json";
}

std::shared_ptr<SecretStore> default_store() {
  // Held through the choice as well, so threads that race for the first use get the same store and
  // the notice is printed once.
  std::lock_guard lock(default_mutex);
  auto& slot = default_slot();
  if (slot) return slot;
  if (session_bus_offers_secret_service()) {
    slot = make_secret_service_store();
  } else {
    auto file = default_secret_file();
    diag::raw_line("[Keychain] No Secret Service on the session bus; secrets are kept in the private file " +
                   (file ? file->string() : std::string("(none: ") + file.error() + ")") +
                   " (readable by this user only)");
    // Even without a folder the slot gets a store, whose operations report why. The choice
    // therefore sticks, and callers need no null check.
    slot = file ? make_file_store(*file) : FileStore::unplaced(file.error());
  }
  return slot;
}

// A StoreHandle that has already looked up its store keeps that one; only later calls of
// default_store see the replacement.
void set_default_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(default_mutex);
  default_slot() = std::move(store);
}

}  // namespace keychain
