#include "ads/view/RZNativeMoreAppsWebViewCell.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "ads/net/RZLog.h"
#include "ads/view/RZByteBudgetRoom.h"
#include "ads/view/RZWebPage.h"
#include "platform/ui/View.h"

namespace ads {

RZNativeMoreAppsWebViewCell::RZNativeMoreAppsWebViewCell(const std::string& reuseIdentifier)
    : TableViewCell(reuseIdentifier) {
    setSelectionStyle(plat::ui::TableViewCellSelectionStyle::None);
    page_ = RZWebPage::create(bounds());
    RZWebPage::Events events;
    events.decide = [this](const std::string& url) { return shouldStartLoadWithRequest(url); };
    events.touchAnswered = [this] { touch_.pageAnswered(); };
    page_->setEvents(std::move(events));
    // The snippet comes from a server and may show pictures of its own servers: they come
    // through the client's transport within its bounds, their bytes held in the image folder's
    // budget while they come, and nothing else from elsewhere does (an image whose body swells to
    // gigabytes would otherwise be the web engine's to take).
    page_->setResourceBounds("", RZByteBudgetRoom::imageFolder());
    // The page is the cell's own and goes with it; the check's answer is dropped with the page.
    touch_ = RZRecentTouch([page = page_.get()](std::function<void()> caughtUp) {
        page->evaluateJavaScript(
            "0", [caughtUp](std::optional<std::string>, std::optional<std::string>) { caughtUp(); });
    });
    auto view = page_->view();
    view->setOpaque(false);
    view->setBackgroundColor(plat::Color::clear());
}

RZNativeMoreAppsWebViewCell::~RZNativeMoreAppsWebViewCell() {
    page_->setEvents({});
    page_->stopLoading();
}

void RZNativeMoreAppsWebViewCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    auto view = page_->view();
    if (view->superview() != &contentView())
        contentView().addSubview(view);
    view->setFrame(bounds());
}

plat::ui::View* RZNativeMoreAppsWebViewCell::hitTest(plat::Point point) {
    View* hit = TableViewCell::hitTest(point);
    touch_.noteHit(hit, point);
    return hit;
}

void RZNativeMoreAppsWebViewCell::prepareWithCellMeta(const RZMoreAppsCellMeta& meta, long) {
    auto html = meta.fields.find("html");
    if (html == meta.fields.end() || !html->is_string())
        RZLogWarn("more apps web cell without an \"html\" text: it stays empty");
    expectingSnippet_ = true;
    touch_.forget(); // a touch on the row's former snippet clicks nothing of this one
    page_->loadHTMLString(meta.string("html"), "");
    setNeedsLayout();
}

bool RZNativeMoreAppsWebViewCell::isClickURL(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos)
        return false;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != kClickScheme)
        return false;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = url.find('/', start);
        parts.push_back(url.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    // "roriziviva://click/...": "roriziviva:", "", "click", ...: the third part is the host.
    return parts.size() > 2 && parts[2] == "click";
}

bool RZNativeMoreAppsWebViewCell::shouldStartLoadWithRequest(const std::string& url) {
    if (url.empty())
        return false;
    if (isClickURL(url)) {
        if (touch_.take())
            reportClick(std::nullopt);
        else if (touch_.clickedAlready())
            RZLogVerbose("more apps web cell: a further tap of the gesture is not a click");
        else
            RZLogWarn("more apps web cell: click without a touch on the row ignored");
        return false;
    }
    if (expectingSnippet_ && url == kSnippetURL) {
        expectingSnippet_ = false;
        return true;
    }
    // The row shows its snippet and nothing else: links report clicks through the click URL.
    RZLogVerbose("more apps web cell: navigation to %s refused", RZLog::escapedExcerpt(url, 200).c_str());
    return false;
}

void RZNativeMoreAppsWebViewCell::draw(plat::Canvas& canvas, const plat::Rect& b) {
    RZMoreAppsDrawCellGradient(canvas, b);
    RZMoreAppsDrawCellSeparators(canvas, b);
}

} // namespace ads
