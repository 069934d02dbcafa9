// USERLIST.DAT records are read by position, as the user library loads them:
// a line break inside a field neither ends the record nor the field.
#include <gtest/gtest.h>

#include "foundation/userlist_record.h"

namespace qn {
namespace {

// Each replace swaps equal lengths, so the line stays kUserLineSize long and later columns do not
// shift. The texts passed in must fit their columns, or they run into the next field.
std::string Record(const std::string& domain, const std::string& mailbox, const std::string& dir) {
    std::string line(kUserLineSize, ' ');
    line.replace(kUserColDomain.col, domain.size(), domain);
    line.replace(kUserColMailbox.col, mailbox.size(), mailbox);
    line.replace(kUserColFullName.col, 3, "Bob");
    line.replace(kUserColMailDir.col, dir.size(), dir);
    line.replace(kUserColPassword.col, 4, "abcd");
    line.replace(kUserColFlags.col, 10, "NNYYNNNNNN");
    line.replace(kUserColMaxCount.col, 10, "9999999999");
    line.replace(kUserRecordChars, 2, "\r\n");
    return line;
}

TEST(UserListRecord, FieldsKeepWhatLiesInsideThem) {
    const std::string tricky = "/app/USERS/\r/../../srv/elsewhere/";
    // The second directory holds a bare CR, and the trailing "cut" is too short for a record, so
    // two records are expected.
    const std::string text = Record("d.test", "ann", "/app/USERS/ann/") + Record("d.test", "bob", tricky) + "cut";
    const auto records = UserListRecords(text);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(UserListField(records[0], kUserColMailDir), "/app/USERS/ann/");
    EXPECT_EQ(UserListField(records[1], kUserColMailbox), "bob");
    EXPECT_EQ(UserListField(records[1], kUserColMailDir), tricky);
    EXPECT_TRUE(IsWholeUserRecord(records[0]));
    // Reading and judging are separate: the record with the CR is still split off and its field
    // returned in full, yet it does not count as whole.
    EXPECT_FALSE(IsWholeUserRecord(records[1]));
}

TEST(UserListRecord, ControlCharactersAnywhereAreRefused) {
    struct Case {
        const char* name;
        std::string text;
        bool storable;
    };
    // The NUL case passes its length, 11 + 1 + 3 = 15, because a string built from the literal
    // alone would end at the NUL.
    const Case cases[] = {
        {"plain", "/app/USERS/bob/", true},
        {"CR", "/app/USERS/\r/x/", false},
        {"LF", "/app/USERS/\n/x/", false},
        {"TAB", "/app/USERS/\t/x/", false},
        {"NUL", std::string("/app/USERS/\0/x/", 15), false},
        {"DEL", "/app/USERS/\x7f/", false},
        {"trailing CR", "/app/USERS/bob/\r", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsRecordFieldText(c.text), c.storable);
        EXPECT_EQ(IsWholeUserRecord(Record("d.test", "bob", c.text)), c.storable);
    }
    std::string noEnd = Record("d.test", "bob", "/app/USERS/bob/");
    // Overwrites the CR and leaves the LF, so good fields alone do not make a record whole.
    noEnd[kUserRecordChars] = ' ';
    EXPECT_FALSE(IsWholeUserRecord(noEnd));
}

}  // namespace
}  // namespace qn
