#pragma once
// each / map / filter / reduce / inject over arrays, and each / map / filter / inject / keys /
// objects / merge / delete over dictionaries, of plat::Value. Receivers are never changed;
// results are new values. A receiver of the wrong kind is a programming error
// (std::invalid_argument).
#include <functional>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace ads {

class ATFunctionalArray {
public:
    using Element = std::function<void(const plat::Value&)>;
    static void each(const plat::Value& array, const Element& block);
    static plat::Value map(const plat::Value& array,
                           const std::function<plat::Value(const plat::Value&)>& block);
    static plat::Value filter(const plat::Value& array, const std::function<bool(const plat::Value&)>& block);
    // nullopt for an empty array; a one-element array gives its element.
    static std::optional<plat::Value>
    reduce(const plat::Value& array,
           const std::function<plat::Value(const plat::Value&, const plat::Value&)>& block);
    static plat::Value
    inject(const plat::Value& array, plat::Value initial,
           const std::function<plat::Value(const plat::Value&, const plat::Value&)>& block);
};

class ATFunctionalDictionary {
public:
    using Entry = std::function<void(const std::string&, const plat::Value&)>;
    static void each(const plat::Value& dictionary, const Entry& block);
    static plat::Value map(const plat::Value& dictionary,
                           const std::function<plat::Value(const std::string&, const plat::Value&)>& block);
    static plat::Value filter(const plat::Value& dictionary,
                              const std::function<bool(const std::string&, const plat::Value&)>& block);
    static plat::Value inject(
        const plat::Value& dictionary, plat::Value initial,
        const std::function<plat::Value(const plat::Value&, const std::string&, const plat::Value&)>& block);
    static plat::Value keys(const plat::Value& dictionary);
    static plat::Value objects(const plat::Value& dictionary);
    static plat::Value merge(const plat::Value& dictionary, const plat::Value& other);
    static plat::Value deleteKey(const plat::Value& dictionary, const std::string& key);
};

} // namespace ads
