/*
 * Flattens a Value tree into one table of objects linked by index references, and rebuilds the
 * tree from such a table. Encoder walks the tree depth first, appending each value to its table
 * and handing back a reference to it; archivedData() wraps the table in the archive's outer
 * dictionary and serializes it. Reading checks that outer dictionary first, then Decoder follows
 * references from the top object. Both walks stop at the first failure and pass its reason up in
 * `why`, which the public functions turn into an Error. Every call builds its own Encoder or
 * Decoder, so calls share no mutable state here.
 */
#include "platform/KeyedArchiver.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string_view>

#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/Value.h"

namespace plat {

namespace {

// In memory a reference is a dictionary with this one key, whose value is an index into $objects.
constexpr const char* kUid = "CF$UID";
// Archived dates count from 2001 and Value dates from 1970: encoding subtracts this and decoding
// adds it, so NS.time 60 reads back as 978307260.
constexpr double kSeconds1970To2001 = 978307200.0;
// Both walks recurse on the call stack, so depth is bounded: the root is at 0, a value at 512
// still passes and one at 513 is refused.
constexpr unsigned kMaxDepth = 512;
// Counts visits, not table entries, because a shared object is decoded again for each reference to
// it. In a chain of 22 arrays, each holding the next one twice, the visits double per level and
// reach 4194303, past this limit, from a table of a few dozen entries.
constexpr uint64_t kMaxDecodedNodes = 4'000'000;

Value uid(uint64_t n) {
    Value v = Value::object();
    v[kUid] = n;
    return v;
}

// The size must be exactly one, so a dictionary with further keys is not taken for a reference,
// and the index must be unsigned, so a negative one is refused before it is used.
bool isUid(const Value& v) {
    return v.is_object() && v.size() == 1 && v.contains(kUid) && v[kUid].is_number_unsigned();
}

// The classes that stand for the value kinds themselves. A record may not claim one of these
// names: it would archive as that kind with fields it does not have, and read back as something
// else or not at all.
constexpr std::string_view kValueClasses[] = {
    "NSNull", "NSArray",  "NSMutableArray",  "NSSet",  "NSMutableSet", "NSDictionary", "NSMutableDictionary",
    "NSDate", "NSString", "NSMutableString", "NSData", "NSMutableData"};

// The list must match the names decodeObject() handles specially: a name handled there but absent
// here could be archived as a record and come back as something else.
bool isValueClass(std::string_view name) {
    return std::find(std::begin(kValueClasses), std::end(kValueClasses), name) != std::end(kValueClasses);
}

Error corrupt(const std::string& why) {
    return Error(kKeyedArchiveErrorDomain, kKeyedArchiveReadCorruptError, "not a keyed archive: " + why);
}

// Builds the table for one archive. References are positions in `objects`, so entries may be
// appended or filled in but never removed or reordered. After a failure the table holds leftovers
// of the unfinished walk and is only fit to be dropped.
class Encoder {
public:
    // Slot 0 is taken from the start, so real entries begin at index 1 and a client's own string
    // "$null" can never land where the decoder reads it as null.
    Value objects = Value::array({"$null"});

