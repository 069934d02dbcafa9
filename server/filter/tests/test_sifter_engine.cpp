// The filter engine on small fixture messages: which rules match (header,
// body, size, attachment, signature, sender/recipient, ANY/ALL, queues) and
// what each action leaves on disk, byte for byte.
#include "server/filter/tests/sifter_fixture.h"

namespace {

using sifter_test::SifterFixture;
namespace fs = std::filesystem;

// The header holds two Received fields, the second folded onto a tab line, and the body holds a
// line that looks like one more. A search or removal of Received must therefore take in repeated
// and continued header lines, yet stop at the blank line.
const std::string kPlain =
    "From: Alice Example <alice@d.test>\r\n"
    "To: bob@d.test\r\n"
    "Subject: Buy cheap pills now\r\n"
    "Received: from a.example\r\n"
    "Received: from spamhost.example\r\n"
    "\tby mx.d.test\r\n"
    "Message-ID: <1234@a.example>\r\n"
    "X-Quillon-Deliver-To: bob@d.test\r\n"
    "\r\n"
    "Hello Bob,\r\n"
    "line with apple and banana\r\n"
    "only apple here\r\n"
    "Received: a body line, not a header\r\n";

// The text part comes first and the attachment second, with a preamble before them and an epilogue
// after the closing boundary. The file name stands in both Content-Type and Content-Disposition.
// Several expected results are cut out of this string by searching for its text, so a change of
// wording here also moves those cuts.
const std::string kMixed =
    "From: carol@remote.test\r\n"
    "Subject: report\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "X-Quillon-Deliver-To: bob@d.test\r\n"
    "\r\n"
    "This is a MIME message.\r\n"
    "--outer\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "See the attachment.\r\n"
    "--outer\r\n"
    "Content-Type: application/octet-stream; name=\"virus.exe\"\r\n"
    "Content-Disposition: attachment; filename=\"virus.exe\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "TVqQAAMAAAAEAAAA\r\n"
    "--outer--\r\n"
    "epilogue\r\n";

// The outer Content-Type is folded and its boundary stands on the continuation line, so the parts
// are found only if the field is read unfolded. The signed part has a Content-Type and a transfer
// encoding of its own, which the signature removal test expects to see in the outer header
// afterwards.
const std::string kSigned =
    "From: dave@remote.test\r\n"
    "Subject: signed\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/signed; protocol=\"application/pgp-signature\";\r\n"
    "\tmicalg=pgp-sha256; boundary=\"sig\"\r\n"
    "\r\n"
    "--sig\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Signed text.\r\n"
    "--sig\r\n"
    "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
    "\r\n"
    "-----BEGIN PGP SIGNATURE-----\r\n"
    "-----END PGP SIGNATURE-----\r\n"
    "--sig--\r\n";

// A message file of exactly size bytes.
std::string OfSize(std::size_t size) {
    // These header bytes count towards the size: they come to 38, so OfSize(10241) adds 10203
    // letters, which is 145 runs of 70 and a last run of 53. A size below 38 would still give the
    // 38 header bytes.
    std::string m = "From: x@remote.test\r\nSubject: size\r\n\r\n";
    while (m.size() < size) m += std::string(std::min<std::size_t>(size - m.size(), 70), 'a');
    // No line ends are added after the header, so the body is one unbroken line however large the
    // message is.
    return m;
}

class SifterConditions : public SifterFixture {};

// Each case puts its conditions in front of a single "stop processing" action. That action changes
// nothing in the message and leaves one fixed line in the report, so the report alone tells
// whether the rule matched.
TEST_F(SifterConditions, TableOfConditions) {
    // Some results are easy to get wrong. Text comparison ignores case. AND on the body wants all
    // words on one line, so "apple" and "banana" match while "Hello" and "banana" do not. "Does
    // not contain" on the body holds as soon as one line lacks the word, so it matches here
    // although two other lines have "apple". The size limit is strict and covers the whole file,
    // header included: 10 means 10240 bytes, and 10241 is the first size that matches.
    struct Case {
        const char* what;
        // The text goes in ahead of the action line, so besides conditions it can set
        // ThisRuleCondition or ProcessQueue. With neither set, the rule behaves as ALL and applies
        // to both queues. An empty condition list matches under ALL and does not match under ANY.
        std::string rule;       // keys of [Rule001] after Enable
        std::string message;
        // 0 stands for local delivery and 1 for an outbound session. A rule marked LOCAL is passed
        // over in 1, and one marked REMOTE is passed over in 0.
        int queue;
        bool matches;
    } cases[] = {
        {"header contains", "Condition01=Subject|contains|AND|CHEAP|\r\n", kPlain, 0, true},
        {"header contains AND, one missing", "Condition01=Subject|contains|AND|cheap|dear|\r\n", kPlain, 0, false},
        {"header contains OR", "Condition01=Subject|contains|OR|dear|pills|\r\n", kPlain, 0, true},
        {"header does not contain", "Condition01=Subject|does not contain|AND|cheap|\r\n", kPlain, 0, false},
        {"header does not contain, absent", "Condition01=Subject|does not contain|AND|dear|\r\n", kPlain, 0, true},
        {"header is equal to", "Condition01=subject|is equal to|AND|buy cheap PILLS now|\r\n", kPlain, 0, true},
        {"header is equal to, part", "Condition01=Subject|is equal to|AND|buy|\r\n", kPlain, 0, false},
        {"header is not equal to", "Condition01=Subject|is not equal to|AND|buy|\r\n", kPlain, 0, true},
        {"header name with its colon", "Condition01=Subject:|contains|AND|pills|\r\n", kPlain, 0, true},
        {"missing header", "Condition01=X-Spam-Flag|contains|AND|YES|\r\n", kPlain, 0, false},
        // Any line of a repeated header matches, the first as well as the last.
        {"repeated header, first line", "Condition01=Received|contains|AND|a.example|\r\n", kPlain, 0, true},
        {"repeated header, folded line", "Condition01=Received|contains|AND|mx.d.test|\r\n", kPlain, 0, true},
        {"body contains AND on one line", "Condition01=body|contains|AND|apple|banana|\r\n", kPlain, 0, true},
        {"body contains AND across lines", "Condition01=body|contains|AND|Hello|banana|\r\n", kPlain, 0, false},
        {"body contains OR", "Condition01=body|contains|OR|cherry|banana|\r\n", kPlain, 0, true},
        {"body does not contain (any line)", "Condition01=body|does not contain|AND|apple|\r\n", kPlain, 0, true},
        {"body is not a header", "Condition01=Received|contains|AND|a body line|\r\n", kPlain, 0, false},
        {"size above 10 KB", "Condition01=body|is greater than|AND|10\r\n", OfSize(10241), 0, true},
        {"size of exactly 10 KB", "Condition01=body|is greater than|AND|10\r\n", OfSize(10240), 0, false},
        {"has attachment", "Condition01=body|has attachment|AND|\r\n", kMixed, 0, true},
        {"has no attachment", "Condition01=body|has attachment|AND|\r\n", kPlain, 0, false},
        {"attachment name", "Condition01=body|attachment name|AND|.EXE\r\n", kMixed, 0, true},
        {"attachment name absent", "Condition01=body|attachment name|AND|.pdf\r\n", kMixed, 0, false},
        {"signed", "Condition01=body|has digital signature|AND|\r\n", kSigned, 0, true},
        {"not signed", "Condition01=body|has digital signature|AND|\r\n", kPlain, 0, false},
        {"sender from the primary domain", "Condition01=From|contains|AND|$PRIMARYDOMAIN$|\r\n", kPlain, 0, true},
        {"sender from elsewhere", "Condition01=From|contains|AND|$PRIMARYDOMAIN$|\r\n", kMixed, 0, false},
        {"recipient macro", "Condition01=To|is equal to|AND|$RECIPIENT$|\r\n", kPlain, 0, true},
        {"all messages", "Condition01=body|all message|AND|\r\n", kMixed, 1, true},
        {"unknown operator never matches", "Condition01=Subject|resembles|AND|pills|\r\n", kPlain, 0, false},
        {"ALL with one condition false",
         "Condition01=Subject|contains|AND|pills|\r\nCondition02=From|contains|AND|nobody|\r\n", kPlain, 0, false},
        {"ANY with one condition true", "ThisRuleCondition=ANY\r\nCondition01=From|contains|AND|nobody|\r\n"
                                        "Condition02=body|contains|AND|banana|\r\n", kPlain, 0, true},
        {"ALL without conditions", "", kPlain, 0, true},
        {"ANY without conditions", "ThisRuleCondition=ANY\r\n", kPlain, 0, false},
        {"LOCAL rule in an outbound session", "ProcessQueue=LOCAL\r\nCondition01=body|all message|AND|\r\n", kPlain, 1, false},
        {"REMOTE rule in local delivery", "ProcessQueue=REMOTE\r\n", kPlain, 0, false},
        {"REMOTE rule in an outbound session", "ProcessQueue=REMOTE\r\n", kPlain, 1, true},
    };
    // Counting from 100 keeps the number at three digits, so the cases get names of equal length
    // from qn50000000100.msg upwards and no case meets the file of an earlier one.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rules("[Rule001]\r\nEnable=Yes\r\nRuleName=r\r\n" + c.rule + "Action01=stop processing|\r\n");
        const std::string path = Message("qn50000000" + std::to_string(100 + n++) + ".msg", c.message);
        std::string report;
        // The result is 0 whether or not the rule matched, since a stopped run still leaves the
        // message in place. The match has to be read from the report.
        EXPECT_EQ(engine_->FilterMessage(path, c.queue, report), 0);
        EXPECT_EQ(report == "> R:1, rules processing stopped\n", c.matches) << report;
    }
}

