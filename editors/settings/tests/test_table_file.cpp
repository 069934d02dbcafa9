// The rewrite of a table file by its editor: comments stay where they stood,
// removed entries go, new ones follow their neighbour, a sort permutes the
// entry lines only.
#include <gtest/gtest.h>

#include "editors/settings/alias_editor.h"
#include "editors/settings/table_file.h"

namespace {

bool IsEntry(std::string_view line) { return !line.empty() && line.front() != '#'; }

TEST(TableFile, RewriteKeepsCommentsAndOrder) {
    const std::string file = "# head\r\na\r\n# about b\r\nb\r\n\r\nc\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        std::string expected;
    };
    const Case cases[] = {
        {"unchanged", {"a", "b", "c"}, file},
        {"b removed: its comment stays", {"a", "c"}, "# head\r\na\r\n# about b\r\n\r\nc\r\n"},
        {"new entry at the end", {"a", "b", "c", "d"}, "# head\r\na\r\n# about b\r\nb\r\n\r\nc\r\nd\r\n"},
        {"new entry after its neighbour", {"a", "x", "b", "c"}, "# head\r\na\r\nx\r\n# about b\r\nb\r\n\r\nc\r\n"},
        {"new entry first", {"x", "a", "b", "c"}, "# head\r\nx\r\na\r\n# about b\r\nb\r\n\r\nc\r\n"},
        {"sorted the other way", {"c", "b", "a"}, "# head\r\nc\r\n# about b\r\nb\r\n\r\na\r\n"},
        {"all removed", {}, "# head\r\n# about b\r\n\r\n"},
        {"all replaced", {"y"}, "# head\r\n# about b\r\n\r\ny\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qn::RewriteTable(file, c.entries, IsEntry), c.expected);
    }
}

TEST(TableFile, DuplicateLinesAndBareLineFeedsAreKept) {
    // A line twice in the file stays twice; LF-only files come back CR LF.
    EXPECT_EQ(qn::RewriteTable("a\nb\na\n", {"a", "b", "a"}, IsEntry), "a\r\nb\r\na\r\n");
    EXPECT_EQ(qn::RewriteTable("a\nb\na\n", {"b", "a"}, IsEntry), "b\r\na\r\n");
    EXPECT_EQ(qn::TableEntries("# c\r\na\r\n\r\nb", IsEntry), (std::vector<std::string>{"a", "b"}));
}

TEST(TableFile, ANewAliasFileGetsTheEngineHeader) {
    const std::string made = qn::AliasFileAfterEdit("", {"a@d.test = b@d.test"});
    EXPECT_EQ(made.rfind("# Alias Translation Table\r\n", 0), 0u) << made;
    EXPECT_EQ(made.substr(made.size() - 21), "a@d.test = b@d.test\r\n");
}

}  // namespace
