// The headless console model: session rows by label and column mask, the
// status tree texts and the bounded log.
#include <gtest/gtest.h>

#include "server/console/console_model.h"
#include "server/queue/mail_run.h"
#include "server/sessions/session_kind.h"

namespace {

// The second update of label "7" must change the existing row instead of adding one, and copy just
// the column named in the mask.
TEST(ConsoleModel, RowsAreInsertedOnceAndTakeOnlyTheMaskedColumns) {
    qn::ConsoleModel m;
    qn::SessionEntryStruct row;
    row.label = "7";
    row.domain = "example.com";
    row.from = "a@example.com";
    m.UpdateSession(42, row, qn::kColAll, qn::kSmtpInboundSession);
    ASSERT_EQ(m.Rows().size(), 1u);
    EXPECT_EQ(m.Rows()[0].window, 42u);
    EXPECT_EQ(m.Rows()[0].kind, qn::kSmtpInboundSession);
    EXPECT_EQ(m.Rows()[0].entry.from, "a@example.com");

    // Both addresses change here, but the mask names only `to`, so the new `from` must not arrive.
    row.from = "b@example.com";
    row.to = "c@example.com";
    m.UpdateSession(42, row, qn::kColTo, qn::kSmtpInboundSession);
    ASSERT_EQ(m.Rows().size(), 1u);
    EXPECT_EQ(m.Rows()[0].entry.from, "a@example.com");   // not in the mask
    EXPECT_EQ(m.Rows()[0].entry.to, "c@example.com");

    qn::SessionEntryStruct other;
    other.label = "8";
    m.RemoveSession(other);   // no such row: nothing happens
    EXPECT_EQ(m.Rows().size(), 1u);
    // `row` now differs from the stored entry in `from`, so this removal works only if the label
    // alone decides.
    m.RemoveSession(row);
    EXPECT_TRUE(m.Rows().empty());
}

// The label names the row: a window shared by two rows (none, or a handle
// given again) never makes one row take the other's columns.
TEST(ConsoleModel, RowsSharingAWindowStayApart) {
    // Each pass uses one window value for both rows, first 0 and then 42.
    qn::ConsoleModel m;
    qn::SessionEntryStruct a, b;
    a.label = "1";
    b.label = "2";
    for (plat::HWND window : {plat::HWND{0}, plat::HWND{42}}) {
        m.UpdateSession(window, a, qn::kColAll, qn::kSmtpInboundSession);
        m.UpdateSession(window, b, qn::kColAll, qn::kSmtpInboundSession);
        a.to = "a@example.com";
        b.to = "b@example.com";
        // The second row is updated before the first, so a search by window alone would put b's
        // address into a's row.
        m.UpdateSession(window, b, qn::kColTo, qn::kSmtpInboundSession);
        m.UpdateSession(window, a, qn::kColTo, qn::kSmtpInboundSession);
        ASSERT_EQ(m.Rows().size(), 2u);
        EXPECT_EQ(m.Rows()[0].entry.to, "a@example.com");
        EXPECT_EQ(m.Rows()[1].entry.to, "b@example.com");
        m.RemoveSession(a);
        m.RemoveSession(b);
        // The next pass inserts its rows with all columns. Left at the expected addresses, they
        // would pass the checks even if the masked updates did nothing.
        a.to = b.to = "N/A";
    }
}

// The tree is a flat list in fixed order, so the checks below go by index: 6 is the remote queue
// and 9 the bad queue.
TEST(ConsoleModel, StatusTreeTexts) {
    qn::ConsoleModel m;
    EXPECT_EQ(m.StatusTree(), (std::vector<std::string>{"Accounts Used: 0", "SMTP/POP Rcvd: 0", "SMTP Sent: 0",
                                                          "POP Sessions: 0", "RAW Messages: 0", "IMAP Sessions: 0",
                                                          "Remote Queue: 0", "Local Queue: 0", "Retry Queue: 0",
                                                          "Bad Queue: 0", "LAN Queue: 0", "RAW Queue: 0"}));
    m.SetQueueCount(qn::kQueueRemote, 3);
    // A count of -1 stands for unknown and must be shown as "N/A", not as a number.
    m.SetQueueCount(qn::kQueueBad, -1);
    m.SetQueueCount(99, 5);   // no such queue line
    // One call can fill two lines: 12 goes to "SMTP/POP Rcvd" and 4 to "SMTP Sent". The call below
    // puts its 2 into "RAW Messages".
    m.SetSessionCount(1, 12, 4);
    m.SetSessionCount(3, 2, 0);
    m.SetAccountCount(9);
    std::vector<std::string> tree = m.StatusTree();
    EXPECT_EQ(tree[0], "Accounts Used: 9");
    EXPECT_EQ(tree[1], "SMTP/POP Rcvd: 12");
    EXPECT_EQ(tree[2], "SMTP Sent: 4");
    EXPECT_EQ(tree[4], "RAW Messages: 2");
    EXPECT_EQ(tree[6], "Remote Queue: 3");
    EXPECT_EQ(tree[9], "Bad Queue: N/A");
    // The state is kept for each server node, so switching SMTP on must leave POP off.
    m.SetServerStatus(qn::kNodeSmtp, true);
    EXPECT_TRUE(m.ServerActive(qn::kNodeSmtp));
    EXPECT_FALSE(m.ServerActive(qn::kNodePop));
}

TEST(ConsoleModel, LogKeepsTheNewestLines) {
    qn::ConsoleModel m(3);
    for (int i = 1; i <= 5; ++i) m.AddLogLine("line " + std::to_string(i));
    ASSERT_EQ(m.LogLines().size(), 3u);
    EXPECT_EQ(m.LogLines().front(), "line 3");
    EXPECT_EQ(m.LogLines().back(), "line 5");
}

}  // namespace
