// The cryptographic random source: lengths, alphabet, no repeats, even spread.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/random.h"

TEST(Random, TextFromTheAlphabet) {
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::set<std::string> seen;
    std::map<char, int> counts;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = plat::RandomText(15, letters);
        ASSERT_EQ(id.size(), 15u);
        for (char c : id) {
            ASSERT_NE(letters.find(c), std::string::npos);
            ++counts[c];
        }
        // There are 26^15 possible texts, about 1.7e21, so a repeat among 2000 points to a broken
        // source.
        EXPECT_TRUE(seen.insert(id).second);
    }
    // 30000 letters over 26: each near 1154; a biased draw would show.
    for (char c : letters) {
        // The standard deviation is about 33, so both bounds lie more than seven deviations from
        // the mean and chance alone will hardly cross them.
        EXPECT_GT(counts[c], 900) << c;
        EXPECT_LT(counts[c], 1400) << c;
    }
    EXPECT_EQ(plat::RandomText(5, ""), "");
    // Both buffers start out equal, so a call that reports success without filling them is caught
    // below.
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(plat::RandomBytes(a, sizeof a));
    ASSERT_TRUE(plat::RandomBytes(b, sizeof b));
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
}
