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
    static const std::regex digits(R"([0-9]+)");
    std::string p = std::regex_replace(relative, temporary, ".tmp-@@@@@@");
    p = std::regex_replace(p, digest, "*");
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

bool isRead(const std::string& kind) {
    return kind == "read" || kind == "update";
}

// What fails with the rest of the run: the descriptors gone (every open), a disk that no longer
// answers (every call on a file), a full disk (every call that needs room).
const char* restOf(const std::string& error) {
    return error == "EMFILE" ? "any" : error == "EIO" ? "file" : "writes";
}

} // namespace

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
    return how == "kill-before" ? "killed just before it" : "killed just after it";
}

std::vector<Case> casesOf(const std::string& road, const Call& call) {
    std::vector<std::string> errors =
        isRead(call.kind) ? std::vector<std::string>{"EMFILE", "EIO"} : std::vector<std::string>{"ENOSPC"};
    std::vector<Case> cases;
    for (const auto& e : errors)
        cases.push_back({road, call, "once:" + e});
    if (call.earlier == 0 && call.total > 1)
        for (const auto& e : errors)
            cases.push_back({road, call, "file:" + e});
    for (const auto& e : errors)
        cases.push_back({road, call, "all:" + e});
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
