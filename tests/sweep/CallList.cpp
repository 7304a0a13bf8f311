#include "CallList.h"

#include <fnmatch.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace sweep {

std::string patternOf(const std::string& relative) {
    static const std::regex temporary(R"(\.tmp-[A-Za-z0-9]{6}$)");
    static const std::regex digest(
        R"([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})");
    // A content hash as a name (a shader cache's entries): hexadecimal, at least 16 long.
    static const std::regex hash(R"([0-9A-Fa-f]{16,})");
    static const std::regex digits(R"([0-9]+)");
    std::string p = std::regex_replace(relative, temporary, ".tmp-@@@@@@");
    p = std::regex_replace(p, digest, "*");
    p = std::regex_replace(p, hash, "*");
    p = std::regex_replace(p, digits, "*");
    // Nothing else of the name may read as a pattern.
    for (char& c : p)
        if (c == '?' || c == '[' || c == ']')
            c = '?';
    static const std::regex marks("@@@@@@");
    return std::regex_replace(p, marks, "??????");
}

std::vector<Call> readCalls(const std::string& list, pid_t pid, const std::string& home) {
    std::ifstream in(list);
    std::map<long, Call> byOrdinal;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Call c;
        long process = 0;
        if (!(words >> c.ordinal >> process >> c.kind) || process != pid)
            continue;
        std::getline(words >> std::ws, c.path);
        if (c.path.compare(0, home.size() + 1, home + "/") != 0)
            continue;
        c.relative = c.path.substr(home.size() + 1);
        c.pattern = patternOf(c.relative);
        byOrdinal[c.ordinal] = c;
    }
    std::vector<Call> calls;
    for (auto& [ordinal, c] : byOrdinal) {
        for (const Call& before : calls)
            if (before.kind == c.kind && fnmatch(c.pattern.c_str(), before.relative.c_str(), 0) == 0)
                ++c.earlier;
        calls.push_back(c);
    }
    for (Call& c : calls)
        for (const Call& other : calls)
            c.total +=
                other.kind == c.kind && fnmatch(c.pattern.c_str(), other.relative.c_str(), 0) == 0 ? 1 : 0;
    return calls;
}

namespace {

// What each kind of call can answer that a program may take in its own way: a shortage of the
// moment (descriptors, memory), a disk that answers I/O errors, a permission taken away, a file
// system gone read-only, a full disk or quota, a file too large, no lock record left. Only what
// the call can really return: a read never meets a full disk, an unlink never a lack of room.
const std::vector<std::string>& errorsOf(const std::string& kind) {
    static const std::map<std::string, std::vector<std::string>> errors{
        {"read", {"EMFILE", "ENFILE", "ENOMEM", "EIO", "EACCES"}},
        {"update", {"EMFILE", "ENFILE", "ENOMEM", "EIO", "EACCES", "EROFS", "ENOSPC", "EDQUOT"}},
        {"create", {"EMFILE", "ENFILE", "ENOMEM", "EIO", "EACCES", "EROFS", "ENOSPC", "EDQUOT"}},
        {"write", {"EIO", "ENOSPC", "EDQUOT", "EFBIG"}},
        {"data", {"EIO"}},
        {"rename", {"EIO", "EACCES", "EROFS", "ENOSPC", "EDQUOT"}},
        {"link", {"EIO", "EACCES", "EROFS", "ENOSPC", "EDQUOT"}},
        {"unlink", {"EIO", "EACCES", "EROFS"}},
        {"mkdir", {"EIO", "EACCES", "EROFS", "ENOSPC", "EDQUOT"}},
        {"sync", {"EIO", "ENOSPC", "EDQUOT"}},
        {"size", {"EIO", "EFBIG", "ENOSPC", "EDQUOT"}},
        {"lock", {"ENOLCK"}},
    };
    static const std::vector<std::string> none;
    const auto it = errors.find(kind);
    return it == errors.end() ? none : it->second;
}

// What fails with the rest of the run once the error came: the descriptors or the memory gone
// (every open), a disk that no longer answers (every call on a file), a full disk or quota
// (every call that needs room), a permission taken away (every call through a folder), a file
// system gone read-only (every change), no lock records (every lock). A file too large is that
// file's own: no rest of the run.
const char* restOf(const std::string& error) {
    static const std::map<std::string, const char*> rest{
        {"EMFILE", "any"},   {"ENFILE", "any"},    {"ENOMEM", "any"},
        {"EIO", "file"},     {"ENOSPC", "writes"}, {"EDQUOT", "writes"},
        {"EACCES", "paths"}, {"EROFS", "changes"}, {"ENOLCK", "lock"}};
    const auto it = rest.find(error);
    return it == rest.end() ? nullptr : it->second;
}

// What fails with the rest of the run when only reading fails: a disk whose reads answer I/O
// errors where writes still go (every open for reading, every file's bytes read), or files that
// may no longer be read (every open for reading). What a reader then does with the files it could
// not read (sets them aside, writes over them) is what these cases see.
const char* readsOf(const std::string& kind, const std::string& error) {
    if (kind != "read" && kind != "data" && kind != "update")
        return nullptr;
    return error == "EIO" ? "reads" : error == "EACCES" ? "read" : nullptr;
}

} // namespace