    // Returns a reference to the entry made for `v`, not the entry itself. Children are encoded
    // before their container: [7, "a"] puts 7 at 1, "a" at 2, the array at 3 and its class record
    // at 4, and returns a reference to 3.
    std::optional<Value> encode(const Value& v, std::string& why, unsigned depth) {
        if (depth > kMaxDepth) {
            why = "nested too deeply";
            return std::nullopt;
        }
        if (v.is_null())
            return object("NSNull", Value::object());
        if (v.is_string() || v.is_number() || v.is_boolean() || v.is_binary())
            return add(v);
        if (v.is_array()) {
            Value refs = Value::array();
            for (const Value& item : v) {
                auto r = encode(item, why, depth + 1);
                if (!r)
                    return std::nullopt;
                refs.push_back(*r);
            }
            Value fields = Value::object();
            fields["NS.objects"] = refs;
            return object("NSArray", std::move(fields));
        }
        // Tested ahead of the dictionary cases below, since a date is itself a tagged dictionary
        // and would otherwise be written as a plain one.
        if (isDate(v)) {
            const auto& s = v.at(kDateTag);
            if (!s.is_number()) {
                why = "a date without its seconds";
                return std::nullopt;
            }
            Value fields = Value::object();
            fields["NS.time"] = s.get<double>() - kSeconds1970To2001;
            return object("NSDate", std::move(fields));
        }
        // A dictionary, or an object of a class of its own.
        if (auto c = v.find(kClassTag); c != v.end()) {
            if (!c->is_string() || c->get<std::string>().empty()) {
                why = "\"$class\" must name a class";
                return std::nullopt;
            }
            if (isValueClass(c->get<std::string>())) {
                why = "\"$class\" names " + c->get<std::string>() + ", which stands for a kind of value";
                return std::nullopt;
            }
            // Each field becomes a reference under its own name, even a scalar. The class tag is
            // left out because object() stores a reference to the class record under that same
            // key.
            Value fields = Value::object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (it.key() == kClassTag)
                    continue;
                auto r = encode(it.value(), why, depth + 1);
                if (!r)
                    return std::nullopt;
                fields[it.key()] = *r;
            }
            return object(c->get<std::string>(), std::move(fields));
        }
        // Two parallel arrays: the key at position i belongs to the value at position i, so both
        // must grow together. Keys go straight to add(), as they are always strings.
        Value keys = Value::array();
        Value values = Value::array();
        for (auto it = v.begin(); it != v.end(); ++it) {
            keys.push_back(add(it.key()));
            auto r = encode(it.value(), why, depth + 1);
            if (!r)
                return std::nullopt;
            values.push_back(*r);
        }
        Value fields = Value::object();
        fields["NS.keys"] = keys;
        fields["NS.objects"] = values;
        return object("NSDictionary", std::move(fields));
    }

private:
    // Class name to the index of its record in `objects`, so that each class is recorded once
    // however many objects use it.
    std::map<std::string, uint64_t> classes_;

    Value add(Value v) {
        objects.push_back(std::move(v));
        return uid(objects.size() - 1);
    }
    // Holds on to the index and not to a reference into the table, because classRef() may append a
    // record and move the table's storage.
    Value object(const std::string& className, Value fields) {
        const uint64_t index = objects.size();
        objects.push_back(Value()); // reserve: the object comes before its class record
        fields["$class"] = classRef(className);
        objects[index] = std::move(fields);
        return uid(index);
    }
    // Two arrays in one tree share a single NSArray record: the first call appends it, the second
    // finds its index in classes_.
    Value classRef(const std::string& name) {
        auto it = classes_.find(name);
        if (it != classes_.end())
            return uid(it->second);
        Value record = Value::object();
        record["$classname"] = name;
        record["$classes"] = Value::array({name, "NSObject"});
        objects.push_back(record);
        classes_[name] = objects.size() - 1;
        return uid(objects.size() - 1);
    }
};

// Rebuilds the tree from a table it only refers to, so the table must outlive it. Serves one walk
// from the root, since nodes_ adds up over the decoder's whole life.
class Decoder {
public:
    explicit Decoder(const Value& objects) : objects_(objects) {}

    std::optional<Value> decode(const Value& ref, std::string& why, unsigned depth) {
        if (!isUid(ref)) {
            why = "a reference that is not a UID";
            return std::nullopt;
        }
        const uint64_t index = ref[kUid].get<uint64_t>();
        // Valid indexes run from 0 to size - 1: with 5 objects, reference 5 is already refused.
        if (index >= objects_.size()) {
            why = "reference " + std::to_string(index) + " past the " + std::to_string(objects_.size()) +
                  " objects";
            return std::nullopt;
        }
        // onPath_ holds the objects between the root and this one, so failing to insert means the
        // object is reached from inside itself, which would recurse without end. The depth test
        // comes first, so an object refused for depth is not inserted.
        if (depth > kMaxDepth || !onPath_.insert(index).second) {
            why = depth > kMaxDepth ? "nested too deeply" : "an object that contains itself";
            return std::nullopt;
        }
        if (++nodes_ > kMaxDecodedNodes) {
            why = "too many objects";
            return std::nullopt;
        }
        auto result = decodeObject(objects_[index], index, why, depth);
        // Taken off again once done, so two siblings may refer to the same object; only a loop is
        // refused.
        onPath_.erase(index);
        return result;
    }

private:
    const Value& objects_;
    std::set<uint64_t> onPath_;
    uint64_t nodes_ = 0;

