// The store sheet's page address and title: only a store item's number makes a page, the
// affiliate token is escaped into its query, and the page's title is read as a person sees it.
// Loading against a server is covered by the ad client's click tests, but for the page's size.
#include <gtest/gtest.h>

#include "platform/ui/StoreProductViewController.h"
#include "support/LoopbackServer.h"
#include "support/RunMainUntil.h"
#include "support/VirtualTime.h"

namespace {

using plat::ui::StoreProductViewController;

TEST(StoreProductViewControllerTest, OnlyAnItemNumberMakesAPageAddress) {
    StoreProductViewController::setPageBase("http://pages.test/app/id");
    struct Case {
        std::map<std::string, std::string> parameters;
        std::optional<std::string> url;
    };
    for (const Case& c : {Case{{{"id", "42"}}, "http://pages.test/app/id42"},
                          Case{{{"id", "42"}, {"at", "a b&c"}}, "http://pages.test/app/id42?at=a%20b%26c"},
                          Case{{{"id", "42"}, {"at", ""}}, "http://pages.test/app/id42"},
                          Case{{{"id", ""}}, std::nullopt},
                          Case{{{"id", "42/../x"}}, std::nullopt},
                          Case{{{"id", "-1"}}, std::nullopt},
                          Case{{{"id", std::string(21, '9')}}, std::nullopt},
                          Case{{{"at", "token"}}, std::nullopt}}) {
        SCOPED_TRACE(c.url.value_or("none"));
        EXPECT_EQ(StoreProductViewController::pageURL(c.parameters), c.url);
    }
    StoreProductViewController::setPageBase("");
    EXPECT_FALSE(StoreProductViewController::isAvailable());
    EXPECT_EQ(StoreProductViewController::pageURL({{"id", "42"}}), std::nullopt) << "no pages: no address";
    StoreProductViewController::setPageBase(std::nullopt);
    EXPECT_TRUE(StoreProductViewController::isAvailable());
}

TEST(StoreProductViewControllerTest, ThePageTitleIsReadAsItShows) {
    struct Case {
        const char* html;
        const char* title;
    };
    for (const Case& c : {Case{"<html><head><title>Ping Pong</title></head></html>", "Ping Pong"},
                          Case{"<TITLE lang=en>\n  Ping &amp; Pong \t on &quot;Court&quot;\n</TITLE>",
                               "Ping & Pong on \"Court\""},
                          Case{"<title>&lt;b&gt; &#39;x&#39; &unknown;</title>", "<b> 'x' &unknown;"},
                          Case{"<html><body>no title</body></html>", ""},
                          Case{"<title>never closed", ""}, Case{"", ""}}) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(StoreProductViewController::titleOfPage(c.html), c.title);
    }
}

// A page is held in memory whole, so its size is capped by what a product page can be rather
// than the transport's far larger cap: an endless answer ends the load, and nothing is shown.
TEST(StoreProductViewControllerTest, APageLongerThanAProductPageCanBeFailsTheLoad) {
    testsupport::VirtualTime time;
    testsupport::LoopbackServer pages;
    for (const int64_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        const int64_t bytes = StoreProductViewController::kMaxPageBytes + extra;
        StoreProductViewController::setPageBase(pages.url("/fault/chunked?bytes=" + std::to_string(bytes) + "&item="));
        auto sheet = std::make_shared<StoreProductViewController>();
        std::optional<bool> loaded;
        std::optional<plat::Error> error;
        sheet->loadProduct({{"id", "42"}}, [&](bool ok, const std::optional<plat::Error>& e) {
            loaded = ok;
            error = e;
        });
        ASSERT_TRUE(testsupport::runMainUntil([&] { return loaded.has_value(); }, 120));
        EXPECT_EQ(*loaded, extra == 0);
        EXPECT_EQ(error.has_value(), extra != 0);
        EXPECT_EQ(sheet->isLoaded(), extra == 0);
        EXPECT_FALSE(sheet->isLoading());
    }
    StoreProductViewController::setPageBase(std::nullopt);
}

} // namespace
