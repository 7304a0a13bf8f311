#include "platform/Store.h"

#include <algorithm>
#include <cstdint>

#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/KeptFile.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/StoredFile.h"
#include "platform/Value.h"

namespace plat {

namespace {
bool gCanMakePayments = true;

constexpr const char* kFolderName = "StoreKit";
constexpr const char* kReceiptName = "receipt";
constexpr const char* kQueueName = "transactions";
constexpr const char* kIdPrefix = "sandbox-";

std::string defaultFolder() {
    return Paths::applicationSupport() + "/" + kFolderName;
}

// The number of an identifier this store issued ("sandbox-12"), or 0.
uint64_t idNumber(const std::string& id) {
    if (!id.starts_with(kIdPrefix) || id.size() == std::string_view(kIdPrefix).size() || id.size() > 28)
        return 0;
    uint64_t n = 0;
    for (size_t i = std::string_view(kIdPrefix).size(); i < id.size(); ++i) {
        if (id[i] < '0' || id[i] > '9')
            return 0;
        n = n * 10 + static_cast<uint64_t>(id[i] - '0');
    }
    return n;
}

// What a file of the store's own gave.
enum class Read {
    Object, // a well-formed object
    None,   // no file, or a damaged one (moved aside, with one log line, its history kept)
    NotNow, // the system could not read it just now: it stays as it is, and is not written over
};

// A JSON object from a file of the store's own; `why` says why it could not be read just now.
Read readObject(const std::string& path, const char* what,
                const std::function<bool(const Value&)>& wellFormed, Value* object, std::string* why) {
    std::string bytes;
    switch (StoredFile::read(path, bytes, why, KeptFile::kMaxBytes)) {
    case StoredFile::Status::Absent:
        return Read::None;
    case StoredFile::Status::Failed:
        return Read::NotNow;
    case StoredFile::Status::Read: {
        Value value = Value::parse(bytes, nullptr, false);
        if (value.is_object() && wellFormed(value)) {
            *object = std::move(value);
            return Read::Object;
        }
        *why = "is damaged";
        break;
    }
    case StoredFile::Status::Unreadable:
    case StoredFile::Status::TooLarge:
        break;
    }
    StoredFile::setAside(path, "Store", what, *why);
    return Read::None;
}

bool isReceipt(const Value& receipt) {
    if (!receipt.contains("in_app") || !receipt["in_app"].is_array())
        return false;
    for (const Value& entry : receipt["in_app"])
        if (!entry.is_object() || !entry.contains("transaction_id") || !entry["transaction_id"].is_string())
            return false;
    return true;
}

Value receiptEntry(const PaymentTransaction& t) {
    return {{"transaction_id", t.transactionIdentifier},
            {"product_id", t.productIdentifier},
            {"quantity", t.quantity},
            {"purchase_date_ms", int64_t(Clock::wallTime() * 1000)}};
}

} // namespace

std::string Store::appStoreReceiptPath() {
    return defaultFolder() + "/" + kReceiptName;
}

std::optional<std::string> Store::receiptData() {
    std::string bytes;
    if (!Paths::readFile(appStoreReceiptPath(), bytes) || bytes.empty())
        return std::nullopt;
    return bytes;
}

struct Store::Impl {
    std::string folder;
    std::vector<Product> catalogue;
    bool catalogueLoaded = false;
    std::vector<std::weak_ptr<PaymentTransactionObserver>> observers;
    std::vector<std::shared_ptr<PaymentTransaction>> queue;
    Confirmation confirmation;
    Outcome outcome = Outcome::AskPlayer;
    bool answers = true;
    bool requestsFail = false;
    int nextRequest = 0;
    uint64_t lastTransaction = 0;   // the number of the last identifier issued, on this install
    bool queueRead = false;         // the list of unfinished purchases has joined the queue
    std::string queueUnread;        // why it could not be read just now
    bool receiptKnown = false;      // the receipt's identifiers count in lastTransaction
    std::vector<Value> receiptOwed; // finished purchases the receipt could not take yet
    // Raised by cancelRequests() and at destruction: answers already scheduled are dropped.
    std::shared_ptr<int> generation = std::make_shared<int>(0);

    std::string receiptPath() const { return folder + "/" + kReceiptName; }
    std::string queuePath() const { return folder + "/" + kQueueName; }

