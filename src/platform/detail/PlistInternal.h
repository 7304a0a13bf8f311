#pragma once
// What the parts of Plist share (Plist*.cpp), and nothing outside them:
//   Plist.cpp             reading and writing: the format's check, then libplist, then the values
//   PlistText.cpp         the texts libplist takes on trust: UTF-8, and dates at any year
//   PlistBinaryCheck.cpp  the checks of a binary list ("bplist00") before libplist walks it
//   PlistXmlCheck.cpp     the checks of an XML list before libplist reads it
//   PlistNodes.cpp        libplist's nodes to and from Value
#include <plist/plist.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Plist.h"
#include "platform/ValueFwd.h"

namespace plat::plist {

constexpr unsigned kMaxDepth = 512;

struct PlistDeleter {
    void operator()(void* p) const {
        if (p)
            plist_free(p);
    }
};
using Node = std::unique_ptr<void, PlistDeleter>;

bool validUtf8(std::string_view s);
// Valid UTF-8 without a NUL: text a property list can hold.
bool validText(std::string_view s);
// Every byte that is not part of valid UTF-8, and every NUL, replaced by U+FFFD.
std::string repairedUtf8(std::string_view s);
// "YYYY-MM-DDTHH:MM:SS" with an optional fraction and "Z", to and from seconds since 1970.
bool parseIsoDate(std::string_view s, double& out);
std::string isoDate(double secondsSince1970);

// Whether libplist may be handed the bytes; false with what is wrong in why.
bool checkBinary(const std::string& bytes, std::string& why);
bool checkXml(std::string_view text, std::string& why);

bool toValue(plist_t node, Value& out, std::string& why, unsigned depth);
bool serializeChecked(const Value& value, Plist::Format format, std::string& out, std::string& why);

} // namespace plat::plist
