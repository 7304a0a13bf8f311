#include "platform/Keychain.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/Value.h"

namespace plat {

namespace {

std::mutex& storeMutex() {
    static std::mutex m;
    return m;
}

// The store's items, or nullopt when the file exists but is not a store: then it is moved
// aside so that its bytes survive and a fresh store can begin.
std::optional<Value> load(Error* error) {
    const std::string path = Keychain::storePath();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Value::object();
    std::string reason;
    if (st.st_size > Keychain::kMaxStoreBytes) {
        // Damage, not items: reading it whole would cost its size in memory at every start.
        reason = std::to_string(static_cast<long long>(st.st_size)) + " bytes, more than " +
                 std::to_string(Keychain::kMaxStoreBytes) + " a store holds";
    } else {
        Error why;
        auto v = Plist::readFile(path, &why);
        if (v && v->is_object())
            return v;
        reason = v ? std::string("not a dictionary") : why.localizedDescription();
    }
    const std::string aside =
        path + ".unreadable-" + std::to_string(static_cast<long long>(Clock::wallTime()));
    std::rename(path.c_str(), aside.c_str());
    plat::log("Keychain: the store '" + path + "' is unreadable (" + reason + "); kept as '" + aside + "'");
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
    auto items = load(error);
    if (!items)
        items = Value::object(); // the unreadable store was moved aside: begin again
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