    // Only "$classname" decides how an object is read; the "$classes" list of ancestors is not
    // consulted. The record is looked up directly, so it adds neither depth nor a visit.
    std::optional<std::string> className(const Value& object, std::string& why) {
        auto c = object.find("$class");
        if (c == object.end() || !isUid(*c) || (*c)[kUid].get<uint64_t>() >= objects_.size()) {
            why = "an object without a class";
            return std::nullopt;
        }
        const Value& record = objects_[(*c)[kUid].get<uint64_t>()];
        if (!record.is_object() || !record.contains("$classname") || !record["$classname"].is_string()) {
            why = "a class record without a name";
            return std::nullopt;
        }
        return record["$classname"].get<std::string>();
    }

    // Decodes an array of references in order. One bad element fails the whole list, so a caller
    // never gets a shortened one.
    std::optional<Value> list(const Value& object, const char* key, std::string& why, unsigned depth) {
        auto it = object.find(key);
        if (it == object.end() || !it->is_array()) {
            why = std::string("a collection without ") + key;
            return std::nullopt;
        }
        Value out = Value::array();
        for (const Value& ref : *it) {
            auto v = decode(ref, why, depth + 1);
            if (!v)
                return std::nullopt;
            out.push_back(std::move(*v));
        }
        return out;
    }

    // Turns one table entry into a value: bare scalars stand for themselves, and anything else
    // must be a dictionary whose class says how to read it. A bare array or date in the table is
    // refused.
    std::optional<Value> decodeObject(const Value& o, uint64_t index, std::string& why, unsigned depth) {
        if (o.is_string()) {
            if (index == 0 && o == "$null")
                return Value();
            return o;
        }
        if (o.is_number() || o.is_boolean() || o.is_binary())
            return o;
        if (!o.is_object() || isDate(o) || isUid(o)) {
            why = "an object of an unknown kind";
            return std::nullopt;
        }
        auto name = className(o, why);
        if (!name)
            return std::nullopt;
        if (*name == "NSNull")
            return Value();
        // Sets come back as arrays in stored order, and would be archived again as NSArray.
        if (*name == "NSArray" || *name == "NSMutableArray" || *name == "NSSet" || *name == "NSMutableSet")
            return list(o, "NS.objects", why, depth);
        if (*name == "NSDictionary" || *name == "NSMutableDictionary") {
            auto keys = list(o, "NS.keys", why, depth);
            // Values are decoded only once the keys were, so `why` keeps the first failure.
            auto values = keys ? list(o, "NS.objects", why, depth) : std::nullopt;
            if (!values)
                return std::nullopt;
            if (keys->size() != values->size()) {
                why = "a dictionary with " + std::to_string(keys->size()) + " keys and " +
                      std::to_string(values->size()) + " values";
                return std::nullopt;
            }
            Value out = Value::object();
            for (size_t i = 0; i < keys->size(); ++i) {
                if (!(*keys)[i].is_string()) {
                    why = "a dictionary key that is not a string";
                    return std::nullopt;
                }
                // Read back, such a key would turn the dictionary into a record.
                if ((*keys)[i] == kClassTag) {
                    why = "a dictionary with the key \"$class\"";
                    return std::nullopt;
                }
                // A repeated key keeps its last value, though the counts compared above include
                // both.
                out[(*keys)[i].get<std::string>()] = std::move((*values)[i]);
            }
            // ... and this one into a date.
            if (isDate(out)) {
                why = "a dictionary that reads as a date";
                return std::nullopt;
            }
            return out;
        }
        if (*name == "NSDate") {
            auto t = o.find("NS.time");
            // Infinities and NaN are refused along with a missing or non-numeric time.
            if (t == o.end() || !t->is_number() || !std::isfinite(t->get<double>())) {
                why = "a date without NS.time";
                return std::nullopt;
            }
            return makeDate(t->get<double>() + kSeconds1970To2001);
        }
        // Encoder writes strings and data as bare entries; this wrapped form, and the one for data
        // below, is accepted on reading only.
        if (*name == "NSString" || *name == "NSMutableString") {
            auto s = o.find("NS.string");
            if (s == o.end() || !s->is_string()) {
                why = "a string without NS.string";
                return std::nullopt;
            }
            return *s;
        }
        if (*name == "NSData" || *name == "NSMutableData") {
            auto d = o.find("NS.data");
            if (d == o.end() || !d->is_binary()) {
                why = "data without NS.data";
                return std::nullopt;
            }
            return *d;
        }
        // A record of another class: its fields are references, or scalars stored inline. A
        // collection stored inline would be kept with the archive's own references in it, which
        // archive again as plain data: the record would not read back the same.
        Value out = Value::object();
        // Any other class name becomes the tag that encode() looks for, so the record archives
        // again under the same class.
        out[kClassTag] = *name;
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it.key() == "$class")
                continue;
            if (isUid(it.value())) {
                auto v = decode(it.value(), why, depth + 1);
                if (!v)
                    return std::nullopt;
                out[it.key()] = std::move(*v);
            } else if (it->is_array() || it->is_object()) {
                why = "field \"" + it.key() + "\" of a " + *name + " holds a collection inline";
                return std::nullopt;
            } else {
                out[it.key()] = it.value();
            }
        }
        return out;
    }
};

} // namespace

