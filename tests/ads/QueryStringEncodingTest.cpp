/*
 * Checks how nested parameters become a URL query. Containers are flattened into pairs whose keys
 * collect brackets along the way, keys are put in order, and both sides are percent-escaped before
 * being joined. The tests cover whole queries, the escaping alone, and the pairs before they are
 * encoded.
 */
#include <gtest/gtest.h>

#include "ads/net/Roriziviva_NetQueryStringPair.h"

using namespace ads;
using plat::Value;

TEST(QueryStringEncodingTest, EncodesTheTableOfAwkwardKeysAndValues) {
    struct Case {
        const char* parameters; // JSON
        const char* query;
    };
    // Object keys add [key] and array items add [], with the brackets escaped too. Keys sort by
    // character, not by number, so 10 comes before 9 and capitals before small letters. A null
    // leaves a bare key, while an empty string keeps its equals sign. Slash and question mark stay
    // as they are.
    for (const Case& c : {
             Case{R"({"name":"Ann Lee","tags":["a","b"],"filter":{"min":1,"max":5},"flag":null})",
                  "filter%5Bmax%5D=5&filter%5Bmin%5D=1&flag&name=Ann%20Lee&tags%5B%5D=a&tags%5B%5D=b"},
             Case{R"({})", ""},
             Case{R"({"q":"a&b=c+d"})", "q=a%26b%3Dc%2Bd"},
             Case{R"({"a b":"x:y@z"})", "a%20b=x%3Ay%40z"},
             Case{R"({"path":"/dir/file?x"})", "path=/dir/file?x"},
             Case{R"({"safe":"-._~AZaz09"})", "safe=-._~AZaz09"},
             Case{R"({"s":"!$'()*,;#[]"})", "s=%21%24%27%28%29%2A%2C%3B%23%5B%5D"},
             Case{R"({"café":"naïve"})", "caf%C3%A9=na%C3%AFve"},
             Case{R"({"x":{"y":{"z":1}}})", "x%5By%5D%5Bz%5D=1"},
             Case{R"({"a":[1,1,[2,3]]})", "a%5B%5D=1&a%5B%5D=1&a%5B%5D%5B%5D=2&a%5B%5D%5B%5D=3"},
             Case{R"({"a":[{"k":"v"},{"k":"w"}]})", "a%5B%5D%5Bk%5D=v&a%5B%5D%5Bk%5D=w"},
             Case{R"({"b":1,"B":2,"a":3,"9":4,"10":5})", "10=5&9=4&B=2&a=3&b=1"},
             Case{R"({"t":true,"f":false,"d":1.5,"n":-3})", "d=1.5&f=0&n=-3&t=1"},
             Case{R"({"e":""})", "e="},
         }) {
        SCOPED_TRACE(c.parameters);
        EXPECT_EQ(Roriziviva_NetBuildQueryString(Value::parse(c.parameters)), c.query);
    }
    EXPECT_EQ(Roriziviva_NetBuildQueryString(Value()), "");
}

TEST(QueryStringEncodingTest, LongTextWithAnEmojiIsEscapedWhole) {
    std::string text(48, 'a');
    // The emoji's four bytes sit at offsets 48 to 51, so cutting the text at 50 would split the
    // character.
    text += "\xF0\x9F\x98\x80"; // U+1F600 across the old 50-unit batch edge
    text += std::string(20, 'b');
    EXPECT_EQ(Roriziviva_NetPercentEscapeQueryString(text),
              std::string(48, 'a') + "%F0%9F%98%80" + std::string(20, 'b'));
    EXPECT_EQ(Roriziviva_NetPercentEscapeQueryString(""), "");
    // The explicit length keeps the zero byte in the string. Bytes that are not valid UTF-8 are
    // escaped one by one rather than dropped.
    EXPECT_EQ(Roriziviva_NetPercentEscapeQueryString(std::string("\xff\x00", 2)), "%FF%00");
}

TEST(QueryStringEncodingTest, FlattenedPairsKeepNullAndDataValues) {
    Value params = {{"file", plat::makeData("\x01z", 2)}, {"none", nullptr}};
    const auto pairs = Roriziviva_NetFlattenQueryPairs({}, params);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].field, "file");
    // Binary data stays raw in the pair and is escaped only when the pair is encoded: byte 1 turns
    // into %01, while z needs no escape.
    EXPECT_TRUE(pairs[0].value.is_binary());
    EXPECT_EQ(pairs[1].URLEncodedStringValue(), "none");
    EXPECT_EQ(pairs[0].URLEncodedStringValue(), "file=%01z");
}
