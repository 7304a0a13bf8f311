/*
 * Builds HTTP requests from a method, a URL string and parameters, and makes the default headers
 * they carry. A request starts in requestWithMethod, which copies over the explicitly set
 * properties and hands it to the overridable requestBySerializingRequest; that step merges the
 * header table and puts the parameters into the URL or the body. Multipart requests take the same
 * path without parameters, then append them as parts, and their streamed body can be written to a
 * file in the background. Only the header table is locked; the other settings are plain fields
 * read without a lock.
 */
#include "ads/net/Roriziviva_NetHTTPRequestSerializer.h"

#include <openssl/evp.h>
#include <unicode/ustring.h>
#include <unicode/utrans.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>

#include "ads/net/NetClient.h"
#include "ads/net/Roriziviva_NetQueryStringPair.h"
#include "ads/net/Roriziviva_NetStreamingMultipartFormData.h"
#include "platform/Bundle.h"
#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/SharedLibrary.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"

namespace ads {

namespace {

// A missing key and a value that is not a string both come back as "", which the callers take as
// the sign to try their next source.
std::string infoString(const plat::Bundle& bundle, const char* key) {
    const plat::Value v = bundle.objectForInfoDictionaryKey(key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// The name falls back from the bundle's executable to its identifier and then to the running
// process's name; the version falls back to CFBundleVersion and may still end up empty.
std::string defaultUserAgent() {
    const plat::Bundle& bundle = plat::Bundle::mainBundle();
    std::string name = infoString(bundle, "CFBundleExecutable");
    if (name.empty())
        name = bundle.bundleIdentifier();
    if (name.empty())
        name = program_invocation_short_name;
    std::string version = bundle.version();
    if (version.empty())
        version = infoString(bundle, "CFBundleVersion");
    return Roriziviva_NetUserAgent(name, version, plat::Device::model(), plat::Device::systemVersion(),
                                   plat::Device::screenScale());
}

bool isASCII(const std::string& text) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // the comparison as if it were ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string base64(const std::string& bytes) {
    // Every started group of 3 bytes gives 4 characters, and EVP_EncodeBlock also writes a
    // terminating NUL: 5 bytes need 4 * 2 + 1 = 9. The returned count leaves the NUL out, so the
    // resize below trims it off.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(std::max(n, 0)));
    return out;
}

// "en_US.UTF-8" -> "en-US"; "" for the C locale.
std::string languageIdentifier(std::string locale) {
    // The suffix has to go before the comparison, so that "C.UTF-8" is recognised as the C locale
    // too. Without a suffix the search gives npos and the whole text is kept.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX")
        return {};
    std::replace(locale.begin(), locale.end(), '_', '-');
    return locale;
}

// ICU's C names carry its version (utrans_openU_72): its headers' own renaming gives the name.
#define PINGPONG_ICU_NAME(f) PINGPONG_ICU_TEXT(f)
// A second macro is needed because # stops its argument from being expanded. Passing through the
// outer one first lets ICU's renaming take place, so the text holds the versioned name.
#define PINGPONG_ICU_TEXT(f) #f

// ICU through its C interface, opened the first time a name needs transliterating.
struct Icu {
    // The types come from ICU's headers through decltype, which does not evaluate the functions,
    // so the pointers follow the declared signatures while the calls go through the library opened
    // at run time.
    decltype(u_strFromUTF8)* fromUTF8;
    decltype(u_strToUTF8)* toUTF8;
    decltype(utrans_openU)* open;
    decltype(utrans_transUChars)* transliterate;
    decltype(utrans_close)* close;

    // The lookup runs once, even when several threads arrive together, and its outcome is kept, so
    // a failed lookup is not tried again. One missing function makes the whole table unusable and
    // gives null.
    static const Icu* get() {
        static const Icu icu = [] {
            static plat::SharedLibrary library(PINGPONG_ICU_SONAME, "user agent transliteration");
            return Icu{library.function<decltype(u_strFromUTF8)>(PINGPONG_ICU_NAME(u_strFromUTF8)),
                       library.function<decltype(u_strToUTF8)>(PINGPONG_ICU_NAME(u_strToUTF8)),
                       library.function<decltype(utrans_openU)>(PINGPONG_ICU_NAME(utrans_openU)),
                       library.function<decltype(utrans_transUChars)>(PINGPONG_ICU_NAME(utrans_transUChars)),
                       library.function<decltype(utrans_close)>(PINGPONG_ICU_NAME(utrans_close))};
        }();
        return icu.fromUTF8 && icu.toUTF8 && icu.open && icu.transliterate && icu.close ? &icu : nullptr;
    }
};

// Latin letters for any script, then ASCII for those, dropping what has none; nullopt when ICU
// is missing or fails.
std::optional<std::string> asciiTransliteration(const std::string& utf8) {
    const Icu* icu = Icu::get();
    // The size bound keeps length * 64 + 16, the largest capacity tried below, within int32_t.
    if (!icu || utf8.size() > static_cast<size_t>(INT32_MAX / 64))
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::u16string text(utf8.size(), u'\0'); // UTF-16 never needs more units than UTF-8 bytes
    int32_t length = 0;
    icu->fromUTF8(text.data(), static_cast<int32_t>(text.size()), &length, utf8.data(),
                  static_cast<int32_t>(utf8.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    // The order of the rules matters: other scripts become Latin letters first, accented Latin
    // letters then become plain ones, and only what is still not ASCII is removed. Removing
    // earlier would lose text that could have been converted.
    static constexpr std::u16string_view kRules = u"Any-Latin; Latin-ASCII; [:^ASCII:] Remove";
    UParseError where{};
    UTransliterator* transform = icu->open(kRules.data(), static_cast<int32_t>(kRules.size()), UTRANS_FORWARD,
                                           nullptr, 0, &where, &status);
    if (U_FAILURE(status) || !transform)
        return std::nullopt;
    // A character may become several letters (卓 is "zhuo"): on overflow, again with more room.
    std::u16string out;
    int32_t outLength = 0;
    // For 10 units the capacities tried are 56, 112, 224 and 448; the next, 896, is over the limit
    // of 656. If the last try overflows as well, status still holds the failure and the function
    // gives nullopt.
    for (int32_t capacity = length * 4 + 16; capacity <= length * 64 + 16; capacity *= 2) {
        // The transform works in place, so an overflowing try leaves the buffer altered and each
        // try starts again from the untouched text.
        out.assign(text, 0, static_cast<size_t>(length));
        out.resize(static_cast<size_t>(capacity));
        outLength = length;
        int32_t limit = length;
        // ICU functions return at once when they are handed a failing status, so the overflow of
        // the previous try has to be cleared.
        status = U_ZERO_ERROR;
        icu->transliterate(transform, out.data(), &outLength, capacity, 0, &limit, &status);
        if (status != U_BUFFER_OVERFLOW_ERROR)
            break;
    }
    // Closed before the status is looked at, so that the transliterator is released on failure
    // too.
    icu->close(transform);
    if (U_FAILURE(status))
        return std::nullopt;
    // One UTF-16 unit takes at most 3 bytes in UTF-8, so this room is enough whatever the
    // transform left; the resize at the end cuts it to the real length.
    std::string ascii(static_cast<size_t>(outLength) * 3, '\0');
    int32_t asciiLength = 0;
    icu->toUTF8(ascii.data(), static_cast<int32_t>(ascii.size()), &asciiLength, out.data(), outLength,
                &status);
    if (U_FAILURE(status))
        return std::nullopt;
    ascii.resize(static_cast<size_t>(asciiLength));
    return ascii;
}

} // namespace

// ---- Free functions ----

std::vector<std::string> Roriziviva_NetPreferredLanguages() {
    // Keeps the first occurrence of each identifier, so the order of preference survives:
    // "de_DE:en_US:de_DE" gives de-DE, en-US.
    std::vector<std::string> languages;
    const auto add = [&](const std::string& id) {
        if (!id.empty() && std::find(languages.begin(), languages.end(), id) == languages.end())
            languages.push_back(id);
    };
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string text = list;
        size_t start = 0;
        // The comparison includes the end of the text because a trailing colon puts start exactly
        // there; the empty piece it yields is dropped by add.
        while (start <= text.size()) {
            const size_t colon = text.find(':', start);
            add(languageIdentifier(
                text.substr(start, colon == std::string::npos ? std::string::npos : colon - start)));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    // Also reached when LANGUAGE is set but names nothing usable, such as "C".
    if (languages.empty()) {
        for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            // The first variable that is not empty decides, even when it yields no language:
            // LC_ALL=C gives an empty list although LANG names one.
            if (const char* value = std::getenv(variable); value && *value) {
                add(languageIdentifier(value));
                break;
            }
        }
    }
    return languages;
}

std::string Roriziviva_NetAcceptLanguage(const std::vector<std::string>& languages) {
    std::string text;
    for (size_t i = 0; i < languages.size(); ++i) {
        // Each step down the list costs 0.1, so {"en-US", "de"} gives "en-US;q=1, de;q=0.9". The
        // loop stops after writing the entry that reaches 0.5, so at most six languages are sent.
        const float q = 1.0f - static_cast<float>(static_cast<float>(i) * 0.1f);
        char entry[256];
        std::snprintf(entry, sizeof entry, "%s;q=%0.1g", languages[i].c_str(), double(q));
        if (!text.empty())
            text += ", ";
        text += entry;
        if (q <= 0.5f)
            break;
    }
    return text;
}

std::string Roriziviva_NetUserAgent(const std::string& name, const std::string& version,
                                    const std::string& model, const std::string& systemVersion,
                                    double scale) {
    char scaleText[32];
    // Two decimals are kept even for whole scales: 2 is written as "2.00".
    std::snprintf(scaleText, sizeof scaleText, "%0.2f", scale);
    std::string userAgent =
        name + "/" + version + " (" + model + "; iOS " + systemVersion + "; Scale/" + scaleText + ")";
    if (isASCII(userAgent))
        return userAgent;
    // When the transliteration is not possible the text is returned as it is, not ASCII, so a
    // caller gets a User-Agent in either case.
    return asciiTransliteration(userAgent).value_or(userAgent);
}

// ---- Serializer ----

const std::vector<std::string>& Roriziviva_NetHTTPRequestSerializer::Roriziviva_NetObservedRequestKeyPaths() {
    // Never destroyed: serializers run on worker threads up to the process's end.
    static const auto* const paths = new std::vector<std::string>{
        "allowsCellularAccess",    "cachePolicy",        "HTTPShouldHandleCookies",
        "HTTPShouldUsePipelining", "networkServiceType", "timeoutInterval"};
    return *paths;
}

std::shared_ptr<Roriziviva_NetHTTPRequestSerializer> Roriziviva_NetHTTPRequestSerializer::serializer() {
    return std::make_shared<Roriziviva_NetHTTPRequestSerializer>();
}

Roriziviva_NetHTTPRequestSerializer::Roriziviva_NetHTTPRequestSerializer()
    : stringEncoding_(NSUTF8StringEncoding), HTTPMethodsEncodingParametersInURI_{"GET", "HEAD", "DELETE"} {
    // Both defaults go into the ordinary table, so setValue can later replace or remove them like
    // any other header.
    setValue(Roriziviva_NetAcceptLanguage(Roriziviva_NetPreferredLanguages()), "Accept-Language");
    setValue(defaultUserAgent(), "User-Agent");
}

// The name has to match both the list of observed key paths and a branch in requestWithMethod, or
// the property never reaches a request. Entries are not taken out again: setting a property back
// to its initial value still counts as set.
void Roriziviva_NetHTTPRequestSerializer::markChanged(const char* keyPath) {
    mutableObservedChangedKeyPaths_.insert(keyPath);
}

void Roriziviva_NetHTTPRequestSerializer::setAllowsCellularAccess(bool on) {
    allowsCellularAccess_ = on;
    markChanged("allowsCellularAccess");
}

void Roriziviva_NetHTTPRequestSerializer::setCachePolicy(plat::net::URLRequestCachePolicy policy) {
    cachePolicy_ = policy;
    markChanged("cachePolicy");
}

void Roriziviva_NetHTTPRequestSerializer::setHTTPShouldHandleCookies(bool on) {
    HTTPShouldHandleCookies_ = on;
    markChanged("HTTPShouldHandleCookies");
}

void Roriziviva_NetHTTPRequestSerializer::setHTTPShouldUsePipelining(bool on) {
    HTTPShouldUsePipelining_ = on;
    markChanged("HTTPShouldUsePipelining");
}

void Roriziviva_NetHTTPRequestSerializer::setNetworkServiceType(plat::net::NetworkServiceType type) {
    networkServiceType_ = type;
    markChanged("networkServiceType");
}

// The getter reports 0 before any call, but that 0 is not copied to requests, because only marked
// properties are. The same holds for the initial values of the other five.
void Roriziviva_NetHTTPRequestSerializer::setTimeoutInterval(double seconds) {
    timeoutInterval_ = seconds;
    markChanged("timeoutInterval");
}

std::vector<std::pair<std::string, std::string>>
Roriziviva_NetHTTPRequestSerializer::HTTPRequestHeaders() const {
    // The table is copied under the shared lock, so callers can walk the result without holding it
    // and do not see later changes.
    std::shared_lock lock(requestHeaderModificationQueue_);
    return mutableHTTPRequestHeaders_;
}

void Roriziviva_NetHTTPRequestSerializer::setValue(std::optional<std::string> value,
                                                   const std::string& field) {
    std::unique_lock lock(requestHeaderModificationQueue_);
    auto it = std::find_if(mutableHTTPRequestHeaders_.begin(), mutableHTTPRequestHeaders_.end(),
                           [&](const auto& entry) { return entry.first == field; });
    // Removing a field that is not there does nothing. Replacing keeps the entry's place, and
    // since new entries are added only when the search fails, a name appears at most once.
    if (!value) {
        if (it != mutableHTTPRequestHeaders_.end())
            mutableHTTPRequestHeaders_.erase(it);
    } else if (it != mutableHTTPRequestHeaders_.end()) {
        it->second = std::move(*value);
    } else {
        mutableHTTPRequestHeaders_.emplace_back(field, std::move(*value));
    }
}

std::optional<std::string>
Roriziviva_NetHTTPRequestSerializer::valueForHTTPHeaderField(const std::string& field) const {
    std::shared_lock lock(requestHeaderModificationQueue_);
    for (const auto& [name, value] : mutableHTTPRequestHeaders_) {
        if (name == field)
            return value;
    }
    return std::nullopt;
}

void Roriziviva_NetHTTPRequestSerializer::setAuthorizationHeaderFieldWithUsername(
    const std::string& username, const std::string& password) {
    // The encoded text is "username:password", so "a" and "b" give "Basic YTpi". The receiver
    // splits at the first colon, so the username must not contain one; the password may.
    setValue("Basic " + base64(username + ":" + password), "Authorization");
}

void Roriziviva_NetHTTPRequestSerializer::clearAuthorizationHeader() {
    setValue(std::nullopt, "Authorization");
}

// Call this before installing a block if both are wanted, because it discards the block.
void Roriziviva_NetHTTPRequestSerializer::setQueryStringSerializationWithStyle(unsigned style) {
    queryStringSerializationStyle_ = style;
    queryStringSerialization_ = nullptr;
}

// A block takes precedence over the style when a request is serialized; passing an empty function
// brings the style back into use.
void Roriziviva_NetHTTPRequestSerializer::setQueryStringSerializationWithBlock(
    QueryStringSerialization block) {
    queryStringSerialization_ = std::move(block);
}

// Lets a request's "get" match the entry "GET". Only the request's method is converted, so entries
// of HTTPMethodsEncodingParametersInURI have to be upper case to match at all. The unsigned char
// parameter is required, as toupper is undefined for negative values other than EOF.
std::string Roriziviva_NetHTTPRequestSerializer::upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

void Roriziviva_NetHTTPRequestSerializer::applyDefaultHeaders(plat::net::URLRequest& request) const {
    for (const auto& [name, value] : HTTPRequestHeaders()) {
        // A header the request already has wins over the table. The loop runs over a copy of the
        // table, so no lock is held while the request is changed.
        if (!request.valueForHTTPHeaderField(name))
            request.setValue(value, name);
    }
}

std::optional<plat::net::URLRequest> Roriziviva_NetHTTPRequestSerializer::requestWithMethod(
    const std::string& method, const std::string& URLString, const plat::Value* parameters,
    plat::Error* error) const {
    RZNetParameterAssert(!method.empty());
    RZNetParameterAssert(!URLString.empty());
    const std::optional<plat::net::URL> url = plat::net::URL::parse(URLString);
    RZNetParameterAssert(url);
    plat::net::URLRequest request(url->absoluteString());
    request.httpMethod = method;
    for (const std::string& keyPath : Roriziviva_NetObservedRequestKeyPaths()) {
        // An unmarked property is skipped so that the request keeps its own default instead of
        // this object's initial value. This happens only here: a request passed straight to
        // requestBySerializingRequest keeps the properties it came with.
        if (!mutableObservedChangedKeyPaths_.count(keyPath))
            continue;
        if (keyPath == "allowsCellularAccess")
            request.allowsCellularAccess = allowsCellularAccess_;
        else if (keyPath == "cachePolicy")
            request.cachePolicy = cachePolicy_;
        else if (keyPath == "HTTPShouldHandleCookies")
            request.httpShouldHandleCookies = HTTPShouldHandleCookies_;
        else if (keyPath == "HTTPShouldUsePipelining")
            request.httpShouldUsePipelining = HTTPShouldUsePipelining_;
        else if (keyPath == "networkServiceType")
            request.networkServiceType = networkServiceType_;
        else if (keyPath == "timeoutInterval")
            request.timeoutInterval = timeoutInterval_;
    }
    // A virtual call, so a subclass that overrides the serializing step is used here and by the
    // multipart method without further work.
    return requestBySerializingRequest(request, parameters, error);
}

std::optional<plat::net::URLRequest> Roriziviva_NetHTTPRequestSerializer::requestBySerializingRequest(
    const plat::net::URLRequest& request, const plat::Value* parameters, plat::Error* error) const {
    // The changes go to a copy. The query block further down still receives the caller's request,
    // without the default headers.
    plat::net::URLRequest mutableRequest = request;
    applyDefaultHeaders(mutableRequest);

    std::optional<std::string> query;
    // The query stays unset when there are no parameters, or when no block is installed and the
    // style is not the default one.
    if (parameters) {
        if (queryStringSerialization_) {
            std::optional<plat::Error> blockError;
            query = queryStringSerialization_(request, *parameters, &blockError);
            // The error decides, not the text: whatever string the block returned along with an
            // error is discarded.
            if (blockError) {
                plat::setError(error, *blockError);
                return std::nullopt;
            }
        } else if (queryStringSerializationStyle_ == RZNetHTTPRequestQueryStringDefaultStyle) {
            query = Roriziviva_NetBuildQueryString(*parameters);
        }
    }

    if (HTTPMethodsEncodingParametersInURI_.count(upper(request.httpMethod))) {
        if (query && !query->empty()) {
            // The query goes before any fragment, where a server will see it.
            std::string url = mutableRequest.url;
            // The fragment is cut off before looking for "?", so a question mark inside the
            // fragment does not count as a query. With the query "y=2", a URL ending in
            // "a?x=1#top" then ends in "a?x=1&y=2#top".
            const size_t hash = url.find('#');
            const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
            url = url.substr(0, hash);
            url += (url.find('?') != std::string::npos ? "&" : "?") + *query + fragment;
            if (std::optional<plat::net::URL> parsed = plat::net::URL::parse(url))
                mutableRequest.url = parsed->absoluteString();
        }
    } else {
        // A method outside the URI set gets a body even without parameters: an empty one, with the
        // form content type.
        if (!query)
            query = std::string();
        // The table's headers were applied above, so a Content-Type from the request or from the
        // table is kept.
        if (!mutableRequest.valueForHTTPHeaderField("Content-Type"))
            mutableRequest.setValue("application/x-www-form-urlencoded", "Content-Type");
        mutableRequest.httpBody = Roriziviva_NetEncodeString(*query, stringEncoding_);
        // The stream is dropped so that the request has a single source for its body.
        mutableRequest.httpBodyStream.reset();
    }
    return mutableRequest;
}

std::optional<plat::net::URLRequest> Roriziviva_NetHTTPRequestSerializer::multipartFormRequestWithMethod(
    const std::string& method, const std::string& URLString, const plat::Value* parameters,
    const ConstructingBodyBlock& block, plat::Error* error) const {
    RZNetParameterAssert(!method.empty());
    RZNetParameterAssert(method != "GET" && method != "HEAD");
    // The parameters are held back here; passed along, they would be serialized into the URL or
    // body instead of becoming parts.
    std::optional<plat::net::URLRequest> request = requestWithMethod(method, URLString, nullptr, error);
    if (!request)
        return std::nullopt;
    Roriziviva_NetStreamingMultipartFormData formData(*request, NSUTF8StringEncoding);
    if (parameters) {
        // Binary values are copied byte for byte, a null gives a part with an empty body, and
        // other values are written as text in the serializer's encoding.
        for (const Roriziviva_NetQueryStringPair& pair : Roriziviva_NetFlattenQueryPairs({}, *parameters)) {
            std::string body;
            if (pair.value.is_binary())
                body.assign(pair.value.get_binary().begin(), pair.value.get_binary().end());
            else if (!pair.value.is_null())
                body = Roriziviva_NetEncodeString(Roriziviva_NetTextForm(pair.value), stringEncoding_);
            formData.appendPartWithFormData(body, pair.field);
        }
    }
    // Runs after the parameters, so the parts it appends follow theirs.
    if (block)
        block(formData);
    return formData.requestByFinalizingMultipartFormData();
}

plat::net::URLRequest Roriziviva_NetHTTPRequestSerializer::requestWithMultipartFormRequest(
    const plat::net::URLRequest& request, const std::string& fileURL,
    std::function<void(const std::optional<plat::Error>&)> completionHandler) const {
    // Checked before anything is queued, so a request without a stream or a URL that gives no file
    // path fails in the caller and the completion is not called.
    RZNetParameterAssert(request.httpBodyStream);
    const std::optional<std::string> path = RZNetFilePathFromURL(fileURL);
    RZNetParameterAssert(path);
    std::shared_ptr<plat::net::InputStream> input = request.httpBodyStream;
    // The task shares ownership of the stream and does not capture this, so both the request and
    // the serializer may be destroyed while it runs.
    plat::DispatchQueue::global().async([input, path = *path,
                                         completionHandler = std::move(completionHandler)] {
        std::optional<plat::Error> error;
        // The partial file lies beside the target, so the rename stays within one directory and
        // does not have to move data between file systems.
        const std::string temporary = path + ".partial";
        {
            std::ofstream output(temporary, std::ios::binary | std::ios::trunc);
            if (!output)
                error = plat::net::makeURLError(plat::net::URLErrorCannotCreateFile, "file://" + path);
            input->open();
            uint8_t buffer[1024];
            // An error from creating the file skips the loop, and the stream is still closed
            // below. At most 1024 bytes are held at a time, so a body of 2500 bytes takes at least
            // three reads.
            while (!error && input->hasBytesAvailable()) {
                const long n = input->read(buffer, sizeof buffer);
                // Tested before the end-of-data check, so that a read that returns 0 because of a
                // stream error is not taken for a complete body.
                if (n < 0 || input->streamError()) {
                    error = input->streamError();
                    if (!error)
                        error = plat::net::makeURLError(plat::net::URLErrorCannotOpenFile, "file://" + path);
                    break;
                }
                if (n == 0)
                    break;
                if (!output.write(reinterpret_cast<const char*>(buffer), n)) {
                    error = plat::net::makeURLError(plat::net::URLErrorCannotWriteToFile, "file://" + path);
                    break;
                }
            }
            // Closing flushes the buffered bytes, so a full disk may show up only now; the stream
            // is therefore tested after the close. An earlier error is kept in preference to this
            // one.
            output.close();
            if (!error && !output)
                error = plat::net::makeURLError(plat::net::URLErrorCannotWriteToFile, "file://" + path);
            input->close();
        }
        // The file is replaced whole or not at all.
        std::error_code ec;
        if (!error) {
            std::filesystem::rename(temporary, path, ec);
            if (ec)
                error = plat::net::makeURLError(plat::net::URLErrorCannotMoveFile, "file://" + path);
        }
        // Covers a failed rename as well as a failed write. The result in ec is ignored, so
        // trouble with removing the partial file does not hide the first error.
        if (error)
            std::filesystem::remove(temporary, ec);
        // Queued after the rename or the cleanup, so a completion without an error finds the
        // finished file in place.
        if (completionHandler)
            plat::DispatchQueue::main().async([completionHandler, error] { completionHandler(error); });
    });
    // Returned while the file may still be unwritten: the caller has to wait for the completion
    // before using it. The stream is left out because the background task is now reading it.
    plat::net::URLRequest copy = request;
    copy.httpBodyStream.reset();
    return copy;
}

std::optional<plat::net::URLRequest> Roriziviva_NetHTTPRequestSerializer::serializeAsDocument(
    const plat::net::URLRequest& request, const plat::Value* parameters, plat::Error* error,
    const char* contentType, const DocumentWriter& write) const {
    // The class name in the call turns off virtual dispatch. Without it, a subclass whose override
    // calls this method would be entered again and recurse without end.
    if (HTTPMethodsEncodingParametersInURI_.count(upper(request.httpMethod)))
        return Roriziviva_NetHTTPRequestSerializer::requestBySerializingRequest(request, parameters, error);
    plat::net::URLRequest mutableRequest = request;
    applyDefaultHeaders(mutableRequest);
    // Without parameters the body, the stream and the content type stay as they came, unlike the
    // form step, which sets an empty body.
    if (parameters) {
        if (!mutableRequest.valueForHTTPHeaderField("Content-Type"))
            mutableRequest.setValue(contentType, "Content-Type");
        mutableRequest.httpBody = write(*parameters, error);
        mutableRequest.httpBodyStream.reset();
    }
    return mutableRequest;
}

void Roriziviva_NetHTTPRequestSerializer::copyConfigurationTo(
    Roriziviva_NetHTTPRequestSerializer& other) const {
    // The headers are copied out before the other object's lock is taken, so the two locks are not
    // held together and two serializers copied to each other at once cannot deadlock.
    auto headers = HTTPRequestHeaders();
    {
        std::unique_lock lock(other.requestHeaderModificationQueue_);
        other.mutableHTTPRequestHeaders_ = std::move(headers);
    }
    other.queryStringSerializationStyle_ = queryStringSerializationStyle_;
    other.queryStringSerialization_ = queryStringSerialization_;
}

std::shared_ptr<Roriziviva_NetHTTPRequestSerializer> Roriziviva_NetHTTPRequestSerializer::copy() const {
    // The new object starts with the default headers, but its table is then replaced whole, so a
    // header removed from this one does not come back in the copy.
    auto copy = std::make_shared<Roriziviva_NetHTTPRequestSerializer>();
    copyConfigurationTo(*copy);
    return copy;
}

// A custom query block is a function and is left out of the archive; a fresh serializer restored
// from it uses the style alone.
plat::Value Roriziviva_NetHTTPRequestSerializer::encodeWithCoder() const {
    plat::Value headers = plat::Value::object();
    for (const auto& [name, value] : HTTPRequestHeaders())
        headers[name] = value;
    return {{"mutableHTTPRequestHeaders", headers},
            {"queryStringSerializationStyle", queryStringSerializationStyle_}};
}

void Roriziviva_NetHTTPRequestSerializer::initWithCoder(const plat::Value& archive) {
    // An archive that is not an object changes nothing. The two keys are read independently, and
    // one that is absent or of the wrong type leaves the current setting in place.
    if (!archive.is_object())
        return;
    if (const auto it = archive.find("mutableHTTPRequestHeaders"); it != archive.end() && it->is_object()) {
        std::vector<std::pair<std::string, std::string>> headers;
        for (auto entry = it->begin(); entry != it->end(); ++entry) {
            // Entries whose value is not a string are skipped without giving up the rest of the
            // table.
            if (entry->is_string())
                headers.emplace_back(entry.key(), entry->get<std::string>());
        }
        // The new table is complete before the lock is taken, so other threads see either the old
        // headers or all of the new ones.
        std::unique_lock lock(requestHeaderModificationQueue_);
        mutableHTTPRequestHeaders_ = std::move(headers);
    }
    if (const auto it = archive.find("queryStringSerializationStyle");
        it != archive.end() && it->is_number_unsigned())
        queryStringSerializationStyle_ = it->get<unsigned>();
}

} // namespace ads
