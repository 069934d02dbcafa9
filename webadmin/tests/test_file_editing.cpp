// FileList.dat reading and the EditFile page: the INI form guided by its
// description file, saving with the markers, refused values, the text area
// and read-only views.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/codecs.h"
#include "platform/ini.h"
#include "webadmin/file_editing.h"
#include "webadmin/file_list.h"

using namespace qn::admin;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh folder with an INI file, its description file, a few other files and a
// FileList.dat that lists them. Tests change files through Write and drive the page through Page,
// then look at the HTML, the status and the bytes on disk.
class Editing : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's folder.
        dir_ = fs::temp_directory_path() / ("qn_admin_edit_" + std::to_string(::getpid()) + "/");
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "app");
        // The keys are chosen for the rules under test: a password name, a value with leading
        // blanks, a key to delete, and sections that the description file hides or restricts.
        Write("app/settings.ini",
              "[Main]\r\nName=Quillon\r\nEnabled=y\r\nLangCode=N\r\nAdminPassword=stored-secret\r\n"
              "Key=  spaced\r\nDrop=me\r\n[Secret]\r\nHidden=1\r\n[Creds]\r\nToken=c2NyYW1ibGVk\r\nShown=1\r\n");
        // The description file sits beside the INI file under the same base name. Its markers,
        // such as _DONOTSHOW_ and _ENCRYPTED_, decide how the form treats a section or key.
        Write("app/settings.dsc",
              "[Secret]\r\nSecret:Desc=_DONOTSHOW_\r\n[Creds]\r\nCreds:NewKeys=_NONEWKEYS_\r\n"
              "Token=A scrambled value _ENCRYPTED_\r\nShown=Shown only _DISPLAYONLY_\r\n"
              "[Main]\r\nMain:Desc=Main settings\r\nName=The name <b>\r\n");
        Write("app/list.grp", "; a list\r\nann@d.test\r\n");
        Write("app/log.txt", "");
        Write("app/NOEXT", "plain\n");
        // Five files belong to the first program and one to the second. missing.ini is listed but
        // not created, and $DIR$ stands for the folder of the Program line above it.
        Write("FileList.dat", "# comment\r\nProgram=Quillon, " + App() + ", The server\r\n"
                              "File=$DIR$settings.ini, Settings, \r\nFile=$DIR$list.grp, A list, \r\n"
                              "File=$DIR$log.txt, Log, READONLY\r\nFile=$DIR$NOEXT, No extension, \r\n"
                              "File=$DIR$missing.ini, Not there, \r\nProgram=Other, /elsewhere/, More\r\n"
                              "File=$DIR$x.ini, X, \r\n");
        ASSERT_TRUE(list_.Open((dir_ / "FileList.dat").string()));
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Binary mode keeps the CRLF line ends as written on every platform.
    void Write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel, std::ios::binary) << text; }
    std::string App() const { return (dir_ / "app").string() + "/"; }
    std::string Ini() const { return App() + "settings.ini"; }
    // The status is copied out when asked for; the tests read an empty one as success and any
    // other text as a refusal.
    std::string Page(NameValueList f, bool post, std::string* status = nullptr) {
        std::ostringstream out;
        std::string st;
        RenderEditFile(f, post, list_, out, st);
        if (status) *status = st;
        return out.str();
    }
    fs::path dir_;
    FileList list_;
};

}  // namespace

TEST_F(Editing, FileListReading) {
    list_.Rewind();
    auto p = list_.NextProgram();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "Quillon");
    EXPECT_EQ(p->dir, App());
    EXPECT_EQ(p->description, "The server");
    // The failed call must not use up the File line, because NextFile reads settings.ini from it
    // next.
    EXPECT_FALSE(list_.NextProgram());   // a File= line comes first
    auto f = list_.NextFile(p->dir);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->path, App() + "settings.ini");
    EXPECT_EQ(f->description, "Settings");
    int files = 1;
    while (list_.NextFile(p->dir)) ++files;
    // The one read above plus four more, with missing.ini counted although it is not on disk.
    // Reading stops at the next Program line and leaves it for NextProgram.
    EXPECT_EQ(files, 5);
    auto other = list_.NextProgram();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->name, "Other");
    // The reading position is already past this entry, so Find has to search the whole list. It
    // also matches the name in another letter case.
    EXPECT_EQ(list_.Find(App() + "LOG.TXT")->flags, "READONLY");
    EXPECT_FALSE(list_.Find("/etc/passwd"));
}