// These tests take the outcome of an action from two places, the report line and the bytes of the
// files afterwards. Both are checked because some actions report success on a message they leave
// as it was.
class SifterActions : public SifterFixture {
protected:
    // Runs one rule (matching every message) with the given actions on the message; answers the report.
    std::string Run(const std::string& actions, const std::string& path, int queue = 0) {
        // The rule has no conditions and no ThisRuleCondition, and such a rule matches every
        // message. As it is the only rule, each line of the report begins with "> R:1, ".
        Rules("[Rule001]\r\nEnable=Yes\r\nRuleName=Every message\r\n" + actions);
        std::string report;
        // The check for 0 limits this helper to actions after which the message is still there.
        // The tests for deleting and moving call Filter themselves, as they expect another result.
        EXPECT_EQ(engine_->FilterMessage(path, queue, report), 0);
        return report;
    }
};

TEST_F(SifterActions, HeaderRewritesKeepEveryOtherByte) {
    // The string starts with the blank line that closes the header, because the expected texts are
    // put together as header lines, then the new field, then this.
    const std::string body = "\r\nHello Bob,\r\nline with apple and banana\r\nonly apple here\r\n"
                             "Received: a body line, not a header\r\n";
    // The prefix of kPlain is cut at the first "\r\n\r\n" plus 2, which keeps the line end of the
    // last header field. The new field thus lands after the last existing one and before the blank
    // line. An "add header" with a name but no value leaves the message unchanged and still
    // reports "header added". Removing Received takes out both fields along with the folded line,
    // and leaves the body line.
    struct Case {
        const char* action;
        std::string expected;
        const char* line;
    } cases[] = {
        {"add header|\"X-Test\",\"yes\"",
         kPlain.substr(0, kPlain.find("\r\n\r\n") + 2) + "X-Test: yes\r\n" + body, "header added"},
        {"add header|\"X-Filtered-By\",\"$FILTERRULENAME$ for $SENDERMAILBOX$\"",
         kPlain.substr(0, kPlain.find("\r\n\r\n") + 2) + "X-Filtered-By: Every message for alice\r\n" + body,
         "header added"},
        {"add header|\"X-No-Value\"", kPlain, "header added"},
        {"remove header|\"Received\"",
         "From: Alice Example <alice@d.test>\r\nTo: bob@d.test\r\nSubject: Buy cheap pills now\r\n"
         "Message-ID: <1234@a.example>\r\nX-Quillon-Deliver-To: bob@d.test\r\n" + body,
         "header removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // The message is written anew under the same name in each round, so no case sees the
        // rewrite made by the one before.
        const std::string path = Message("qn50000000001.msg", kPlain);
        EXPECT_EQ(Run(std::string("Action01=") + c.action + "\r\n", path), std::string("> R:1, ") + c.line + "\n");
        EXPECT_EQ(Read(path), c.expected);
    }
    // An empty header name removes nothing and reports nothing.
    const std::string path = Message("qn50000000001.msg", kPlain);
    EXPECT_EQ(Run("Action01=remove header|\"\"\r\n", path), "");
    EXPECT_EQ(Read(path), kPlain);
}

TEST_F(SifterActions, FootersFindTheirPlace) {
    // In plain text the two values become two lines with an empty line before and after them. In
    // HTML each line ends in <BR> and the block goes in just before </body>. The macro in the
    // second value turns into d.test.
    const std::string foot = "Action01=add footer|\"-- \",\"Scanned by $PRIMARYDOMAIN$\"\r\n";
    const std::string htmlTop = "From: a@remote.test\r\nContent-Type: text/html\r\n\r\n";
    // The boundary is given without quotes, the closing body tag is in capitals, and the HTML part
    // is quoted-printable. Both parts must get the footer, in the form that suits their type, and
    // the "=3D" already there must come through unchanged.
    const std::string alternative =
        "From: a@remote.test\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n"
        "--alt\r\nContent-Type: text/plain\r\n\r\nplain text\r\n"
        "--alt\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "<html><body>html=3D text</BODY></html>\r\n--alt--\r\n";
    // Both leaf parts are text/plain. The footer belongs in the one inside the alternative; the
    // other is marked as an attachment and has to stay as it is, so the type alone cannot decide.
    const std::string nested =
        "From: a@remote.test\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
        "--m\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
        "--a\r\nContent-Type: text/plain\r\n\r\nhi\r\n--a--\r\n"
        "--m\r\nContent-Type: text/plain; name=notes.txt\r\nContent-Disposition: attachment\r\n\r\nnotes\r\n--m--\r\n";
    // The line end before a boundary line belongs to the boundary, so the footer goes in ahead of
    // it. In the mixed case the cut is therefore at 19, the length of "See the attachment.", and
    // the rest of the message resumes with that line end. A body without a final line end is given
    // one first, and a message with bare line feeds gets a footer with bare line feeds.
    struct Case {
        const char* what;
        std::string message, expected;
    } cases[] = {
        {"plain message", "From: a@remote.test\r\n\r\nHello\r\n",
         "From: a@remote.test\r\n\r\nHello\r\n\r\n-- \r\nScanned by d.test\r\n\r\n"},
        {"no line end at the end", "From: a@remote.test\r\n\r\nHello",
         "From: a@remote.test\r\n\r\nHello\r\n\r\n-- \r\nScanned by d.test\r\n\r\n"},
        {"LF-only message", "From: a@remote.test\n\nHello\n", "From: a@remote.test\n\nHello\n\n-- \nScanned by d.test\n\n"},
        {"no Content-Type, no body", "From: a@remote.test\r\n",
         "From: a@remote.test\r\n\r\n-- \r\nScanned by d.test\r\n\r\n"},
        {"HTML without </body>", htmlTop + "<p>hi</p>\r\n", htmlTop + "<p>hi</p>\r\n"},
        {"HTML", htmlTop + "<html><body><p>hi</p></body></html>\r\n",
         htmlTop + "<html><body><p>hi</p>\r\n<BR>\r\n-- <BR>\r\nScanned by d.test<BR>\r\n</body></html>\r\n"},
        {"alternative: both parts, quoted-printable kept valid", alternative,
         "From: a@remote.test\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n"
         "--alt\r\nContent-Type: text/plain\r\n\r\nplain text\r\n\r\n-- \r\nScanned by d.test\r\n"
         "\r\n--alt\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "<html><body>html=3D text\r\n<BR>\r\n-- <BR>\r\nScanned by d.test<BR>\r\n</BODY></html>\r\n--alt--\r\n"},
        {"mixed: the text part, not the attachment", kMixed,
         kMixed.substr(0, kMixed.find("See the attachment.\r\n") + 19) + "\r\n\r\n-- \r\nScanned by d.test\r\n" +
             kMixed.substr(kMixed.find("See the attachment.\r\n") + 19)},
        {"nested alternative inside mixed", nested,
         "From: a@remote.test\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
         "--m\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
         "--a\r\nContent-Type: text/plain\r\n\r\nhi\r\n\r\n-- \r\nScanned by d.test\r\n\r\n--a--\r\n"
         "--m\r\nContent-Type: text/plain; name=notes.txt\r\nContent-Disposition: attachment\r\n\r\nnotes\r\n--m--\r\n"},
        {"base64 text is left alone",
         "From: a@remote.test\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nSGVsbG8=\r\n",
         "From: a@remote.test\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nSGVsbG8=\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Message("qn50000000001.msg", c.message);
        // The report is the same in every case, including HTML without </body> and base64 text,
        // where the message keeps its exact bytes. The line says that the action ran, not that the
        // text changed.
        EXPECT_EQ(Run(foot, path), "> R:1, footer added\n");
        EXPECT_EQ(Read(path), c.expected);
    }
}

TEST_F(SifterActions, FooterIncludesAFile) {
    // The included file has bare line feeds and a macro of its own. The message shows both
    // converted: the macro is expanded and the line ends become those of the message.
    Write("footer.txt", "Company $PRIMARYDOMAIN$\nAll rights\n");
    const std::string path = Message("qn50000000001.msg", "From: a@remote.test\r\n\r\nHello\r\n");
    Run("Action01=add footer|\"first\",\"$INCLUDE:footer.txt$\",\"last\"\r\n", path);
    // The empty line between "All rights" and "last" comes from the file. Its own final line end
    // is kept, and the line end that separates two footer values is added after it.
    EXPECT_EQ(Read(path), "From: a@remote.test\r\n\r\nHello\r\n\r\nfirst\r\nCompany d.test\r\nAll rights\r\n\r\nlast\r\n\r\n");
}

TEST_F(SifterActions, AttachmentsAreRemovedStructurally) {
    // The image has a Content-ID and is used by the HTML, yet it is removed. What stays is the
    // first part, the HTML root.
    const std::string related =
        "From: a@remote.test\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
        "--r\r\nContent-Type: text/html\r\n\r\n<img src=cid:x>\r\n"
        "--r\r\nContent-Type: image/png\r\nContent-ID: <x>\r\n\r\niVBOR\r\n--r--\r\n";
    // The first part is itself a multipart and must be kept with both its versions, so the inner
    // boundary lines may not be taken for the outer ones. The last part has no header at all and
    // goes as well.
    const std::string nested =
        "From: a@remote.test\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\npreamble\r\n"
        "--m\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
        "--a\r\nContent-Type: text/plain\r\n\r\nhi\r\n--a\r\nContent-Type: text/html\r\n\r\n<b>hi</b>\r\n--a--\r\n"
        "\r\n--m\r\nContent-Type: application/pdf\r\n\r\nJVBERi0=\r\n--m\r\n\r\npart without a header\r\n--m--\r\n";
    // In the three multipart cases the first part is kept and the later ones are dropped, after
    // which the closing boundary is written again. Text ahead of the first boundary stays, but the
    // epilogue of kMixed goes.
    struct Case {
        const char* what;
        std::string message, expected;
    } cases[] = {
        {"mixed", kMixed,
         kMixed.substr(0, kMixed.find("--outer\r\nContent-Type: application")) + "--outer--\r\n"},
        {"related keeps its root", related,
         "From: a@remote.test\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
         "--r\r\nContent-Type: text/html\r\n\r\n<img src=cid:x>\r\n--r--\r\n"},
        {"nested alternative stays whole", nested,
         "From: a@remote.test\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\npreamble\r\n"
         "--m\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
         "--a\r\nContent-Type: text/plain\r\n\r\nhi\r\n--a\r\nContent-Type: text/html\r\n\r\n<b>hi</b>\r\n--a--\r\n"
         "\r\n--m--\r\n"},
        {"no attachments: untouched", kPlain, kPlain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Message("qn50000000001.msg", c.message);
        // The same line is reported for the plain message, which has nothing to remove and keeps
        // its bytes.
        EXPECT_EQ(Run("Action01=remove attachments|\r\n", path), "> R:1, attachments removed\n");
        EXPECT_EQ(Read(path), c.expected);
    }
}

TEST_F(SifterActions, SignatureRemovalLeavesTheSignedContent) {
    const std::string path = Message("qn50000000001.msg", kSigned);
    EXPECT_EQ(Run("Action01=remove digital signature|\r\n", path), "> R:1, digital signature removed from message\n");
    // The outer multipart Content-Type, with its folded line, gives way to the Content-Type and
    // transfer encoding of the signed part. The encoding has to move along with the text, or
    // quoted-printable content would be shown undecoded. The other outer fields stay in their
    // order.
    EXPECT_EQ(Read(path),
              "From: dave@remote.test\r\nSubject: signed\r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"
              "\r\nSigned text.\r\n");
    const std::string plain = Message("qn50000000002.msg", kPlain);
    // Without a signature the action reports nothing at all, unlike "remove attachments", which
    // reports its line either way.
    EXPECT_EQ(Run("Action01=remove digital signature|\r\n", plain), "");
    EXPECT_EQ(Read(plain), kPlain);
}

TEST_F(SifterActions, DeleteEndsEveryLaterAction) {
    // The route file has the same base name as the message, which is how the two belong together
    // in the queue.
    Write("LOCALQ/qn50000000001.RTE", "[RemoteRcpts]\r\nRcpt0=x@remote.test\r\n");
    const std::string path = Message("qn50000000001.msg", kPlain);
    // There is something left to do at both levels, a second action in the same rule and a whole
    // second rule. Neither may run once the message is gone.
    Rules("[Rule001]\r\nEnable=Yes\r\nAction01=delete|\r\nAction02=copy to|\"carol@d.test\"\r\n"
          "[Rule002]\r\nEnable=Yes\r\nAction01=add header|\"X-Late\",\"1\"\r\n");
    // Filter can change the path it is handed, so it works on a copy, and the check below still
    // looks for the original name.
    std::string p = path, report;
    EXPECT_EQ(Filter(p, report), qn::kSifterGone);
    EXPECT_EQ(report, "> R:1, message deleted\n");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(Files("LOCALQ").empty());   // no copy, and the route file went with its message
}

TEST_F(SifterActions, CopiesGoToTheQueueOfTheirAddress) {
    Write("LOCALQ/qn50000000001.msg", "");
    const std::string path = Message("qn50000000001.msg",
                                     "From: a@remote.test\r\nReturn-Receipt-To: a@remote.test\r\n"
                                     "X-Quillon-Deliver-To: bob@d.test\r\nSubject: s\r\n\r\nbody\r\n");
    // The domain of each address picks the queue: the two at d.test go to LOCALQ and the third
    // goes to REMOTEQ.
    const std::string report =
        Run("Action01=copy to|\"carol@d.test\",\"dan@d.test\",\"eve@elsewhere.test\"\r\n", path);
    EXPECT_EQ(report, "> R:1, message copied to carol@d.test\n> R:1, message copied to dan@d.test\n"
                      "> R:1, message copied to eve@elsewhere.test\n");
    std::vector<std::string> local;
    // Copies get a name that starts with "pn", and the filter passes over such names, so a copy is
    // not filtered again. The pattern also keeps the original, still named "qn", out of this list.
    for (const std::string& n : Files("LOCALQ", "pn50*.msg")) local.push_back(Read("LOCALQ/" + n));
    ASSERT_EQ(local.size(), 2u);
    // The delivery field is rewritten where it stood, with the address of this copy, and
    // Return-Receipt-To is left out. The indexes rely on Files listing the copies in the order
    // they were made, carol first and then dan.
    EXPECT_EQ(local[0], "From: a@remote.test\r\nX-Quillon-Deliver-To: carol@d.test\r\nSubject: s\r\n\r\nbody\r\n");
    EXPECT_EQ(local[1], "From: a@remote.test\r\nX-Quillon-Deliver-To: dan@d.test\r\nSubject: s\r\n\r\nbody\r\n");
    const auto remote = Files("REMOTEQ", "pn50*.msg");
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_NE(Read("REMOTEQ/" + remote[0]).find("X-Quillon-Deliver-To: eve@elsewhere.test\r\n"), std::string::npos);
    // No lock file may be left behind by copying, or the finished copies would look held to
    // whatever reads the queue.
    EXPECT_TRUE(Files("LOCALQ", "*.lck").empty());
    // A message without the delivery header gets one at the end of its header.
    const std::string bare = Message("qn50000000002.msg", "From: a@remote.test\r\n\r\nbody\r\n");
    Run("Action01=copy to|\"carol@d.test\"\r\n", bare);
    // The two earlier copies are still in the queue, so all of them are searched and no particular
    // position is assumed for the new one.
    bool found = false;
    for (const std::string& n : Files("LOCALQ", "pn50*.msg"))
        found |= Read("LOCALQ/" + n) == "From: a@remote.test\r\nX-Quillon-Deliver-To: carol@d.test\r\n\r\nbody\r\n";
    EXPECT_TRUE(found);
}

TEST_F(SifterActions, MoveToTheBadMessageQueue) {
    Write("LOCALQ/qn50000000001.RTE", "[RemoteRcpts]\r\nRcpt0=x@remote.test\r\n");
    const std::string path = Message("qn50000000001.msg", kPlain);
    // The second action would delete the message if it ran. The report must hold the move line
    // alone, since moving ends the run just as deleting does.
    Rules("[Rule001]\r\nEnable=Yes\r\nAction01=move to bad Msg|\r\nAction02=delete|\r\n");
    std::string p = path, report;
    // The result is the same as for a deleted message: either way there is nothing left in the
    // queue for the caller to deliver.
    EXPECT_EQ(Filter(p, report), qn::kSifterGone);
    EXPECT_EQ(report, "> R:1, message moved to bad message directory\n");
    const auto bad = Files("BADMSGS", "*.msg");
    ASSERT_EQ(bad.size(), 1u);
    // The moved message is given a new name with the "pn" prefix, which is why it is looked up by
    // pattern and not by its old name.
    EXPECT_EQ(bad[0].substr(0, 4), "pn50");
    EXPECT_EQ(Read("BADMSGS/" + bad[0]), kPlain);
    EXPECT_TRUE(fs::exists(dir_ / "LOCALQ/qn50000000001.RTE"));   // the route file stays where it is
}

TEST_F(SifterActions, SkipAndStopMoveTheRulePosition) {
    std::string rules;
    for (int i = 1; i <= 5; ++i) rules += "[Rule00" + std::to_string(i) + "]\r\nEnable=Yes\r\nAction01=add header|\"X-R" +
                                        std::to_string(i) + "\",\"1\"\r\n";
    // Inserting in front of "[Rule002]" adds these lines to the end of the Rule001 section. The
    // skip counts rules and not actions: the third action of rule 1 still runs, then rules 2 and 3
    // are passed over and rule 4 is next.
    rules.insert(rules.find("[Rule002]"), "Action02=skip rule|\"2\"\r\nAction03=add header|\"X-After-Skip\",\"1\"\r\n");
    // By the same means these lines end up in Rule004. Stopping takes effect at once, so neither
    // the action after it nor rule 5 leaves a trace.
    rules.insert(rules.find("[Rule005]"), "Action02=stop processing|\r\nAction03=add header|\"X-Never\",\"1\"\r\n");
    const std::string path = Message("qn50000000001.msg", "From: a@remote.test\r\n\r\nbody\r\n");
    Rules(rules);
    std::string report;
    engine_->FilterMessage(path, 0, report);
    EXPECT_EQ(report, "> R:1, header added\n> R:1, skipped next 2 rule(s)\n> R:1, header added\n"
                      "> R:4, header added\n> R:4, rules processing stopped\n");
    EXPECT_EQ(Read(path), "From: a@remote.test\r\nX-R1: 1\r\nX-After-Skip: 1\r\nX-R4: 1\r\n\r\nbody\r\n");
}

TEST_F(SifterActions, NotesAreRawMessages) {
    const std::string path = Message("qn50000000001.msg", kPlain);
    // Each quoted value becomes one line of the note, and the empty value gives the blank line
    // that separates its header from its text. $COPYOFMESSAGE$ does more than insert text: it puts
    // a copy of the message in SMTPIN and expands to the full path of that copy.
    EXPECT_EQ(Run("Action01=send note|\"to <postmaster@$PRIMARYDOMAIN$>\",\"from <Quillon@d.test>\","
                  "\"subject <Filtered: $SUBJECT$>\",\"x-flag=attach <$COPYOFMESSAGE$, MIME> -X\",\"\","
                  "\"Rule $FILTERRULENAME$ caught mail from $SENDER$.\"\r\n",
                  path),
              "> R:1, note sent\n");
    const auto notes = Files("RAWFILES", "sf50*.raw");
    ASSERT_EQ(notes.size(), 1u);
    const auto copies = Files("SMTPIN", "pn50*.msg");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(Read("SMTPIN/" + copies[0]), kPlain);
    // The name of the copy is not known beforehand, so the expected text is built from the one
    // found in SMTPIN. $SENDER$ yields the bare address, without the display name in the From
    // field.
    EXPECT_EQ(Read("RAWFILES/" + notes[0]),
              "to <postmaster@d.test>\r\nfrom <Quillon@d.test>\r\nsubject <Filtered: Buy cheap pills now>\r\n"
              "x-flag=attach <" + app_ + "SMTPIN/" + copies[0] + ", MIME> -X\r\n\r\n"
              "Rule Every message caught mail from alice@d.test.\r\n");
    EXPECT_TRUE(Files("RAWFILES", "*.lck").empty());
    EXPECT_EQ(Read(path), kPlain);
}

TEST_F(SifterActions, SmsNoteCarriesItsRoute) {
    const std::string path = Message("qn50000000001.msg", kPlain);
    // The first value is the host to deliver to and the second is the recipient. The host does not
    // appear in the note itself, only in the route file beside it.
    EXPECT_EQ(Run("Action01=send to SMS|\"sms.$PRIMARYDOMAIN$\",\"4711@sms.test\"\r\n", path),
              "> R:1, message sent through SMS gateway\n");
    const auto notes = Files("RAWFILES", "sf50*.raw");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(Read("RAWFILES/" + notes[0]), "to <4711@sms.test>\r\nfrom <alice@d.test>\r\nsubject <Buy cheap pills now>\r\n\r\n");
    // Taking off 4 characters removes ".raw", so the route file must have the base name of the
    // note.
    const std::string route = app_ + "RAWFILES/" + notes[0].substr(0, notes[0].size() - 4) + ".RTE";
    EXPECT_EQ(plat::IniGetString(route, "RemoteHost", "DeliverTo", ""), "sms.d.test");
    EXPECT_EQ(plat::IniGetString(route, "RemoteRcpts", "Rcpt0", ""), "4711@sms.test");
}

TEST_F(SifterActions, ReportKeepsTheLinesThatFit) {
    const std::string path = Message("qn50000000001.msg", kPlain);
    Rules("[Rule001]\r\nEnable=Yes\r\nAction01=copy to|\"a@d.test\",\"b@d.test\",\"c@d.test\"\r\n");
    std::string report;
    // Two lines of 35 bytes and the terminator fit in 71 bytes; the third does not.
    engine_->FilterMessage(path, 0, report, 71);
    EXPECT_EQ(report, "> R:1, message copied to a@d.test\n> R:1, message copied to b@d.test\n");
    // The limit shortens the report and not the work: the third copy is made even though its line
    // was dropped. The report is cut between lines, never within one.
    EXPECT_EQ(Files("LOCALQ", "pn50*.msg").size(), 3u);
}

TEST_F(SifterActions, MacrosOfTheMessage) {
    // The values are chosen to trip a simple parser: a comma inside the quoted display name, a
    // boundary that is quoted and followed by another parameter, and a subject with two dollar
    // signs that form no macro.
    const std::string path = Message("qn50000000001.msg",
                                     "From: \"Eve, E.\" <eve@remote.test>\r\nReply-To: help@remote.test\r\n"
                                     "Subject: Price $5 and $10\r\nMessage-ID: <m1@remote.test>\r\n"
                                     "Content-Type: multipart/mixed; boundary=\"b1\"; charset=x\r\n"
                                     "X-Quillon-Deliver-To: bob@d.test\r\nX-Custom: custom value\r\n\r\n--b1--\r\n");
    // The bars are inside quotes, so they are part of the value and do not separate fields. Macro
    // names ignore case, as $subject$ shows, and an unknown one becomes empty text. The dollar
    // signs brought in by the subject are kept, so expanded text is not expanded a second time.
    Run("Action01=add header|\"X-M\",\"$SENDER$|$SENDERMAILBOX$|$SENDERDOMAIN$|$RECIPIENTMAILBOX$|"
        "$RECIPIENTDOMAIN$|$MESSAGEID$|$PARTBOUNDARY$|$REPLYTO$|$PRIMARYIP$|$PRODUCTID$|$HEADER:X-Custom$|"
        "$NOSUCHMACRO$|$subject$\"\r\n",
        path);
    EXPECT_NE(Read(path).find("X-M: eve@remote.test|eve|remote.test|bob|d.test|m1@remote.test|b1|help@remote.test|"
                              "192.0.2.7|Quillon 3.0.1|custom value||Price $5 and $10\r\n"),
              std::string::npos)
        << Read(path);
}

TEST_F(SifterActions, AMessageThatCannotBeRewrittenStaysAsItIs) {
    // A directory in the message's place reads as an empty message but can never be rewritten.
    fs::create_directories(dir_ / "LOCALQ/qn50000000001.msg");
    const std::string path = app_ + "LOCALQ/qn50000000001.msg";
    // Both actions are tried and each reports its own failure, so a failed rewrite does not end
    // the rule. Run also checks that the result is still 0, which means the message counts as
    // present.
    EXPECT_EQ(Run("Action01=add footer|\"x\"\r\nAction02=remove header|\"Received\"\r\n", path),
              "> R:1, message could not be rewritten; it stays as it was\n"
              "> R:1, message could not be rewritten; it stays as it was\n");
    EXPECT_TRUE(fs::is_directory(path));
}

class SifterEntry : public SifterFixture {};

TEST_F(SifterEntry, FilteredFilesAreRenamedWithTheirRouteSlip) {
    // A dot in a directory name must not decide the route file's name.
    for (const char* q : {"LOCALQ", "queue.d/LOCALQ"}) {
        SCOPED_TRACE(q);
        Rules("[Rule001]\r\nEnable=Yes\r\nAction01=add header|\"X-Seen\",\"1\"\r\n");
        std::string path = Message("qn50000000007.msg", kPlain, q);
        Write(std::string(q) + "/qn50000000007.RTE", "[RemoteRcpts]\r\nRcpt0=x@remote.test\r\n");
        std::string report;
        EXPECT_EQ(Filter(path, report), qn::kSifterFiltered);
        // Filter has changed the caller's path to the new name. The caller must go on with that
        // value, because the old file no longer exists.
        EXPECT_EQ(path, app_ + q + "/pn50000000007.msg");
        EXPECT_TRUE(fs::exists(dir_ / q / "pn50000000007.RTE"));
        EXPECT_FALSE(fs::exists(dir_ / q / "qn50000000007.msg"));
        EXPECT_EQ(report, "> R:1, header added\n");
        // Filtered once: the 'p' name is not filtered again.
        EXPECT_EQ(Filter(path, report), qn::kSifterAlready);
        EXPECT_EQ(report, "");
    }
}

TEST_F(SifterEntry, WhatIsNotFiltered) {
    // The rule deletes whatever it gets to see, so a message that is still there afterwards was
    // not filtered.
    Rules("[Rule001]\r\nEnable=Yes\r\nAction01=delete|\r\n");
    std::string report;
    // The mark for filtered messages is recognised in capitals as well.
    std::string upper = Message("PN50000000001.msg", kPlain);
    EXPECT_EQ(Filter(upper, report), qn::kSifterAlready);
    // A name without a directory is refused before it is looked at, as no such file has been
    // created.
    std::string bare = "qn50000000001.msg";
    EXPECT_EQ(Filter(bare, report), qn::kSifterNoPath);
    std::string locked = Message("qn50000000002.msg", kPlain);
    // The lock companion has the base name of the message. While it exists the message is reported
    // as held and the rules are not applied.
    Write("LOCALQ/qn50000000002.LCK", "Locked");
    EXPECT_EQ(Filter(locked, report), qn::kSifterHeld);
    EXPECT_TRUE(fs::exists(locked));
    // A message that cannot be read stays where it is, and the report says so.
    const std::string dangling = app_ + "LOCALQ/qn50000000003.msg";
    // A link to a missing target has a directory entry but cannot be opened, which gives a message
    // that is present and unreadable. The result is the one used for deleted messages, so here it
    // does not mean that the entry has left the queue.
    fs::create_symlink(app_ + "nowhere/x.msg", dangling);
    std::string p = dangling;
    EXPECT_EQ(Filter(p, report), qn::kSifterGone);
    EXPECT_EQ(p, dangling);
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_NE(report.find("could not be read"), std::string::npos);
    // The entry point treats a missing EnableAll as No; the engine itself as Yes.
    Write("SIFTER.INI", "[Rule001]\r\nEnable=Yes\r\nAction01=delete|\r\n");
    int result = 0;
    // The settings are read when the engine is constructed, so the changed file needs a new one.
    // The engine counts itself as switched on, with result 1, and Filter still answers that
    // filtering is off.
    engine_ = std::make_unique<qn::Sifter>(app_, result);
    EXPECT_EQ(result, 1);
    std::string off = Message("qn50000000004.msg", kPlain);
    EXPECT_EQ(Filter(off, report), qn::kSifterOff);
    EXPECT_TRUE(fs::exists(off));
    // Having no engine at all is answered in the same way as filtering switched off.
    EXPECT_EQ(qn::RunContentFilter(nullptr, off, report, 0), qn::kSifterOff);
}

TEST_F(SifterEntry, EngineResultCodes) {
    int result = 0;
    // Rule001 is enabled on its own, yet with EnableAll=No the engine reports 0 and ends up with
    // an empty rule list.
    Write("SIFTER.INI", "[ContentFilter]\r\nEnableAll=No\r\n[Rule001]\r\nEnable=Yes\r\n");
    qn::Sifter off(app_, result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(off.Rules().empty());
    // Without the main settings file the result is -1. SIFTER.INI is still there with its No, so
    // the missing file takes precedence over being switched off.
    fs::remove(dir_ / "QUILLON.INI");
    qn::Sifter none(app_, result);
    EXPECT_EQ(result, -1);
}

}  // namespace
