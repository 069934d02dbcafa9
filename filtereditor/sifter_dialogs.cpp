/*
 * Runs the modal dialogs of the rule editor: the rule list, the wizard that builds one rule, and
 * small dialogs that each change one detail of a condition or action. A click on a link in a
 * description becomes a RuleLink, which RunLinkDialog turns into the matching small dialog;
 * afterwards the caller renders the description again. The small dialogs share RunSmall and write
 * into the rule on OK. The wizard edits a private copy and hands it back on OK, while the list
 * dialog holds the loaded rule file in memory. Its own OK writes that file first and the semaphore
 * after it.
 */
#include "filtereditor/sifter_dialogs.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/helpers.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/filter/sifter_run.h"

namespace qn {

namespace ui = plat::ui;

// The position of a line is its meaning, so the order is fixed by the wizard's arithmetic: 0 to 4
// are the standard headers, 5 to 9 the user defined headers 1 to 5, and 10 to 15 the conditions
// stored under the header BODY and told apart by operator. A new line in the middle means changing
// the wizard's constructor, AddCondition and the size of condMap_.
const char* const kConditionKindLines[16] = {
    "If the FROM HEADER contains",           "If the TO HEADER contains",
    "If the SUBJECT HEADER contains",        "If the CC HEADER contains",
    "If the REPLY-TO HEADER contains",       "If the user defined 1 HEADER contains",
    "If the user defined 2 HEADER contains", "If the user defined 3 HEADER contains",
    "If the user defined 4 HEADER contains", "If the user defined 5 HEADER contains",
    "If the MESSAGE BODY contains",          "If the MESSAGE has Attachment(s)",
    "If the MESSAGE SIZE is greater than",   "If the MESSAGE HAS A FILE called",
    "If the MESSAGE IS DIGITALLY SIGNED",    "If ALL MESSAGES",
};

// Parallel to kActionKindTypes: the same position gives the action type of a line. Positions 7 to
// 15 are three blocks of three numbered lines (add header, delete header, send note), and the
// wizard computes line and number from that layout, so the blocks must stay together and in this
// order.
const char* const kActionKindLines[19] = {
    "Delete Message",
    "Strip All Attachments From Message",
    "Move Message To Bad Message Directory",
    "Skip n Rules",
    "Stop Processing Rules",
    "Copy Message To Specified User(s)",
    "Append Standard Disclaimer",
    "Add Extra Header Item 1 To Message",
    "Add Extra Header Item 2 To Message",
    "Add Extra Header Item 3 To Message",
    "Delete A Header Item 1 From Message",
    "Delete A Header Item 2 From Message",
    "Delete A Header Item 3 From Message",
    "Send Note 1 To...",
    "Send Note 2 To...",
    "Send Note 3 To...",
    "Remove Digital Signature",
    "Run Process...",
    "Send Message Through SMS Gateway Server...",
};

namespace {

// Action type for each line of kActionKindLines. Add header, remove header and send note fill
// three entries each, so a search by type cannot tell their lines apart; the wizard places those
// by counting. The other types occur once, which makes the search from type to line unambiguous
// for them.
constexpr int kActionKindTypes[19] = {kActDelete,       kActRemoveAttachments, kActMoveToBad,    kActSkipRule,
                                      kActStopProcessing, kActCopyTo,          kActAddFooter,    kActAddHeader,
                                      kActAddHeader,    kActAddHeader,         kActRemoveHeader, kActRemoveHeader,
                                      kActRemoveHeader, kActSendNote,          kActSendNote,     kActSendNote,
                                      kActRemoveSignature, kActRunProcess,     kActSendToSms};

ui::MenuItem MenuLine(std::string text, int command) {
    ui::MenuItem m;
    m.text = std::move(text);
    m.command = command;
    return m;
}

// The closing row shared by the dialogs with a Cancel button; OK is the default button, and the
// stretch in front pushes both to the right.
ui::Ctl OkCancel() { return ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "OK"), ui::Button(ui::IDCANCEL, "Cancel")}); }

void Info(ui::Widget* owner, const std::string& text, std::string_view caption = ui::kInfoCaption) {
    ui::Tk().MessageBox(owner, text, caption, ui::MbOk | ui::MbInfo);
}

// Strips characters from the end as long as they belong to the given set. The default removes
// blanks and tabs; callers pass other sets to drop a trailing colon, a carriage return or trailing
// line breaks.
std::string TrimRight(std::string s, std::string_view chars = " \t") {
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
    return s;
}
// Removes blanks and tabs at both ends, but not line breaks. Text made up of blanks alone gives an
// empty string, which the callers treat as nothing entered.
std::string Trim(std::string s) {
    s = TrimRight(std::move(s));
    const std::size_t first = s.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : s.substr(first);
}

// Splits the text of a multi-line control into lines without their line ends, accepting both
// "\r\n" and "\n". Blank lines at the end vanish, those in between stay: "a\r\n\r\nb\r\n" gives
// "a", "" and "b". Text of white space alone gives no lines at all, which callers use as the test
// for an empty field.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    // Trimming the whole text first means the loop below never produces trailing empty lines. It
    // also takes blanks and tabs off the end of the last line, while the lines before it keep
    // theirs.
    std::string t = TrimRight(text, " \t\r\n");
    if (t.empty()) return lines;
    std::size_t at = 0;
    for (;;) {
        const std::size_t nl = t.find('\n', at);
        std::string line = t.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return lines;
}

// The way back from Lines: each line is ended with "\r\n", the last one included. The from index
// lets the note dialog leave out the leading items that are not message text.
std::string JoinLines(const std::vector<std::string>& lines, std::size_t from = 0) {
    std::string t;
    for (std::size_t i = from; i < lines.size(); ++i) t += lines[i] + "\r\n";
    return t;
}

// A modal dialog whose OK runs accept (false keeps it open).
int RunSmall(ui::Widget* owner, const std::string& caption, ui::Ctl body,
             const std::function<void(ui::Dialog&)>& setup, const std::function<bool(ui::Dialog&)>& accept,
             const std::function<bool(ui::Dialog&, int)>& command = {}) {
    // The body is built by the caller and gets the OK and Cancel row appended. The order is
    // create, setup, hook up the commands, centre, run, so setup sees existing controls and can
    // fill them before the user sees the dialog.
    ui::DialogTemplate t;
    t.caption = caption;
    t.body = ui::Column({std::move(body), OkCancel()});
    auto d = ui::Tk().CreateDialog(t, owner);
    if (setup) setup(*d);
    ui::Dialog* raw = d.get();
    // The result says whether the command is dealt with: true leaves the dialog open, false lets
    // the toolkit go on, which for OK means closing. That is why accept's answer is negated. The
    // lambda refers to accept and command by reference, which holds because RunModal returns
    // before this function's arguments go away.
    d->onCommand = [&, raw](int id) {
        if (id == ui::IDOK) return !accept(*raw);
        return command ? command(*raw, id) : false;
    };
    d->Center();
    return d->RunModal();
}

// Refuses items the file cannot carry, naming the dialog's field.
bool ItemsFit(ui::Dialog& d, const std::string& field, const std::vector<std::string>& items) {
    // An empty problem text means the items fit. Otherwise the user sees the reason with the
    // field's name in front, and the false result goes back through accept, so the dialog stays
    // open and the rule is unchanged.
    const std::string problem = ParameterItemsProblem(items);
    if (problem.empty()) return true;
    Info(&d, field + ": " + problem);
    return false;
}

// Stores the items as one parameter string, replacing what was there. The index is not checked
// here: it must name an existing action, which RunLinkDialog makes sure of before it opens an
// action dialog.
void SetParameter(RuleClass& rule, int action, const std::vector<std::string>& items) {
    rule.actions[static_cast<std::size_t>(action)].parameter = BuildParameter(items);
}

// The reading side of SetParameter, with the same precondition on the index. The items come back
// by value, so the dialogs can compare and pick from them without touching the rule.
std::vector<std::string> ItemsOf(const RuleClass& rule, int action) {
    return rule.actions[static_cast<std::size_t>(action)].Items();
}

// ---- the condition dialogs

int FileNameDialog(ui::Widget* owner, ConditionClass& c) {
    // Works on the first test string of the condition: it is shown if present, and on OK it is
    // replaced or, in a new condition, created. Further strings are left as they are.
    return RunSmall(
        owner, "File Name", ui::Group(0, "If The Message Contains A File Called", {ui::Edit(kIdField1, 0, 320)}),
        [&](ui::Dialog& d) { d.SetText(kIdField1, c.strings.empty() ? "" : c.strings.front()); },
        [&](ui::Dialog& d) {
            const std::string name = TrimRight(d.Text(kIdField1));
            // An empty name would leave the condition without its file name in the file.
            if (const std::string p = TestStringProblem(name); !p.empty()) {
                Info(&d, "File name: " + p);
                return false;
            }
            if (c.strings.empty()) c.strings.push_back(name);
            else c.strings.front() = name;
            return true;
        });
}

