// The web engine's extension, loaded by WebKit into each of its web processes (never into the
// program). For the pages the program holds with their servers' resources fetched by the
// program itself, it turns every http and https request the page's content rules let through
// (images, style sheets, scripts, fonts) into a request of the program's own scheme, served by
// the program within its bounds: the web process never reaches those servers itself. And for
// every page, a picture file or data: URI it asks for is weighed by the size its header claims before the
// engine reads it (detail/PictureSize.h): one too large for a picture, or for what is left of its
// page's share, is not loaded, and the page's view hears why. And each web process ends itself
// the moment it passes its memory bound, telling its pages' views how far it grew.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ui/detail/PictureSize.h"
#include "platform/ui/webkit/HeldPages.h"

namespace {

using namespace plat::ui::webkit;

// The pages held so, by id: those the program named as the process started (a process that
// takes over a page finds it here), then as its messages say. WebKit calls in on one thread.
std::set<guint64> gHeld;

// What each page's document has taken in pictures from files, decoded; a new document starts
// afresh. A file asked for again (the engine keeps what it decoded) counts once.
struct Tally {
    std::string document;
    uint64_t taken = 0;
    std::map<std::string, uint64_t> counted;
};
std::map<guint64, Tally> gTallies;

void tellView(WebKitWebPage* page, const std::string& text) {
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(kPictureRefusedMessage, g_variant_new_string(text.c_str())), nullptr,
        nullptr, nullptr);
}

