// Form fields, URL coding and HTML escaping of the web configuration program.
#include <gtest/gtest.h>

#include <sstream>

#include "webadmin/cgi_request.h"

using namespace qn::admin;

TEST(CgiRequest, FieldsFromQueryAndBody) {
    // The body covers the odd forms in one go: coded characters, an image button's ".y" name, a
    // field with an empty value, a name without "=" and an empty piece between two "&".
    // CONTENT_LENGTH is taken from this text, so the stream below holds more than the request
    // announces.
    const std::string text = "b=2&c=%41%2b+x&Edit%3Aann%40d.test.y=1&empty=&flag&&last=body";
    std::istringstream body(text + "&beyond=the-length");
    CgiRequest r(body, std::vector<std::string>{"QUERY_STRING=a=1&b=query&a=3",
                                                 "CONTENT_LENGTH=" + std::to_string(text.size()),
                                                 "CONTENT_TYPE=application/x-www-form-urlencoded; charset=UTF-8",
                                                 "REQUEST_METHOD=POST"});
    // Fields are read after Parse has taken in the query and then the body.
    r.Parse();
    const NameValueList& f = r.Fields();
    EXPECT_EQ(f.GetValue("a"), "3");            // the last of two wins
    EXPECT_EQ(f.GetValue("B"), "2");            // names in any case; the body comes after the query
    EXPECT_EQ(f.GetValue("c"), "A+ x");
    EXPECT_TRUE(f.Has("Edit:ann@d.test"));      // an image button's coordinate suffix goes
    // A field sent as "empty=" is present and blank, while an absent one is blank but not present;
    // callers need Has to tell them apart.
    EXPECT_TRUE(f.Has("empty") && f.IsEmpty("empty") && f.IsBlank("empty"));
    EXPECT_TRUE(f.Has("flag"));
    EXPECT_TRUE(f.IsBlank("absent") && !f.Has("absent"));
    EXPECT_EQ(f.GetValue("last"), "body");
    EXPECT_FALSE(f.Has("beyond"));              // exactly CONTENT_LENGTH bytes are read
    EXPECT_TRUE(r.IsPost());
    ASSERT_GE(f.Entries().size(), 2u);
    EXPECT_EQ(f.Entries()[0].first, "a");       // the order received
}

TEST(CgiRequest, MultipartBodyIsNotRead) {
    // The three bytes fit CONTENT_LENGTH and would parse as a field, so it is the content type
    // that keeps "x" out.
    std::istringstream body("x=1");
    CgiRequest r(body, std::vector<std::string>{"QUERY_STRING=q=1", "CONTENT_LENGTH=3",
                                                 "CONTENT_TYPE=multipart/form-data; boundary=x"});
    r.Parse();
    EXPECT_TRUE(r.Fields().Has("q"));
    EXPECT_FALSE(r.Fields().Has("x"));
}

TEST(CgiRequest, UrlCoding) {
    EXPECT_EQ(UrlDecode("%41%2b+a"), "A+ a");
    // The byte A0, a no-break space in Latin-1, is expected back as an ordinary space.
    EXPECT_EQ(UrlDecode("%A0x"), " x");
    // A percent sign without two hex digits after it stays as it stands, and so do the next two.
    EXPECT_EQ(UrlDecode("50%"), "50%");
    EXPECT_EQ(UrlDecode("%4"), "%4");
    EXPECT_EQ(UrlDecode("%zz"), "%zz");
    EXPECT_EQ(UrlEncode("C:\\Quillon\\a b.ini"), "C%3A%5CQuillon%5Ca+b.ini");
    EXPECT_EQ(UrlEncode("$-_.!*'(),~az09"), "$-_.!*'(),~az09");
    // The round trip covers the characters that separate fields, a percent sign, a blank and the
    // two bytes of a UTF-8 letter.
    EXPECT_EQ(UrlDecode(UrlEncode("/x/&=?%\xC3\xA9 y")), "/x/&=?%\xC3\xA9 y");
}

TEST(CgiRequest, HtmlEscaping) {
    EXPECT_EQ(Html("<script>alert(\"x\")</script> & more"),
              "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; more");
    EXPECT_EQ(Html("a\tb\r\nc"), "a\tb\r\nc");
    // With false as second argument blanks must survive in HTML: of two blanks after a letter the
    // second becomes &nbsp;, while at the start of the text the first one does.
    EXPECT_EQ(Html("x  a", false), "x &nbsp;a");
    EXPECT_EQ(Html("  a", false), "&nbsp; a");
    // The tab turns into three columns, &nbsp; then a blank then &nbsp;, and <BR> goes before the
    // line end, which is kept. The blank that starts the next line becomes &nbsp;.
    EXPECT_EQ(Html("a\tb\r\n c<", false), "a&nbsp; &nbsp;b<BR>\r\n&nbsp;c&lt;");
}

TEST(CgiRequest, CookiesByExactName) {
    std::istringstream none;
    // The last cookie follows its semicolon without a blank, and its value holds a "=" of its own,
    // so the name ends at the first one.
    CgiRequest r(none, std::vector<std::string>{"HTTP_COOKIE=other=1; HelmsiteSession=ABC; helmsitelogon=x;Last=z=z"});
    EXPECT_EQ(r.Cookie("HelmsiteSession"), "ABC");
    EXPECT_EQ(r.Cookie("HelmsiteLogon"), "");   // names keep their case
    EXPECT_EQ(r.Cookie("Last"), "z=z");
    EXPECT_EQ(r.Cookie("Session"), "");
    CgiRequest empty(none, std::vector<std::string>{});
    EXPECT_EQ(empty.Cookie("HelmsiteSession"), "");
}

TEST(CgiRequest, Latin1AndUtf8) {
    // The refused texts are a lone Latin-1 byte, a lead byte without its continuation, an overlong
    // form of "/" (C0 AF) and a five-byte form.
    struct Case {
        std::string text;
        bool utf8;
    } cases[] = {
        {"plain", true},        {"caf\xc3\xa9", true}, {"caf\xe9", false},         {"\xe2\x82\xac", true},
        {"\xc3", false},        {"\xc0\xaf", false},   {"\xf8\x88\x80\x80\x80", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsUtf8(c.text), c.utf8) << c.text;
    EXPECT_EQ(Latin1ToUtf8("caf\xe9 \xa0"), "caf\xc3\xa9 \xc2\xa0");
    EXPECT_EQ(Utf8ToLatin1("caf\xc3\xa9"), std::optional<std::string>("caf\xe9"));
    EXPECT_EQ(Utf8ToLatin1("\xe2\x82\xac"), std::nullopt);   // the euro sign has no Latin-1 byte
    EXPECT_EQ(Utf8ToLatin1("caf\xe9"), std::nullopt);
    std::string all;
    // All 256 byte values, zero included, must come back; the upper 128 take two bytes each in
    // UTF-8, which makes 384 bytes in between.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(Utf8ToLatin1(Latin1ToUtf8(all)), std::optional<std::string>(all));
}
