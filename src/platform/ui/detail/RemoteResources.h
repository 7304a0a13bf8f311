#pragma once
// Private to the view layer: what held web pages take from servers (WebView::ResourcePolicy's
// remoteThroughProgram), fetched by the program itself over plat::net instead of by the web
// engine, each on the account of the page's load that asked. A resource may be at most
// resourceBytes (refused at an announced length above it, stopped as its decoded body passes
// it); a load's resources together at most pageBytes (each fetch reserves its share before it
// starts; one that finds the rest set aside by the load's running fetches waits for what they
// leave) and pageRequests requests; at most atOnce fetches run in the process, the others wait
// their turn in the order asked; each fetch waits for its turn at most `seconds` and runs at most
// `seconds` (plat::Clock). A load opened
// with a ResourceRoom also reserves each fetch's share there before it starts, no more than the
// room left, and holds it until the answer was given: a fetch that finds no room waits while
// another fetch holds some, and is refused when none does. Only a 2xx answer is a resource. A
// picture is weighed by the size its header claims before the page gets it (PictureSize.h): one
// larger than a picture may be decoded, or than what is left of its load's share, is refused. Main
// thread only.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/ResourceRoom.h"
#include "platform/ui/detail/WebEngine.h"

namespace plat::net {
class URLSession;
class URLSessionTask;
} // namespace plat::net

namespace plat::ui::detail {

class RemoteResources {
public:
    struct Bounds {
        int64_t resourceBytes = int64_t(2) << 20;
        int64_t pageBytes = int64_t(6) << 20;
        int pageRequests = 48;
        int atOnce = 4;
        double seconds = 30;
    };

    // One load of a held page: what its fetches may still take.
    class Account {
    public:
        int64_t bytesLeft() const { return left_; }         // neither taken nor reserved yet
        int requests() const { return requests_; }          // asked so far
        uint64_t pictureBytes() const { return pictures_; } // its pictures handed on, decoded

    private:
        friend class RemoteResources;
        int64_t left_ = 0;
        int requests_ = 0;
        int running_ = 0; // its fetches started and not yet ended, each holding its share
        uint64_t pictures_ = 0;
        bool closed_ = false;
        bool spentSaid_ = false; // its running out logged once
        bool roomSaid_ = false;  // its keeper's room running out logged once
        std::shared_ptr<ResourceRoom> room_;
    };

    static RemoteResources& shared();

    const Bounds& bounds() const { return bounds_; }
    // For the fetches started after it (tests; the defaults suit every page).
    void setBounds(const Bounds& bounds);

    // `room`: where its fetches' bytes are reserved besides (null: nowhere else).
    std::shared_ptr<Account> open(std::shared_ptr<ResourceRoom> room = nullptr);
    // The load is over: its waiting and running fetches end, each answered with nothing.
    void close(const std::shared_ptr<Account>& account);
    // Fetches `url` (http or https) on `account`; `answer` is called once, on the main thread,
    // never from within this call.
    void fetch(const std::shared_ptr<Account>& account, const std::string& url, RemoteAnswer answer);

    int running() const { return static_cast<int>(running_.size()); }
    size_t waiting() const { return waiting_.size(); }

private:
    struct Fetch {
        std::weak_ptr<Account> account;
        std::string url;
        RemoteAnswer answer;
        double waitsUntil = 0; // plat::Clock: answered with nothing when it has not started by then
        int64_t reserved = 0;
        std::shared_ptr<void> room; // its reservation in the account's ResourceRoom
        std::shared_ptr<net::URLSessionTask> task;
    };

    RemoteResources() = default;
    void pump();
    void start(std::shared_ptr<Fetch> fetch);
    void finished(uint64_t id, const std::string& data, int status, const std::string& type,
                  const std::string& error);
    // Whether a body may go to its page as a picture (anything else may); counts it on its load.
    bool weighPicture(const Fetch& fetch, const std::string& bytes);
    // Reserves `next`'s share of its account's room; false when there is none to have now.
    bool reserveRoom(Fetch& next);
    // `room` is held until the answer ran.
    static void answerLater(RemoteAnswer answer, std::optional<RemoteBody> body = std::nullopt,
                            std::shared_ptr<void> room = nullptr);

    Bounds bounds_;
    std::shared_ptr<net::URLSession> session_;
    std::deque<std::shared_ptr<Fetch>> waiting_;
    std::map<uint64_t, std::shared_ptr<Fetch>> running_;
    uint64_t lastId_ = 0;
    std::map<const ResourceRoom*, int> holds_; // reservations held, by the room they are held in
};

} // namespace plat::ui::detail
