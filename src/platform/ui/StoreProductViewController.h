#pragma once
// The store's product page inside the application: given a store item's identifier it loads
// that item's page from the store's web pages (the product must exist: a page that does not
// answer 200 is an error), and once presented shows the product's name and the page's address
// with two buttons: Done, which tells the delegate (the presenter dismisses the sheet), and
// Open in Browser, which hands the page to the platform's URL opener. Escape is Done.
// Loading is cancelled when the controller goes or cancelLoad() is called: the completion is
// then never called. Main thread only; make it with std::make_shared.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/ui/ViewController.h"

namespace plat::net {
class URLSession;
}

namespace plat::ui {

class StoreProductViewController;

class StoreProductViewControllerDelegate {
public:
    virtual ~StoreProductViewControllerDelegate() = default;
    virtual void productViewControllerDidFinish(StoreProductViewController& controller) = 0;
};

class StoreProductViewController : public ViewController {
public:
    // The parameters of loadProduct.
    static constexpr const char* kITunesItemIdentifier = "id";
    static constexpr const char* kAffiliateToken = "at";
    static constexpr double kLoadTimeout = 30;
    static constexpr const char* kDefaultPageBase = "https://apps.apple.com/app/id";
    static constexpr const char* kDoneTitle = "Done";
    static constexpr const char* kOpenTitle = "Open in Browser";
    // The most a product page may hold: a page is a few hundred kilobytes of HTML, and a longer
    // answer fails the load instead of filling memory.
    static constexpr int64_t kMaxPageBytes = int64_t(4) << 20;
    static constexpr int kDoneButtonTag = 7801, kOpenButtonTag = 7802, kTitleTag = 7803, kAddressTag = 7804;

    // Where the pages are: the base followed by the item's number. An empty base: no product
    // pages at all (isAvailable is false). Tests point it at a loopback server.
    static std::string pageBase();
    static void setPageBase(std::optional<std::string> base); // nullopt: the default
    static bool isAvailable();
    // The page of an item (digits only), with the affiliate token as its query; nullopt for
    // anything else.
    static std::optional<std::string> pageURL(const std::map<std::string, std::string>& parameters);

    using Completion = std::function<void(bool loaded, const std::optional<Error>& error)>;
    StoreProductViewController();
    ~StoreProductViewController() override;

    // The completion comes on the main queue, never from within this call.
    void loadProduct(const std::map<std::string, std::string>& parameters, Completion completion);
    void cancelLoad();
    bool isLoading() const { return session_ != nullptr; }
    bool isLoaded() const { return loaded_; }
    const std::string& productURL() const { return url_; }
    const std::string& productTitle() const { return title_; }

    void setDelegate(std::weak_ptr<StoreProductViewControllerDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    void done();
    void openInBrowser();
    bool escapePressed() override;

    // The text between a page's <title> tags, entities decoded and spaces folded; empty when none.
    static std::string titleOfPage(const std::string& html);

protected:
    void loadView() override;

private:
    void finishLoad(const std::string& body, int status, const std::optional<Error>& error);

    std::weak_ptr<StoreProductViewControllerDelegate> delegate_;
    std::shared_ptr<net::URLSession> session_;
    Completion completion_;
    std::string url_, title_;
    bool loaded_ = false;
};

} // namespace plat::ui
