// The collection client's dialogue driven with the bytes a server sends:
// the commands it answers with, what it deletes and when, the store of
// collected ids, the bounds on what a server may send.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/collection/pop_client.h"

namespace qn {
namespace {

// Feeds a server's replies and records what the client does.
struct Harness {
    std::vector<std::string> sent, log, messages;
    std::string body;
    bool ended = false, clean = false, success = false, discarded = false;
    bool autoAnswer = true;    // each finished message is routed at once
    bool routeOk = true;
    int begun = 0;
    StringCollection store;
    std::unique_ptr<PopClient> client;

    // The callbacks set below replace any in extra, so only others, such as quota and messageLeft,
    // can come from a test. They capture this, so the harness must stay where it was built.
    explicit Harness(PopClientSettings s, PopClientIo extra = {}) {
        PopClientIo io = std::move(extra);
        io.send = [this](std::string_view l) { sent.emplace_back(l); };
        io.log = [this](std::string_view l) { log.emplace_back(l); };
        io.beginMessage = [this](int, long long) {
            ++begun;
            body.clear();
            return true;
        };
        io.messageData = [this](std::string_view t) {
            body += t;
            return true;
        };
        // The id is stored before the client is told, because MessageHandled may send the next
        // command at once. uidl is empty when the server gave no ids, and then nothing is stored.
        io.messageDone = [this](int, const std::string& uidl) {
            messages.push_back(body);
            if (!autoAnswer) return;
            if (routeOk && !uidl.empty()) store.Add(uidl);
            client->MessageHandled(routeOk);
        };
        // Only noted; body keeps what had arrived, so tests can check how much was taken in.
        io.discardMessage = [this] { discarded = true; };
        io.end = [this](bool c, bool ok) {
            ended = true;
            clean = c;
            success = ok;
        };
        // Filled in before the client gets the settings, so the commands sent are the same in each
        // test that names no logon.
        if (s.logon.empty()) s.logon = "box";
        if (s.password.empty()) s.password = "s3cret";
        client = std::make_unique<PopClient>(nullptr, s, std::move(io), &store);
    }
    void Reply(const std::string& text) { client->Feed(text); }
    std::string Last() const { return sent.empty() ? std::string() : sent.back(); }
    // Greeting, USER, PASS answered; STAT gets count.
    void LogOn(int count, long octets = 100) {
        Reply("+OK ready\r\n");
        Reply("+OK user\r\n");
        Reply("+OK pass\r\n");
        Reply("+OK " + std::to_string(count) + " " + std::to_string(octets) + "\r\n");
    }
    // Searches for a part of a line, so the tests depend only on the words they name.
    bool LogHas(const std::string& text) const {
        for (const auto& l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

PopClientSettings Sweepbox() {
    PopClientSettings s;
    s.role = PopCollectRole::kSweepbox;
    return s;
}

// Builds a full RETR answer. The line end before the final dot belongs to the message, so the
// stored text is two characters longer than text.
std::string Message(const std::string& text) { return "+OK message follows\r\n" + text + "\r\n.\r\n"; }

TEST(PopClient, CollectsEachMessageAndDeletesItOnlyAfterItWasStored) {
    Harness h(Sweepbox());
    h.LogOn(2);
    EXPECT_EQ(h.sent, (std::vector<std::string>{"USER box", "PASS s3cret", "STAT", "UIDL"}));
    // The listing is followed by a NOOP before the first message is asked for, and each message by
    // LIST and then RETR.
    h.Reply("+OK\r\n1 aaa\r\n2 bbb\r\n.\r\n");
    EXPECT_EQ(h.Last(), "NOOP");
    h.Reply("+OK\r\n");
    EXPECT_EQ(h.Last(), "LIST 1");
    h.Reply("+OK 1 20\r\n");
    EXPECT_EQ(h.Last(), "RETR 1");
    h.Reply(Message("Subject: one\r\n\r\nbody one"));
    // The harness stores the message and answers within Reply, so the DELE is already out when
    // Reply returns.
    EXPECT_EQ(h.Last(), "DELE 1");
    h.Reply("+OK deleted\r\n");
    EXPECT_EQ(h.Last(), "LIST 2");
    h.Reply("+OK 2 20\r\n");
    h.Reply(Message("Subject: two\r\n\r\nbody two"));
    EXPECT_EQ(h.Last(), "DELE 2");
    h.Reply("+OK deleted\r\n");
    EXPECT_EQ(h.Last(), "QUIT");
    // Sending QUIT does not end the session; the server's answer does.
    EXPECT_FALSE(h.ended);
    h.Reply("+OK bye\r\n");
    EXPECT_TRUE(h.ended && h.clean && h.success);
    EXPECT_EQ(h.messages,
              (std::vector<std::string>{"Subject: one\r\n\r\nbody one\r\n", "Subject: two\r\n\r\nbody two\r\n"}));
    EXPECT_EQ(h.store.Strings(), (std::vector<std::string>{"aaa", "bbb"}));
    // Both were on the server when listed: the store keeps them.
    EXPECT_EQ(h.client->StoreToSave(h.store), (std::vector<std::string>{"aaa", "bbb"}));
}

TEST(PopClient, ThePasswordIsSentButNeverLogged) {
    Harness h(Sweepbox());
    h.LogOn(0);
    EXPECT_EQ(h.sent[1], "PASS s3cret");
    // The log shows that the command was sent, with a mask in place of the password.
    EXPECT_TRUE(h.LogHas("PASS ******"));
    for (const auto& l : h.log) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST(PopClient, AnEmptyMailboxQuitsAtOnceAndEmptiesTheStore) {
    Harness h(Sweepbox());
    // An id from an earlier collection. The mailbox is empty, so no stored id is still on the
    // server and none is worth keeping.
    h.store.Add("old-one");
    h.LogOn(0);
    EXPECT_EQ(h.Last(), "QUIT");
    h.Reply("+OK bye\r\n");
    EXPECT_TRUE(h.ended && h.clean);
    // A count of 0 is a full answer in itself, so the listing counts as complete although UIDL was
    // never sent.
    EXPECT_TRUE(h.client->ListingComplete());
    EXPECT_TRUE(h.client->StoreToSave(h.store).empty());
}

TEST(PopClient, OldMessagesAreDeletedBeforeAnyListWhenMailIsNotLeft) {
    Harness h(Sweepbox());
    h.store.Add("u1");
    h.store.Add("u2");
    h.LogOn(2);
    // Both ids are already stored, so the messages were collected before and only need deleting.
    // The NOOP and QUIT follow once both are gone, and no message is begun.
    h.Reply("+OK\r\n1 u1\r\n2 u2\r\n.\r\n");
    EXPECT_EQ(h.Last(), "DELE 1");
    EXPECT_TRUE(h.LogHas("1 u1 - old, matched"));
    h.Reply("+OK\r\n");
    EXPECT_EQ(h.Last(), "DELE 2");
    h.Reply("+OK\r\n");
    EXPECT_EQ(h.Last(), "NOOP");
    h.Reply("+OK\r\n");
    EXPECT_EQ(h.Last(), "QUIT");
    EXPECT_EQ(h.begun, 0);
}

TEST(PopClient, LeftMailIsCollectedOnceAndNeverDeleted) {
    PopClientSettings s = Sweepbox();
    s.leaveMail = true;
    Harness h(s);
    h.store.Add("u1");
    h.LogOn(2);
    h.Reply("+OK\r\n1 u1\r\n2 u2\r\n.\r\n");
    // u1 is known and left alone, so the first message asked about is number 2.
    h.Reply("+OK\r\n");   // NOOP
    EXPECT_EQ(h.Last(), "LIST 2");
    h.Reply("+OK 2 10\r\n");
    h.Reply(Message("x"));
    // Where a DELE would follow if mail were not left, the client sends a NOOP.
    EXPECT_EQ(h.Last(), "NOOP");
    h.Reply("+OK\r\n");
    EXPECT_EQ(h.Last(), "QUIT");
    // rfind with position 0 tests only the start of the command, so this checks that no DELE was
    // sent for any message.
    for (const auto& c : h.sent) EXPECT_NE(c.rfind("DELE", 0), 0u) << c;
    EXPECT_EQ(h.begun, 1);
}

TEST(PopClient, TooManyMessagesLeftMakesThisSessionDeleteWhatItCollects) {
    PopClientSettings s = Sweepbox();
    s.leaveMail = true;
    s.maxUidlCount = 2;
    Harness h(s);
    h.LogOn(3);
    // Three messages exceed the limit of 2. The last +OK answers the NOOP, so one call brings the
    // client as far as LIST 1.
    h.Reply("+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n+OK\r\n");
    EXPECT_TRUE(h.LogHas("More than 2 messages present so collected mail will be deleted."));
    h.Reply("+OK 1 5\r\n");
    h.Reply(Message("x"));
    // leaveMail is set, yet the message is deleted: passing the limit overrides it for this
    // session.
    EXPECT_EQ(h.Last(), "DELE 1");
}

TEST(PopClient, AServerWithoutUidlHasEveryMessageCollectedAndDeleted) {
    PopClientSettings s = Sweepbox();
    // Asked for, but not possible here: without ids a message left behind could not be recognised
    // next time and would be collected again.
    s.leaveMail = true;
    Harness h(s);
    h.LogOn(2);
    // The refusal of UIDL is not an error. The client goes straight to LIST 1, with no NOOP
    // between.
    h.Reply("-ERR no such command\r\n");
    EXPECT_TRUE(h.LogHas("Remote server doesn't honor the UIDL command?"));
    EXPECT_EQ(h.Last(), "LIST 1");
    h.Reply("+OK 1 5\r\n");
    h.Reply(Message("a"));
    EXPECT_EQ(h.Last(), "DELE 1");
    h.Reply("+OK\r\n");
    EXPECT_EQ(h.Last(), "LIST 2");
    h.Reply("+OK 2 5\r\n");
    h.Reply(Message("b"));
    EXPECT_EQ(h.Last(), "DELE 2");
}

TEST(PopClient, AMessageThatCouldNotBeStoredStaysOnTheServer) {
    Harness h(Sweepbox());
    h.routeOk = false;
    h.LogOn(1);
    h.Reply("+OK\r\n1 a\r\n.\r\n+OK\r\n+OK 1 5\r\n");
    h.Reply(Message("x"));
    // The refused message gets a NOOP instead of a DELE, and its id is not stored, so it does not
    // count as collected.
    EXPECT_EQ(h.Last(), "NOOP");
    EXPECT_FALSE(h.store.Contains("a"));
    h.Reply("+OK\r\n");
    EXPECT_EQ(h.Last(), "QUIT");
}

TEST(PopClient, DeletionWaitsForTheOwnersAnswer) {
    Harness h(Sweepbox());
    // Now the harness only records the message, and the test itself plays the owner who answers
    // later.
    h.autoAnswer = false;
    h.LogOn(1);
    h.Reply("+OK\r\n1 a\r\n.\r\n+OK\r\n+OK 1 5\r\n");
    h.Reply(Message("x"));
    // The message is complete, but until the owner answers no further command is sent.
    EXPECT_EQ(h.Last(), "RETR 1");
    // Bytes arriving meanwhile wait too.
    h.Reply("+OK stray\r\n");
    EXPECT_EQ(h.Last(), "RETR 1");
    h.store.Add("a");
    // The answer releases the DELE, and the bytes held back are then read as the reply to it, so
    // QUIT follows within the same call.
    h.client->MessageHandled(true);
    EXPECT_EQ(h.sent[h.sent.size() - 2], "DELE 1");
    EXPECT_EQ(h.Last(), "QUIT");   // the stray +OK answered the DELE
}

// The announced size of 5000 is past the limit of 1000, so the decision falls on the LIST answer
// and RETR is never sent. The deletion setting has an effect only for the domain-wide mailbox.
TEST(PopClient, SizeLimitLeavesOrDeletesTheLargeMessage) {
    struct Case {
        PopCollectRole role;
        bool deleteLarge;
        std::string expected;
    } cases[] = {
        {PopCollectRole::kSweepbox, false, "NOOP"},
        {PopCollectRole::kSweepbox, true, "DELE 1"},
        {PopCollectRole::kRoundfetch, true, "NOOP"},   // never deleted for an account
    };
    for (const Case& c : cases) {
        PopClientSettings s;
        s.role = c.role;
        s.sizeLimit = 1000;
        s.deleteLargeMsgs = c.deleteLarge;
        Harness h(s);
        h.LogOn(1);
        h.Reply("+OK\r\n1 a\r\n.\r\n+OK\r\n+OK 1 5000\r\n");
        EXPECT_EQ(h.Last(), c.expected);
        EXPECT_TRUE(h.LogHas("Message 1 (5000 bytes) exceeds max message size limit of 1000 bytes"));
        EXPECT_TRUE(h.client->LargeMessageMet());
        EXPECT_EQ(h.begun, 0);
    }
}

TEST(PopClient, QuotaRefusalLeavesTheMessage) {
    // quota is not one of the callbacks the harness replaces, so it reaches the client. The text
    // it returns is the refusal, and it ends up in the log.
    PopClientIo io;
    io.quota = [](int n, long long) -> std::optional<std::string> {
        return "Collecting Message " + std::to_string(n) + " would exceed account's max stored message limit of 3";
    };
    PopClientSettings s;
    s.role = PopCollectRole::kRoundfetch;
    Harness h(s, io);
    h.LogOn(1);
    h.Reply("+OK\r\n1 a\r\n.\r\n+OK\r\n+OK 1 5\r\n");
    EXPECT_EQ(h.Last(), "NOOP");
    EXPECT_TRUE(h.LogHas("max stored message limit of 3"));
}

TEST(PopClient, ARefusalQuitsAndEndsUnsuccessfully) {
    Harness h(Sweepbox());
    h.Reply("+OK ready\r\n+OK user\r\n-ERR bad password\r\n");
    EXPECT_EQ(h.Last(), "QUIT");
    // After a refusal the client sends QUIT and ends without waiting for the answer. The end is
    // clean, because the dialogue was in order, but not a success.
    EXPECT_TRUE(h.ended && h.clean && !h.success);
}

TEST(PopClient, PopBeforeSendEndsOnThePasswordsAcceptance) {
    PopClientSettings s;
    s.role = PopCollectRole::kBeforeSend;
    Harness h(s);
    h.Reply("+OK ready\r\n+OK user\r\n+OK logged in\r\n");
    // The logon is all that is wanted, so neither STAT nor QUIT is sent.
    EXPECT_EQ(h.sent, (std::vector<std::string>{"USER box", "PASS s3cret"}));
    EXPECT_TRUE(h.ended && h.clean && h.success);
}

TEST(PopClient, UidlWithTrailingBlanksMatchesItsStoredForm) {
    PopClientSettings s = Sweepbox();
    s.leaveMail = true;
    Harness h(s);
    h.store.Add("abc");
    h.LogOn(1);
    // Two blanks follow the id in the listing. If they were kept, "abc" would look new and be
    // collected a second time.
    h.Reply("+OK\r\n1 abc  \r\n.\r\n");
    EXPECT_TRUE(h.LogHas("old, matched"));
}

TEST(PopClient, RepliesSplitAtEveryByteReadTheSame) {
    Harness whole(Sweepbox()), split(Sweepbox());
    // Answers in turn the greeting, USER, PASS, STAT, UIDL with its listing, NOOP, LIST, RETR,
    // DELE and QUIT. The doubled dot and the end mark are where a reader that does not carry its
    // state between calls would go wrong.
    const std::string script = "+OK ready\r\n+OK\r\n+OK\r\n+OK 1 9\r\n+OK\r\n1 q\r\n.\r\n+OK\r\n+OK 1 9\r\n" +
                               Message("..dot\r\nline\r\n") + "+OK\r\n+OK\r\n";
    whole.Reply(script);
    // Each call brings one byte, so every line end and the end mark arrive in pieces.
    for (char c : script) split.Reply(std::string(1, c));
    EXPECT_EQ(whole.sent, split.sent);
    EXPECT_EQ(whole.messages, split.messages);
    EXPECT_TRUE(split.ended && split.clean);
}

TEST(PopClient, AnEndlessLineEndsTheSession) {
    Harness h(Sweepbox());
    // One character past the limit and no line end: the client must give up rather than go on
    // buffering.
    h.Reply(std::string(kPopReplyLineMax + 1, 'x'));
    EXPECT_TRUE(h.ended);
    // The dialogue broke off in the middle of a line, so this is not a clean end.
    EXPECT_FALSE(h.clean);
    EXPECT_TRUE(h.LogHas("Receive buffer error"));
}

TEST(PopClient, AnEndlessMessageEndsTheSessionWithoutDeletingAnything) {
    Harness h(Sweepbox());
    h.LogOn(1);
    // The message is announced with 10 bytes and its answer has begun; what follows never contains
    // an end mark.
    h.Reply("+OK\r\n1 a\r\n.\r\n+OK\r\n+OK 1 10\r\n+OK\r\n");
    const std::string chunk(64 * 1024, 'y');
    // The total is limited, so a client that failed to stop would fail the test instead of running
    // on.
    for (std::uint64_t sent = 0; !h.ended && sent < kPopRetrSizeMargin * 4; sent += chunk.size()) h.Reply(chunk);
    EXPECT_TRUE(h.ended);
    EXPECT_TRUE(h.discarded);
    // The limit grows with the announced size and has a fixed margin. One chunk more is allowed,
    // as a chunk is handed over whole.
    EXPECT_LE(h.body.size(), 10 * kPopRetrSizeFactor + kPopRetrSizeMargin + chunk.size());
    for (const auto& c : h.sent) EXPECT_NE(c.rfind("DELE", 0), 0u);
}

// A message that runs past its announced size and then ends (big), or never
// ends (endless), or stops arriving (stalled): it is left on the server with
// one notice, and what was collected before it is deleted at most once.
TEST(PopClient, AMessageThatBreaksItsBoundIsLeftOnTheServer) {
    enum class Kind { kBig, kEndless, kStalled };
    for (Kind kind : {Kind::kBig, Kind::kEndless, Kind::kStalled}) {
        std::vector<std::string> left;
        PopClientIo io;
        // The text passed as third argument is ignored; number and id are enough to count the
        // notices.
        io.messageLeft = [&left](int n, const std::string& uidl, const std::string&) {
            left.push_back(std::to_string(n) + " " + uidl);
        };
        Harness h(Sweepbox(), io);
        h.LogOn(3);
        // Brings the first message to its DELE, so that there is something collected whose
        // deletion must not be lost or repeated.
        h.Reply("+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n+OK\r\n+OK 1 20\r\n" + Message("one"));
        EXPECT_EQ(h.Last(), "DELE 1");
        // Answers DELE 1, then LIST 2 with a size of 10, then opens the answer to RETR 2.
        h.Reply("+OK\r\n+OK 2 10\r\n+OK\r\n");
        const std::string chunk(64 * 1024, 'y');
        std::uint64_t sent = 0;
        const std::uint64_t cap = 10 * kPopRetrSizeFactor + kPopRetrSizeMargin;
        // The big message goes three chunks past what may be stored and then ends; the endless one
        // goes four times past the amount the client reads through while waiting for an end; the
        // stalled one stops after three chunks.
        const std::uint64_t target = kind == Kind::kBig       ? cap + 3 * chunk.size()
                                     : kind == Kind::kEndless ? cap * kPopDrainFactor * 4
                                                              : 3 * chunk.size();
        for (; !h.ended && sent < target; sent += chunk.size()) h.Reply(chunk);
        // The owner's call for a message that no longer arrives; the client is then in the middle
        // of the RETR answer.
        if (kind == Kind::kStalled) h.client->GiveUpMessage();
        EXPECT_TRUE(h.discarded);
        // One notice only, although more data arrives after the message was given up.
        EXPECT_EQ(left, (std::vector<std::string>{"2 b"}));
        EXPECT_LE(h.body.size(), cap + chunk.size());
        if (kind != Kind::kBig) {
            // The connection ends; a new one may collect the rest without it.
            EXPECT_TRUE(h.ended);
            EXPECT_FALSE(h.clean);
            // Tells the owner which id to leave alone on the next connection.
            EXPECT_EQ(h.client->GivenUp(), "b");
            EXPECT_TRUE(h.LogHas(kind == Kind::kEndless ? "does not end within" : "stopped arriving"));
            continue;
        }
        EXPECT_FALSE(h.ended);
        // The client reads the rest without storing it. It can send no other command before the
        // end mark, as the bytes would be taken for the reply.
        EXPECT_EQ(h.Last(), "RETR 2");
        // The end arrives at last, and the session goes on with a NOOP in place of the DELE.
        h.Reply("\r\n.\r\n");
        EXPECT_EQ(h.Last(), "NOOP");
        h.Reply("+OK\r\n+OK 3 20\r\n" + Message("three"));
        EXPECT_EQ(h.Last(), "DELE 3");
        h.Reply("+OK\r\n+OK bye\r\n");
        EXPECT_TRUE(h.ended && h.clean && h.success);
        // The connection survived, so no id has to be passed on to another one.
        EXPECT_TRUE(h.client->GivenUp().empty());
        // "b" is missing from the store, so it does not count as collected.
        EXPECT_EQ(h.store.Strings(), (std::vector<std::string>{"a", "c"}));
        EXPECT_EQ(std::count(h.sent.begin(), h.sent.end(), "DELE 2"), 0);
        EXPECT_EQ(std::count(h.sent.begin(), h.sent.end(), "QUIT"), 1);
        EXPECT_TRUE(h.LogHas("Message 2 runs past"));
    }
}

TEST(PopClient, MessagesGivenUpEarlierAreNeitherCollectedNorDeleted) {
    PopClientSettings s = Sweepbox();
    // The id given up by an earlier connection, as GivenUp reports it.
    s.leaveOnServer = {"b"};
    Harness h(s);
    h.store.Add("a");
    h.LogOn(3);
    h.Reply("+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n");
    EXPECT_EQ(h.Last(), "DELE 1");   // collected by the earlier connection
    // Answers the DELE and then the NOOP. Message 2 is passed over, so the next question is about
    // message 3.
    h.Reply("+OK\r\n+OK\r\n");
    EXPECT_EQ(h.Last(), "LIST 3");
    h.Reply("+OK 3 9\r\n" + Message("three") + "+OK\r\n+OK\r\n");
    EXPECT_TRUE(h.ended && h.clean);
    EXPECT_TRUE(h.LogHas("2 b - left on the server"));
    for (const char* never : {"LIST 2", "RETR 2", "DELE 2"})
        EXPECT_EQ(std::count(h.sent.begin(), h.sent.end(), never), 0) << never;
}

TEST(PopClient, WhatAServerSaysIsLoggedCutAndWithinBounds) {
    Harness h(Sweepbox());
    // A greeting far longer than a log line, with an escape sequence at its end that would act on
    // a terminal if it were shown raw.
    h.Reply("+OK " + std::string(2000, 'g') + "\x1b[2J\r\n");
    ASSERT_FALSE(h.log.empty());
    EXPECT_EQ(h.log[0].size(), kPopLoggedLineMax);
    // Answers USER, PASS, STAT with 300 messages, and opens the listing.
    h.Reply("+OK\r\n+OK\r\n+OK 300 1\r\n+OK\r\n");
    for (int n = 1; n <= 300; ++n) h.Reply(std::to_string(n) + " id" + std::to_string(n) + "\r\n");
    h.Reply(".\r\n");
    // Of the 300 new messages the first 200 get a line each, and one closing line counts the other
    // 100.
    EXPECT_EQ(std::count_if(h.log.begin(), h.log.end(),
                            [](const std::string& l) { return l.find(" - new message") != std::string::npos; }),
              static_cast<long>(kPopListingLinesLogged));
    EXPECT_TRUE(h.LogHas("(100 more listing lines not logged)"));
    for (const auto& l : h.log) EXPECT_EQ(l.find('\x1b'), std::string::npos);

    Harness longLine(Sweepbox());
    longLine.LogOn(1);
    // The number and blank before the id bring the line to two characters past the limit.
    longLine.Reply("+OK\r\n1 " + std::string(kPopListingLineMax, 'u') + "\r\n");
    EXPECT_TRUE(longLine.ended);
    EXPECT_EQ(longLine.Last(), "QUIT");
    EXPECT_TRUE(longLine.LogHas("A UIDL listing line is longer than"));
}

TEST(PopClient, AnEndlessListingEndsTheSession) {
    Harness h(Sweepbox());
    h.LogOn(2);
    // STAT announced two messages, so the third line is already proof enough; the client does not
    // wait for an end mark.
    h.Reply("+OK\r\n1 a\r\n2 b\r\n3 c\r\n");
    EXPECT_TRUE(h.ended);
    EXPECT_EQ(h.Last(), "QUIT");
}

// The message reader alone: stuffing, the end mark, trailing blank lines.
TEST(PopMessageReader, ReadsWhatTheServerMeant) {
    // wire is what the server sends, fix switches the removal of trailing blank lines, and text is
    // what should be stored. A leading dot is taken off a line whether or not another dot follows
    // it.
    struct Case {
        const char* wire;
        bool fix;
        const char* text;
    } cases[] = {
        {"a\r\n.\r\n", true, "a\r\n"},
        {"..x\r\n.y\r\n.\r\n", true, ".x\r\ny\r\n"},
        {"a\r\n\r\n\r\n.\r\n", true, "a\r\n"},
        {"a\r\n\r\n\r\n.\r\n", false, "a\r\n\r\n\r\n"},
        {".\r\n", true, ""},
        {"a\nb\r\n.\r\n", true, "a\nb\r\n"},
        {"a\n.\r\nb\r\n.\r\n", true, "a\n.\r\nb\r\n"},   // a bare LF starts no line
    };
    for (const Case& c : cases) {
        PopMessageReader r(c.fix);
        std::string out;
        // The added text belongs to the next reply. Feed must stop behind the end mark and return
        // the number of bytes used, so that the caller can go on from there.
        const std::string wire = std::string(c.wire) + "after";
        const std::size_t used = r.Feed(wire, out);
        EXPECT_TRUE(r.Ended()) << c.wire;
        EXPECT_EQ(used, std::string(c.wire).size()) << c.wire;
        EXPECT_EQ(out, c.text) << c.wire;
        // Counts what was stored, after dots and blank lines were removed, not the bytes received.
        EXPECT_EQ(r.StoredBytes(), out.size());
    }
}

TEST(PopClient, AServerPastAListingBoundIsCutOffBeforeAnythingIsCollected) {
    // The line is exactly as long as one line may be, so it passes that check and the limit on the
    // whole listing is the one that is met.
    const std::string longLine = "1 " + std::string(kPopListingLineMax - 2, 'u') + "\r\n";
    struct Case {
        const char* what;
        long count;          // STAT's
        std::string listing; // what follows UIDL's +OK (repeated up to the count)
        const char* why;
    };
    const Case cases[] = {
        {"a count past the bound", kPopListingMessagesMax + 1, "", "more than the 100000 one collection lists"},
        {"more lines than the count", 2, "1 a\r\n2 b\r\n3 c\r\n", "holds more lines than the 2 messages"},
        {"more bytes than a listing holds", kPopListingMessagesMax, longLine, "runs past 8388608 bytes"},
    };
    for (const Case& c : cases) {
        Harness h(Sweepbox());
        h.LogOn(static_cast<int>(c.count));
        if (c.listing.empty()) {
            // Such a count is refused on the STAT answer, before a listing is asked for.
            EXPECT_NE(h.Last(), "UIDL") << c.what;
        } else {
            h.Reply("+OK\r\n");
            std::string all;
            // Sends 1000 copies at a time to keep the test quick, and stops as soon as the client
            // has ended the session.
            for (long n = 0; n < c.count && !h.ended; n += 1000) {
                all.clear();
                for (int k = 0; k < 1000; ++k) all += c.listing;
                h.Reply(all);
            }
        }
        EXPECT_TRUE(h.ended) << c.what;
        EXPECT_FALSE(h.success) << c.what;
        EXPECT_TRUE(h.LogHas(c.why)) << c.what;
        // The listing broke off or never started, so it must not pass for a full account of what
        // is on the server.
        EXPECT_FALSE(h.client->ListingComplete()) << c.what;
        EXPECT_EQ(h.begun, 0) << c.what;
        EXPECT_TRUE(std::none_of(h.sent.begin(), h.sent.end(), [](const std::string& l) { return l.rfind("DELE", 0) == 0; }))
            << c.what;
    }
}

TEST(PopClient, AMessageAnnouncedPastTheSizeBoundIsLeftUnread) {
    Harness h(Sweepbox());
    h.LogOn(2);
    h.Reply("+OK\r\n1 a\r\n2 b\r\n.\r\n");
    h.Reply("+OK\r\n");   // NOOP
    EXPECT_EQ(h.Last(), "LIST 1");
    // One byte past the limit is enough. The message is left without a RETR, and the session goes
    // on to the next one.
    h.Reply("+OK 1 " + std::to_string(kPopAnnouncedSizeMax + 1) + "\r\n");
    EXPECT_EQ(h.Last(), "NOOP");
    EXPECT_TRUE(h.LogHas("is announced as"));
    h.Reply("+OK\r\n");
    EXPECT_EQ(h.Last(), "LIST 2");
    h.Reply("+OK 2 20\r\n");
    EXPECT_EQ(h.Last(), "RETR 2");
    h.Reply(Message("Subject: two"));
    EXPECT_EQ(h.Last(), "DELE 2");
    // Only message 2 was begun.
    EXPECT_EQ(h.begun, 1);
}

TEST(PopClient, ACollectionStoresNoMoreThanItsBoundFromOneMailbox) {
    PopClientSettings s = Sweepbox();
    s.collectionBytesMax = 40;
    Harness h(s);
    h.LogOn(3);
    h.Reply("+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n");
    h.Reply("+OK\r\n");   // NOOP
    // The first is taken whatever its size; the second fits beside it.
    h.Reply("+OK 1 60\r\n");
    h.Reply(Message("Subject: one"));
    EXPECT_EQ(h.Last(), "DELE 1");
    h.Reply("+OK deleted\r\n");
    // The check adds the announced size to the bytes really stored, not to the 60 announced for
    // the first message.
    h.Reply("+OK 2 30\r\n");   // 14 bytes stored: 30 more would pass 40
    // The session ends in good order without asking about message 3; what was left has no id in
    // the store.
    EXPECT_EQ(h.Last(), "QUIT");
    EXPECT_TRUE(h.LogHas("wait for the next collection"));
    h.Reply("+OK bye\r\n");
    EXPECT_TRUE(h.ended && h.clean);
    EXPECT_EQ(h.begun, 1);
    EXPECT_EQ(h.store.Strings(), (std::vector<std::string>{"a"}));

    // Small messages go on until the bound.
    Harness small(s);
    small.LogOn(3);
    small.Reply("+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n");
    small.Reply("+OK\r\n");
    for (const char* n : {"1", "2"}) {
        small.Reply(std::string("+OK ") + n + " 15\r\n");
        small.Reply(Message("Subject: x"));   // 12 bytes stored
        EXPECT_EQ(small.Last(), std::string("DELE ") + n);
        small.Reply("+OK deleted\r\n");
    }
    // 24 bytes are stored by now, and 17 more make 41, one past the limit of 40.
    small.Reply("+OK 3 17\r\n");
    EXPECT_EQ(small.Last(), "QUIT");
    EXPECT_EQ(small.begun, 2);
}

TEST(PopClient, AMessageHasATimeBoundWhateverItsSize) {
    // The time is that of one reply plus one second for each 512 bytes: 512 * 1024 bytes give 1024
    // seconds, with 30 for the reply 1054. The total is then held to the maximum, but a reply time
    // above that maximum still stands.
    struct Case {
        long long size;
        int replySeconds;
        int seconds;
    };
    const Case cases[] = {
        {0, 30, 30},
        {512 * 1024, 30, 30 + 1024},                         // at the least rate
        {kPopAnnouncedSizeMax, 30, kPopRetrSecondsMax},      // days at that rate: the total bound
        {kPopAnnouncedSizeMax * 4, 30, kPopRetrSecondsMax},
        {1024 * 1024 * 1024, kPopRetrSecondsMax + 5, kPopRetrSecondsMax + 5},   // never below one reply
    };
    for (const Case& c : cases)
        EXPECT_EQ(PopRetrSeconds(c.size, c.replySeconds), c.seconds) << c.size << " " << c.replySeconds;
}

}  // namespace
}  // namespace qn