int MessageSizeDialog(ui::Widget* owner, ConditionClass& c) {
    // A new condition has no test string, while both callbacks below use front(). Giving it a
    // first entry here keeps them valid.
    if (c.strings.empty()) c.strings.push_back("10K");
    return RunSmall(
        owner, "Message Size",
        ui::Group(0, "Specify Message Size", {ui::Field("Enter A Value In &KB", ui::Edit(kIdField1, 9, 120))}),
        [&](ui::Dialog& d) { d.SetText(kIdField1, std::to_string(std::atoi(c.strings.front().c_str()))); },
        [&](ui::Dialog& d) {
            const std::string v = TrimRight(d.Text(kIdField1));
            // Only digits pass, so neither a sign, a blank inside the number nor a typed unit gets
            // into the rule.
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) {
                Info(&d, "Please enter the size!");
                d.Focus(kIdField1);
                return false;
            }
            // Going through a number drops leading zeros before the unit is put back: "007" is
            // stored as "7K".
            c.strings.front() = std::to_string(std::atoi(v.c_str())) + "K";
            return true;
        });
}

int ConditionLogicDialog(ui::Widget* owner, RuleClass& rule) {
    return RunSmall(
        owner, "Condition Logic",
        ui::Group(0, "Apply This Rule If",
                  {ui::Radio(kIdField1, "&All Conditions Are Met... (AND)"),
                   ui::Radio(kIdField2, "A&ny Conditions Are Met... (OR)")}),
        [&](ui::Dialog& d) { d.SetChecked(rule.any ? kIdField2 : kIdField1, true); },
        [&](ui::Dialog& d) {
            // The two radio buttons exclude each other, so reading the second one is enough:
            // ticked means any condition suffices, otherwise all must be met.
            rule.any = d.Checked(kIdField2);
            return true;
        });
}

int QueueInfoDialog(ui::Widget* owner, RuleClass& rule) {
    return RunSmall(
        owner, "Queue Information",
        ui::Group(0, "Apply Rule To Messages In",
                  {ui::Check(kIdField1, "&Local Queue"), ui::Check(kIdField2, "&Remote Queue")}),
        [&](ui::Dialog& d) {
            // Each box is ticked unless the rule is bound to the other queue, so a rule for both
            // queues ticks both boxes.
            d.SetChecked(kIdField1, rule.queue != RuleQueue::Remote);
            d.SetChecked(kIdField2, rule.queue != RuleQueue::Local);
        },
        [&](ui::Dialog& d) {
            const bool local = d.Checked(kIdField1), remote = d.Checked(kIdField2);
            // Both boxes give Both, the local one alone gives Local, and what remains is Remote.
            // The case of no box at all does not need its own value because the command handler
            // below ticks the last box again.
            rule.queue = local && remote ? RuleQueue::Both : local ? RuleQueue::Local : RuleQueue::Remote;
            return true;
        },
        [](ui::Dialog& d, int id) {
            // The last ticked box stays ticked.
            if ((id == kIdField1 || id == kIdField2) && !d.Checked(kIdField1) && !d.Checked(kIdField2))
                d.SetChecked(id, true);
            return false;
        });
}

int UserHeaderDialog(ui::Widget* owner, ConditionClass& c) {
    return RunSmall(
        owner, "User Defined Header",
        ui::Group(0, "User Defined Header",
                  {ui::Label("Enter the name of the header you want this condition to test for:  Ex: X-Subject, "
                             "X-From, etc..."),
                   ui::Edit(kIdField1, 49, 320)}),
        [&](ui::Dialog& d) { d.SetText(kIdField1, c.header); },
        [&](ui::Dialog& d) {
            const std::string name = TrimRight(d.Text(kIdField1));
            // An empty name keeps the dialog open without a message. The wizard creates user
            // defined conditions with an empty header, and this dialog is where the name gets
            // filled in.
            if (name.empty()) return false;
            if (const std::string p = HeaderNameProblem(name); !p.empty()) {
                Info(&d, "Header name: " + p);
                return false;
            }
            c.header = name;
            return true;
        });
}

// Options of the search-text dialog: the operator and the joining word.
struct SearchState {
    // A working copy of the parts of a ConditionClass that the search-text dialog and its options
    // dialog edit together. The condition itself is written when the search-text dialog is
    // accepted.
    std::string header;
    std::vector<std::string> strings;
    // Index from 0 to 3 into the phrase and operator tables below: contains, does not contain, is
    // equal to, is not equal to.
    int op = 0;
    bool orFlag = false;
};

// Body conditions are marked by the word "body" in the header field, in any case. They get their
// own wording and a shorter choice of operators.
bool IsBody(const std::string& header) { return EqualsNoCase(header, "body"); }

// Builds the first line of the sentence from header and operator: header SUBJECT with operator 1
// reads "If the SUBJECT HEADER does not contain... ". The clamp keeps the table access in range
// whatever operator is passed in.
std::string Heading(const SearchState& s) {
    static const char* const kPhrases[] = {"contains... ", "does not contain... ", "is equal to... ",
                                           "is not equal to... "};
    return std::string("If the ") + (IsBody(s.header) ? "MESSAGE BODY " : s.header + " HEADER ") +
           kPhrases[std::clamp(s.op, 0, 3)];
}

// Lets the user pick the operator and the joining word, showing the resulting sentence at once.
// The caller's state changes on OK alone; until then the choices live in the controls and are read
// again for each preview.
void SearchOptionsDialog(ui::Widget* owner, SearchState& s) {
    static const char* const kOps[] = {"Contains", "Does Not Contain", "Is Equal To", "Is Not Equal To"};
    const bool body = IsBody(s.header);
    // Reads the controls into a copy of the state, draws the sentence from it and returns the
    // copy. Accept uses the same function, so what is stored is exactly what the preview showed.
    auto preview = [&](ui::Dialog& d) {
        SearchState p = s;
        // The operator is recognised by its text and not by its row. If no text matches, the copy
        // keeps the operator the state already had.
        const std::string op = d.List(kIdOptionsOperator).SelectedText();
        for (int i = 0; i < 4; ++i)
            if (op == kOps[i]) p.op = i;
        p.orFlag = d.Checked(kIdOptionsAny);
        ui::ListData l;
        l.Add(Heading(p));
        // The first string stands alone and the later ones get the joining word in front: two
        // strings a and b joined by or are listed as 'a' and or 'b'.
        for (std::size_t i = 0; i < p.strings.size(); ++i)
            l.Add((i ? (p.orFlag ? "or '" : "and '") : std::string("'")) + p.strings[i] + "'");
        d.SetList(kIdOptionsPreview, l);
        return p;
    };
    RunSmall(
        owner, "Options",
        ui::Group(0, "Options",
                  {ui::Label(std::string("If the ") + (body ? "MESSAGE BODY..." : s.header + " HEADER..."),
                             kIdOptionsText),
                   ui::Combo(kIdOptionsOperator, 220), ui::Radio(kIdOptionsAny, "Any or"),
                   ui::Radio(kIdOptionsAll, "All of the following strings"), ui::List(kIdOptionsPreview, 120)}),
        [&](ui::Dialog& d) {
            ui::ListData ops;
            // For the message body only the first two operators are offered, contains and does not
            // contain. The rows still agree with the operator numbers, because the entries left
            // out are the last ones.
            for (int i = 0; i < 4; ++i)
                if (!body || i < 2) ops.Add(kOps[i]);
            // A body condition that arrives with one of the equality operators has no row to
            // select, so it falls back to the first row; for a header, operator 3 selects row 3.
            ops.SelectIndex(body && s.op > 1 ? 0 : s.op);
            d.SetList(kIdOptionsOperator, ops);
            d.SetChecked(s.orFlag ? kIdOptionsAny : kIdOptionsAll, true);
            // The combo box reports its changes here, while the two radio buttons arrive as
            // commands in the last lambda. Both routes are needed for the preview to follow each
            // control.
            d.onChange = [&d, preview](int id) {
                if (id == kIdOptionsOperator) preview(d);
            };
            preview(d);
        },
        [&](ui::Dialog& d) {
            SearchState p = preview(d);
            s.op = p.op;
            s.orFlag = p.orFlag;
            return true;
        },
        [preview](ui::Dialog& d, int id) {
            if (id == kIdOptionsAny || id == kIdOptionsAll) preview(d);
            return false;
        });
}