    void ensureCatalogue(Store& store) {
        if (!catalogueLoaded)
            store.loadCatalogue(Bundle::mainBundle().propertyList(kCatalogueName));
    }
    const Product* find(const std::string& id) const {
        for (const Product& p : catalogue)
            if (p.productIdentifier == id)
                return &p;
        return nullptr;
    }
    void notify(const std::vector<std::shared_ptr<PaymentTransaction>>& changed) {
        auto observersNow = observers; // an observer may add or remove observers
        for (auto& weak : observersNow)
            if (auto o = weak.lock())
                o->updatedTransactions(changed);
    }

    bool write(const std::string& path, const Value& value, std::string* why) {
        return Paths::createDirectories(folder, why) && Paths::writeFileAtomically(path, value.dump(), why);
    }

    static bool wellFormedQueue(const Value& v) {
        return v.contains("last") && v["last"].is_number_unsigned() && v.contains("purchased") &&
               v["purchased"].is_array();
    }
    static bool wholeEntry(const Value& entry) {
        return entry.is_object() && entry.contains("transaction_id") && entry["transaction_id"].is_string() &&
               entry.contains("product_id") && entry["product_id"].is_string() &&
               entry.contains("quantity") && entry["quantity"].is_number_integer();
    }

    // The list of unfinished purchases joins the queue, once: true when it has been read (or
    // there is none). While the system cannot read it just now, false: nothing may be written
    // over it, and whatever uses the queue asks again. Purchases found late go to the observers.
    bool readQueue(bool deliver) {
        if (queueRead)
            return true;
        Value stored;
        std::string why;
        switch (readObject(queuePath(), "list of unfinished purchases", wellFormedQueue, &stored, &why)) {
        case Read::NotNow:
            if (why != queueUnread)
                logf("Store: the list of unfinished purchases '%s' %s just now; it is left as it is, and no "
                     "purchase is taken until it can be read",
                     queuePath().c_str(), why.c_str());
            queueUnread = why;
            return false;
        case Read::None:
            queueRead = true;
            return true;
        case Read::Object:
            break;
        }
        queueRead = true;
        queueUnread.clear();
        lastTransaction = std::max(lastTransaction, stored["last"].get<uint64_t>());
        std::vector<std::shared_ptr<PaymentTransaction>> found;
        for (const Value& entry : stored["purchased"]) {
            if (!wholeEntry(entry)) {
                logf("Store: an unfinished purchase %s is incomplete, left out", entry.dump().c_str());
                continue;
            }
            const std::string id = entry["transaction_id"].get<std::string>();
            lastTransaction = std::max(lastTransaction, idNumber(id));
            if (std::any_of(queue.begin(), queue.end(),
                            [&](const auto& t) { return t->transactionIdentifier == id; }))
                continue;
            auto t = std::make_shared<PaymentTransaction>();
            t->transactionIdentifier = id;
            t->productIdentifier = entry["product_id"].get<std::string>();
            t->quantity = entry["quantity"].get<int>();
            t->state = PaymentTransaction::State::Purchased;
            queue.push_back(t);
            found.push_back(std::move(t));
        }
        if (auto it = stored.find("receiptOwed"); it != stored.end() && it->is_array())
            for (const Value& entry : *it)
                if (wholeEntry(entry))
                    owe(entry);
        if (deliver && !found.empty())
            DispatchQueue::main().async(
                [generation = std::weak_ptr<int>(generation), this, found, listening = observers] {
                    if (!generation.lock())
                        return;
                    std::vector<std::shared_ptr<PaymentTransaction>> pending;
                    for (const auto& t : found)
                        if (std::find(queue.begin(), queue.end(), t) != queue.end())
                            pending.push_back(t);
                    for (const auto& weak : listening)
                        if (auto o = weak.lock(); o && !pending.empty())
                            o->updatedTransactions(pending);
                });
        return true;
    }

