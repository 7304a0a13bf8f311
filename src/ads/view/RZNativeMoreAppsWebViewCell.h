#pragma once
// A row of the more-apps list drawn by a small HTML snippet of the ad network. The snippet is
// the only page the row ever shows: it loads without a base (it reaches none of our files),
// every other navigation is refused, and what it names on servers it gets only as images, style
// sheets, scripts and fonts fetched by the client within its bounds, each holding its room in the
// image folder's byte budget (RZWebImageCache) while it comes. A snippet reports a click
// by navigating to "roriziviva://click" (the host is "click"); the row turns that into a click
// without coordinates, only when it answers a touch on the row (a script may navigate on its
// own), one click per gesture (RZRecentTouch). Main thread only.
#include <memory>
#include <string>

#include "ads/view/RZNativeMoreAppsTableViewCellProtocol.h"
#include "ads/view/RZRecentTouch.h"
#include "platform/ui/TableView.h"

namespace ads {

class RZWebPage;

class RZNativeMoreAppsWebViewCell : public plat::ui::TableViewCell,
                                    public RZNativeMoreAppsTableViewCellProtocol {
public:
    static constexpr const char* kReuseIdentifier = "RZNativeMoreAppsWebViewCellReuseIdentifier";
    static constexpr const char* kClickScheme = "roriziviva";
    // The address of a page loaded without a base.
    static constexpr const char* kSnippetURL = "about:blank";

    explicit RZNativeMoreAppsWebViewCell(const std::string& reuseIdentifier = kReuseIdentifier);
    ~RZNativeMoreAppsWebViewCell() override;
    static double height() { return 100; }

    void prepareWithCellMeta(const RZMoreAppsCellMeta& meta, long index) override;
    void layoutSubviews() override;
    // A touch beginning on the row lets its snippet report one click for a while.
    View* hitTest(plat::Point point) override;
    // The list took the touch on the row as its click: the snippet's report of it is none.
    void touchTakenByTheRow() { touch_.take(); }

    RZWebPage& webView() const { return *page_; }
    // Whether the page may go to `url`; a click URL reports the click.
    bool shouldStartLoadWithRequest(const std::string& url);
    // A "roriziviva" URL whose third "/"-separated part is "click".
    static bool isClickURL(const std::string& url);

protected:
    void draw(plat::Canvas& canvas, const plat::Rect& bounds) override;

private:
    std::unique_ptr<RZWebPage> page_;
    bool expectingSnippet_ = false; // our own load of the snippet is on its way
    RZRecentTouch touch_;
};

} // namespace ads