int SearchTextDialog(ui::Widget* owner, ConditionClass& c) {
    // The dialog edits this copy, so Cancel leaves the condition as it was. The operator is
    // clamped because it is used as an index into tables of four entries.
    SearchState s{c.header, c.strings, std::clamp(c.op, 0, 3), c.orFlag};
    // Rebuilds the pane from the state and must run after each change to it. The link targets
    // carry the meaning of a click: "opt:" opens the options, "str:" plus a number counted from 1
    // names a string. It also switches OK off while there are no strings, since such a condition
    // could not test anything.
    auto redraw = [&s](ui::Dialog& d) {
        std::string m = ui::RichLink(Heading(s), "opt:0");
        for (std::size_t i = 0; i < s.strings.size(); ++i) {
            m += "\n";
            if (i) m += ui::RichLink(s.orFlag ? "or" : "and", "opt:1") + " ";
            m += ui::RichLink("'" + s.strings[i] + "'", "str:" + std::to_string(i + 1));
        }
        d.SetText(kIdSearchPane, m);
        d.Enable(ui::IDOK, !s.strings.empty());
    };
    return RunSmall(
        owner, "Specify Search Text",
        ui::Group(0, "Specify Strings That The Content Filter Should Test For",
                  {ui::Row({ui::Field("Check &For This String", ui::Edit(kIdSearchEntry, 0, 240)),
                            ui::Button(kIdSearchAdd, "&Add")}),
                   ui::Label("Currently Specifed Strings (Right Click On The Strings To Remove)"),
                   [] {
                       ui::Ctl pane = ui::RichText(kIdSearchPane, "");
                       pane.height = 140;
                       pane.width = 420;
                       return pane;
                   }()}),
        [&](ui::Dialog& d) {
            d.Enable(kIdSearchAdd, false);
            redraw(d);
            // Add is available only while the entry holds text. The field starts empty, so the
            // button is switched off once by hand above.
            d.onChange = [&d](int id) {
                if (id == kIdSearchEntry) d.Enable(kIdSearchAdd, !d.Text(kIdSearchEntry).empty());
            };
            // A left click acts on the heading and the joining words, both of which open the same
            // options dialog. Clicks on the strings themselves are ignored here; they have the
            // right-click menu below.
            d.onLink = [&s, &d, redraw](int, const std::string& target) {
                if (target.rfind("opt:", 0) != 0) return;
                SearchOptionsDialog(&d, s);
                redraw(d);
            };
            // A string is removed through the menu of a right click on it.
            d.onLinkMenu = [&s, &d, redraw](int, const std::string& target) {
                if (target.rfind("str:", 0) != 0) return;
                // The number follows the four characters of "str:". It counts from 1, so a target
                // without a readable number gives 0 and fails the range check before the erase,
                // which subtracts 1 again.
                const std::size_t n = static_cast<std::size_t>(std::atoi(target.c_str() + 4));
                const int cmd = ui::Tk().TrackPopupMenu(
                    {MenuLine("&Remove", kCmdRemoveString), MenuLine("Remove &All", kCmdRemoveAll)}, -1, -1, {});
                if (cmd == kCmdRemoveString && n >= 1 && n <= s.strings.size())
                    s.strings.erase(s.strings.begin() + static_cast<std::ptrdiff_t>(n - 1));
                if (cmd == kCmdRemoveAll) s.strings.clear();
                redraw(d);
            };
        },
        [&](ui::Dialog& d) {
            // A second guard besides the disabled OK button: a condition without strings is not
            // accepted.
            if (s.strings.empty()) return false;
            c.strings = s.strings;
            c.op = s.op;
            c.orFlag = s.orFlag;
            (void)d;
            return true;
        },
        [&](ui::Dialog& d, int id) {
            // Handles the Add button and returns true on each path, so adding a string or refusing
            // one leaves the dialog open. Other commands are passed on.
            if (id != kIdSearchAdd) return false;
            const std::string text = d.Text(kIdSearchEntry);
            // The message states the limit as a literal number, so a change of
            // kConditionStringsMax has to be made in the text as well.
            if (s.strings.size() >= kConditionStringsMax) {
                ui::Tk().MessageBox(&d, "There is a max of 15 test strings.  You have 15 test strings listed!",
                                    ui::kInfoCaption, ui::MbOk | ui::MbInfo);
                return true;
            }
            if (const std::string p = TestStringProblem(text); !text.empty() && !p.empty()) {
                Info(&d, "Check For This String: " + p);
                return true;
            }
            // The comparison is exact, so strings that differ in case or in blanks count as
            // different, and the text is stored untrimmed. A duplicate is not added, but the field
            // is cleared all the same.
            if (!text.empty() && std::find(s.strings.begin(), s.strings.end(), text) == s.strings.end()) {
                s.strings.push_back(text);
                redraw(d);
            }
            d.SetText(kIdSearchEntry, "");
            d.Enable(kIdSearchAdd, false);
            d.Focus(kIdSearchEntry);
            return true;
        });
}

// ---- the action dialogs

int SendNoteDialog(ui::Widget* owner, RuleClass& rule, int action, const std::string& domain) {
    // The parameter of a note is a list of items in fixed order: "to <...>", "from <...>",
    // "subject <...>", optionally the attachment line, an empty item, and then the lines of the
    // text. Setup takes this apart and accept puts it together, so the two have to be changed as a
    // pair.
    const std::vector<std::string> items = ItemsOf(rule, action);
    // Returns what stands between the first '<' and the last '>', or nothing if they are missing
    // or in the wrong order. Taking the outermost pair lets a subject contain angle brackets:
    // "subject <a <b> c>" gives "a <b> c".
    auto inner = [](const std::string& item) {
        const std::size_t lt = item.find('<'), gt = item.rfind('>');
        return lt == std::string::npos || gt == std::string::npos || gt < lt ? std::string()
                                                                             : item.substr(lt + 1, gt - lt - 1);
    };
    // Written as it stands when the original message is to be included, and recognised on reading
    // by full equality. Any change to the text would make existing rules show this line as part of
    // the message and leave the box unticked.
    static const std::string kAttach = "x-flag=attach <$COPYOFMESSAGE$, MIME> -X";
    return RunSmall(
        owner, "Send Note...",
        ui::Column({ui::Group(0, "Message Recipient and Subject",
                              {ui::Form({ui::Field("&To:", ui::Edit(kIdField1, 0, 320)),
                                         ui::Field("&From:", ui::Edit(kIdField2, 0, 320)),
                                         ui::Field("&Subject:", ui::Edit(kIdField3, 0, 320))})}),
                    ui::Group(0, "Message Text", {ui::MultiEdit(kIdField4, false)}),
                    ui::Check(kIdField5, "IncludeThe Original Message")}),
        [&](ui::Dialog& d) {
            // Fewer than three items means the note has not been filled in yet, so sender and
            // subject get defaults. The recipient stays empty and must be entered before OK is
            // accepted.
            if (items.size() < 3) {
                d.SetText(kIdField2, "Quillon@" + domain);
                d.SetText(kIdField3, "Quillon Content-Filter Message");
                return;
            }
            d.SetText(kIdField1, inner(items[0]));
            d.SetText(kIdField2, inner(items[1]));
            d.SetText(kIdField3, inner(items[2]));
            // Index of the first text item. It starts at 3 after the addresses and subject, moves
            // on by one for the attachment line and by one more for the empty separator. With both
            // present the text starts at item 5. One empty item at most is skipped, so a blank
            // first line of the text itself survives.
            std::size_t body = 3;
            if (items.size() > 3 && items[3] == kAttach) {
                d.SetChecked(kIdField5, true);
                ++body;
            }
            if (body < items.size() && items[body].empty()) ++body;
            d.SetText(kIdField4, JoinLines(items, body));
        },
        [&](ui::Dialog& d) {
            const std::string to = d.Text(kIdField1), from = d.Text(kIdField2), subject = d.Text(kIdField3);
            if (to.empty() || from.empty() || subject.empty()) {
                Info(&d, "Please Complete All Information!", "Program Info");
                return false;
            }
            std::vector<std::string> next{"to <" + to + ">", "from <" + from + ">", "subject <" + subject + ">"};
            if (d.Checked(kIdField5)) next.push_back(kAttach);
            // The separator is written even when there is no text, so the reader can drop exactly
            // one empty item without losing a blank line the user typed.
            next.push_back("");
            for (const std::string& line : Lines(d.Text(kIdField4))) next.push_back(line);
            if (!ItemsFit(d, "Send Note", next)) return false;
            SetParameter(rule, action, next);
            return true;
        });
}

// The account lines "address (full name)" of the user database, empty when it cannot be loaded.
std::vector<std::string> AccountLines(const SifterContext& ctx) {
    std::vector<std::string> lines;
    int error = 0;
    // Without the library there are no suggestions, but the copy dialog still works with typed
    // addresses. After a successful load the function must reach the unload at its end; the lines
    // are copies and outlast it.
    if (!LoadUserLibrary(error, ctx.paths.userLibrary, true)) return lines;
    const UserDbApi& api = UserDb();
    // Set before the first user is asked for, so that the walk below already runs with this
    // setting. The entry point is optional and is tested first.
    if (ctx.paths.workCopy && api.QN_SetIsQNConfig) api.QN_SetIsQNConfig(1);
    // The walk needs all four entry points; if one is missing the list stays empty. Handles are
    // followed from the first user on until -1 marks the end.
    if (api.QN_GetFirstUser && api.QN_GetNextUser && api.QN_GetEmail && api.QN_GetFullName) {
        for (int h = api.QN_GetFirstUser(); h != -1; h = api.QN_GetNextUser(h)) {
            char email[QN_EMAIL_SIZE] = {}, name[QN_FULLNAME_SIZE] = {};
            api.QN_GetEmail(h, email);
            api.QN_GetFullName(h, name);
            lines.push_back(std::string(email) + " (" + name + ")");
        }
    }
    UnloadUserLibrary();
    return lines;
}

