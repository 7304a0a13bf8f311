#pragma once
// Validation predicates for responses of the ad API: small immutable tests combined into trees
// (a class test, equality, a set, all-of, one-of, optional, arrays, dictionaries by mask), each
// leaving a user-info dictionary that says what failed and where. A mask maps a response key
// to its predicate; responseMaskForPath gives the format every path's response must match.
// Predicates are built per call and shared by nothing, so any thread may use them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"

namespace ads {

inline constexpr const char* RZVPredicateErrorDomain = "RZVPredicateError";
inline constexpr long RZVPredicateErrorCode = 1;
// Where a predicate error keeps its whole user-info tree, as JSON text.
inline constexpr const char* RZVPredicateUserInfoKey = "RZVUserInfo";

class RZVPredicate;
using RZVPredicatePtr = std::shared_ptr<const RZVPredicate>;
// Response key -> predicate, in the order the format lists them.
using RZVMask = std::vector<std::pair<std::string, RZVPredicatePtr>>;

class RZVPredicate {
public:
    // (value, where to put the error's user info) -> passes. A null value is a key absent from
    // the response (JSON null is a value). The user info is written only on failure and only
    // when the pointer is given.
    using Block = std::function<bool(const plat::Value* value, plat::Value* errorInfo)>;

    explicit RZVPredicate(Block block) : block_(std::move(block)) {}
    const Block& block() const { return block_; }
    bool test(const plat::Value* value, plat::Value* errorInfo) const { return block_(value, errorInfo); }

    // The format a response to the path must match (code format for unknown paths and none).
    static RZVMask responseMaskForPath(const std::optional<std::string>& path);
    // No path has a predicate of its own.
    static RZVPredicatePtr responsePredicateForPath(const std::optional<std::string>& path);

private:
    Block block_;
};

enum class RZVClassKind { Number, String, Dictionary, Array };

RZVPredicatePtr RZVMakePredicate(RZVPredicate::Block block);
// The flag; on a failure with a reference, the user info {"error": message}.
bool RZVPredicateResult(bool pass, const std::string& message, plat::Value* errorInfo);

RZVPredicatePtr RZVClass(RZVClassKind kind); // JSON true and false count as numbers
RZVPredicatePtr RZVNull();                   // passes only for an absent key
RZVPredicatePtr RZVEqual(plat::Value object);
RZVPredicatePtr RZVInSet(std::vector<plat::Value> options);
RZVPredicatePtr RZVUnion(std::vector<RZVPredicatePtr> predicates);  // all, first failure ends
RZVPredicatePtr RZVOption(std::vector<RZVPredicatePtr> predicates); // any, first pass ends
RZVPredicatePtr RZVOptional(RZVPredicatePtr predicate);             // absent, or passes
RZVPredicatePtr RZVStatusCode();                                    // a number in [200, 300)
RZVPredicatePtr RZVArray(RZVPredicatePtr element);
RZVPredicatePtr RZVDictionary(RZVMask mask); // every key of the mask tested, all failures listed
RZVPredicatePtr RZVAny();                    // anything, JSON null included

// The error of a failed predicate: "RZVPredicateError", 1, the top message under "error" and
// the whole user-info tree as JSON text under RZVPredicateUserInfoKey.
plat::Error RZVPredicateError(const plat::Value& userInfo);
// The user-info tree of such an error (null when it holds none).
plat::Value RZVPredicateUserInfo(const plat::Error& error);

// The categories on objects and dictionaries.
bool matchesCBVPredicate(const plat::Value& object, const RZVPredicate& predicate, plat::Error* error);
bool matchesPredicate(const plat::Value& dictionary, const RZVPredicate& predicate, plat::Error* error);
// Keys the mask does not name are accepted whatever allowExtraKeys says.
bool matchesMask(const plat::Value& dictionary, const RZVMask& mask, bool allowExtraKeys, plat::Error* error);

// The formats of the ad API's responses.
RZVMask RZVStatusMask();
RZVMask RZVCodeMask();
RZVMask RZVVideoPrefetchMask();
RZVMask RZVNativeAdGetMask();
RZVMask RZVInPlayGetMask();
RZVMask RZVInPlayItemsMask();
RZVMask RZVMoreAppsGetMask();
RZVMask RZVMoreAppsAssetsMask();
RZVMask RZVMoreAppsCellsMask();
RZVMask RZVWebviewAdGetMask();
RZVMask RZVWebviewPrefetchMask();
RZVMask RZVTemplateElementMask();
RZVMask RZVNativeAssetsMask();
RZVMask RZVImageAssetMask();
RZVMask RZVVideoAssetMask();
RZVMask RZVUXMask();

} // namespace ads
