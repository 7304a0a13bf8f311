#include "platform/Keychain.h"

#include <sys/stat.h>

#include <mutex>

#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/StoredFile.h"
#include "platform/Value.h"

namespace plat {

namespace {

std::mutex& storeMutex() {
    static std::mutex m;
    return m;
}

// The store's items, or nullopt: when the store cannot be read just now (*unread: said once,
// nothing moved, and nothing may be written over it), or when something stands at its path that
// is not a store: then it is moved aside (one line) so that its bytes survive and a fresh store
// can begin.
std::optional<Value> load(Error* error, bool* unread = nullptr) {
    if (unread)
        *unread = false;
    const std::string path = Keychain::storePath();
    std::string reason;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > Keychain::kMaxStoreBytes) {
        // Damage, not items: reading it whole would cost its size in memory at every start.
        reason = "is too large (" + std::to_string(static_cast<long long>(st.st_size)) +
                 " bytes, more than " + std::to_string(Keychain::kMaxStoreBytes) + " a store holds)";
    } else {
        std::string bytes;
        switch (StoredFile::read(path, bytes, &reason, Keychain::kMaxStoreBytes)) {
        case StoredFile::Status::Absent:
            return Value::object();
        case StoredFile::Status::Failed:
            StoredFile::sayUnread(path, "Keychain", "store", reason);
            setError(error, Error(Keychain::kErrorDomain, Keychain::IO, reason));
            if (unread)
                *unread = true;
            return std::nullopt;
        case StoredFile::Status::Unreadable:
        case StoredFile::Status::TooLarge:
            break;
        case StoredFile::Status::Read: {
            Error why;
            auto v = Plist::parse(bytes, &why);
            if (v && v->is_object())
                return v;
            reason =
                "is not a store (" + (v ? std::string("not a dictionary") : why.localizedDescription()) + ")";
            break;
        }
        }
    }
    StoredFile::setAside(path, "Keychain", "store", reason);
    setError(error, Error(Keychain::kErrorDomain, Keychain::IO, "the keychain store was unreadable"));
    return std::nullopt;
}

bool save(const Value& items, Error* error) {
    Error why;
    if (Plist::writeFile(Keychain::storePath(), items, Plist::Format::Binary, &why)) {
        ::chmod(Keychain::storePath().c_str(), 0600);
        return true;
    }
    setError(error, Error(Keychain::kErrorDomain, Keychain::IO, why.localizedDescription()));
    return false;
}

} // namespace

std::string Keychain::storePath() {
    return Paths::keychain() + "/keychain.plist";
}

std::optional<std::string> Keychain::get(const std::string& service, const std::string& account,
                                         Error* error) {
    std::lock_guard<std::mutex> lock(storeMutex());
    auto items = load(error);
    if (!items)
        return std::nullopt;
    auto s = items->find(service);
    if (s != items->end() && s->is_object()) {
        auto a = s->find(account);
        if (a != s->end() && a->is_binary())
            return std::string(a->get_binary().begin(), a->get_binary().end());
    }
    setError(error, Error(kErrorDomain, ItemNotFound, "no item for " + service + "/" + account));
    return std::nullopt;
}

bool Keychain::set(const std::string& service, const std::string& account, const std::string& bytes,
                   Error* error) {
    if (service.empty()) {
        setError(error, Error(kErrorDomain, Param, "an item needs a service"));
        return false;
    }
    std::lock_guard<std::mutex> lock(storeMutex());
    bool unread = false;
    auto items = load(error, &unread);
    struct stat st {};
    if (!items && (unread || ::lstat(storePath().c_str(), &st) == 0))
        return false; // not read just now, nor moved aside: never written over
    if (!items)
        items = Value::object(); // the store that was no store was moved aside: begin again
    if (!(*items)[service].is_object())
        (*items)[service] = Value::object();
    (*items)[service][account] = makeData(bytes.data(), bytes.size());
    return save(*items, error);
}

bool Keychain::remove(const std::string& service, const std::string& account, Error* error) {
    std::lock_guard<std::mutex> lock(storeMutex());
    auto items = load(error);
    if (!items)
        return false;
    auto s = items->find(service);
    if (s == items->end() || !s->is_object() || !s->contains(account)) {
        setError(error, Error(kErrorDomain, ItemNotFound, "no item for " + service + "/" + account));
        return false;
    }
    s->erase(account);
    if (s->empty())
        items->erase(service);
    return save(*items, error);
}

} // namespace plat