int CopyToDialog(ui::Widget* owner, const SifterContext& ctx, RuleClass& rule, int action) {
    const std::vector<std::string> accounts = AccountLines(ctx);
    // Keeps the buttons in step with the list: OK needs at least one address, Remove needs a
    // selected one. It has to run after each change to the list or its selection.
    auto refresh = [](ui::Dialog& d) {
        d.Enable(ui::IDOK, !d.List(kIdField1).items.empty());
        d.Enable(kIdButton1, !d.List(kIdField1).selected.empty());
    };
    return RunSmall(
        owner, "Copy Message To...",
        ui::Group(0, "Send Copies To These Addresses",
                  {ui::MultiList(kIdField1, 120), ui::Row({ui::Stretch(), ui::Button(kIdButton1, "&Remove")}),
                   ui::Row({ui::ComboEdit(kIdField2, 300), ui::Button(kIdButton2, "&Add")})}),
        [&](ui::Dialog& d) {
            ui::ListData all;
            for (const std::string& a : accounts) all.Add(a);
            std::sort(all.items.begin(), all.items.end());
            d.SetList(kIdField2, all);
            ui::ListData chosen;
            for (const std::string& address : ItemsOf(rule, action)) {
                if (address.empty()) continue;
                // An address of no account is kept as typed (a second domain's account, an outside address).
                std::string line = address;
                for (const std::string& a : all.items)
                    if (HasPrefixNoCase(a, address + " (")) {
                        line = a;
                        break;
                    }
                chosen.Add(line);
            }
            d.SetList(kIdField1, chosen);
            d.onChange = [&d, refresh](int id) {
                if (id == kIdField1) refresh(d);
            };
            refresh(d);
        },
        [&](ui::Dialog& d) {
            std::vector<std::string> next;
            for (const std::string& line : d.List(kIdField1).items) {
                const std::size_t cut = line.find(" (");
                next.push_back(cut == std::string::npos ? line : line.substr(0, cut));
            }
            if (next.empty() || !ItemsFit(d, "Send Copies To These Addresses", next)) return false;
            SetParameter(rule, action, next);
            return true;
        },
        [refresh](ui::Dialog& d, int id) {
            if (id == kIdButton2) {
                const std::string line = Trim(d.Text(kIdField2));
                ui::ListData l = d.List(kIdField1);
                // Adds the typed or chosen line unless it is empty or already listed. The
                // comparison covers the whole line, including the name.
                if (!line.empty() && std::find(l.items.begin(), l.items.end(), line) == l.items.end()) {
                    l.Add(line);
                    // The old selection is dropped before the list is set again, so Remove starts
                    // out disabled until a line is picked.
                    l.selected.clear();
                    d.SetList(kIdField1, l);
                }
                refresh(d);
                return true;
            }
            if (id == kIdButton1) {
                ui::ListData l = d.List(kIdField1);
                std::vector<int> sel = l.selected;
                // Indices are erased from the highest down. Going upwards, each erase would shift
                // the later lines, and the remaining indices would point one line too far.
                std::sort(sel.rbegin(), sel.rend());
                for (int i : sel) l.items.erase(l.items.begin() + i);
                l.selected.clear();
                d.SetList(kIdField1, l);
                refresh(d);
                return true;
            }
            return false;
        });
}

int AddFooterDialog(ui::Widget* owner, RuleClass& rule, int action) {
    const std::vector<ui::FileFilter> filters{{"Text File (*.txt)", "*.txt"}, {"All Files (*.*)", "*"}};
    return RunSmall(
        owner, "Add Footer",
        ui::Group(0, "Enter Your Footer Text Here",
                  {[] {
                       ui::Ctl e = ui::MultiEdit(kIdField1, false);
                       e.limit = 4095;
                       e.width = 420;
                       e.height = 160;
                       return e;
                   }(),
                   ui::Row({ui::Button(kIdButton1, "&Open and Insert Text File"),
                            ui::Button(kIdButton2, "&Save As Text File")})}),
        [&](ui::Dialog& d) { d.SetText(kIdField1, JoinLines(ItemsOf(rule, action))); },
        [&](ui::Dialog& d) {
            const std::vector<std::string> lines = Lines(d.Text(kIdField1));
            // This ends the dialog with OK and yet no change, so a footer cannot be emptied here.
            if (lines.empty()) return true;   // an empty text leaves the footer as it was
            if (!ItemsFit(d, "Footer text", lines)) return false;
            SetParameter(rule, action, lines);
            return true;
        },
        [filters](ui::Dialog& d, int id) {
            if (id == kIdButton1) {
                auto path = ui::Tk().OpenFileName(&d, "Open", filters, "");
                if (!path) return true;
                std::ifstream in(*path);
                if (!in) {
                    ui::Tk().MessageBox(&d, "Could not open file...\r\n\r\nOperation aborted!", ui::kErrorCaption,
                                        ui::MbOk | ui::MbError);
                    return true;
                }
                std::string line, text;
                while (std::getline(in, line)) text += TrimRight(line, "\r") + "\r\n";
                d.SetText(kIdField1, text);
                return true;
            }
            if (id == kIdButton2) {
                auto path = ui::Tk().SaveFileName(&d, "Save As", filters, "");
                if (!path) return true;
                // Binary mode writes the text of the control byte for byte, without translating
                // its line ends. A stream that failed to open also fails the output below, so one
                // test covers both cases.
                std::ofstream out(*path, std::ios::binary);
                if (!(out << d.Text(kIdField1)))
                    ui::Tk().MessageBox(&d, "Could not open file...\r\n\r\nOperation aborted!", ui::kErrorCaption,
                                        ui::MbOk | ui::MbError);
                return true;
            }
            return false;
        });
}

// Header name and value (add header) or the host and address (SMS): two entries.
int TwoItemDialog(ui::Widget* owner, RuleClass& rule, int action, bool sms) {
    // Both uses store two items in the same order, the name or host first and the value or address
    // second. The sms flag changes the labels, the messages and the check of the first item;
    // loading and storing are shared.
    const std::vector<std::string> items = ItemsOf(rule, action);
    ui::Ctl body =
        sms ? ui::Group(0, "SMS Gateway Server Configuration",
                        {ui::Field("SMS Gateway &Host", ui::Edit(kIdField1, 0, 280)),
                         ui::Label("Enter the host name or IP address of your SMS gateway server."),
                         ui::Field("&Forward Message To", ui::Edit(kIdField2, 0, 280)),
                         ui::Label("Ex: 5551234567@sms.example.com, the phone number at the gateway's mail domain."),
                         ui::Label("The original message subject and sender and other headers are maintained when "
                                   "the message is forwarded to the SMS gateway host.  The message body is ignored.")})
            : ui::Group(0, "Add Header",
                        {ui::Field("Header &Name", ui::Edit(kIdField1, 0, 280)),
                         ui::Label("Ex: X-Subject, X-From, etc..  This is the name of the header to add."),
                         ui::Field("Header &Value", ui::Edit(kIdField2, 0, 280)),
                         ui::Label("This is the value that the new header will contain.")});
    return RunSmall(
        owner, sms ? "SMS" : "Add Header", std::move(body),
        [&](ui::Dialog& d) {
            // A new action has no items, so each field is filled only if its item exists.
            if (items.size() > 0) d.SetText(kIdField1, items[0]);
            if (items.size() > 1) d.SetText(kIdField2, items[1]);
        },
        [&](ui::Dialog& d) {
            // Users tend to type a header with its colon. Surrounding blanks go first and then the
            // colon, so " X-Note: " is stored as "X-Note".
            const std::string name = TrimRight(Trim(d.Text(kIdField1)), ":");
            if (name.empty()) {
                Info(&d, sms ? "Please Enter The SMS Gateway Host!" : "Please Enter A Header Name!",
                     "Program Inforamtion");
                return false;
            }
            // The rules for header names apply to the header case alone; a host name is only
            // required not to be empty.
            if (!sms)
                if (const std::string p = HeaderNameProblem(name); !p.empty()) {
                    Info(&d, "Header Name: " + p);
                    return false;
                }
            // The second item is taken as typed, blanks included, and is judged by ItemsFit
            // together with the first.
            const std::vector<std::string> next{name, d.Text(kIdField2)};
            if (!ItemsFit(d, sms ? "SMS" : "Header Value", next)) return false;
            SetParameter(rule, action, next);
            return true;
        });
}

int RemoveHeaderDialog(ui::Widget* owner, RuleClass& rule, int action) {
    const std::vector<std::string> items = ItemsOf(rule, action);
    return RunSmall(
        owner, "Remove Header",
        ui::Group(0, "Remove This Header",
                  {ui::Label("Enter the name of the header you want to remove.  Ex: X-Subject, X-From, etc..."),
                   ui::Edit(kIdField1, 0, 280)}),
        [&](ui::Dialog& d) { d.SetText(kIdField1, items.empty() ? "" : items[0]); },
        [&](ui::Dialog& d) {
            // The same clean-up as when adding a header, so a name typed with its colon is stored
            // in the same form here.
            const std::string name = TrimRight(Trim(d.Text(kIdField1)), ":");
            if (name.empty()) {
                Info(&d, "Please Specify Header Name!");
                return false;
            }
            if (const std::string p = HeaderNameProblem(name); !p.empty()) {
                Info(&d, "Header name: " + p);
                return false;
            }
            SetParameter(rule, action, {name});
            return true;
        });
}

int SkipRulesDialog(ui::Widget* owner, RuleClass& rule, int action) {
    return RunSmall(
        owner, "Skip Rules...",
        ui::Group(0, "Skip Over Rules", {ui::Field("Skip Over &How Many Rules?", ui::Edit(kIdField1, 4, 80))}),
        [&](ui::Dialog& d) { d.SetText(kIdField1, "1"); },
        [&](ui::Dialog& d) {
            const std::string n = Trim(d.Text(kIdField1));
            if (n.empty()) return false;
            // Digits only, so the stored item is a plain count without sign or unit. An empty
            // field just keeps the dialog open, without a message.
            if (n.find_first_not_of("0123456789") != std::string::npos) {
                Info(&d, "Skip Over How Many Rules?: a number of rules, digits only.");
                return false;
            }
            SetParameter(rule, action, {n});
            return true;
        });
}

// The command item: the program and its arguments as the engine splits them.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
    // Joins the parts with single blanks and puts quotes around a part that contains a blank or
    // tab, or is empty, since it would otherwise fall apart or disappear when the line is split.
    // Program "/opt/my scan" with the arguments "-q" and "" gives: "/opt/my scan" -q "".
    std::string line;
    auto add = [&](const std::string& a) {
        if (!line.empty()) line += ' ';
        line += a.empty() || a.find_first_of(" \t") != std::string::npos ? "\"" + a + "\"" : a;
    };
    add(program);
    for (const std::string& a : args) add(a);
    return line;
}

