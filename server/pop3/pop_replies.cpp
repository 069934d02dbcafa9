/*
 * Finds a reply text by its number, first among the administrator's replacements in the INI file
 * and then in a constant table. The text goes back with its placeholders unfilled; the header's
 * templates put in the arguments and append CR LF. No lookup is cached here, so a replaceable
 * number is searched for again on each call.
 */
#include "server/pop3/pop_replies.h"

#include <string>

#include "foundation/setup.h"
#include "platform/ini.h"

namespace qn {
namespace {

struct Entry {
    int id;
    // Views a string literal, so PopDefaultText can hand it out without copying.
    std::string_view text;
};

// Placeholders must keep the order and kinds of the callers' arguments: 7223 takes logon name,
// domain, then count.
constexpr Entry kTexts[] = {
    {7200, "+OK %s POP service ready [%d] using %s"},
    {7201, "+OK %s... Recipient ok"},
    {7203, "-ERR that command is valid only in the AUTHORIZATION state!"},
    {7204, "-ERR that command is valid only in the TRANSACTION state!"},
    {7206, "+OK %s... see ya in cyberspace"},
    {7207, "-ERR access denied"},
    {7208, "+OK %s's mailbox has %d total messages (%ld octets)."},
    {7209, "+OK %d %ld"},
    {7211, "%d %ld"},
    {7212, "+OK %ld octets"},
    {7213, "+OK message %d deleted"},
    {7214, "-ERR unknown POP command!"},
    {7216, "Sending TOP of message %d (unbuffered operation, increase latency setting if remote side can't keep up)..."},
    {7217, "%d %s"},
    {7219, "-ERR no such message"},
    {7220, "-ERR no such message, only messages 1 thru %d are present in your inbox"},
    {7221, "+OK"},
    {7222, "+OK %s %s POP Server signing off (mailbox empty)"},
    {7223, "+OK %s %s POP Server signing off (%d messages left)"},
    {7224, "-ERR message %d already marked for deletion"},
    {7233, "-ERR maildrop already locked"},
    {7234, "-ERR sorry, POP server too busy right now.  Try again later."},
    {7235, "-ERR Access denied.  Contact postmaster@%s for more information."},
    {7237, "POP session complete, %ld bytes transferred!"},
    {7238, "POP session abnormally terminated, %ld bytes transferred!"},
    {7240, "+OK %d"},
    {7241, "Sending <%s> to [%s]"},
    {7242, "Connection timed out!"},
};

// Texts a replacement may not change (0 is no text at all).
bool Fixed(int id) { return id == 0 || id == 7211 || id == 7217 || id == 7244; }

// One more than the characters kept: a replacement of 300 is cut to 255.
constexpr std::size_t kCustomTextReadSize = 256;

}  // namespace

std::string_view PopDefaultText(int id) {
    for (const Entry& e : kTexts)
        if (e.id == id) return e.text;
    // A number without an entry, such as 7202, gives an empty view.
    return {};
}

std::string PopTextFor(const Setup* setup, int id) {
    if (setup && !Fixed(id)) {
        // Tests whether a value was found, not whether it holds text.
        if (auto custom = plat::IniFind(setup->MainIniPath(), kPopCustomSection, std::to_string(id)))
            return custom->substr(0, kCustomTextReadSize - 1);
    }
    return std::string(PopDefaultText(id));
}

}  // namespace qn