// Up to `bytes` of the file's first bytes, or why they could not be read.
bool readHead(int fd, size_t bytes, std::vector<uint8_t>* head, std::string* why) {
    head->resize(bytes);
    size_t got = 0;
    while (got < head->size()) {
        const ssize_t n = ::pread(fd, head->data() + got, head->size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    head->resize(got);
    return true;
}

// What a picture file claims, read from its first bytes, or from more of it where those do not
// tell (a JPEG's metadata, a GIF's or an AVIF's later frames). False with `why` when the file
// could not be read.
bool weighFile(const char* path, plat::ui::detail::PictureSize* picture, std::string* why) {
    using plat::ui::detail::Given;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        *why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    const auto fileBytes = static_cast<uint64_t>(std::max<off_t>(info.st_size, 0));
    std::vector<uint8_t> head;
    bool read = readHead(fd, 4096, &head, why);
    auto given = [&] { return head.size() >= fileBytes ? Given::WholeFile : Given::Head; };
    if (read)
        *picture = plat::ui::detail::readPictureSize(head.data(), head.size(), given());
    if (read && given() == Given::Head && picture->kind == plat::ui::detail::PictureSize::Kind::Unreadable) {
        read = readHead(fd, plat::ui::detail::kPictureHeaderBytes, &head, why);
        if (read)
            *picture = plat::ui::detail::readPictureSize(head.data(), head.size(), given());
    }
    ::close(fd);
    return read;
}

// The bytes a data: URI holds (RFC 2397: base64 or percent-encoded). A '%' not followed by two
// hex digits stays itself, as the engine reads it.
std::vector<uint8_t> dataURIBytes(const char* uri) {
    const char* comma = std::strchr(uri, ',');
    if (!comma)
        return {};
    const std::string meta(uri + 5, comma);
    const bool base64 =
        meta.size() >= 7 && g_ascii_strcasecmp(meta.c_str() + meta.size() - 7, ";base64") == 0;
    std::string text;
    for (const char* c = comma + 1; *c; ++c) {
        if (*c == '%' && g_ascii_isxdigit(c[1]) && g_ascii_isxdigit(c[2])) {
            text += static_cast<char>(g_ascii_xdigit_value(c[1]) << 4 | g_ascii_xdigit_value(c[2]));
            c += 2;
        } else {
            text += *c;
        }
    }
    if (!base64)
        return std::vector<uint8_t>(text.begin(), text.end());
    std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
    gint state = 0;
    guint save = 0;
    bytes.resize(g_base64_decode_step(text.data(), text.size(), bytes.data(), &state, &save));
    return bytes;
}

// A data: URI as it is named in a line: its start and its length.
std::string dataURIName(const char* uri) {
    const std::string text(uri);
    return text.size() <= 64 ? text
                             : text.substr(0, 48) + "... (" + std::to_string(text.size()) + " characters)";
}

// False when the request is a picture the page may not have (it is then not made): a file of
// this machine or a data: URI, weighed by the size it claims against what the page has taken.
bool mayLoadPicture(WebKitWebPage* page, const char* uri) {
    plat::ui::detail::PictureSize picture;
    std::string name = uri;
    if (g_str_has_prefix(uri, "data:")) {
        const std::vector<uint8_t> bytes = dataURIBytes(uri);
        name = dataURIName(uri);
        picture =
            plat::ui::detail::readPictureSize(bytes.data(), bytes.size(), plat::ui::detail::Given::WholeFile);
    } else {
        gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
        if (!path)
            return true; // no file of this machine: the engine fails it itself
        struct stat info {};
        const bool regular = ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
        std::string why;
        const bool read = regular && weighFile(path, &picture, &why);
        g_free(path);
        if (!regular)
            return true; // a folder, a missing file: nothing the engine decodes as a picture
        if (!read) {
            tellView(page, name + ": could not be read to weigh it (" + why + ")");
            return false;
        }
    }
    Tally& tally = gTallies[webkit_web_page_get_id(page)];
    const char* document = webkit_web_page_get_uri(page);
    if (tally.document != (document ? document : "")) {
        tally = Tally();
        tally.document = document ? document : "";
    }
    if (tally.counted.count(uri))
        tally.taken -= tally.counted[uri]; // the same picture again, weighed as it is now
    const std::string refusal = plat::ui::detail::pictureRefusal(picture, tally.taken);
    if (!refusal.empty()) {
        tally.counted.erase(uri);
        tellView(page, name + ": " + refusal);
        return false;
    }
    if (picture.decodedBytes() > 0)
        tally.counted[uri] = picture.decodedBytes();
    tally.taken += picture.decodedBytes();
    return true;
}

// ---- The memory bound ----------------------------------------------------------------------
// The engine's own look at a web process's memory runs on the process's main thread, which a
// page's script or pictures can keep busy while the process grows on (it was seen to pass 800 MB
// on a busy machine, saying it could not shrink, and live on). So a thread of our own reads the
// process's resident size and ends the process, at once, the moment it passes the bound; each of
// its pages' views hears first how far it grew. The next look comes before the process could
// reach the ceiling growing at kFastestGrowth, more than a page was seen to take (a script filling
// arrays, about 1.3 GB/s): seldom while the process is small (a few times a second), often near
// its bound.
constexpr uint64_t kBoundBytes = uint64_t(plat::ui::detail::kWebProcessMegabytes) << 20;
constexpr uint64_t kCeilingBytes = uint64_t(plat::ui::detail::kWebProcessCeilingMegabytes) << 20;
constexpr double kFastestGrowth = 4.0 * double(uint64_t(1) << 30); // bytes a second
constexpr std::chrono::milliseconds kShortestLook{10}, kLongestLook{250};

// Why this process does not watch its memory (empty: it does).
std::string gUnwatched;

// Each page's end of the socket its view gave for the last word, by page id. Shared by the main
// thread and the watching thread; never freed, as that thread runs to the process's end.
struct Views {
    std::mutex lock;
    std::map<guint64, int> sockets;
};
Views& views() {
    static Views* const shared = new Views;
    return *shared;
}

void forgetView(guint64 page) {
    std::lock_guard<std::mutex> hold(views().lock);
    if (auto it = views().sockets.find(page); it != views().sockets.end()) {
        ::close(it->second);
        views().sockets.erase(it);
    }
}

[[noreturn]] void endPastBound(uint64_t resident) {
    {
        std::lock_guard<std::mutex> hold(views().lock);
        for (const auto& [page, socket] : views().sockets) // a view that is gone or full misses it
            ::send(socket, &resident, sizeof resident, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::kill(::getpid(), SIGKILL);
    std::_Exit(EXIT_FAILURE);
}

// The process's resident bytes by /proc/self/statm (its second field counts pages); 0 unread.
uint64_t residentBytes(int statm, uint64_t pageBytes) {
    char text[128];
    const ssize_t n = ::pread(statm, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    unsigned long long size = 0, pages = 0;
    return std::sscanf(text, "%llu %llu", &size, &pages) == 2 ? pages * pageBytes : 0;
}

void watchMemory(int statm) {
    pthread_setname_np(pthread_self(), "memory-bound");
    const uint64_t pageBytes = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    for (;;) {
        const uint64_t resident = residentBytes(statm, pageBytes);
        if (resident > kBoundBytes)
            endPastBound(resident);
        const std::chrono::duration<double> untilCeiling(double(kCeilingBytes - resident) / kFastestGrowth);
        std::this_thread::sleep_for(
            std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(untilCeiling), kShortestLook,
                       kLongestLook));
    }
}

void startWatchingMemory() {
    const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (statm < 0) {
        gUnwatched = std::string("/proc/self/statm could not be opened (") + std::strerror(errno) + ")";
        return;
    }
    try {
        std::thread(watchMemory, statm).detach();
    } catch (const std::system_error& e) {
        gUnwatched = std::string("no thread to watch it (") + e.what() + ")";
        ::close(statm);
    }
}

// The view's answer to a new page (held till then): the socket for the last word.
void onViewAnswered(GObject*, GAsyncResult* result, gpointer data) {
    auto* page = static_cast<WebKitWebPage*>(data);
    WebKitUserMessage* answer = webkit_web_page_send_message_to_view_finish(page, result, nullptr);
    GUnixFDList* list = answer ? webkit_user_message_get_fd_list(answer) : nullptr;
    if (list && g_unix_fd_list_get_length(list) == 1) {
        gint* sockets = g_unix_fd_list_steal_fds(list, nullptr);
        forgetView(webkit_web_page_get_id(page));
        std::lock_guard<std::mutex> hold(views().lock);
        views().sockets[webkit_web_page_get_id(page)] = sockets[0];
        g_free(sockets);
    }
    if (answer)
        g_object_unref(answer);
    g_object_unref(page);
}

gboolean onSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri && (g_str_has_prefix(uri, "file:") || g_str_has_prefix(uri, "data:")) &&
        !mayLoadPicture(page, uri))
        return TRUE; // not sent: the page's load of it fails
    if (!gHeld.count(webkit_web_page_get_id(page)))
        return FALSE;
    if (uri && (g_str_has_prefix(uri, "http:") || g_str_has_prefix(uri, "https:"))) {
        const std::string held = std::string(kHeldPrefix) + uri;
        webkit_uri_request_set_uri(request, held.c_str());
    }
    return FALSE;
}

gboolean onMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (std::strcmp(webkit_user_message_get_name(message), kHoldMessage) != 0)
        return FALSE;
    GVariant* held = webkit_user_message_get_parameters(message);
    const bool on = held && g_variant_is_of_type(held, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(held);
    if (on)
        gHeld.insert(webkit_web_page_get_id(page));
    else
        gHeld.erase(webkit_web_page_get_id(page));
    webkit_user_message_send_reply(message, webkit_user_message_new(kHoldMessage, g_variant_new_boolean(on)));
    return TRUE;
}

void onPageGone(gpointer id, GObject*) {
    gTallies.erase(GPOINTER_TO_SIZE(id));
    forgetView(GPOINTER_TO_SIZE(id));
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_object_weak_ref(G_OBJECT(page), onPageGone, GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
    g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(onMessage), nullptr);
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(kMemoryWatchMessage, g_variant_new_string(gUnwatched.c_str())), nullptr,
        onViewAnswered, g_object_ref(page));
}

} // namespace

// The data: an array of the held pages' ids ("at").
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
    auto* ids = const_cast<GVariant*>(data);
    if (ids && g_variant_is_of_type(ids, G_VARIANT_TYPE("at"))) {
        gsize count = 0;
        const auto* id = static_cast<const guint64*>(g_variant_get_fixed_array(ids, &count, sizeof(guint64)));
        gHeld.insert(id, id + count);
    }
    startWatchingMemory();
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