TEST_F(Editing, IniFormHidesSecrets) {
    NameValueList f;
    f.Set("File", Ini());
    const std::string page = Page(f, false);
    EXPECT_EQ(page.find("stored-secret"), std::string::npos);   // a password key never goes out
    EXPECT_EQ(page.find("c2NyYW1ibGVk"), std::string::npos);    // nor a scrambled one
    // The field name carries the suffix _ENC_, by which a save can tell that the posted text must
    // be scrambled. The value goes out empty.
    EXPECT_NE(page.find("NAME=\"Creds:Token_ENC_\" VALUE=\"\""), std::string::npos);
    EXPECT_NE(page.find("NAME=\"Main:AdminPassword\" VALUE=\"\""), std::string::npos);
    EXPECT_EQ(page.find("Hidden"), std::string::npos);          // _DONOTSHOW_ section
    EXPECT_NE(page.find("The name &lt;b&gt;"), std::string::npos);
    EXPECT_NE(page.find("<SELECT NAME=\"Main:Enabled\"><OPTION SELECTED>Yes"), std::string::npos);
    // LangCode holds a single N but is no yes/no key: it must stay a text field, unlike Enabled
    // above.
    EXPECT_NE(page.find("NAME=\"Main:LangCode\" VALUE=\"N\""), std::string::npos);
    // The section marked _NONEWKEYS_ gets no box for new keys, while Main does.
    EXPECT_EQ(page.find("Creds:NewKeys"), std::string::npos);
    EXPECT_NE(page.find("Main:NewKeys"), std::string::npos);
}

TEST_F(Editing, IniSaveRules) {
    NameValueList f;
    f.Set("File", Ini());
    f.Set("Save", "Save Changes");
    // The leading blank has to survive both the write and the later read through IniGetString.
    f.Set("Main:Name", " Leading blank");
    f.Set("Main:AdminPassword", "");            // empty: unchanged
    // The word null deletes the key, in any case: Key=NULL in the new keys below does the same.
    f.Set("Main:Drop", "null");
    f.Set("Creds:Token_ENC_", "new-secret");
    f.Set("Creds:Shown", "ignored");           // display only
    f.Set("Secret:Hidden", "2");               // a hidden section is not saved
    // Three lines: one adds a key, one deletes an existing key, and one without "=" is passed over
    // without making the save fail.
    f.Set("Main:NewKeys", "Added=value\r\nKey=NULL\r\nnot a key line");
    std::string status;
    Page(f, true, &status);
    EXPECT_EQ(status, "");
    EXPECT_EQ(plat::IniGetString(Ini(), "Main", "Name", ""), " Leading blank");
    EXPECT_EQ(plat::IniGetString(Ini(), "Main", "AdminPassword", ""), "stored-secret");
    EXPECT_FALSE(plat::IniFind(Ini(), "Main", "Drop"));
    EXPECT_FALSE(plat::IniFind(Ini(), "Main", "Key"));
    EXPECT_EQ(plat::IniGetString(Ini(), "Main", "Added", ""), "value");
    // The value is stored under the plain key name, without the suffix, and in scrambled form.
    EXPECT_EQ(qn::UnscrambleValue(plat::IniGetString(Ini(), "Creds", "Token", "")), "new-secret");
    EXPECT_EQ(plat::IniGetString(Ini(), "Creds", "Shown", ""), "1");
    EXPECT_EQ(plat::IniGetString(Ini(), "Secret", "Hidden", ""), "1");

    // Nothing that could add a line, section or key is stored; nothing at all then.
    for (auto [field, value] : {std::pair{"Main:Name", "x\r\n[Evil]\r\nKey=1"}, std::pair{"Main:Name", "a\nb"},
                                std::pair{"Main:NewKeys", "[Evil]=1"}, std::pair{"Main:NewKeys", "a]b=1"},
                                std::pair{"Main:NewKeys", ";c=1"}}) {
        NameValueList bad;
        bad.Set("File", Ini());
        bad.Set("Save", "1");
        // A valid change travels with each bad field. Enabled must still read "y" afterwards,
        // which shows that all fields are checked before the first one is stored.
        bad.Set("Main:Enabled", "No");
        bad.Set(field, value);
        Page(bad, true, &status);
        EXPECT_NE(status, "") << field << " " << value;
        EXPECT_EQ(plat::IniGetString(Ini(), "Main", "Enabled", ""), "y") << value;
        // Main, Secret and Creds are the three sections; a fourth would mean that a posted value
        // had opened one.
        EXPECT_TRUE(plat::IniSectionNames(Ini()).size() == 3) << value;
    }
    // A GET never saves.
    NameValueList get = f;
    // The copy still holds the Save field, so it is the missing POST that must stop the save.
    get.Set("Main:Name", "by get");
    Page(get, false);
    EXPECT_EQ(plat::IniGetString(Ini(), "Main", "Name", ""), " Leading blank");
}

