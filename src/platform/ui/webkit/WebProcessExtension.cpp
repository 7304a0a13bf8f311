// The web engine's extension, loaded by WebKit into each of its web processes (never into the
// program). For the pages the program holds with their servers' resources fetched by the
// program itself, it turns every http and https request the page's content rules let through
// (images, style sheets, scripts, fonts) into a request of the program's own scheme, served by
// the program within its bounds: the web process never reaches those servers itself. And for
// every page, a picture file it asks for is weighed by the size its header claims before the
// engine reads it (detail/PictureSize.h): one too large for a picture, or for what is left of its
// page's share, is not loaded, and the page's view hears why.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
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
bool readHead(const char* path, size_t bytes, std::vector<uint8_t>* head, std::string* why) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    head->resize(bytes);
    size_t got = 0;
    while (got < head->size()) {
        const ssize_t n = ::read(fd, head->data() + got, head->size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    head->resize(got);
    return true;
}

// False when the file is a picture the page may not have (the request is then not made).
bool mayLoadFile(WebKitWebPage* page, const char* uri) {
    gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
    if (!path)
        return true; // no file of this machine: the engine fails it itself
    struct stat info {};
    const bool regular = ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
    // Most files tell what they are in their first bytes; a picture whose size comes later (after
    // a JPEG's metadata) is read further.
    std::vector<uint8_t> head;
    std::string why;
    bool read = regular && readHead(path, 4096, &head, &why);
    auto picture = plat::ui::detail::readPictureSize(head.data(), head.size());
    if (read && head.size() == 4096 && picture.kind == plat::ui::detail::PictureSize::Kind::Unreadable) {
        read = readHead(path, plat::ui::detail::kPictureHeaderBytes, &head, &why);
        picture = plat::ui::detail::readPictureSize(head.data(), head.size());
    }
    g_free(path);
    if (!regular)
        return true; // a folder, a missing file: nothing the engine decodes as a picture
    if (!read) {
        tellView(page, std::string(uri) + ": could not be read to weigh it (" + why + ")");
        return false;
    }
    Tally& tally = gTallies[webkit_web_page_get_id(page)];
    const char* document = webkit_web_page_get_uri(page);
    if (tally.document != (document ? document : "")) {
        tally = Tally();
        tally.document = document ? document : "";
    }
    if (tally.counted.count(uri))
        tally.taken -= tally.counted[uri]; // the same file again, weighed as it is now
    const std::string refusal = plat::ui::detail::pictureRefusal(picture, tally.taken);
    if (!refusal.empty()) {
        tally.counted.erase(uri);
        tellView(page, std::string(uri) + ": " + refusal);
        return false;
    }
    tally.counted[uri] = picture.decodedBytes();
    tally.taken += picture.decodedBytes();
    return true;
}

gboolean onSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri && g_str_has_prefix(uri, "file:") && !mayLoadFile(page, uri))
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
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_object_weak_ref(G_OBJECT(page), onPageGone, GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
    g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(onMessage), nullptr);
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
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
