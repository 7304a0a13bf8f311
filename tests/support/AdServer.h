#pragma once
// A loopback ad network API server for the ad client's tests. It answers every endpoint with a
// well-formed response of that endpoint's format, checks each request's signature against the
// application signature it was given (a bad one is answered 403 {"code": 403}), and records
// every request with its headers, body and signature verdict. Tests script other answers per
// path: a JSON body of their choice (wrong types, missing keys, nulls), any raw reply, or one of
// the loopback server's transport faults (the request is sent on to the fault with a 307).
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "support/LoopbackServer.h"

namespace testsupport {

class AdServer {
public:
    struct Received {
        HttpRequest request;
        bool signatureValid = false;
        plat::Value body; // the JSON body, null when it did not parse
    };

    explicit AdServer(std::string appSignature, std::string webviewVersion = "v2",
                      LoopbackServer::Kind kind = LoopbackServer::Kind::Http);

    std::string baseURL() const { return server_.baseURL(); }
    LoopbackServer& server() { return server_; }

    // Every path the client posts to (web-view paths with this server's version).
    std::vector<std::string> endpoints() const { return endpointsFor(webviewVersion_); }
    // The well-formed answer of a path (unknown paths get {"code": 200}).
    plat::Value defaultResponse(const std::string& path) const {
        return defaultResponseFor(path, webviewVersion_);
    }
    static std::vector<std::string> endpointsFor(const std::string& webviewVersion);
    static plat::Value defaultResponseFor(const std::string& path, const std::string& webviewVersion = "v2");

    // Scripted answers: they replace the default for that path until clear().
    void scriptBody(const std::string& path, plat::Value body, int status = 200,
                    std::string contentType = "application/json");
    void scriptReply(const std::string& path, HttpReply reply);
    // A transport fault of the loopback server's table ("/fault/truncated", "/status/500", ...).
    void scriptFault(const std::string& path, const std::string& faultPath);
    void clear();

    // Requests to the ad endpoints, in the order they arrived.
    std::vector<Received> received() const;
    std::vector<Received> receivedAt(const std::string& path) const; // those to one path
    size_t receivedCount() const;

    static std::string signatureFor(const std::string& method, const std::string& path,
                                    const std::string& appSignature, const std::string& body);

    // Pieces of answers that servers of their own (the showcase's, tests') build: a web
    // template's file ("html", "images", "media"; `param` the placeholder the page names it by),
    // a value for a placeholder, a JSON reply, and the location a request body asks for (the
    // web-view requests carry it in their "ad").
    static plat::Value templateElement(const std::string& type, const std::string& name,
                                       const std::string& value, const std::string& param = {});
    static plat::Value templateParam(const std::string& placeholder, const std::string& value);
    static HttpReply jsonReply(const plat::Value& body, int status = 200);
    static std::string requestedLocation(const std::string& body);

private:
    HttpReply answer(const HttpRequest& request);

    std::string appSignature_;
    std::string webviewVersion_;
    mutable std::mutex mutex_;
    std::map<std::string, HttpReply> scripted_;
    std::vector<Received> received_;
    // Last, so that it is destroyed first: its threads stop before what they answer from goes.
    LoopbackServer server_;
};

} // namespace testsupport