int RunProcessDialog(ui::Widget* owner, RuleClass& rule, int action) {
    // The parameter has two items: three numbers joined by commas (seconds, force to terminate,
    // hidden window) and the command line. "30,1,0" therefore means thirty seconds, terminate
    // forcibly, window visible.
    const std::vector<std::string> items = ItemsOf(rule, action);
    return RunSmall(
        owner, "Run Process",
        ui::Group(0, "Program To Execute",
                  {ui::Row({ui::Field("&Program", ui::Edit(kIdField1, 0, 300)), ui::Button(kIdButton1, "...")}),
                   ui::Label("Enter a complete path to the program you want to execute.  You can use the "
                             "$MESSAGEFILENAME$ macro to pass the name of the message being filtered to the program."),
                   ui::Label("&Arguments, one per line (no shell: each line reaches the program as it stands):"),
                   [] {
                       ui::Ctl e = ui::MultiEdit(kIdField2, false);
                       e.height = 70;
                       return e;
                   }(),
                   ui::Label("Ex:  /opt/scanner/bin/scan   with the argument   $MESSAGEFILENAME$"),
                   ui::Label("While This Process Is Executing, The Server Should Suspend All Operations For:"),
                   ui::Row({ui::Edit(kIdField3, 6, 80), ui::Label("Seconds."), ui::Stretch()}),
                   ui::Check(kIdField4, "&Force Process To Terminate"),
                   ui::Check(kIdField5, "&Run Process In A Hidden Window"),
                   ui::Label("Note:  Specifying zero seconds will suspend server operations until the program has "
                             "terminated.")}),
        [&](ui::Dialog& d) {
            d.SetText(kIdField3, "0");
            // With fewer than two items the action is new, and the default of zero seconds set
            // above stays in place.
            if (items.size() < 2) return;
            // The zeros matter: sscanf leaves a variable alone when its number is missing, so a
            // shorter item such as "30" gives 30 seconds with both boxes clear.
            int seconds = 0, force = 0, hide = 0;
            std::sscanf(items[0].c_str(), "%d,%d,%d", &seconds, &force, &hide);
            d.SetText(kIdField3, std::to_string(seconds));
            d.SetChecked(kIdField4, force > 0);
            d.SetChecked(kIdField5, hide > 0);
            // Undoes what CommandLine did: the first part goes into the program field, the rest
            // are shown one per line, without the quotes that held them together.
            std::vector<std::string> argv = SplitCommandLine(items[1]);
            if (argv.empty()) return;
            d.SetText(kIdField1, argv[0]);
            argv.erase(argv.begin());
            d.SetText(kIdField2, JoinLines(argv));
        },
        [&](ui::Dialog& d) {
            const std::string program = TrimRight(d.Text(kIdField1));
            const std::string seconds = TrimRight(d.Text(kIdField3));
            if (program.empty()) {
                Info(&d, "Please Enter A Program To Run!", "Sifter");
                d.Focus(kIdField1);
                return false;
            }
            if (seconds.empty() || seconds.find_first_not_of("0123456789") != std::string::npos) {
                Info(&d, "Seconds: a number of seconds, digits only.");
                return false;
            }
            std::vector<std::string> args;
            // Each line becomes one argument, with blanks inside it preserved. A blank line
            // between others is an empty argument, while blank lines at the end are dropped by
            // Lines.
            for (const std::string& line : Lines(d.Text(kIdField2))) args.push_back(line);
            for (const std::string& a : args)
                if (a.find('"') != std::string::npos || program.find('"') != std::string::npos) {
                    Info(&d, "Program and arguments cannot hold double quotes: the server could not pass them on.");
                    return false;
                }
            const std::string command = CommandLine(program, args);
            // Passing the seconds through a number drops leading zeros. The order of the three
            // values must match the sscanf in the setup above.
            const std::vector<std::string> next{std::to_string(std::atoi(seconds.c_str())) + "," +
                                                    (d.Checked(kIdField4) ? "1," : "0,") +
                                                    (d.Checked(kIdField5) ? "1" : "0"),
                                                command};
            if (!ItemsFit(d, "Run Process", next)) return false;
            SetParameter(rule, action, next);
            return true;
        },
        [](ui::Dialog& d, int id) {
            // Only the browse button is handled here; cancelling the file choice leaves the
            // program field as it is.
            if (id != kIdButton1) return false;
            auto path = ui::Tk().OpenFileName(&d, "Program", {{"Application", "*"}, {"All Files (*.*)", "*"}}, "");
            if (path) d.SetText(kIdField1, *path);
            return true;
        });
}

}  // namespace

// Returns the new name, or an empty string when the user cancels: the result is set only once a
// name has passed all checks. An accepted name cannot be empty, so the two cases do not get mixed
// up.
std::string RunRenameRuleDialog(ui::Widget* owner, const std::string& name) {
    std::string result;
    RunSmall(
        owner, "Rename Rule",
        ui::Group(0, "New Rule Name", {ui::Label("Enter a new name for this rule."), ui::Edit(kIdField1, 0, 300)}),
        [&](ui::Dialog& d) { d.SetText(kIdField1, name); },
        [&](ui::Dialog& d) {
            const std::string next = Trim(d.Text(kIdField1));
            if (next.empty()) {
                d.Focus(kIdField1);
                return false;
            }
            if (const std::string p = RuleNameProblem(next); !p.empty()) {
                Info(&d, p);
                return false;
            }
            result = next;
            return true;
        });
    return result;
}

// The single way from a clicked link to its dialog, used by both the rule list and the wizard. It
// edits the rule passed in directly and returns the dialog's result, or 0 if none was opened.
// Callers render the description again afterwards whatever the result.
int RunLinkDialog(ui::Widget* owner, const SifterContext& ctx, RuleClass& rule, const RuleLink& link) {
    // The indices come out of a link target and start at -1, so they are checked against the rule
    // here. The dialogs below index without a further check. Testing for a negative value first
    // keeps the cast from turning -1 into a huge number.
    const bool cond = link.condition >= 0 && static_cast<std::size_t>(link.condition) < rule.conditions.size();
    const bool act = link.action >= 0 && static_cast<std::size_t>(link.action) < rule.actions.size();
    switch (link.kind) {
    case kLinkUserHeader: return cond ? UserHeaderDialog(owner, rule.conditions[link.condition]) : 0;
    case kLinkSearchText: return cond ? SearchTextDialog(owner, rule.conditions[link.condition]) : 0;
    case kLinkSize: return cond ? MessageSizeDialog(owner, rule.conditions[link.condition]) : 0;
    case kLinkFileName: return cond ? FileNameDialog(owner, rule.conditions[link.condition]) : 0;
    // The logic and the queue belong to the rule as a whole, so these two links need neither a
    // condition nor an action index.
    case kLinkLogic: return ConditionLogicDialog(owner, rule);
    case kLinkQueue: return QueueInfoDialog(owner, rule);
    case kLinkCopyTo: return act ? CopyToDialog(owner, ctx, rule, link.action) : 0;
    case kLinkFooter: return act ? AddFooterDialog(owner, rule, link.action) : 0;
    case kLinkRemoveHeader: return act ? RemoveHeaderDialog(owner, rule, link.action) : 0;
    case kLinkAddHeader: return act ? TwoItemDialog(owner, rule, link.action, false) : 0;
    case kLinkRunProcess: return act ? RunProcessDialog(owner, rule, link.action) : 0;
    case kLinkSendNote: return act ? SendNoteDialog(owner, rule, link.action, ctx.domain) : 0;
    case kLinkSkipRules: return act ? SkipRulesDialog(owner, rule, link.action) : 0;
    case kLinkSms: return act ? TwoItemDialog(owner, rule, link.action, true) : 0;
    default: return 0;
    }
}

// ---------------------------------------------------------------- wizard