std::vector<std::string> knownErrors(const std::string& kind) {
    return errorsOf(kind);
}

std::string Case::id() const {
    return road + " " + call.kind + " " + call.pattern + "#" + std::to_string(call.earlier) + " " + variant;
}

std::string Case::rule(const std::string& home) const {
    // A path with no wildcard is a part to the shim ("pingpong.plist" would also take
    // "pingpong.plist.last-good"): a bracket makes it a pattern of the whole path.
    const std::string pattern = call.pattern.find_first_of("*?[") == std::string::npos
                                    ? "[" + call.pattern.substr(0, 1) + "]" + call.pattern.substr(1)
                                    : call.pattern;
    const std::string head = call.kind + ":" + home + "/" + pattern + ":";
    const size_t colon = variant.find(':');
    const std::string how = variant.substr(0, colon);
    const std::string error = colon == std::string::npos ? "" : variant.substr(colon + 1);
    if (how == "once")
        return head + std::to_string(call.earlier) + ":1:" + error;
    if (how == "file")
        return head + "0:-1:" + error;
    if (how == "all")
        return head + std::to_string(call.earlier) + ":-1:" + error + ":then=" + restOf(error) + "@" + home +
               "/*";
    if (how == "reads")
        return head + std::to_string(call.earlier) + ":-1:" + error + ":then=" + readsOf(call.kind, error) +
               "@" + home + "/*";
    if (how == "full") // the filler lies beside the home, on the small file system that holds both
        return head + std::to_string(call.earlier) + ":1:fill:to=" + home + ".fill";
    return head + std::to_string(call.earlier) + ":1:" + variant; // kill-before, kill-after
}

std::string Case::description() const {
    const size_t colon = variant.find(':');
    const std::string how = variant.substr(0, colon);
    const std::string error = colon == std::string::npos ? "" : " (" + variant.substr(colon + 1) + ")";
    if (how == "once")
        return "failed once" + error;
    if (how == "file")
        return "failed at every call of its kind on this file" + error;
    if (how == "all")
        return "failed, with every later call of the road's files" + error;
    if (how == "reads")
        return "failed, with every later read of the road's files" + error;
    if (how == "full")
        return "made on a disk filled just before it, which stays full";
    return how == "kill-before" ? "killed just before it" : "killed just after it";
}

std::vector<Case> casesOf(const std::string& road, const Call& call) {
    const std::vector<std::string>& errors = errorsOf(call.kind);
    std::vector<Case> cases;
    for (const auto& e : errors)
        cases.push_back({road, call, "once:" + e});
    if (call.earlier == 0 && call.total > 1)
        for (const auto& e : errors)
            cases.push_back({road, call, "file:" + e});
    for (const auto& e : errors)
        if (restOf(e))
            cases.push_back({road, call, "all:" + e});
    for (const auto& e : errors)
        if (readsOf(call.kind, e))
            cases.push_back({road, call, "reads:" + e});
    cases.push_back({road, call, "full"});
    cases.push_back({road, call, "kill-before"});
    cases.push_back({road, call, "kill-after"});
    return cases;
}

bool caseOfId(const std::string& id, Case* c) {
    // "<road> <kind> <pattern>#<earlier> <variant>"
    const size_t a = id.find(' '), b = id.find(' ', a + 1), d = id.rfind(' ');
    if (a == std::string::npos || b == std::string::npos || d <= b)
        return false;
    const std::string at = id.substr(b + 1, d - b - 1);
    const size_t hash = at.rfind('#');
    if (hash == std::string::npos || hash == 0 || hash + 1 == at.size() ||
        at.find_first_not_of("0123456789", hash + 1) != std::string::npos)
        return false;
    Case out;
    out.road = id.substr(0, a);
    out.call.ordinal = -1;
    out.call.kind = id.substr(a + 1, b - a - 1);
    out.call.pattern = out.call.relative = at.substr(0, hash);
    out.call.earlier = std::stoi(at.substr(hash + 1));
    out.variant = id.substr(d + 1);
    // Only what casesOf would make of such a call.
    Call probe = out.call;
    probe.total = 2;
    for (const Case& known : casesOf(out.road, probe))
        if (known.variant == out.variant) {
            *c = out;
            return true;
        }
    return false;
}

} // namespace sweep
