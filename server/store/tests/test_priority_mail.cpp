// The priority test over message headers, with exceptions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/header_field.h"
#include "platform/files.h"
#include "server/store/priority_mail.h"

namespace {

// Checks one priority rule, as an exact and as a substring match, against headers read from a file
// and against the same headers already split in memory. Both ways must agree, with 10 for a
// priority message and 50 for any other. The end covers the off switch, a missing file and saving
// the rules.
TEST(PriorityMailTest, RulesAndExceptions) {
    auto dir = std::filesystem::temp_directory_path() / ("qn_prio_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string msg = (dir / "m.msg").string();
    qn::PriorityMailPacket exact, sub;
    exact.lines = {"X-MSMail-Priority = High"};
    // The marker is part of the rule's text: with it, high is found inside Highest; without it the
    // whole value must be equal, ignoring case.
    sub.lines = {"X-MSMail-Priority = High, (Sub-string match)"};
    qn::ExceptionPacket none, except;
    // A matching exception overrules a matching rule.
    except.lines = {"From = news@x.com"};
    struct Case { const char* header; const qn::PriorityMailPacket* p; const qn::ExceptionPacket* e; bool expect; };
    const Case cases[] = {
        {"X-MSMail-Priority: high\r\nFrom: a@x.com\r\n", &exact, &none, true},
        {"X-MSMail-Priority: Highest\r\n", &exact, &none, false},
        {"X-MSMail-Priority: Highest\r\n", &sub, &none, true},
        {"Subject: high\r\n", &exact, &none, false},
        {"X-MSMail-Priority: High\r\nFrom: NEWS@x.com\r\n", &exact, &except, false},
        {"\r\nX-MSMail-Priority: High\r\n", &exact, &none, false},   // body lines do not count
        {"X-MSMail-Priority:\r\n  High\r\n", &exact, &none, true},      // a folded field
        {"X-MSMail-Priority: High\r\nFrom: a@x.com,\r\n\tnews@x.com\r\n", &exact, &except, true},   // not the whole value
        {"X-MSMail-Priority: High\r\nFrom:\r\n news@x.com\r\n", &exact, &except, false},   // a folded exception
    };
    for (const auto& c : cases) {
        // The added blank line ends the header; the case that starts with a line break has an
        // empty header, so its field counts as body.
        std::ofstream(msg, std::ios::binary | std::ios::trunc) << c.header << "\r\nbody\r\n";
        EXPECT_EQ(qn::IsPriorityMessage(msg, *c.p, *c.e), c.expect) << c.header;
        // The store asks with the header it split already: the same answer.
        const std::string text = std::string(c.header) + "\r\nbody\r\n";
        EXPECT_EQ(qn::MessagePriority(qn::HeaderIndex(text), *c.p, *c.e), c.expect ? 10 : 50) << c.header;
    }
    exact.usePriorityMail = false;
    std::ofstream(msg, std::ios::binary | std::ios::trunc) << "X-MSMail-Priority: High\r\n\r\n";
    EXPECT_EQ(qn::MessagePriority(msg, exact, none), 50);
    // The switch belongs to each packet: sub still has its own on, so the same file gives 10.
    EXPECT_EQ(qn::MessagePriority(msg, sub, none), 10);
    // A file that can't be read counts as not priority.
    EXPECT_FALSE(qn::IsPriorityMessage((dir / "missing").string(), sub, none));

    // The saved file reads back as the same rules.
    const std::string file = (dir / "priority.dat").string();
    ASSERT_TRUE(qn::SavePriorityMail(file, sub, nullptr));
    // The substring marker must survive the round trip, or the rule would turn into an exact
    // match.
    EXPECT_EQ(qn::PriorityMailPacket::Load(file, true).lines, sub.lines);
    std::filesystem::remove_all(dir);
}

}  // namespace