namespace {

// Tests whether the wizard may accept the rule: a name that is not blank, at least one condition
// and one action, a header in each condition, test strings where the operator uses them and a
// parameter where the action type takes one. Ticking a line creates an unfilled entry, and this is
// what makes the user follow its links before OK.
bool IsComplete(const RuleClass& r, const std::string& name) {
    if (Trim(name).empty() || r.conditions.empty() || r.actions.empty()) return false;
    for (const ConditionClass& c : r.conditions) {
        if (c.header.empty()) return false;
        if (OperatorTakesStrings(c.op) && c.strings.empty()) return false;
    }
    for (const ActionClass& a : r.actions)
        if (ActionTakesParameter(a.code) && (!a.parameter || a.parameter->empty())) return false;
    return true;
}

// Builds or changes one rule through two lists of tick boxes and a description with links. A tick
// adds a condition or action to the working copy, a cleared tick removes it, and the links fill in
// the details. Two maps lead from list line to position in the rule, and the wizard numbers run
// parallel to the rule's vectors, so all of these must change together.
class RuleWizard {
public:
    RuleWizard(ui::Widget* owner, const SifterContext& ctx, RuleClass& rule, bool isNew)
        : ctx_(ctx), rule_(rule), work_(rule), isNew_(isNew) {
        // Before any line is assigned each map entry has to be -1; the zero from the member
        // initialisers would mean the first condition or action.
        condMap_.fill(-1);
        actMap_.fill(-1);
        ui::DialogTemplate t;
        t.caption = isNew ? "Create Rule" : "Modify Rule -- " + rule.name;
        ui::Ctl condList = ui::CheckList(kIdConditionKinds, 150);
        ui::Ctl actList = ui::CheckList(kIdActionKinds, 150);
        ui::Ctl pane = ui::RichText(kIdWizardPane, "");
        pane.height = 150;
        t.body = ui::Column(
            {ui::Group(0, "Give This Rule A Name", {ui::Edit(kIdRuleName, 0, 400)}),
             ui::Group(0, "Define New Content Filter Rule",
                       {ui::Label("Select Conditions For This Rule"),
                        ui::Label("Select one or more conditions that will trigger this rule into action."), condList,
                        ui::Label("Select Actions For This Rule"),
                        ui::Label("Select one or more actions that this rule will take."), actList,
                        ui::Label("Rule Description"), pane}),
             OkCancel()});
        t.width = 560;
        dialog_ = ui::Tk().CreateDialog(t, owner);
        ui::ListData conds, acts;
        for (const char* l : kConditionKindLines) conds.Add(l);
        for (const char* l : kActionKindLines) acts.Add(l);
        // An existing rule ticks the lines of its conditions and actions.
        std::array<int, 5> used{};
        int userHeaders = 0;
        std::array<int, 3> counters{};
        for (std::size_t i = 0; i < work_.conditions.size(); ++i) {
            const ConditionClass& c = work_.conditions[i];
            int line = -1;
            if (EqualsNoCase(c.header, "body")) {
                line = c.op == kOpHasAttachment    ? 11
                       : c.op == kOpGreaterThan    ? 12
                       : c.op == kOpAttachmentName ? 13
                       : c.op == kOpSigned         ? 14
                       : c.op == kOpAllMessages    ? 15
                                                   : 10;
            } else if (IsStandardHeader(c.header)) {
                static const char* const kStd[] = {"FROM", "TO", "SUBJECT", "CC", "REPLY-TO"};
                for (int k = 0; k < 5; ++k)
                    if (EqualsNoCase(c.header, kStd[k])) line = k;
            } else if (userHeaders < 5) {
                numbers_.userHeader.resize(work_.conditions.size(), 0);
                numbers_.userHeader[i] = ++userHeaders;
                line = 4 + userHeaders;
            }
            (void)used;
            // A line stands for one condition, and the first one found gets it. A second FROM
            // condition, for example, stays in the rule and its description but has no tick box of
            // its own.
            if (line >= 0 && condMap_[line] < 0) {
                condMap_[line] = static_cast<int>(i);
                conds.selected.push_back(line);
            }
        }
        for (std::size_t i = 0; i < work_.actions.size(); ++i) {
            const int code = work_.actions[i].code;
            int line = -1;
            // The three action types with numbered lines form groups 0 to 2, in the order in which
            // their blocks stand in the list; all others get -1 and are looked up in the table.
            const int group = code == kActAddHeader ? 0 : code == kActRemoveHeader ? 1 : code == kActSendNote ? 2 : -1;
            if (group >= 0) {
                if (counters[group] < 3) {
                    numbers_.actionItem.resize(work_.actions.size(), 0);
                    numbers_.actionItem[i] = ++counters[group];
                    // Block start plus position within the block. The second remove-header action
                    // is group 1 with counter 2, which gives 7 + 3 + 2 - 1 = 11, the line "Delete
                    // A Header Item 2 From Message". A fourth action of a group gets neither
                    // number nor line but stays in the rule.
                    line = 7 + group * 3 + counters[group] - 1;
                }
            } else {
                for (int k = 0; k < 19; ++k)
                    if (kActionKindTypes[k] == code) line = k;
            }
            if (line >= 0 && actMap_[line] < 0) {
                actMap_[line] = static_cast<int>(i);
                acts.selected.push_back(line);
            }
        }
        // The lines were collected in the order of the rule; sorting puts them in list order
        // before they go into the controls and become the first state for comparison.
        std::sort(conds.selected.begin(), conds.selected.end());
        std::sort(acts.selected.begin(), acts.selected.end());
        dialog_->SetList(kIdConditionKinds, conds);
        dialog_->SetList(kIdActionKinds, acts);
        condTicks_ = conds.selected;
        actTicks_ = acts.selected;
        dialog_->SetText(kIdRuleName, work_.name);
        Describe();
        // The callbacks are set after the lists and the name have been filled, so the initial
        // filling does not reach OnChange and cannot add conditions a second time.
        dialog_->onChange = [this](int id) { OnChange(id); };
        // Links edit the working copy, so a detail changed here is also given up if the wizard is
        // cancelled. A target that is not a link gives kind -1 and opens nothing.
        dialog_->onLink = [this](int, const std::string& target) {
            RunLinkDialog(dialog_.get(), ctx_, work_, RuleLink::FromTarget(target));
            Describe();
        };
        dialog_->onCommand = [this](int id) {
            if (id != ui::IDOK) return false;
            return !OnOK();
        };
    }
    int Run() {
        dialog_->Center();
        const int r = dialog_->RunModal();
        // The one place where the caller's rule is written. Any other result drops the working
        // copy with the wizard.
        if (r == ui::IDOK) rule_ = work_;
        return r;
    }

private:
    void Describe() { dialog_->SetText(kIdWizardPane, DescribeRuleInWizard(work_, numbers_).markup); }

    // Which line's tick changed since the last look.
    static int Toggled(const std::vector<int>& before, const std::vector<int>& now) {
        // Newly ticked lines are looked for first, then cleared ones. One line is reported per
        // call, and -1 means that both states hold the same lines.
        for (int l : now)
            if (std::find(before.begin(), before.end(), l) == before.end()) return l;
        for (int l : before)
            if (std::find(now.begin(), now.end(), l) == now.end()) return l;
        return -1;
    }

    void OnChange(int id) {
        if (id == kIdRuleName) {
            if (!isNew_) dialog_->SetCaption("Modify Rule - " + dialog_->Text(kIdRuleName));
            return;
        }
        if (id != kIdConditionKinds && id != kIdActionKinds) return;
        const bool isCond = id == kIdConditionKinds;
        std::vector<int>& ticks = isCond ? condTicks_ : actTicks_;
        const std::vector<int> now = dialog_->List(id).selected;
        const int line = Toggled(ticks, now);
        // No difference, for instance when the selected line moved without a tick changing or when
        // the list was set back to its previous ticks.
        if (line < 0) return;
        const bool ticked = std::find(now.begin(), now.end(), line) != now.end();
        if (ticked) {
            const std::size_t count = isCond ? work_.conditions.size() : work_.actions.size();
            // The engine reads 14 conditions and 14 actions per rule.
            if (count >= static_cast<std::size_t>(isCond ? kRuleConditionKeys : kRuleActionKeys)) {
                Info(dialog_.get(), std::string("A rule holds at most 14 ") + (isCond ? "conditions." : "actions."));
                // Puts back the ticks from before the click, because the refused line has no entry
                // in the rule. The stored ticks are left as they were, so a change event caused by
                // this refill finds no difference and ends early.
                ui::ListData l = dialog_->List(id);
                l.selected = ticks;
                dialog_->SetList(id, l);
                return;
            }
            if (isCond) AddCondition(line);
            else AddAction(line);
        } else {
            if (isCond) RemoveCondition(line);
            else RemoveAction(line);
        }
        // Remembered only after the rule has been changed, so the next call compares against a
        // state that rule and list both reflect.
        ticks = now;
        Describe();
    }

    void AddCondition(int line) {
        static const char* const kStd[] = {"FROM", "TO", "SUBJECT", "CC", "REPLY-TO"};
        static const int kOps[] = {kOpContains, kOpHasAttachment, kOpGreaterThan, kOpAttachmentName, kOpSigned,
                                   kOpAllMessages};
        ConditionClass c;
        // A user defined header starts out empty and must be named through its link; until then
        // IsComplete refuses the rule.
        c.header = line < 5 ? kStd[line] : line < 10 ? "" : "BODY";
        c.op = line < 10 ? kOpContains : kOps[line - 10];
        work_.conditions.push_back(c);
        numbers_.userHeader.resize(work_.conditions.size(), 0);
        numbers_.userHeader.back() = line >= 5 && line < 10 ? line - 4 : 0;
        // New entries go to the end of the rule, whatever their line, so the order in the rule is
        // the order of ticking.
        condMap_[line] = static_cast<int>(work_.conditions.size()) - 1;
    }
    void AddAction(int line) {
        ActionClass a;
        a.code = kActionKindTypes[line];
        work_.actions.push_back(a);
        numbers_.actionItem.resize(work_.actions.size(), 0);
        numbers_.actionItem.back() = line >= 7 && line <= 15 ? (line - 7) % 3 + 1 : 0;
        actMap_[line] = static_cast<int>(work_.actions.size()) - 1;
    }
    template <typename T, std::size_t N>
    static void Remove(std::vector<T>& items, std::vector<int>& numbers, std::array<int, N>& map, int line) {
        // Shared by conditions and actions: takes the entry out of the rule and of the numbers,
        // then repairs the map. The numbers may be shorter than the items, hence the separate
        // range check.
        const int index = map[static_cast<std::size_t>(line)];
        if (index < 0) return;
        items.erase(items.begin() + index);
        if (static_cast<std::size_t>(index) < numbers.size()) numbers.erase(numbers.begin() + index);
        map[static_cast<std::size_t>(line)] = -1;
        // Entries behind the removed one have moved up by one. With positions 0, 1 and 2 mapped
        // and 1 removed, the map entry 2 becomes 1. Without this, a later untick would delete the
        // wrong item. Unused entries are -1 and stay untouched.
        for (int& m : map)
            if (m > index) --m;
    }
    void RemoveCondition(int line) { Remove(work_.conditions, numbers_.userHeader, condMap_, line); }
    void RemoveAction(int line) { Remove(work_.actions, numbers_.actionItem, actMap_, line); }

