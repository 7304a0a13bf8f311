#pragma once
// A second ad network on loopback, written to the client's formats but not with the showcase in
// mind: its own templates (a sheet whose close link the page adds at the top left a moment after
// it loaded and whose call to action is a button at the bottom right; a timed "playable" stage
// whose close and call to action appear only on its end card, bound by script), no video
// interstitial (the game's video break gets the sheet, or a native image), its own native
// answers (a close moved to the frame's left edge, a full-screen rewarded video with a
// confirmation step and controls that a tap toggles) and a more-apps list that starts with a web
// row under a header image whose link is a store id.
// Every other endpoint gets the well-formed default of testsupport::AdServer. The web template
// ads are on unless made with webview false.
#include <memory>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "support/LoopbackServer.h"

namespace adstest {

class OtherAdNetwork {
public:
    static constexpr const char* kAppId = "0a1b2c3d4e5f60718293a4b5";
    static constexpr const char* kAppSignature = "f00dfacefeedbeef0123456789abcdef01234567";
    static constexpr const char* kStoreId = "1234567"; // the more-apps web row's store item

    // `clip`: the bytes of a WebM clip for the native video answers (may be empty for web).
    OtherAdNetwork(bool webview, std::string clip);
    ~OtherAdNetwork();
    OtherAdNetwork(const OtherAdNetwork&) = delete;
    OtherAdNetwork& operator=(const OtherAdNetwork&) = delete;

    std::string baseURL() const;
    // The bodies (parsed JSON, null otherwise) of the requests that reached a path, in order.
    std::vector<plat::Value> bodiesAt(const std::string& path) const;
    // A path the server keeps waiting on (no answer until it goes): the client's request hangs.
    void stall(const std::string& path);
    // From now on every file it serves (templates, pictures, clips) answers 500.
    void failFiles();
    // Whether any request has reached the path.
    bool asked(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace adstest
