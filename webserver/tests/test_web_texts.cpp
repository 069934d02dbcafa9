// HTTP dates, the MIME type table and the scrambled Basic credentials.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/codecs.h"
#include "webserver/http_dates.h"
#include "webserver/mime_types.h"
#include "webserver/web_auth.h"

using namespace qn::web;

// 0 is the answer for text that is not accepted, so the epoch itself could not be told from a
// failure; the earliest entry is one second later. Zones are taken off to reach GMT: 03:49:37 EST
// is 08:49:37 GMT. The day name is not held against the date: 6 November 2030 is a Wednesday, yet
// "Sun" passes.
TEST(HttpDates, ParseTable) {
    struct Case { const char* text; long long when; } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"sun, 06 nov 1994 08:49:37 gmt", 784111777},
        {"Sun, 06 Nov 94 08:49:37 GMT", 784111777},
        {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
        {"Sun, 06 Nov 1994 09:49:37 +0100", 784111777},
        {"Sun, 06 Nov 1994 03:49:37 EST", 784111777},
        {"Sun, 06 Nov 1994 00:49:37 PST", 784111777},
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648LL},    // past the 32-bit end
        {"Sat, 01 Jan 2039 00:00:00 GMT", 2177452800LL},
        {"Fri, 01 Jan 2100 00:00:00 GMT", 4102444800LL},
        {"Sun, 06 Nov 30 08:49:37 GMT", 1920185377LL},       // two digits below 50: this century
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0},               // RFC 850
        {"Sun Nov  6 08:49:37 1994", 0},                     // asctime
        {"Sun, 32 Nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Foo 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 24:49:37 GMT", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(static_cast<long long>(ParseHttpDate(c.text)), c.when) << c.text;
}

// The values go from the epoch over both sides of the 32-bit limit (2147483647 and 2147483648) to
// the year 3000, so a 32-bit step in either direction would show.
TEST(HttpDates, FormatsRoundTripPast2038) {
    for (long long t : {0LL, 784111777LL, 2147483647LL, 2147483648LL, 4102444800LL, 32503680000LL}) {
        const std::string text = FormatHttpDate(static_cast<std::time_t>(t));
        EXPECT_EQ(static_cast<long long>(ParseHttpDate(text)), t) << text;
    }
    EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FormatHttpDate(4102444800LL), "Fri, 01 Jan 2100 00:00:00 GMT");
}

// The access log uses local time, unlike the HTTP dates: 08:49:37 GMT is 03:49:37 in New York with
// -0500. tzset must follow each setenv for the new zone to take effect, and UTC is put back for
// the tests that run after this one.
TEST(HttpDates, AccessLogTimeCarriesTheZoneOffset) {
    setenv("TZ", "America/New_York", 1);
    tzset();
    EXPECT_EQ(FormatAccessLogTime(784111777), "06/Nov/1994:03:49:37 -0500");
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    EXPECT_EQ(FormatAccessLogTime(4102444800LL), "01/Jan/2100:01:00:00 +0100");
    setenv("TZ", "UTC", 1);
    tzset();
}

// Blanks and tabs both separate, and lines may end in LF or CRLF. When an extension is listed
// twice the first line wins: html stays text/html although text/other names it later.
TEST(MimeTypes, TableFromText) {
    MimeTypeTable t;
    t.LoadText("text/html html htm\r\ntext/plain\ttxt\nimage/png png\nlonely\ntext/other html\n");
    EXPECT_EQ(t.GetType("html"), "text/html");
    EXPECT_EQ(t.GetType("HTM"), "text/html");          // any case
    EXPECT_EQ(t.GetType("txt"), "text/plain");
    EXPECT_EQ(t.GetType("png"), "image/png");
    EXPECT_EQ(t.GetType("lonely"), kDefaultMimeType);  // a line with one token adds nothing
    EXPECT_EQ(t.GetType("exe"), kDefaultMimeType);
    EXPECT_FALSE(t.Load("/nonexistent/MimeTypes.cfg"));
}