    bool OnOK() {
        const std::string name = Trim(dialog_->Text(kIdRuleName));
        if (!IsComplete(work_, name)) {
            Info(dialog_.get(),
                 "There is some incomplete information.  Please supply all information or press 'Cancel'.");
            return false;
        }
        // The trimmed name goes into the working copy before the round-trip check, so that the
        // check sees the rule as it would be saved. If it fails, only the copy has changed and the
        // wizard stays open.
        work_.name = name;
        if (const std::string p = RuleRoundTripProblem(work_); !p.empty()) {
            Info(dialog_.get(), p);
            return false;
        }
        return true;
    }

    const SifterContext& ctx_;
    // The caller's rule, held by reference; it has to exist until Run has returned.
    RuleClass& rule_;
    RuleClass work_;   // edited; the rule itself changes only on OK
    bool isNew_;
    WizardNumbers numbers_;
    // Position in work_.conditions for each line of the list, -1 for a line without a tick.
    // actMap_ does the same for the actions.
    std::array<int, 16> condMap_{};
    std::array<int, 19> actMap_{};
    // The ticks as last handled. The change event does not say which line was clicked, so Toggled
    // compares the list with these.
    std::vector<int> condTicks_, actTicks_;
    // Declared last and therefore destroyed first, so the callbacks, which use the members above,
    // go away before those members do.
    std::unique_ptr<ui::Dialog> dialog_;
};

}  // namespace

// Returns the dialog's result. The rule is changed only for ui::IDOK, so a caller may pass a rule
// that is already in its list.
int RunRuleDialog(ui::Widget* owner, const SifterContext& ctx, RuleClass& rule, bool isNew) {
    RuleWizard w(owner, ctx, rule, isNew);
    return w.Run();
}

// ---------------------------------------------------------------- rule list

int RunAboutDialog(ui::Widget* owner) {
    ui::DialogTemplate t;
    t.caption = "About Sifter";
    t.body = ui::Column({ui::Label("Sifter Version 1.0"), ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "OK")})});
    t.width = 260;
    auto d = ui::Tk().CreateDialog(t, owner);
    return d->RunModal();
}

// Loads the rule file and builds the main dialog around it. From here on file_ is what the buttons
// and links change; the disk is not touched until OK.
RuleListDialog::RuleListDialog(SifterContext ctx) : ctx_(std::move(ctx)) {
    file_ = ReadRuleFile(ctx_.paths.ruleFile);
    ui::DialogTemplate t;
    t.caption = kSifterCaption;
    ui::Ctl pane = ui::RichText(kIdRulePane, "");
    pane.height = 130;
    pane.width = 520;
    t.body = ui::Column(
        {ui::Group(0, "Existing Content Filter Rules and Settings",
                   {ui::Check(kIdEngine, "&Enable Content Filtering Engine"),
                    ui::Label("When active, the content filtering system will test all new messages using the rules "
                              "specified below and perform the requested action if a match is made.")}),
         ui::Group(0, "Existing Content Filtering Rules",
                   {ui::Row({ui::CheckList(kIdRuleList, 160),
                             ui::Column({ui::Button(kIdNewRule, "&New Rule"), ui::Button(kIdEditRule, "Edit &Rule"),
                                         ui::Button(kIdCopyRule, "&Copy Rule"),
                                         ui::Button(kIdDeleteRule, "&Delete Rule"),
                                         ui::Button(kIdMoveUp, "Move &Up"), ui::Button(kIdMoveDown, "Move Do&wn"),
                                         ui::Stretch()})}),
                    ui::Label("Click the checkbox to the left of each rule to enable/disable it."),
                    ui::Label("Rule Description:  ", kIdRuleLabel), pane}),
         OkCancel()});
    t.width = 600;
    dialog_ = ui::Tk().CreateDialog(t, nullptr);
    // The engine box has to be set before the first OnRuleSelChange, which reads it to decide
    // whether a description is shown. ShowDisabled comes after that call because the call switches
    // buttons on by selection.
    dialog_->SetChecked(kIdEngine, file_.enableAll);
    RefillRuleList(file_.rules.empty() ? -1 : 0);
    OnRuleSelChange();
    if (!file_.enableAll) ShowDisabled();
    // RefillRuleList sets refilling_ while it works. Without that test, a half-filled list could
    // be read back as the rules' switches.
    dialog_->onChange = [this](int id) {
        if (id == kIdRuleList && !refilling_) OnRuleSelChange();
    };
    // Links in this pane change the selected rule in memory at once, without a working copy of the
    // whole rule; the small dialogs themselves leave it alone on Cancel.
    dialog_->onLink = [this](int, const std::string& target) {
        const int sel = Selected();
        if (sel < 0) return;
        RunLinkDialog(dialog_.get(), ctx_, file_.rules[static_cast<std::size_t>(sel)].rule,
                      RuleLink::FromTarget(target));
        DescribeSelectedRule();
    };
    dialog_->onWindowMenu = [this](int x, int y) {
        ui::MenuItem about;
        about.text = "&About Sifter...";
        about.command = kAboutCommand;
        const std::vector<ui::MenuItem> items = {ui::MenuItem::Separator(), about};
        if (ui::Tk().TrackPopupMenu(items, x, y, {}) == kAboutCommand) RunAboutDialog(dialog_.get());
    };
    dialog_->onCommand = [this](int id) {
        switch (id) {
        // OnOK returns true once everything is written, and the negation turns that into "let the
        // dialog close". The other known commands return true, so the dialog stays open after
        // them.
        case ui::IDOK: return !OnOK();
        case kIdEngine: OnEnableEngine(); return true;
        case kIdNewRule: OnNewRule(); return true;
        case kIdEditRule: OnModifyRule(); return true;
        case kIdCopyRule: OnCopyRule(); return true;
        case kIdDeleteRule: OnDeleteRule(); return true;
        case kIdMoveUp: OnMoveUp(); return true;
        case kIdMoveDown: OnMoveDown(); return true;
        default: return false;
        }
    };
    if (ui::ListBox* box = dialog_->ListBoxOf(kIdRuleList)) {
        box->onContextMenu = [this](int x, int y) {
            if (Selected() < 0) return;
            const int cmd = ui::Tk().TrackPopupMenu(
                {MenuLine("&Modify", kCmdModify), MenuLine("&Delete", kCmdDelete), MenuLine("&Copy", kCmdCopy),
                 MenuLine("&Rename", kCmdRename)}, x, y,
                {});
            if (cmd == kCmdModify) OnModifyRule();
            if (cmd == kCmdDelete) OnDeleteRule();
            if (cmd == kCmdCopy) OnCopyRule();
            if (cmd == kCmdRename) OnRenameRule();
        };
        // Return on the list opens the selected rule for editing; other keys are passed on.
        box->onKey = [this](int key) {
            if (key != ui::KeyReturn) return false;
            OnModifyRule();
            return true;
        };
    }
}

RuleListDialog::~RuleListDialog() = default;

int RuleListDialog::Run() {
    dialog_->Center();
    return dialog_->RunModal();
}

// The highlighted rule, or -1. This is not the same as List().selected, which for this list holds
// the ticked lines. The range check covers the time when the list box and file_.rules differ in
// length, such as after a delete and before the refill.
int RuleListDialog::Selected() const {
    ui::ListBox* box = dialog_->ListBoxOf(kIdRuleList);
    if (!box) return -1;
    const std::vector<int> sel = box->Selected();
    return sel.empty() || static_cast<std::size_t>(sel.front()) >= file_.rules.size() ? -1 : sel.front();
}

// Rebuilds the list from file_.rules and must follow each change to the number, order or names of
// the rules. An index out of range selects the last rule; with no rules the result is -1 and
// nothing is selected. Callers go on with OnRuleSelChange to update buttons and description, since
// change events are ignored during the refill.
void RuleListDialog::RefillRuleList(int select) {
    refilling_ = true;
    ui::ListData l;
    for (std::size_t i = 0; i < file_.rules.size(); ++i) {
        l.Add(file_.rules[i].rule.name);
        if (file_.rules[i].enabled) l.selected.push_back(static_cast<int>(i));
    }
    dialog_->SetList(kIdRuleList, l);
    if (select < 0 || static_cast<std::size_t>(select) >= file_.rules.size())
        select = static_cast<int>(file_.rules.size()) - 1;
    if (ui::ListBox* box = dialog_->ListBoxOf(kIdRuleList); box && select >= 0) box->Select(select, true);
    described_ = select;
    refilling_ = false;
}

