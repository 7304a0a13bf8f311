// The facade's game events: mandatory-argument checks, "fl." core parameters, reserved names.
#include "analytics/Reduvo.h"
#include "analytics/ReduvoGamingFormatter.h"
#include "analytics/ReduvoUtil.h"
#include "platform/Value.h"

namespace analytics {

namespace {

// An absent text and an empty one both count as missing; callers run this before they dereference
// the text.
bool present(const Reduvo::Text& text) {
    return text && !text->empty();
}

// An absent number leaves its key out of `core` altogether, so optional amounts need no check by
// the caller. A given number, zero included, is stored as text, not as a JSON number.
void putNumber(plat::Value& core, const char* key, Reduvo::Number value) {
    if (value)
        core[key] = *Reduvo::convertedStringFromDecimal(value);
}

// Lets a failed argument check log its line and return in one statement. The event stops here:
// nothing reaches p_logEvent, and the caller gets 0.
int32_t refuse(const char* line) {
    ReduvoUtil::log(2, "%s", line);
    return 0;
}

} // namespace

// Ungrouped, so 1234.5 gives "1234.5" with no comma. The result is empty only when `value` is,
// which lets putNumber() dereference it unchecked.
Reduvo::Text Reduvo::convertedStringFromDecimal(Number value) {
    return value ? Text(ReduvoGamingFormatter::format(*value, false)) : std::nullopt;
}

bool Reduvo::checkReduvoGamingLevelEvent(int32_t levelEvent) {
    // The cast turns negatives into large values, so one comparison covers both ends: -1 becomes
    // 4294967295 and fails, while 0 and 1 pass.
    return uint32_t(levelEvent) < 2;
}

// Accepts 0 to 4. logGameCurrencyAcquired() indexes its five reason names with a value that passed
// here, so this bound and that table must change together.
bool Reduvo::checkReduvoGamingCurrencyEvent(int32_t reason) {
    return uint32_t(reason) < 5;
}

// Every game event ends here once its arguments are checked. The 0 given to guarded() as its
// fallback is the same answer refuse() gives.
int32_t Reduvo::logGameEvent(const std::string& name, const plat::Value& core, const plat::Value* optional) {
    return ReduvoUtil::guarded(
        [&] {
            // Without an object there is nothing to merge, so `core` is passed on as it is; an
            // `optional` of another type, such as an array, is ignored.
            if (!optional || !optional->is_object())
                return p_logEvent(name, &core, false);
            // Merged into a copy, as `core` belongs to the caller. The optional entries go in
            // second, so for a key found in both, the optional value is the one sent.
            plat::Value merged = core;
            for (const auto& [key, value] : optional->items())
                merged[key] = value;
            return p_logEvent(name, &merged, false);
        },
        int32_t(0));
}

int32_t Reduvo::logGameLevelStart(const Text& levelID, const plat::Value* optional) {
    if (!present(levelID))
        return refuse("Error logGameLevelStart:levelID is mandatory");
    return logGameEvent("Reduvo.LevelStart", plat::Value{{"fl.LevelID", *levelID}}, optional);
}

// `score` may be absent, which drops "fl.Score"; a missing level ID or a `levelEvent` other than 0
// or 1 refuses the whole event.
int32_t Reduvo::logGameLevelEnd(const Text& levelID, int32_t levelEvent, Number score,
                                const plat::Value* optional) {
    if (!present(levelID) || !checkReduvoGamingLevelEvent(levelEvent))
        return refuse("Error logGameLevelEnd:levelID is mandatory and ReduvoGamingLevelEvent must be valid");
    // Zero is the success code: `levelEvent` 0 is sent as the text "True", 1 as "False".
    plat::Value core{{"fl.LevelID", *levelID}, {"fl.Success", levelEvent == 0 ? "True" : "False"}};
    putNumber(core, "fl.Score", score);
    return logGameEvent("Reduvo.LevelEnd", core, optional);
}

int32_t Reduvo::logGamePlayerLevel(Number level, const plat::Value* optional) {
    // Tests whether a level was given, not its value: level 0 is logged as "0".
    if (!level)
        return refuse("Error logGamePlayerLevel:level is mandatory");
    plat::Value core = plat::Value::object();
    putNumber(core, "fl.Level", level);
    return logGameEvent("Reduvo.PlayerLevel", core, optional);
}

int32_t Reduvo::logGamePlayerAchievement(const Text& achievementID, const plat::Value* optional) {
    if (!present(achievementID))
        return refuse("Error logGamePlayerAchievement:achievementID is mandatory");
    return logGameEvent("Reduvo.Achievement", plat::Value{{"fl.AchievementID", *achievementID}}, optional);
}

// Both arguments are mandatory here, so "fl.Level" is present in each event that gets past the
// check.
int32_t Reduvo::logGameCharacter(const Text& characterID, Number level, const plat::Value* optional) {
    if (!present(characterID) || !level)
        return refuse("Error logGameCharacter:characterID and level are mandatory");
    plat::Value core{{"fl.CharacterID", *characterID}};
    putNumber(core, "fl.Level", level);
    return logGameEvent("Reduvo.CharacterLevel", core, optional);
}

int32_t Reduvo::logGameCharacterDeath(const Text& characterID, const plat::Value* optional) {
    if (!present(characterID))
        return refuse("Error logGameCharacterDeath:characterID is mandatory");
    return logGameEvent("Reduvo.CharacterDeath", plat::Value{{"fl.CharacterID", *characterID}}, optional);
}

int32_t Reduvo::logGameCurrencyAcquired(Number amount, const Text& currencyType, int32_t reason,
                                        Number balance, const plat::Value* optional) {
    // Indexed by `reason`, so the order is part of the contract: 0 sends "Earn", 3 sends "Ad
    // Rewarded".
    static const char* const kReasons[] = {"Earn", "Trade", "Bought", "Ad Rewarded", "Other"};
    // Must come before the table lookup below, which has no bounds check of its own.
    if (!amount || !present(currencyType) || !checkReduvoGamingCurrencyEvent(reason))
        return refuse(
            "Error logGameCurrency:acquired:amount and curtype are mandatory and ReduvoGamingCurrencyEvent "
            "must be valid");
    plat::Value core = plat::Value::object();
    putNumber(core, "fl.Amount", amount);
    core["fl.CurType"] = *currencyType;
    core["fl.Reason"] = kReasons[reason];
    // The balance is not mandatory: when absent, the event goes out without "fl.Balance".
    putNumber(core, "fl.Balance", balance);
    return logGameEvent("Reduvo.VCAcquired", core, optional);
}

int32_t Reduvo::logGameCurrencySpent(Number amount, const Text& currencyType, Number balance,
                                     const plat::Value* optional) {
    if (!amount || !present(currencyType))
        return refuse("Error logGameCurrency:spent:amount and curtype are mandatory");
    plat::Value core = plat::Value::object();
    putNumber(core, "fl.Amount", amount);
    core["fl.CurType"] = *currencyType;
    putNumber(core, "fl.Balance", balance);
    return logGameEvent("Reduvo.VCSpent", core, optional);
}

// Shared body of the acquired and disposed events, which differ only in the event name and the
// refusal line they pass in.
int32_t Reduvo::logGameItem(const char* name, const char* refusal, const Text& itemID, Number amount,
                            Number balance, Number cost, const Text& currencyType,
                            const plat::Value* optional) {
    if (!present(itemID) || !amount)
        return refuse(refusal);
    plat::Value core{{"fl.ItemID", *itemID}};
    putNumber(core, "fl.Amount", amount);
    putNumber(core, "fl.Balance", balance);
    putNumber(core, "fl.Cost", cost);
    // Tests presence alone, unlike present(): an empty currency type is still written, and only an
    // absent one omits the key.
    if (currencyType)
        core["fl.CurType"] = *currencyType;
    return logGameEvent(name, core, optional);
}

int32_t Reduvo::logGameItemAcquired(const Text& itemID, Number amount, Number balance, Number cost,
                                    const Text& currencyType, const plat::Value* optional) {
    return logGameItem("Reduvo.ItemAcquired", "Error logGameItem:acquired:amount and itemID are mandatory",
                       itemID, amount, balance, cost, currencyType, optional);
}

int32_t Reduvo::logGameItemDisposed(const Text& itemID, Number amount, Number balance, Number cost,
                                    const Text& currencyType, const plat::Value* optional) {
    return logGameItem("Reduvo.ItemDisposed", "Error logGameItem:disposed:amount and itemID are mandatory",
                       itemID, amount, balance, cost, currencyType, optional);
}

} // namespace analytics
