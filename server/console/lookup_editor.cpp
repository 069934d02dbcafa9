/*
 * Looks up a host name with two independent asynchronous DNS queries, one for its address and one
 * for its mail exchangers. CmLookup checks the input and sends them; the replies come back as
 * WM_SOCKETNOTIFY to this object's own window, where WindowProc tells them apart by socket handle.
 * pending_ covers the address query alone: it keeps the lookup button disabled, makes closing ask
 * first, and tells the time limit whether there is a failure to report. The MX reply just fills
 * its list.
 */
#include "server/console/lookup_editor.h"

#include <cstdio>

#include "foundation/setup.h"
#include "server/sessions/ip_cache.h"
#include "server/sessions/session_kind.h"
#include "server/sessions/tcp_wnd.h"

namespace qn {
namespace {

namespace ui = plat::ui;

constexpr int kLookupButton = 2150, kDomainNameField = 2151, kDomainIpField = 2152, kAddToCache = 2153,
              kNameField = 2154, kMxList = 2155;
constexpr unsigned kLimitTimer = 1;

// Empty for 0 and for codes without a text, which lets the callers choose their own wording or add
// no line.
std::string RcodeText(int rcode) {
    switch (rcode) {
    case 1: return std::string(TableText(10108, "Name server reports incorrect packet format."));
    case 2: return std::string(TableText(10109, "The name server reports that it is having technical problems."));
    case 3: return std::string(TableText(10110, "Name server reports domain name unknown."));
    case 4: return std::string(TableText(10111, "Name server doesn't support MX queries."));
    case 5: return std::string(TableText(10112, "The name server refuses to honor queries from this location."));
    default: return {};
    }
}

}  // namespace

std::string MxLine(int preference, const std::string& owner, const std::string& exchange) {
    // The buffer holds two names of the largest decoded length plus the fixed text; snprintf cuts
    // off anything longer. The preference is padded to three digits, so 5 gives "P=005".
    char line[kDnsDecodedNameMax * 2 + 32];
    std::snprintf(line, sizeof line, "P=%03d D=%s MX=[%s]", preference, owner.c_str(), exchange.c_str());
    return line;
}

// A message that is not a response gives no lines. An error code does not end the work: code 3
// with no answers gives both the "unknown" line and the "no records" line. Answers of other types
// are skipped, so a reply holding just a CNAME leaves the list empty.
std::vector<std::string> MxReplyLines(const DnsReply& reply) {
    std::vector<std::string> lines;
    if (!reply.response) return lines;
    if (reply.rcode != 0) {
        std::string text = RcodeText(reply.rcode);
        if (!text.empty()) lines.push_back(text);
    }
    if (reply.answerCount == 0) {
        lines.push_back(std::string(TableText(10107, "Name server has no records for this domain.")));
        return lines;
    }
    for (const DnsRecord& r : reply.answers)
        if (r.type == kDnsTypeMx) lines.push_back(MxLine(r.preference, r.owner, r.data));
    return lines;
}

LookupEditor::LookupEditor(const Setup& setup, ui::Widget* owner, const std::string& resolverConf,
                           LiveIpCache* ipCache)
    : setup_(setup), resolverConf_(resolverConf), ipCache_(ipCache) {
    // The window must exist before a query is sent, as its handle receives the socket notices and
    // the timer.
    Create();
    addToCache_ = setup.GetYesNo(setting::kDomainAddLookupToCache);
    ui::DialogTemplate t;
    t.resource = 2199;
    t.caption = "Lookup Host";
    t.width = 520;
    t.height = 420;
    t.body = ui::Column({
        ui::Group(0, "Host Information",
                  {ui::Label("Enter A Domain Name To Resolve"), ui::Edit(kNameField, kLookupNameWidth, 300),
                   ui::Check(kAddToCache, "&Add Results To IP Cache"),
                   ui::Field("Domain Name", ui::Edit(kDomainNameField, kLookupNameWidth, 300)),
                   ui::Field("Domain IP", ui::Edit(kDomainIpField, kLookupIpWidth, 160))}),
        ui::Group(0, "MX-Record Results", {ui::List(kMxList, 140)}),
        ui::Row({ui::Stretch(), ui::DefButton(kLookupButton, "&Lookup!"), ui::Button(ui::IDOK, "&Close")}),
    });
    dialog_ = ui::Tk().CreateDialog(t, owner);
    dialog_->SetChecked(kAddToCache, addToCache_);
    dialog_->onCommand = [this](int id) {
        if (id == kLookupButton) {
            CmLookup();
            return true;
        }
        return false;
    };
    dialog_->onCanClose = [this] {
        // A running MX query alone does not hold up the closing.
        if (!pending_) return true;
        int answer = ui::Tk().MessageBox(
            dialog_.get(),
            std::string(TableText(8020, "Closing this dialog box will cancel a pending host resolution.\r\n\r\nAre "
                                        "you sure you want to do this?")),
            ui::kQuestionCaption, ui::MbYesNo | ui::MbQuestion);
        if (answer != ui::IDYES) return false;
        host_.Close();
        // Cleared so that the limit timer, if it still fires, reports no failure for a lookup the
        // user cancelled.
        pending_ = false;
        return true;
    };
    dialog_->onClosed = [this] {
        if (onClosed) onClosed();
    };
    dialog_->Center();
}

// The check box is stored here, while dialog_ is still alive, so the choice is kept however the
// dialog was closed. The queries are closed before the window that receives their notices is
// destroyed.
LookupEditor::~LookupEditor() {
    setup_.SetYesNo(setting::kDomainAddLookupToCache, dialog_->Checked(kAddToCache));
    host_.Close();
    mx_.Close();
    if (Handle()) plat::DestroyWindow(Handle());
}

// A server named in setup wins; otherwise the first name server of the resolver configuration is
// used. The result can be empty, which CmLookup treats as a failure.
std::string LookupEditor::Server() const {
    std::string server = setup_.GetDnsServer();
    return server.empty() ? FirstNameServer(resolverConf_) : server;
}

void LookupEditor::CmLookup() {
    std::string name = dialog_->Text(kNameField);
    if (name.empty()) {
        ui::Tk().MessageBox(dialog_.get(),
                            std::string(TableText(8021, "You must enter a domain name or IP address to resolove.\r\n\r\n"
                                                        "Click OK to continue")),
                            ui::kInfoCaption, ui::MbOk | ui::MbInfo);
        return;
    }
    // Old results go first, so that a failed lookup does not leave the previous host on display.
    dialog_->SetText(kDomainNameField, "");
    dialog_->SetText(kDomainIpField, "");
    dialog_->SetList(kMxList, {});
    // No query is sent and nothing is put in the IP cache on this path.
    if (IsDottedIpv4(name)) {   // an address is its own answer
        dialog_->SetText(kDomainNameField, name);
        dialog_->SetText(kDomainIpField, name);
        return;
    }
    std::string server = Server();
    auto port = static_cast<std::uint16_t>(setup_.GetPortsDnsInt());
    // An empty server short-circuits the test, so Send is not tried without one. HostFailed also
    // serves here, before pending_ or the timer is set.
    if (server.empty() || !host_.Send(Handle(), name, kDnsTypeA, server, port)) {
        HostFailed("The name cannot be looked up: no DNS server is configured, or the name is not a valid host name.");
        return;
    }
    pending_ = true;
    // Keeps a second lookup from being started with the button while the address query runs.
    dialog_->Enable(kLookupButton, false);
    plat::SetTimer(Handle(), kLimitTimer, kLookupLimitMs);
    // Sent only when setup itself names a DNS server; with the fallback from the resolver
    // configuration the MX list stays empty. A failed send is not reported, since the address is
    // the main result.
    if (!setup_.GetDnsServer().empty()) mx_.Send(Handle(), name, kDnsTypeMx, server, port);
}

// Resets the state, the timer and the button before the message box, so the dialog is ready for
// another lookup while the message is up.
void LookupEditor::HostFailed(const std::string& why) {
    pending_ = false;
    host_.Close();
    plat::KillTimer(Handle(), kLimitTimer);
    dialog_->Enable(kLookupButton, true);
    ui::Tk().MessageBox(dialog_.get(), why, "Network Error", ui::MbOk | ui::MbWarning);
}

void LookupEditor::OnHostReply(const DnsReply& reply) {
    pending_ = false;
    plat::KillTimer(Handle(), kLimitTimer);
    dialog_->Enable(kLookupButton, true);
    if (reply.rcode != 0 || reply.answers.empty()) {
        // Code 0 with no answers has no text of its own, so the general wording is used.
        std::string text = RcodeText(reply.rcode);
        ui::Tk().MessageBox(dialog_.get(), text.empty() ? "The name server has no address for this name." : text,
                            "Network Error", ui::MbOk | ui::MbWarning);
        return;
    }
    std::string official = reply.questionName, address;
    for (const DnsRecord& r : reply.answers) {
        if (r.type == kDnsTypeCname) official = r.data;
        if (r.type == kDnsTypeA && address.empty()) {
            address = r.data;
            official = r.owner;
        }
    }
    dialog_->SetText(kDomainNameField, official);
    dialog_->SetText(kDomainIpField, address);
    // A reply with answers but no A record leaves the address empty, and such a result is not
    // cached.
    if (dialog_->Checked(kAddToCache) && !address.empty() && ipCache_)
        ipCache_->Add(official, address, setup_.GetTimeoutsTimeToLiveInt());
}

plat::LRESULT LookupEditor::WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) {
    if (msg == plat::WM_SOCKETNOTIFY) {
        DnsReply reply;
        DnsMatch match;
        if (host_.Pending() && static_cast<plat::SocketHandle>(w) == host_.Handle()) {
            // A false answer leaves the query open to wait for the next notice.
            if (host_.Receive(reply, match)) {
                // Closed before the reply is handled, because OnHostReply may stay in a message
                // box. The reply is a local copy and is still valid afterwards.
                host_.Close();
                OnHostReply(reply);
            }
        } else if (mx_.Pending() && static_cast<plat::SocketHandle>(w) == mx_.Handle()) {
            if (mx_.Receive(reply, match)) {
                mx_.Close();
                ui::ListData lines;
                lines.items = MxReplyLines(reply);
                dialog_->SetList(kMxList, lines);
            }
        }
        // A notice for a socket that matches neither open query is dropped.
        return 0;
    }
    if (msg == plat::WM_TIMER && w == kLimitTimer) {
        // Killed on its first tick to make it a one-shot. Any MX query still open ends here
        // without a message; the user is told only about a missing address.
        plat::KillTimer(Handle(), kLimitTimer);
        mx_.Close();
        if (pending_) HostFailed("The name server did not answer in time.");
        return 0;
    }
    return plat::Window::WindowProc(msg, w, l);
}

}  // namespace qn
