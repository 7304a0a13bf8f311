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
        {"AB", 2, 0, "\xc3\xa9", false, false},           // not an ASCII letter
        {"AB", 5, 0, "C", false, true},                   // a range outside the text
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
    EXPECT_FALSE(NameField::isValidName(""));
    EXPECT_FALSE(NameField::isValidName("ABCDEFGHIJKLMNOP"));
    EXPECT_FALSE(NameField::isValidName("A B"));
}
