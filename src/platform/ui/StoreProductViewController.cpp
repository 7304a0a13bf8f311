/*
 * Shows a store item's page as a title, an address and buttons to finish or to open it in the
 * browser. loadProduct builds the address from the item's identifier, fetches the page through a
 * session of its own, and finishLoad takes the title from the HTML and posts the caller's
 * completion to the main queue. session_ marks the load in progress: an answer from any other
 * session is dropped, which is how cancelling and replacing work. The view may be built before or
 * after the answer, so both loadView and finishLoad fill in the title.
 */
#include "platform/ui/StoreProductViewController.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/OperationQueue.h"
#include "platform/PercentEncoding.h"
#include "platform/Store.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionConfiguration.h"
#include "platform/ui/Button.h"
#include "platform/ui/Font.h"
#include "platform/ui/Label.h"
#include "platform/ui/Window.h"

namespace plat::ui {

namespace {

// Guards baseOverride, which is shared by all controllers; pageBase returns a copy, so no caller
// holds a reference past the lock.
std::mutex baseMutex;
std::optional<std::string> baseOverride;

const Color kBackdrop = Color::rgba(0.95, 0.95, 0.97, 1);
const Color kBar = Color::rgba(0.98, 0.98, 0.99, 1);
const Color kTint = Color::rgba(0.0, 0.48, 1.0, 1);
const Color kText = Color::rgba(0.1, 0.1, 0.12, 1);
const Color kDetail = Color::rgba(0.45, 0.45, 0.5, 1);

// Failures share one domain and code, so callers can tell them apart only by the text.
Error storeError(const std::string& text) {
    return Error(PaymentTransaction::kErrorDomain, PaymentTransaction::kErrorUnknown, text);
}

// Works byte by byte and keeps the length, which titleOfPage relies on. The unsigned char
// parameter matters because tolower is undefined for negative values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

std::string StoreProductViewController::pageBase() {
    std::lock_guard lock(baseMutex);
    return baseOverride.value_or(kDefaultPageBase);
}

// Passing nullopt restores the default base. An empty string is kept as an override and makes
// isAvailable false.
void StoreProductViewController::setPageBase(std::optional<std::string> base) {
    std::lock_guard lock(baseMutex);
    baseOverride = std::move(base);
}

bool StoreProductViewController::isAvailable() {
    return !pageBase().empty();
}

// Returns nullopt unless a base is set and the identifier is 1 to 20 digits. Digits need no
// escaping, so the identifier is appended directly to the base, which must bring its own trailing
// separator.
std::optional<std::string>
StoreProductViewController::pageURL(const std::map<std::string, std::string>& parameters) {
    const auto id = parameters.find(kITunesItemIdentifier);
    if (!isAvailable() || id == parameters.end() || id->second.empty() || id->second.size() > 20 ||
        !std::all_of(id->second.begin(), id->second.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    std::string url = pageBase() + id->second;
    if (const auto token = parameters.find(kAffiliateToken);
        token != parameters.end() && !token->second.empty())
        url += "?at=" + percentEncoded(token->second, [](unsigned char c) {
                   return std::isalnum(c) || c == '-' || c == '_';
               });
    return url;
}

std::string StoreProductViewController::titleOfPage(const std::string& html) {
    // The search runs on the lowercase copy and the text is cut from the original; equal lengths
    // make the positions valid in both. For "<TITLE>A &amp;", a line break, then " B</TITLE>", the
    // result is "A & B".
    const std::string low = lower(html);
    const size_t open = low.find("<title");
    if (open == std::string::npos)
        return {};
    // Looks for the end of the opening tag, so a title tag with attributes works too.
    const size_t start = low.find('>', open);
    const size_t end = low.find("</title", start == std::string::npos ? open : start);
    if (start == std::string::npos || end == std::string::npos)
        return {};
    std::string raw = html.substr(start + 1, end - start - 1), out;
    static const std::pair<const char*, const char*> entities[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}};
    for (size_t i = 0; i < raw.size();) {
        bool replaced = false;
        if (raw[i] == '&')
            for (const auto& [name, text] : entities)
                if (raw.compare(i, std::char_traits<char>::length(name), name) == 0) {
                    out += text;
                    // Steps past the whole entity, so its replacement isn't decoded again:
                    // "&amp;lt;" gives "&lt;". Entities outside the table are copied as they are.
                    i += std::char_traits<char>::length(name);
                    replaced = true;
                    break;
                }
        if (replaced)
            continue;
        const unsigned char c = static_cast<unsigned char>(raw[i++]);
        // Each run of whitespace becomes one space, and none is written at the start; the loop
        // after this one removes the one that may remain at the end.
        if (std::isspace(c)) {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += static_cast<char>(c);
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

StoreProductViewController::StoreProductViewController() = default;

StoreProductViewController::~StoreProductViewController() {
    cancelLoad();
}

// The completion runs later on the main queue, for success and failure alike. If the load is
// cancelled or replaced first, its completion is dropped without a call.
void StoreProductViewController::loadProduct(const std::map<std::string, std::string>& parameters,
                                             Completion completion) {
    // Must come before completion_ is set below, because it clears that field.
    cancelLoad();
    loaded_ = false;
    title_.clear();
    const auto url = pageURL(parameters);
    if (!url) {
        const auto id = parameters.find(kITunesItemIdentifier);
        const std::string text = !isAvailable()
                                     ? "No store pages are configured."
                                     : "Invalid product identifier '" +
                                           (id == parameters.end() ? std::string() : id->second) + "'.";
        DispatchQueue::main().async([completion, text] {
            if (completion)
                completion(false, storeError(text));
        });
        return;
    }
    url_ = *url;
    completion_ = std::move(completion);
    // The main operation queue lives for the process; the session only needs to reach it.
    std::shared_ptr<OperationQueue> mainQueue(std::shared_ptr<void>(), &OperationQueue::mainQueue());
    auto configuration = net::URLSessionConfiguration::ephemeralSessionConfiguration();
    configuration.maximumDataTaskBodyBytes = kMaxPageBytes;
    session_ = net::URLSession::sessionWithConfiguration(configuration, nullptr, mainQueue);
    // A weak reference lets the controller go away during a load. It must be owned by a
    // shared_ptr, or the lock in the handler fails and the answer is lost.
    std::weak_ptr<ViewController> weak = weak_from_this();
    // Used only to compare identity in the handler, never dereferenced.
    const net::URLSession* session = session_.get();
    auto task = session_->dataTaskWithRequest(
        net::URLRequest(url_, kLoadTimeout),
        [weak, session](const std::string& data, std::shared_ptr<const net::URLResponse> response,
                        const std::optional<Error>& error) {
            auto self = std::dynamic_pointer_cast<StoreProductViewController>(weak.lock());
            // A cancelled or replaced load answers nobody.
            if (!self || self->session_.get() != session)
                return;
            self->finishLoad(data, response ? response->statusCode : 0, error);
        });
    if (!task) {
        // Cleared first so that finishLoad doesn't try to finish a session that has no task.
        session_.reset();
        finishLoad({}, 0, storeError("The store could not be reached."));
        return;
    }
    task->resume();
}

void StoreProductViewController::finishLoad(const std::string& body, int status,
                                            const std::optional<Error>& error) {
    if (session_)
        session_->finishTasksAndInvalidate();
    session_.reset();
    // Taken out of the member before anything is posted, so a new load started by the completion
    // can store its own. The explicit null is needed since a moved-from function has an
    // unspecified state.
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    std::optional<Error> failure;
    if (error)
        failure = storeError("The product page could not be loaded: " + error->localizedDescription());
    else if (status != 200)
        failure = storeError("The product page could not be loaded (HTTP " + std::to_string(status) + ").");
    if (!failure) {
        loaded_ = true;
        title_ = titleOfPage(body);
        // A page without a usable title still counts as loaded and shows its address instead.
        if (title_.empty())
            title_ = url_;
        // Asking first avoids creating the view just to set a label; loadView reads title_ when it
        // runs later.
        if (isViewLoaded())
            if (auto* label = dynamic_cast<Label*>(view()->viewWithTag(kTitleTag)))
                label->setText(title_);
    }
    auto finish = [completion, failure] {
        if (completion)
            completion(!failure, failure);
    };
    // Never from within loadProduct: a failure found at once still goes through the queue.
    DispatchQueue::main().async(finish);
}

// Resetting session_ makes a late handler fail its comparison. With no load running this changes
// nothing, so the destructor and loadProduct call it unconditionally.
void StoreProductViewController::cancelLoad() {
    if (session_)
        session_->invalidateAndCancel();
    session_.reset();
    completion_ = nullptr;
}

void StoreProductViewController::loadView() {
    auto root = std::make_shared<View>(Rect(0, 0, Window::kWidth, Window::kHeight));
    root->setBackgroundColor(kBackdrop);

    auto bar = std::make_shared<View>(Rect(0, 0, Window::kWidth, 64));
    bar->setBackgroundColor(kBar);
    root->addSubview(bar);
    // The controller owns the view and so the buttons; a strong reference in their actions would
    // form a cycle and keep them all alive.
    std::weak_ptr<ViewController> self = weak_from_this();
    auto button = [&](const char* title, int tag, const Rect& frame,
                      std::function<void(StoreProductViewController&)> act) {
        auto b = std::make_shared<Button>(frame);
        b->setTag(tag);
        b->setTitle(title);
        b->setTitleColor(kTint);
        b->addTarget(
            [self, act](Control&) {
                // The locked pointer holds the controller until the action returns, even if a
                // delegate releases it meanwhile.
                if (auto c = std::dynamic_pointer_cast<StoreProductViewController>(self.lock()))
                    act(*c);
            },
            TouchUpInside);
        return b;
    };
    bar->addSubview(button(kDoneTitle, kDoneButtonTag, Rect(Window::kWidth - 120, 12, 104, 40),
                           [](StoreProductViewController& c) { c.done(); }));

    auto title = std::make_shared<Label>(Rect(48, 120, Window::kWidth - 96, 44));
    title->setTag(kTitleTag);
    // Until a title arrives the address stands in; finishLoad finds this label by its tag and
    // replaces the text.
    title->setText(title_.empty() ? url_ : title_);
    title->setTextColor(kText);
    title->setFont(Font::boldSystemFontOfSize(30));
    root->addSubview(title);

    auto address = std::make_shared<Label>(Rect(48, 172, Window::kWidth - 96, 24));
    address->setTag(kAddressTag);
    address->setText(url_);
    address->setTextColor(kDetail);
    address->setFont(Font::systemFontOfSize(15));
    root->addSubview(address);

    auto open = button(kOpenTitle, kOpenButtonTag, Rect(48, 228, 220, 48),
                       [](StoreProductViewController& c) { c.openInBrowser(); });
    open->setTitleColor(Color::white());
    open->setBackgroundColor(kTint);
    root->addSubview(open);
    setView(root);
}

// With a live delegate, dismissing is left to it; the controller dismisses itself only when there
// is none.
void StoreProductViewController::done() {
    if (auto delegate = delegate_.lock())
        delegate->productViewControllerDidFinish(*this);
    else
        dismissViewController(true);
}

// Does nothing while no valid product has been requested, as url_ is still empty.
void StoreProductViewController::openInBrowser() {
    if (!url_.empty())
        Application::sharedApplication().openURL(url_);
}

bool StoreProductViewController::escapePressed() {
    done();
    return true;
}

} // namespace plat::ui