    // The purchased transactions not yet finished, the purchases the receipt still owes, and the
    // last identifier issued: what a later start needs to deliver them, to complete the receipt,
    // and to issue no identifier twice.
    bool saveQueue(std::string* why) {
        if (!readQueue(true)) {
            *why = "it " + queueUnread + " just now, and is not written over";
            return false;
        }
        Value list = Value::array();
        for (const auto& t : queue)
            if (t->state == PaymentTransaction::State::Purchased)
                list.push_back({{"transaction_id", t->transactionIdentifier},
                                {"product_id", t->productIdentifier},
                                {"quantity", t->quantity}});
        Value file{{"last", lastTransaction}, {"purchased", std::move(list)}};
        if (!receiptOwed.empty())
            file["receiptOwed"] = receiptOwed;
        return write(queuePath(), file, why);
    }

    void owe(const Value& entry) {
        const auto& id = entry["transaction_id"];
        if (std::none_of(receiptOwed.begin(), receiptOwed.end(),
                         [&](const Value& e) { return e["transaction_id"] == id; }))
            receiptOwed.push_back(entry);
    }

    // Every purchase completed on this install, in the receipt; a damaged receipt is set aside
    // (its history kept there) rather than written over. One that cannot be read just now is not
    // written at all: the purchases wait, with those owed before, until it can be. True when
    // the receipt lists every one of them.
    bool addToReceipt(const std::vector<Value>& entries) {
        for (const Value& entry : entries)
            owe(entry);
        if (receiptOwed.empty())
            return true;
        Value receipt = Value::object();
        std::string why;
        if (readObject(receiptPath(), "receipt", isReceipt, &receipt, &why) == Read::NotNow) {
            logf("Store: receipt not written: it %s just now; %zu purchase(s) wait for it", why.c_str(),
                 receiptOwed.size());
            return false;
        }
        learnIssued(receipt);
        if (!receipt.contains("in_app"))
            receipt["in_app"] = Value::array();
        bool added = false;
        for (const Value& entry : receiptOwed) {
            const bool listed =
                std::any_of(receipt["in_app"].begin(), receipt["in_app"].end(),
                            [&](const Value& e) { return e["transaction_id"] == entry["transaction_id"]; });
            if (!listed) {
                receipt["in_app"].push_back(entry);
                added = true;
            }
        }
        if (added) {
            receipt["environment"] = "Sandbox";
            if (!write(receiptPath(), receipt, &why)) {
                logf("Store: receipt not written: %s", why.c_str());
                return false;
            }
        }
        receiptOwed.clear();
        return true;
    }

    void learnIssued(const Value& receipt) {
        receiptKnown = true;
        if (receipt.contains("in_app"))
            for (const Value& entry : receipt["in_app"])
                lastTransaction =
                    std::max(lastTransaction, idNumber(entry["transaction_id"].get<std::string>()));
    }

    // Until the receipt has been read, the identifiers it lists are unknown.
    void readIssued() {
        if (receiptKnown)
            return;
        Value receipt;
        std::string why;
        switch (readObject(receiptPath(), "receipt", isReceipt, &receipt, &why)) {
        case Read::Object:
            learnIssued(receipt);
            break;
        case Read::None:
            receiptKnown = true;
            break;
        case Read::NotNow:
            break;
        }
    }

