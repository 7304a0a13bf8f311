// Labels: shrinking to fit, truncation, wrapping, the font table, and drawing only on change.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "UiTestSupport.h"
#include "platform/Log.h"
#include "platform/ui/Font.h"
#include "platform/ui/Label.h"

using plat::Rect;
using plat::Size;
using plat::ui::Font;
using plat::ui::Label;
using plat::ui::LineBreakMode;

namespace {

// Most cases here lay out labels that belong to no window and read back the fitted font size, the
// laid-out size and sizeThatFits, so they need no GL surface. The last case puts a label on a
// stage and follows its render count from frame to frame. This sentence is shared by the shrinking
// and wrapping cases, whose limits rely on it being much wider than 200 points at the sizes they
// set.
const char* kLong = "Congratulations! You won the whole tournament";

TEST(LabelTest, ShrinkToFitKeepsTheTextWithinTheWidth) {
    struct Case {
        const char* name;
        double minimumScale;
        bool adjusts;
        double minFont, maxFont; // expected fitted size range
    };
    // With a minimum scale of 0.5 the 30 point font may go down to 15 and no further, so both
    // limits are 15. The sentence is still too wide there and has to be truncated.
    for (const Case& c : {Case{"shrinks freely", 0, true, 6, 29.9}, Case{"stops at half", 0.5, true, 15, 15},
                          Case{"no shrinking", 0, false, 30, 30}}) {
        SCOPED_TRACE(c.name);
        Label label(Rect(0, 0, 200, 40));
        label.setFont(Font::fontWithName("Eurostile LT BoldExtendedTwo", 30));
        label.setText(kLong);
        label.setAdjustsFontSizeToFitWidth(c.adjusts);
        label.setMinimumScaleFactor(c.minimumScale);
        EXPECT_GE(label.fittedFontSize(), c.minFont);
        EXPECT_LE(label.fittedFontSize(), c.maxFont);
        EXPECT_LE(label.laidOutTextSize().width, 200.0); // shrunk, and truncated where shrinking stops
        // The lower limit catches a label that meets the width by dropping nearly all of its text.
        EXPECT_GT(label.laidOutTextSize().width, 100.0);
        if (c.adjusts && c.minimumScale == 0) {
            // Free to shrink, the whole text fits at the fitted size: nothing is cut off.
            Label whole;
            // This label has no frame and no shrinking, so sizeThatFits gives the natural width of
            // the full sentence at the fitted size. A truncated layout could not pass for a
            // fitting one.
            whole.setFont(label.font().fontWithSize(label.fittedFontSize()));
            whole.setText(kLong);
            EXPECT_LE(whole.sizeThatFits(Size{}).width, 200.0);
            EXPECT_GT(whole.sizeThatFits(Size{}).width, 150.0) << "no smaller than it needs to be";
        }
    }
    // Text that fits keeps its size.
    Label fits(Rect(0, 0, 300, 40));
    fits.setFont(Font::systemFontOfSize(20));
    fits.setText("Play");
    fits.setAdjustsFontSizeToFitWidth(true);
    EXPECT_EQ(fits.fittedFontSize(), 20);
}

TEST(LabelTest, WrappedLabelUsesSeveralLinesWithinItsWidth) {
    Label one(Rect(0, 0, 200, 300)), many(Rect(0, 0, 200, 300));
    for (Label* l : {&one, &many}) {
        l->setFont(Font::systemFontOfSize(24));
        l->setText(kLong);
    }
    // Zero means no limit on the number of lines; the other label keeps the default and stays on
    // one.
    many.setNumberOfLines(0);
    many.setLineBreakMode(LineBreakMode::WordWrap);
    EXPECT_LE(many.laidOutTextSize().width, 200.0);
    // More than 2.5 times the height of one line means at least three lines.
    EXPECT_GT(many.laidOutTextSize().height, 2.5 * one.laidOutTextSize().height);
    const Size natural = one.sizeThatFits(Size{});
    EXPECT_GT(natural.width, 200); // sizeThatFits of a one-line label: the whole line
    // The zero height does not limit the result: the width alone decides where the lines break.
    const Size wrapped = many.sizeThatFits(Size{200, 0});
    EXPECT_LE(wrapped.width, 200);
    EXPECT_GT(wrapped.height, natural.height * 2);
}

TEST(LabelTest, FontTableMapsTheGamesFontsToDejaVu) {
    struct Case {
        const char* name;
        bool bold;
    };
    for (const Case& c :
         {Case{"Eurostile LT BoldExtendedTwo", true}, Case{"Arial-BoldMT", true}, Case{"Verdana", false},
          Case{"Verdana-Bold", true}, Case{"HelveticaNeue", false}, Case{"HelveticaNeue-Bold", true}}) {
        SCOPED_TRACE(c.name);
        const Font f = Font::fontWithName(c.name, 22);
        // The font keeps the name it was asked for, while the family names the face that stands in
        // for it.
        EXPECT_EQ(f.fontName(), c.name);
        EXPECT_EQ(f.familyName(), "DejaVu Sans");
        EXPECT_EQ(f.isBold(), c.bold);
        EXPECT_EQ(f.pointSize(), 22);
    }
    EXPECT_TRUE(Font::boldSystemFontOfSize(12).isBold());
    static int run = 0; // once per name and process: a fresh name for each run of the test
    const std::string name = "Papyrus-" + std::to_string(++run);
    // The capture has to exist before the first lookup, as the warning comes just once for a name.
    // The second lookup, at another size, must add nothing to the log.
    plat::LogCapture logs;
    const Font unknown = Font::fontWithName(name, 10);
    Font::fontWithName(name, 11);
    EXPECT_EQ(unknown.familyName(), "DejaVu Sans");
    EXPECT_EQ(logs.text(), "font '" + name + "' is not in the font table; using the system font\n");
}

TEST(LabelTest, TextIsDrawnOnlyWhenItsContentChanges) {
    uitest::Stage stage;
    ASSERT_TRUE(stage.surface);
    auto label = std::make_shared<Label>(Rect(100, 100, 300, 50));
    label->setText("Service break");
    stage.window->addSubview(label);
    stage.frame();
    // A second frame with nothing changed must reuse the first frame's text.
    stage.frame();
    EXPECT_EQ(label->renderCount(), 1u);
    label->setCenter({500, 500}); // moving, fading and turning reuse the texture
    label->setAlpha(0.5);
    label->setTransform(plat::AffineTransform::rotation(0.3));
    // Setting an equal string does not count as a change.
    label->setText("Service break");
    stage.frame();
    EXPECT_EQ(label->renderCount(), 1u);
    label->setText("Game point");
    stage.frame();
    EXPECT_EQ(label->renderCount(), 2u);
    // The text is the same, but a new size changes its layout, so it is drawn again.
    label->setBounds(Rect(0, 0, 400, 50));
    stage.frame();
    EXPECT_EQ(label->renderCount(), 3u);
    label->setTextColor(plat::Color::yellow());
    stage.frame();
    EXPECT_EQ(label->renderCount(), 4u);
}

} // namespace
