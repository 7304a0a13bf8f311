/*
 * Runs caller-supplied blocks over plat::Value arrays and dictionaries and gathers the outcome in
 * a fresh value. The two each methods do the kind check and the walk; the methods built on them
 * pass a lambda that captures a local result by reference, so the result fills up while each runs.
 * reduce, merge and deleteKey do not go through each and check the kind themselves. An exception
 * thrown by a block leaves through the method, and the partial result is dropped.
 */
#include "ads/net/ATFunctionalCollectionExtensions.h"

#include <stdexcept>

namespace ads {

namespace {
void requireArray(const plat::Value& v) {
    if (!v.is_array())
        throw std::invalid_argument(std::string("expected an array, got ") + v.type_name());
}
void requireObject(const plat::Value& v) {
    if (!v.is_object())
        throw std::invalid_argument(std::string("expected a dictionary, got ") + v.type_name());
}
} // namespace

void ATFunctionalArray::each(const plat::Value& array, const Element& block) {
    // Checked before the loop, so a value of the wrong kind throws before the block has run even
    // once.
    requireArray(array);
    for (const auto& element : array)
        block(element);
}

plat::Value
ATFunctionalArray::inject(const plat::Value& array, plat::Value initial,
                          const std::function<plat::Value(const plat::Value&, const plat::Value&)>& block) {
    // Each call of the block gets the result of the call before: summing [1, 2, 3] from 10 goes
    // 11, 13, 16. An empty array gives initial back without a call.
    plat::Value accumulator = std::move(initial);
    each(array, [&](const plat::Value& element) { accumulator = block(accumulator, element); });
    return accumulator;
}

plat::Value ATFunctionalArray::map(const plat::Value& array,
                                   const std::function<plat::Value(const plat::Value&)>& block) {
    // Made an array explicitly, so that an empty input gives an empty array.
    plat::Value out = plat::Value::array();
    each(array, [&](const plat::Value& element) { out.push_back(block(element)); });
    return out;
}

plat::Value ATFunctionalArray::filter(const plat::Value& array,
                                      const std::function<bool(const plat::Value&)>& block) {
    plat::Value out = plat::Value::array();
    each(array, [&](const plat::Value& element) {
        if (block(element))
            out.push_back(element);
    });
    return out;
}

std::optional<plat::Value>
ATFunctionalArray::reduce(const plat::Value& array,
                          const std::function<plat::Value(const plat::Value&, const plat::Value&)>& block) {
    requireArray(array);
    if (array.empty())
        return std::nullopt;
    // The first element is the seed, so the block runs one time fewer than there are elements:
    // summing [1, 2, 3] starts at 1 and goes 3, 6.
    plat::Value accumulator = array[0];
    for (size_t i = 1; i < array.size(); ++i)
        accumulator = block(accumulator, array[i]);
    return accumulator;
}

void ATFunctionalDictionary::each(const plat::Value& dictionary, const Entry& block) {
    requireObject(dictionary);
    for (auto it = dictionary.begin(); it != dictionary.end(); ++it)
        block(it.key(), it.value());
}

plat::Value ATFunctionalDictionary::inject(
    const plat::Value& dictionary, plat::Value initial,
    const std::function<plat::Value(const plat::Value&, const std::string&, const plat::Value&)>& block) {
    plat::Value accumulator = std::move(initial);
    each(dictionary, [&](const std::string& key, const plat::Value& value) {
        accumulator = block(accumulator, key, value);
    });
    return accumulator;
}

plat::Value
ATFunctionalDictionary::map(const plat::Value& dictionary,
                            const std::function<plat::Value(const std::string&, const plat::Value&)>& block) {
    plat::Value out = plat::Value::object();
    // The block decides the value only; each entry stays under its own key.
    each(dictionary, [&](const std::string& key, const plat::Value& value) { out[key] = block(key, value); });
    return out;
}

plat::Value
ATFunctionalDictionary::filter(const plat::Value& dictionary,
                               const std::function<bool(const std::string&, const plat::Value&)>& block) {
    plat::Value out = plat::Value::object();
    each(dictionary, [&](const std::string& key, const plat::Value& value) {
        if (block(key, value))
            out[key] = value;
    });
    return out;
}

// keys and objects walk the dictionary through the same each, so for an unchanged dictionary the
// key and the object at one index belong together.
plat::Value ATFunctionalDictionary::keys(const plat::Value& dictionary) {
    plat::Value out = plat::Value::array();
    each(dictionary, [&](const std::string& key, const plat::Value&) { out.push_back(key); });
    return out;
}

plat::Value ATFunctionalDictionary::objects(const plat::Value& dictionary) {
    plat::Value out = plat::Value::array();
    each(dictionary, [&](const std::string&, const plat::Value& value) { out.push_back(value); });
    return out;
}

plat::Value ATFunctionalDictionary::merge(const plat::Value& dictionary, const plat::Value& other) {
    requireObject(other);
    // Works on a copy that the entries of other are written over, so other wins where both have a
    // key: {a: 1, b: 2} merged with {b: 3, c: 4} gives {a: 1, b: 3, c: 4}. The merge is one level
    // deep: a nested dictionary is replaced whole.
    plat::Value out = dictionary;
    requireObject(out);
    for (auto it = other.begin(); it != other.end(); ++it)
        out[it.key()] = it.value();
    return out;
}

plat::Value ATFunctionalDictionary::deleteKey(const plat::Value& dictionary, const std::string& key) {
    requireObject(dictionary);
    plat::Value out = dictionary;
    out.erase(key);
    return out;
}

} // namespace ads