    void load() {
        readQueue(false);
        readIssued();
        // A purchase recorded as unfinished but stopped before it reached the receipt gets there now.
        std::vector<Value> purchases;
        for (const auto& t : queue)
            purchases.push_back(receiptEntry(*t));
        const bool owedBefore = !receiptOwed.empty();
        if (!purchases.empty() || owedBefore)
            if (addToReceipt(purchases) && owedBefore) {
                std::string why;
                if (!saveQueue(&why))
                    logf("Store: the list of unfinished purchases is not written: %s", why.c_str());
            }
    }
};

Store& Store::defaultStore() {
    static Store store;
    return store;
}

Store::Store() : Store(defaultFolder()) {}

Store::Store(std::string folder) : impl_(std::make_unique<Impl>()) {
    impl_->folder = std::move(folder);
    impl_->load();
}
Store::~Store() {
    ++*impl_->generation;
}

void Store::loadCatalogue(const Value& list) {
    impl_->catalogueLoaded = true;
    impl_->catalogue.clear();
    if (!list.is_array()) {
        logf("Store: product catalogue '%s' is missing or not a list", kCatalogueName);
        return;
    }
    for (const Value& entry : list) {
        const auto text = [&](const char* key) -> std::optional<std::string> {
            if (!entry.is_object() || !entry.contains(key) || !entry[key].is_string())
                return std::nullopt;
            return entry[key].get<std::string>();
        };
        const auto id = text("productIdentifier"), title = text("title"), descr = text("description"),
                   currency = text("currency");
        const bool priced = entry.is_object() && entry.contains("price") && entry["price"].is_number() &&
                            entry["price"].get<double>() >= 0;
        if (!id || id->empty() || !title || !descr || !currency || currency->size() != 3 || !priced) {
            logf("Store: catalogue entry %s is incomplete, left out", entry.dump().c_str());
            continue;
        }
        impl_->catalogue.push_back({*id, *title, *descr, entry["price"].get<double>(), *currency});
    }
}

const std::vector<Product>& Store::catalogue() const {
    impl_->ensureCatalogue(const_cast<Store&>(*this));
    return impl_->catalogue;
}

bool Store::canMakePayments() {
    return gCanMakePayments;
}
void Store::setCanMakePayments(bool allowed) {
    gCanMakePayments = allowed;
}

int Store::startProductsRequest(const std::vector<std::string>& identifiers,
                                std::weak_ptr<ProductsRequestDelegate> delegate) {
    impl_->ensureCatalogue(*this);
    const int number = ++impl_->nextRequest;
    if (!impl_->answers)
        return number;
    std::weak_ptr<int> generation = impl_->generation;
    const int seen = *impl_->generation;
    Impl* impl = impl_.get();
    DispatchQueue::main().after(kResponseDelay, [=] {
        auto alive = generation.lock();
        auto d = delegate.lock();
        if (!alive || *alive != seen || !d)
            return;
        if (impl->requestsFail) {
            d->didFailWithError(Error(PaymentTransaction::kErrorDomain, PaymentTransaction::kErrorUnknown,
                                      "Cannot connect to the store."));
            return;
        }
        std::vector<Product> found;
        std::vector<std::string> invalid;
        for (const std::string& id : identifiers) {
            if (const Product* p = impl->find(id))
                found.push_back(*p);
            else
                invalid.push_back(id);
        }
        d->didReceiveResponse(found, invalid);
    });
    return number;
}

void Store::cancelRequests() {
    ++*impl_->generation;
}

void Store::addTransactionObserver(std::weak_ptr<PaymentTransactionObserver> observer) {
    impl_->readQueue(true);
    impl_->observers.push_back(observer);
    if (impl_->queue.empty())
        return;
    // Whatever was left unfinished is delivered again to the newcomer.
    std::weak_ptr<int> generation = impl_->generation;
    Impl* impl = impl_.get();
    DispatchQueue::main().async([=] {
        auto o = observer.lock();
        if (!generation.lock() || !o || impl->queue.empty())
            return;
        const auto pending = impl->queue; // the observer may finish some while it looks
        o->updatedTransactions(pending);
    });
}

void Store::removeTransactionObserver(const PaymentTransactionObserver* observer) {
    auto& list = impl_->observers;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& weak) {
                                  auto o = weak.lock();
                                  return !o || o.get() == observer;
                              }),
               list.end());
}

