#include "menus/NameField.h"

#include <gtest/gtest.h>

using menus::NameField;

TEST(NameFieldTest, EditsAreJudgedByTheTextTheyLeave) {
    struct Case {
        const char* current;
        size_t location, length;
        const char* replacement;
        bool accepted, valid;
    };
    const Case cases[] = {
        {"", 0, 0, "A", true, true},
        {"AB", 2, 0, "C", true, true},
        {"AB", 2, 0, " ", false, false},                  // a space is refused and blocks submit
        {"AB", 1, 1, "", true, true},                     // a deletion
        {"A", 0, 1, "", true, false},                     // an empty name cannot be submitted
        {"ABCDEFGHIJKLMNO", 15, 0, "P", false, true},     // the fifteenth character is the last
        {"", 0, 0, "ABCDEFGHIJKLMNOPQRST", false, false}, // a pasted 20-character name
        {"ABCDEFGHIJ", 10, 0, "KLMNOP", false, true},     // a paste that would pass 15
        {"ABCDEFGHIJKLMNO", 0, 3, "XY", true, true},      // replacing a selection of a full field
        {"AB", 2, 0, "C!D", false, false},                // a paste with a mark inside
        {"AB", 5, 0, "C", false, true},                   // a range outside the text
        // Letters of every script are letters, accented ones included; ranges count characters.
        {"AB", 2, 0, "\xc3\xa9", true, true},                       // é
        {"Zo", 2, 0, "e\xcc\x88", true, true},                      // ë typed as e and its accent
        {"Zoe", 3, 0, "\xcc\x88", true, true},                      // the accent after its letter
        {"", 0, 0, "\xcc\x88", false, false},                       // an accent on nothing
        {"", 0, 0, "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", true, true}, // Иван
        {"", 0, 0, "\xe6\x9d\x8e\xd9\xa3", true, true},             // a CJK letter, an Arabic-Indic 3
        {"Zo\xc3\xab", 3, 0, "x", true, true},                      // after the third character
        {"Zo\xc3\xab", 2, 1, "", true, true},                       // ë deleted whole
        {"Zo\xc3\xab", 4, 0, "x", false, true},                     // past the end in characters
        {"\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89", 7, 0, "\xc3\x89", true, true}, // 8 É
        {"\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89"
         "\xc3\x89\xc3\x89\xc3\x89",
         15, 0, "A", false, true},                      // 15 É are a full field
        {"AB", 2, 0, "\xf0\x9f\x98\x80", false, false}, // an emoji
        {"AB", 2, 0, "\xc2\xa0", false, false},         // a no-break space
        {"AB", 2, 0, "_", false, false},
        {"AB", 2, 0, "\xff", false, false}, // not UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.current << "\" + \"" << c.replacement << '"');
        bool valid = !c.valid;
        EXPECT_EQ(NameField::shouldChangeCharacters(c.current, c.location, c.length, c.replacement, valid),
                  c.accepted);
        EXPECT_EQ(valid, c.valid);
    }
}

TEST(NameFieldTest, OnlyShortNamesOfLettersAndDigitsAreValid) {
    EXPECT_TRUE(NameField::isValidName("ABC123"));
    EXPECT_TRUE(NameField::isValidName("Bj\xc3\xb6rk"));                         // Björk
    EXPECT_TRUE(NameField::isValidName("\xc5\x81ukasz\xc5\x81ukasz\xc5\x81uk")); // 15 characters, 18 bytes
    EXPECT_FALSE(NameField::isValidName(""));
    EXPECT_FALSE(NameField::isValidName("ABCDEFGHIJKLMNOP"));
    EXPECT_FALSE(NameField::isValidName("A B"));
    EXPECT_FALSE(NameField::isValidName("\xcc\x88"
                                        "A"));     // an accent on nothing
    EXPECT_FALSE(NameField::isValidName("A\xc3")); // cut UTF-8
}
