/*
 * Puts a recorder callback in place of real mail delivery, then checks how arguments are built and
 * what happens when no mail helper can be found. The recorder is shared static state of Mail, so
 * the first test clears it before it ends.
 */
#include "platform/Mail.h"

#include <gtest/gtest.h>

#include "support/VirtualTime.h"

#include <cstdlib>
#include <optional>
#include <string>

using plat::Mail;

TEST(MailTest, TheRecorderSeesTheMailAndDecidesItsResult) {
    Mail::Message sent;
    Mail::setRecorder([&](const Mail::Message& m) {
        sent = m;
        return Mail::Result::Sent;
    });
    EXPECT_TRUE(Mail::canSendMail());
    std::optional<Mail::Result> result;
    Mail::compose({"Play me", "<b>now</b>", true, {}}, [&](Mail::Result r) { result = r; });
    EXPECT_EQ(result, Mail::Result::Sent);
    EXPECT_EQ(sent.subject, "Play me");
    EXPECT_TRUE(sent.isHTML);
    Mail::setRecorder(nullptr);
}

TEST(MailTest, ArgumentsNeverLetARecipientPassAsAnOption) {
    const auto args = Mail::arguments({"S", "B", true, {"a@b.c", "--help", ""}});
    EXPECT_EQ(args, (std::vector<std::string>{"--utf8", "--subject", "S", "--body", "B", "a@b.c"}));
}

TEST(MailTest, WithoutXdgEmailMailCannotBeSentAndComposingFails) {
    testsupport::VirtualTime time;
    const char* old = std::getenv("PATH");
    // Copied at once, because setenv may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    setenv("PATH", "/nonexistent", 1);
    EXPECT_FALSE(Mail::canSendMail());
    std::optional<Mail::Result> result;
    Mail::compose({"S", "B", true, {}}, [&](Mail::Result r) { result = r; });
    time.runUntilIdle();
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(result, Mail::Result::Failed);
}