void Store::addPayment(const std::string& productIdentifier) {
    impl_->ensureCatalogue(*this);
    // What the store's files hold first: the identifiers issued, the purchases not finished.
    // While they cannot be read, no identifier is issued (which would be one issued before):
    // the payment goes its way and fails where it would be recorded.
    const bool known = impl_->readQueue(true);
    impl_->readIssued();
    auto t = std::make_shared<PaymentTransaction>();
    if (known && impl_->receiptKnown)
        t->transactionIdentifier = kIdPrefix + std::to_string(++impl_->lastTransaction);
    t->productIdentifier = productIdentifier;
    impl_->queue.push_back(t);
    std::string why;
    if (!impl_->saveQueue(&why)) // the identifier is not issued again, wherever this payment ends
        logf("Store: the list of unfinished purchases is not written: %s", why.c_str());

    std::weak_ptr<int> generation = impl_->generation;
    Impl* impl = impl_.get();
    auto end = [generation, impl, t](bool purchased, std::optional<Error> error) {
        if (!generation.lock() || t->state != PaymentTransaction::State::Purchasing)
            return;
        t->state = purchased ? PaymentTransaction::State::Purchased : PaymentTransaction::State::Failed;
        t->error = std::move(error);
        if (purchased) {
            // Taken only once on disk, so that a later start delivers it if this process stops
            // before the game finishes it; a purchase that cannot be recorded is not taken.
            std::string why = "the store's files cannot be read just now";
            if (t->transactionIdentifier.empty() && impl->readQueue(true) &&
                (impl->readIssued(), impl->receiptKnown))
                t->transactionIdentifier = kIdPrefix + std::to_string(++impl->lastTransaction);
            if (!t->transactionIdentifier.empty() && impl->saveQueue(&why)) {
                impl->addToReceipt({receiptEntry(*t)});
            } else {
                // Without an identifier (the store's files not read yet) it is named by its product.
                const std::string which = t->transactionIdentifier.empty()
                                              ? std::string("a purchase (no identifier issued)")
                                              : "purchase " + t->transactionIdentifier;
                logf("Store: %s of '%s' cannot be recorded (%s); it fails", which.c_str(),
                     t->productIdentifier.c_str(), why.c_str());
                t->state = PaymentTransaction::State::Failed;
                t->error = Error(PaymentTransaction::kErrorDomain, PaymentTransaction::kErrorUnknown,
                                 "The purchase could not be recorded. No money was spent.");
            }
        }
        impl->notify({t});
    };
    const auto cancelled = [] {
        return Error(PaymentTransaction::kErrorDomain, PaymentTransaction::kErrorPaymentCancelled,
                     "The payment was cancelled.");
    };
    DispatchQueue::main().async([=] {
        if (!generation.lock())
            return;
        impl->notify({t});
        const Product* product = impl->find(t->productIdentifier);
        if (!product) {
            logf("Store: payment for unknown product '%s'", t->productIdentifier.c_str());
            end(false, Error(PaymentTransaction::kErrorDomain, PaymentTransaction::kErrorUnknown,
                             "This item is not available in the store."));
            return;
        }
        switch (impl->outcome) {
        case Outcome::Purchase:
            end(true, std::nullopt);
            break;
        case Outcome::Fail:
            end(false, Error(PaymentTransaction::kErrorDomain, PaymentTransaction::kErrorUnknown,
                             "The purchase could not be completed."));
            break;
        case Outcome::Cancel:
            end(false, cancelled());
            break;
        case Outcome::AskPlayer:
            if (!impl->confirmation) {
                end(true, std::nullopt);
                break;
            }
            impl->confirmation(*product, [end, cancelled](bool confirmed) {
                if (confirmed)
                    end(true, std::nullopt);
                else
                    end(false, cancelled());
            });
            break;
        }
    });
}

void Store::finishTransaction(const std::shared_ptr<PaymentTransaction>& transaction) {
    if (!transaction)
        return;
    if (transaction->state == PaymentTransaction::State::Purchasing) {
        logf("Store: transaction %s is still purchasing and cannot be finished",
             transaction->transactionIdentifier.c_str());
        return;
    }
    auto& q = impl_->queue;
    const auto before = q.size();
    q.erase(std::remove(q.begin(), q.end(), transaction), q.end());
    std::string why;
    // Left on disk, it is delivered again at the next start; the game knows it credited it. A
    // purchase the receipt could not take yet stays in the list as owed to it.
    if (q.size() != before && transaction->state == PaymentTransaction::State::Purchased &&
        (impl_->addToReceipt({}), !impl_->saveQueue(&why)))
        logf("Store: finished purchase %s is still listed as unfinished: %s",
             transaction->transactionIdentifier.c_str(), why.c_str());
}

std::vector<std::shared_ptr<PaymentTransaction>> Store::transactions() const {
    impl_->readQueue(true);
    return impl_->queue;
}

bool Store::transactionsKnown() const {
    return impl_->readQueue(true);
}

void Store::setConfirmation(Confirmation confirmation) {
    impl_->confirmation = std::move(confirmation);
}
void Store::setOutcome(Outcome outcome) {
    impl_->outcome = outcome;
}
void Store::setAnswersRequests(bool answers) {
    impl_->answers = answers;
}
void Store::setRequestsFail(bool fail) {
    impl_->requestsFail = fail;
}

} // namespace plat
