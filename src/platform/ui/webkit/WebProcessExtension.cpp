// The web engine's extension, loaded by WebKit into each of its web processes (never into the
// program). For the pages the program holds with their servers' resources fetched by the
// program itself, it turns every http and https request the page's content rules let through
// (images, style sheets, scripts, fonts) into a request of the program's own scheme, served by
// the program within its bounds: the web process never reaches those servers itself.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/ui/webkit/HeldPages.h"

namespace {

using namespace plat::ui::webkit;

// The pages held so, by id: those the program named as the process started (a process that
// takes over a page finds it here), then as its messages say. WebKit calls in on one thread.
std::set<guint64> gHeld;

gboolean onSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    if (!gHeld.count(webkit_web_page_get_id(page)))
        return FALSE;
    const char* uri = webkit_uri_request_get_uri(request);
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

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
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
