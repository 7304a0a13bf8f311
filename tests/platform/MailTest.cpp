#include "platform/Mail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using plat::Mail;

TEST(MailTest, TheRecorderSeesTheMailAndDecidesItsResult) {
    Mail::Message sent;
    Mail::setRecorder([&](const Mail::Message& m) {
        sent = m;
        return Mail::Result::Sent;
    });
    EXPECT_TRUE(Mail::canSendMail());
    EXPECT_EQ(Mail::compose({"Play me", "<b>now</b>", true, {}}), Mail::Result::Sent);
    EXPECT_EQ(sent.subject, "Play me");
    EXPECT_TRUE(sent.isHTML);
    Mail::setRecorder(nullptr);
}

TEST(MailTest, ArgumentsNeverLetARecipientPassAsAnOption) {
    const auto args = Mail::arguments({"S", "B", true, {"a@b.c", "--help", ""}});
    EXPECT_EQ(args, (std::vector<std::string>{"--utf8", "--subject", "S", "--body", "B", "a@b.c"}));
}

TEST(MailTest, WithoutXdgEmailMailCannotBeSentAndComposingFails) {
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    setenv("PATH", "/nonexistent", 1);
    EXPECT_FALSE(Mail::canSendMail());
    EXPECT_EQ(Mail::compose({"S", "B", true, {}}), Mail::Result::Failed);
    setenv("PATH", saved.c_str(), 1);
}