// The lengths are those of Base64 without padding: 3 characters give 4, 4 give 6 and 5 give 7. The
// same input gives the same output, so a stored value can be compared as text.
TEST(WebAuth, ScrambledFormLengthsAndRoundTrip) {
    EXPECT_EQ(ScrambleAuthValue(""), "");
    EXPECT_EQ(UnscrambleAuthValue(""), "");
    EXPECT_EQ(ScrambleAuthValue("abc").size(), 4u);
    EXPECT_EQ(ScrambleAuthValue("abcd").size(), 6u);
    EXPECT_EQ(ScrambleAuthValue("abcde").size(), 7u);
    EXPECT_EQ(ScrambleAuthValue("admin:secret"), ScrambleAuthValue("admin:secret"));
    EXPECT_NE(ScrambleAuthValue("admin:secret"), "admin:secret");
    std::string text;
    // Each round checks the text and then adds one character, so round n covers length n, from 0
    // to 191. The sum stays between 32 and 126, the printable ASCII range.
    for (int n = 0; n <= 191; ++n) {
        EXPECT_EQ(UnscrambleAuthValue(ScrambleAuthValue(text)), text) << n;
        text += static_cast<char>(' ' + (n * 7) % 95);
    }
}

TEST(WebAuth, ScrambleTableIsFixed) {
    // Values stored by earlier installations read the same, whatever key the
    // installation's other scrambled values use.
    struct Case { const char* clear; const char* stored; } cases[] = {
        {"admin:secret", "Vr99mw+8aKknysIW"},
        {"webmaster:Pass word 9", "V3H14SpluaEa8vzeCbM45E8oqqFR"},
    };
    // Round 0 runs with the key as it stands, round 1 after another has been set; the stored forms
    // must be the same in both. The key is shared by the whole process, hence the reset after the
    // loop.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            ASSERT_TRUE(qn::SetScrambleKey("another key text of this installation"));
        }
        for (const Case& c : cases) {
            EXPECT_EQ(ScrambleAuthValue(c.clear), c.stored) << c.clear << " round " << round;
            EXPECT_EQ(UnscrambleAuthValue(c.stored), c.clear) << c.clear << " round " << round;
        }
    }
    qn::ResetScrambleKey();
}

// The user is reported whenever Basic credentials could be read, even if they fail, so a refused
// logon still has a name. Without them it stays empty, also for a local client that is let in.
TEST(WebAuth, BasicCredentialsTable) {
    auto basic = [](const std::string& clear) {
        int column = 0;
        std::string b64 = qn::Encoder().EncodeString(clear, column);
        return std::optional<std::string>("Basic " + b64);
    };
    struct Case {
        std::optional<std::string> header;
        const char* client;
        bool localAuth;
        bool pass;
        std::optional<std::string> user;
    } cases[] = {
        {basic("admin:Secret"), "10.0.0.1", false, true, "admin"},
        {basic("ADMIN:Secret"), "10.0.0.1", false, true, "ADMIN"},      // user name in any case
        {basic("admin:secret"), "10.0.0.1", false, false, "admin"},     // password exactly
        {basic("admin:Secret2"), "10.0.0.1", false, false, "admin"},
        {basic("adminx:Secret"), "10.0.0.1", false, false, "adminx"},
        {std::nullopt, "10.0.0.1", false, false, std::nullopt},
        {std::string("Digest abc"), "10.0.0.1", false, false, std::nullopt},
        {std::nullopt, "127.0.0.1", false, true, std::nullopt},         // local clients skip the logon
        {std::nullopt, "127.0.0.1", true, false, std::nullopt},         // unless LocalAuth
        {basic("admin:Secret"), "127.0.0.1", true, true, "admin"},
        {std::string("basic ") + basic("admin:Secret")->substr(6), "10.0.0.1", false, true, "admin"},
    };
    for (const Case& c : cases) {
        BasicAuthResult r = CheckBasicAuth("admin:Secret", c.header, c.client, c.localAuth);
        EXPECT_EQ(r.pass, c.pass) << c.header.value_or("(none)") << " " << c.client;
        EXPECT_EQ(r.user, c.user) << c.header.value_or("(none)");
    }
}