// The tree is fully encoded before the outer dictionary is made; `top` holds just an index, so it
// stays right when the table is moved into the archive.
std::optional<std::string> KeyedArchiver::archivedData(const Value& root, Error* error) {
    Encoder encoder;
    std::string why;
    auto top = encoder.encode(root, why, 0);
    if (!top) {
        setError(error, Error(kKeyedArchiveErrorDomain, 4866, "cannot archive: " + why));
        return std::nullopt;
    }
    Value archive = Value::object();
    archive["$version"] = 100000;
    archive["$archiver"] = "NSKeyedArchiver";
    archive["$top"] = Value::object({{"root", *top}});
    archive["$objects"] = std::move(encoder.objects);
    Error plistError;
    auto bytes = Plist::serialize(archive, Plist::Format::Binary, &plistError);
    if (!bytes)
        setError(error, Error(kKeyedArchiveErrorDomain, 4866,
                              "cannot archive: " + plistError.localizedDescription()));
    return bytes;
}

// The bytes are complete before the path is touched, so a value that cannot be archived leaves an
// existing file as it was.
bool KeyedArchiver::archiveRootObject(const Value& root, const std::string& path, Error* error) {
    auto bytes = archivedData(root, error);
    if (!bytes)
        return false;
    std::string why;
    if (!Paths::writeFileAtomically(path, *bytes, &why)) {
        setError(error, Error(kKeyedArchiveErrorDomain, 512, why));
        return false;
    }
    return true;
}

// Works inwards: the property list, then the archiver's name, then the table and top dictionary,
// then the objects. "$version" is not checked.
std::optional<Value> KeyedUnarchiver::unarchiveObjectWithData(const std::string& bytes, Error* error) {
    Error parseError;
    auto archive = Plist::parse(bytes, &parseError);
    if (!archive) {
        setError(error, corrupt(parseError.localizedDescription()));
        return std::nullopt;
    }
    if (!archive->is_object() || archive->value("$archiver", Value()) != "NSKeyedArchiver") {
        setError(error, corrupt("no \"$archiver\": \"NSKeyedArchiver\""));
        return std::nullopt;
    }
    auto objects = archive->find("$objects");
    auto top = archive->find("$top");
    if (objects == archive->end() || !objects->is_array() || objects->empty() || top == archive->end() ||
        !top->is_object() || top->empty()) {
        setError(error, corrupt("no \"$objects\" or \"$top\""));
        return std::nullopt;
    }
    // An archive whose top object has another name is read through its first entry, which exists
    // because an empty "$top" was refused above. Both `root` and the decoder refer into `archive`,
    // which lives until the return.
    const Value& root = top->contains("root") ? (*top)["root"] : top->begin().value();
    Decoder decoder(*objects);
    std::string why;
    auto value = decoder.decode(root, why, 0);
    if (!value) {
        setError(error, corrupt(why));
        return std::nullopt;
    }
    return value;
}

// Only a failed read is reported here; what is wrong with the contents is reported by
// unarchiveObjectWithData().
std::optional<Value> KeyedUnarchiver::unarchiveObjectWithFile(const std::string& path, Error* error) {
    std::string bytes, why;
    if (!Paths::readFile(path, bytes, &why)) {
        setError(error, Error(kKeyedArchiveErrorDomain, 260, why));
        return std::nullopt;
    }
    return unarchiveObjectWithData(bytes, error);
}

} // namespace plat