TEST_F(Editing, OtherFilesAndRefusals) {
    NameValueList f;
    f.Set("File", App() + "list.grp");
    std::string page = Page(f, false);
    // A listed file that is no INI file is edited as a whole in one text area.
    EXPECT_NE(page.find("<TEXTAREA WRAP=OFF NAME=\"Content\""), std::string::npos);
    EXPECT_NE(page.find("ann@d.test"), std::string::npos);
    f.Set("Save", "1");
    // The closing tag in the content would end the text area early if the page wrote it unescaped,
    // yet the file must receive it unchanged.
    f.Set("Content", "; a list\r\nbob@d.test\r\n</TEXTAREA><script>\r\n");
    page = Page(f, true);
    std::ifstream in(App() + "list.grp", std::ios::binary);
    std::string saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(saved, "; a list\r\nbob@d.test\r\n</TEXTAREA><script>\r\n");
    EXPECT_EQ(page.find("</TEXTAREA><script>"), std::string::npos);   // escaped in the page
    EXPECT_NE(page.find("&lt;/TEXTAREA&gt;&lt;script&gt;"), std::string::npos);

    NameValueList ro;
    ro.Set("File", App() + "log.txt");
    // The file is filled here because the fixture leaves it empty.
    Write("app/log.txt", "line one\nline <two>\n");
    ro.Set("Save", "1");
    ro.Set("Content", "overwritten");
    // The list marks the log READONLY, so a POST with Save and Content shows it in a PRE block and
    // leaves its bytes alone.
    page = Page(ro, true);
    EXPECT_NE(page.find("<PRE>\nline one\nline &lt;two&gt;\n</PRE>"), std::string::npos);
    std::ifstream log(App() + "log.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(log)), {}), "line one\nline <two>\n");

    // The file has 20 bytes, 9 in the first line and 11 in the second. The last 12 begin with the
    // first line's newline, and the page must show the second line without an empty one before it.
    ro.Set("TailSize", "12");
    EXPECT_NE(Page(ro, false).find("<PRE>\nline &lt;two&gt;\n</PRE>"), std::string::npos);

    // One file is listed but absent, one exists but is not listed, and one is neither. All get the
    // same message, so the answer does not tell which case applied.
    for (const std::string& path : {App() + "missing.ini", std::string("/etc/passwd"), App() + "unlisted.ini"}) {
        NameValueList x;
        x.Set("File", path);
        EXPECT_EQ(Page(x, false), "<H3><CENTER>Unable to Load File for Editing!</CENTER></H3>") << path;
    }
}

// A file whose name differs from a listed one only in case is never opened.
TEST_F(Editing, ListedNameIsOpenedNotTheRequestedSpelling) {
    // These are separate files only where names are case-sensitive; elsewhere the two writes would
    // replace the listed files and the test would fail.
    Write("app/LIST.GRP", "planted@evil.test\r\n");
    Write("app/SETTINGS.INI", "[Planted]\r\nEvil=1\r\n");
    // Both spellings match the list entry, and the path from the list is the one that must be
    // opened.
    for (const std::string& asked : {App() + "LIST.GRP", App() + "list.grp"}) {
        NameValueList f;
        f.Set("File", asked);
        const std::string page = Page(f, false);
        EXPECT_NE(page.find("ann@d.test"), std::string::npos) << asked;
        EXPECT_EQ(page.find("planted"), std::string::npos) << asked;
    }
    NameValueList f;
    f.Set("File", App() + "SETTINGS.INI");
    f.Set("Save", "1");
    // The field fits the planted file, not the listed one. If the save went to the requested
    // spelling, Evil would read 2 there.
    f.Set("Planted:Evil", "2");
    f.Set("Main:Name", "Changed");
    const std::string page = Page(f, true);
    EXPECT_EQ(page.find("Planted"), std::string::npos);
    EXPECT_EQ(plat::IniGetString(Ini(), "Main", "Name", ""), "Changed");
    EXPECT_EQ(plat::IniGetString(App() + "SETTINGS.INI", "Planted", "Evil", ""), "1");
}

// Latin-1 files: shown as UTF-8, and bytes nobody changed written back as they were.
TEST_F(Editing, Latin1BytesSurviveASave) {
    // E9 and FC are single Latin-1 bytes and do not form valid UTF-8 here, which is how the file
    // can be told from a UTF-8 one.
    const std::string latin1 = "[Main]\r\nName=caf\xe9\r\nCity=M\xfcnchen\r\nOn=y\r\n";
    Write("app/settings.ini", latin1);
    NameValueList f;
    f.Set("File", Ini());
    const std::string page = Page(f, false);
    EXPECT_NE(page.find("VALUE=\"caf\xc3\xa9\""), std::string::npos);
    // The browser posts every field back as UTF-8; one value is changed.
    f.Set("Save", "1");
    // This is the stored name as the browser returns it: C3 A9 must become E9 again, not two bytes
    // in the file.
    f.Set("Main:Name", "caf\xc3\xa9");
    f.Set("Main:City", "K\xc3\xb6ln");
    // The form offers Yes for a stored "y". As the meaning is unchanged, the file must keep its
    // own spelling.
    f.Set("Main:On", "Yes");
    f.Set("Main:NewKeys", "Added=\xc3\xa9t\xc3\xa9");
    std::string status, savedPath;
    std::ostringstream out;
    // The last argument is called with the path of the file that was saved.
    RenderEditFile(f, true, list_, out, status, [&](const std::string& p) { savedPath = p; });
    EXPECT_EQ(status, "");
    EXPECT_EQ(savedPath, Ini());
    std::ifstream in(Ini(), std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), {});
    // The whole file is compared, so line ends and key order count too; the new key goes to the
    // end of its section, with each C3 A9 pair stored as E9.
    EXPECT_EQ(saved, "[Main]\r\nName=caf\xe9\r\nCity=K\xf6ln\r\nOn=y\r\nAdded=\xe9t\xe9\r\n");

    // The same for a whole text file.
    Write("app/list.grp", "; Liste f\xfcr alle\r\nann@d.test\r\n");
    NameValueList g;
    g.Set("File", App() + "list.grp");
    EXPECT_NE(Page(g, false).find("f\xc3\xbcr"), std::string::npos);
    g.Set("Save", "1");
    // The whole text is posted as UTF-8 with one line added, and FC must be written for C3 BC.
    g.Set("Content", "; Liste f\xc3\xbcr alle\r\nann@d.test\r\nbob@d.test\r\n");
    Page(g, true);
    std::ifstream list(App() + "list.grp", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(list)), {}), "; Liste f\xfcr alle\r\nann@d.test\r\nbob@d.test\r\n");
}
