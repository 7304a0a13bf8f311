#include "platform/Store.h"

#include <algorithm>

#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Value.h"

namespace plat {

namespace {
bool gCanMakePayments = true;

void addToReceipt(const PaymentTransaction& t) {
    Value receipt = Value::object();
    if (auto bytes = Store::receiptData()) {
        Value stored = Value::parse(*bytes, nullptr, false);
        if (stored.is_object() && stored.contains("in_app") && stored["in_app"].is_array())
            receipt = std::move(stored);
    }
    if (!receipt.contains("in_app"))
        receipt["in_app"] = Value::array();
    receipt["in_app"].push_back({{"transaction_id", t.transactionIdentifier},
                                 {"product_id", t.productIdentifier},
                                 {"quantity", t.quantity},
                                 {"purchase_date_ms", int64_t(Clock::wallTime() * 1000)}});
    receipt["environment"] = "Sandbox";
    const std::string path = Store::appStoreReceiptPath();
    Paths::createDirectories(path.substr(0, path.rfind('/')));
    std::string error;
    if (!Paths::writeFileAtomically(path, receipt.dump(), &error))
        logf("Store: receipt not written: %s", error.c_str());
}
} // namespace

std::string Store::appStoreReceiptPath() {
    return Paths::applicationSupport() + "/StoreKit/receipt";
}

std::optional<std::string> Store::receiptData() {
    std::string bytes;
    if (!Paths::readFile(appStoreReceiptPath(), bytes) || bytes.empty())
        return std::nullopt;
    return bytes;
}

struct Store::Impl {
    std::vector<Product> catalogue;
    bool catalogueLoaded = false;
    std::vector<std::weak_ptr<PaymentTransactionObserver>> observers;
    std::vector<std::shared_ptr<PaymentTransaction>> queue;
    Confirmation confirmation;
    Outcome outcome = Outcome::AskPlayer;
    bool answers = true;
    bool requestsFail = false;
    int nextRequest = 0;
    int nextTransaction = 0;
    // Raised by cancelRequests() and at destruction: answers already scheduled are dropped.
    std::shared_ptr<int> generation = std::make_shared<int>(0);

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
};

Store& Store::defaultStore() {
    static Store store;
    return store;
}

Store::Store() : impl_(std::make_unique<Impl>()) {}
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
    auto t = std::make_shared<PaymentTransaction>();
    t->transactionIdentifier = "sandbox-" + std::to_string(++impl_->nextTransaction);
    t->productIdentifier = productIdentifier;
    impl_->queue.push_back(t);

    std::weak_ptr<int> generation = impl_->generation;
    Impl* impl = impl_.get();
    auto end = [generation, impl, t](bool purchased, std::optional<Error> error) {
        if (!generation.lock() || t->state != PaymentTransaction::State::Purchasing)
            return;
        t->state = purchased ? PaymentTransaction::State::Purchased : PaymentTransaction::State::Failed;
        t->error = std::move(error);
        if (purchased)
            addToReceipt(*t);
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
    q.erase(std::remove(q.begin(), q.end(), transaction), q.end());
}

std::vector<std::shared_ptr<PaymentTransaction>> Store::transactions() const {
    return impl_->queue;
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