// Takes the ticks over into the rules by position, then updates buttons, label and description.
// Because positions are matched, the list must already show the current order: called after a move
// or delete without a refill, it would give the switches to the wrong rules.
void RuleListDialog::OnRuleSelChange() {
    // The check marks are the rules' switches.
    const std::vector<int> checked = dialog_->List(kIdRuleList).selected;
    for (std::size_t i = 0; i < file_.rules.size(); ++i)
        file_.rules[i].enabled = std::find(checked.begin(), checked.end(), static_cast<int>(i)) != checked.end();
    const int sel = Selected();
    const bool any = !file_.rules.empty();
    dialog_->Enable(kIdEditRule, any && sel >= 0);
    dialog_->Enable(kIdCopyRule, any && sel >= 0);
    dialog_->Enable(kIdDeleteRule, any && sel >= 0);
    // The first rule cannot move up and the last cannot move down. Adding 1 to the index instead
    // of subtracting 1 from the size avoids an unsigned underflow for an empty list.
    dialog_->Enable(kIdMoveUp, sel > 0);
    dialog_->Enable(kIdMoveDown, sel >= 0 && static_cast<std::size_t>(sel) + 1 < file_.rules.size());
    if (sel >= 0) {
        const RuleNode& n = file_.rules[static_cast<std::size_t>(sel)];
        // Names of up to 30 characters are shown whole; a longer one is cut to its first 30 with
        // three dots added. Only the label is shortened, not the rule's name.
        const std::string name = n.rule.name.size() < 31 ? n.rule.name : n.rule.name.substr(0, 30) + "...";
        dialog_->SetText(kIdRuleLabel,
                         "Rule Description:  " + name + (n.enabled ? " (Enabled)" : " (Disabled)"));
        described_ = sel;
    } else {
        dialog_->SetText(kIdRuleLabel, "Rule Description:  ");
    }
    // While the engine is off, the pane keeps the text set by ShowDisabled.
    if (dialog_->Checked(kIdEngine)) DescribeSelectedRule();
}

void RuleListDialog::DescribeSelectedRule() {
    const int sel = Selected();
    if (sel < 0) {
        dialog_->SetText(kIdRulePane, ui::RichEscape("\n\n\n\t\t\tThere is no rule selected"));
        return;
    }
    dialog_->SetText(kIdRulePane, DescribeRule(file_.rules[static_cast<std::size_t>(sel)].rule).markup);
}

// Locks the list and its buttons and replaces the description, which also takes away its links.
// The rules and their own switches are not changed, so turning the engine on again restores the
// former picture.
void RuleListDialog::ShowDisabled() {
    for (int id : {kIdMoveUp, kIdMoveDown, kIdEditRule, kIdCopyRule, kIdDeleteRule, kIdNewRule, kIdRuleList})
        dialog_->Enable(id, false);
    dialog_->SetText(kIdRulePane, ui::RichEscape("\n\n\n\t\t\tAll rules disabled"));
}

void RuleListDialog::OnEnableEngine() {
    file_.enableAll = dialog_->Checked(kIdEngine);
    if (!file_.enableAll) {
        ShowDisabled();
        return;
    }
    // Only the list and New Rule are switched on without condition. The other buttons depend on
    // the selected rule and are set by OnRuleSelChange.
    dialog_->Enable(kIdRuleList, true);
    dialog_->Enable(kIdNewRule, true);
    described_ = -1;
    OnRuleSelChange();
}

std::string RuleListDialog::ProposedName() const {
    // Starts one above the number of rules and counts up until the name is free, ignoring case:
    // with three rules "New Rule #4" is tried first, then "New Rule #5". The loop ends because a
    // finite list cannot hold all numbers.
    for (std::size_t n = file_.rules.size() + 1;; ++n) {
        const std::string name = "New Rule #" + std::to_string(n);
        bool taken = false;
        for (const RuleNode& r : file_.rules) taken = taken || EqualsNoCase(r.rule.name, name);
        if (!taken) return name;
    }
}

void RuleListDialog::OnNewRule() {
    // The rule is built outside the list and added only after OK, so a cancelled wizard leaves no
    // trace. A new rule goes to the end, enabled, and becomes the selected one.
    RuleNode node;
    node.rule.name = ProposedName();
    if (RunRuleDialog(dialog_.get(), ctx_, node.rule, true) != ui::IDOK) return;
    node.enabled = true;
    file_.rules.push_back(std::move(node));
    RefillRuleList(static_cast<int>(file_.rules.size()) - 1);
    OnRuleSelChange();
}

void RuleListDialog::OnModifyRule() {
    const int sel = Selected();
    if (sel < 0) return;
    // The result is not needed: after Cancel the wizard has left the rule as it was, and the
    // refill then shows the same state again.
    RunRuleDialog(dialog_.get(), ctx_, file_.rules[static_cast<std::size_t>(sel)].rule, false);
    RefillRuleList(sel);
    OnRuleSelChange();
}

void RuleListDialog::OnCopyRule() {
    const int sel = Selected();
    if (sel < 0) return;
    // Copied by value before the insert, which may move the vector's elements. The copy takes over
    // the enabled switch too and is placed and selected directly below its original.
    RuleNode copy = file_.rules[static_cast<std::size_t>(sel)];
    copy.rule.name = "Copy of " + copy.rule.name;
    file_.rules.insert(file_.rules.begin() + sel + 1, std::move(copy));
    RefillRuleList(sel + 1);
    OnRuleSelChange();
}

void RuleListDialog::OnDeleteRule() {
    const int sel = Selected();
    if (sel < 0) return;
    const std::string question = "Delete rule \"" + file_.rules[static_cast<std::size_t>(sel)].rule.name + "\"?";
    if (ui::Tk().MessageBox(dialog_.get(), question, "Conformation", ui::MbYesNo | ui::MbWarning) != ui::IDYES)
        return;
    file_.rules.erase(file_.rules.begin() + sel);
    // Keeps the position, so the rule that followed is selected. Deleting the last of three rules,
    // index 2, gives min(2, 1) = 1, the new last one.
    RefillRuleList(file_.rules.empty() ? -1 : std::min(sel, static_cast<int>(file_.rules.size()) - 1));
    described_ = -1;
    OnRuleSelChange();
}

void RuleListDialog::OnRenameRule() {
    const int sel = Selected();
    if (sel < 0) return;
    RuleClass& r = file_.rules[static_cast<std::size_t>(sel)].rule;
    const std::string name = RunRenameRuleDialog(dialog_.get(), r.name);
    // An empty result means the dialog was cancelled; an unchanged name needs no refill.
    if (name.empty() || name == r.name) return;
    r.name = name;
    RefillRuleList(sel);
    OnRuleSelChange();
}

void RuleListDialog::OnMoveUp() {
    const int sel = Selected();
    if (sel <= 0) return;
    // Swaps whole nodes, so the enabled switch travels with its rule, and the selection then
    // follows it to the new place. Order matters here: there are actions that skip the following
    // rules or stop processing.
    std::swap(file_.rules[static_cast<std::size_t>(sel)], file_.rules[static_cast<std::size_t>(sel - 1)]);
    RefillRuleList(sel - 1);
    OnRuleSelChange();
}

void RuleListDialog::OnMoveDown() {
    const int sel = Selected();
    if (sel < 0 || static_cast<std::size_t>(sel) + 1 >= file_.rules.size()) return;
    // The check above guarantees that a rule below exists, so sel + 1 is a valid index.
    std::swap(file_.rules[static_cast<std::size_t>(sel)], file_.rules[static_cast<std::size_t>(sel + 1)]);
    RefillRuleList(sel + 1);
    OnRuleSelChange();
}

// Saves in a fixed order: take over the switches, ask about unreadable parts and back up the old
// file, write the rules, then write the semaphore. A false result at any step leaves the dialog
// open with the rules still in memory.
bool RuleListDialog::OnOK() {
    // The check marks are the switches, also when no line was selected since.
    const std::vector<int> checked = dialog_->List(kIdRuleList).selected;
    for (std::size_t i = 0; i < file_.rules.size(); ++i)
        file_.rules[i].enabled = std::find(checked.begin(), checked.end(), static_cast<int>(i)) != checked.end();
    file_.enableAll = dialog_->Checked(kIdEngine);
    const std::string& path = ctx_.paths.ruleFile;
    // Saving writes the rules as held in memory, so parts that could not be read would be missing
    // from the new file. The user sees up to eight of them and has to agree first.
    if (!file_.unread.empty()) {
        std::string text = "Parts of the rule file could not be read and would be lost by saving:\r\n";
        for (std::size_t i = 0; i < file_.unread.size() && i < 8; ++i) text += "  " + file_.unread[i] + "\r\n";
        text += "\r\nThe old file is kept as " + path + ".bak.  Save anyway?";
        if (ui::Tk().MessageBox(dialog_.get(), text, ui::kQuestionCaption, ui::MbYesNo | ui::MbQuestion) != ui::IDYES)
            return false;
        const std::optional<std::string> old = plat::ReadFile(path);
        // The back-up must succeed before the rule file is replaced; if it cannot be written,
        // saving stops while the old file is still in place.
        if (old && !plat::AtomicReplace(path + ".bak", *old)) {
            Info(dialog_.get(), "The back-up " + path + ".bak could not be written; nothing was saved.",
                 ui::kErrorCaption);
            return false;
        }
    }
    if (!WriteRuleFile(path, file_)) {
        Info(dialog_.get(), "The rule file " + path + " could not be written; nothing was saved.", ui::kErrorCaption);
        return false;
    }
    // Written after the rule file, so that the new rules are already on disk when the server is
    // told. For SIFTER.INI this is an empty SIFTER.SEM beside it. If it fails, the rules are
    // nevertheless saved, and the message says so.
    if (!plat::AtomicReplace(SemaphorePath(path), "")) {
        Info(dialog_.get(), "The rules were saved, but the server could not be told (" + SemaphorePath(path) +
                                " could not be written).",
             ui::kErrorCaption);
        return false;
    }
    file_.unread.clear();
    return true;
}

}  // namespace qn
