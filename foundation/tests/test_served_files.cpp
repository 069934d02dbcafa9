// The macros and directives that read a file are found in any case and place.
#include <gtest/gtest.h>

#include "foundation/served_files.h"

namespace qn {
namespace {

TEST(ServedFiles, FindsEveryFileReadingMacro) {
    struct Case {
        const char* text;
        bool reads;
    };
    const Case cases[] = {
        {"%SetAttachment% = /etc/passwd\r\nThank you", true},
        {"Thank you\r\n%setattachment%=USERLIST.DAT", true},
        {"$INCLUDE <$HELPFILE$>$", true},
        {"see $include </etc/hostname>$", true},
        {"$INCLUDE:footer.txt$", true},
        {"%SetSubject% = Away: $SUBJECT$\r\nBack on Monday.", false},
        {"Attachment follows by post.", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadsServerFile(c.text), c.reads) << c.text;
}

}  // namespace
}  // namespace qn
