// Owns the text half of the remote-configuration protocol: its reply and log
// texts (7600-7628), cutting command lines out of pending input, naming the
// command and taking its argument and value, and finding the end of an
// upload in the received bytes. Used by the remote-configuration session
// (config_session.h) and the fuzz target. Pure functions on text: never
// reads settings, never sends, logs or touches a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qn {

// The client version the server speaks with.
inline constexpr std::string_view kConfigClientVersion = "3.0.1";
// A command line's text is cut to this many characters.
constexpr std::size_t kConfigLineMax = 254;
// A formatted reply or log text is cut to this many characters (before CR LF).
constexpr std::size_t kConfigReplyMax = 255;
// Input waiting for its line feed in command mode; more ends the session.
constexpr std::size_t kConfigPendingMax = 12288;
// The command is the line's first four characters.
constexpr std::size_t kConfigVerbLength = 4;

// Reply and log texts (string-table ids).
enum ConfigText : int {
    kCfgGreeting = 7600,          // "+OK %s QNCONFIG interface ready"
    kCfgVersionRequired = 7601,
    kCfgVersionOk = 7602,
    kCfgUserOk = 7603,
    kCfgVersFirst = 7604,
    kCfgAuthorized = 7605,
    kCfgAccessDenied = 7606,
    kCfgBye = 7607,
    kCfgCompacting = 7608,        // log only
    kCfgReceiving = 7609,         // log only
    kCfgUnknown = 7610,
    kCfgTimedOut = 7611,          // log only
    kCfgTransmissionDone = 7612,  // log only
    kCfgUploadOk = 7613,
    kCfgApplying = 7614,          // log only
    kCfgUpdating = 7615,          // log only
    kCfgToggleSmtp = 7617,        // log only, 7617-7622
    kCfgTogglePop = 7618,
    kCfgToggleSweepbox = 7619,
    kCfgToggleRoundfetch = 7620,
    kCfgToggleTidewell = 7621,
    kCfgToggleHelmsite = 7622,
    kCfgSizeMismatch = 7623,
    kCfgSizeFirst = 7624,
    kCfgExpecting = 7625,
    kCfgAccountAdded = 7626,      // log only, 7626-7628
    kCfgAccountChanged = 7627,
    kCfgAccountDeleted = 7628,
};

// The fixed answer to an accepted SETF.
inline constexpr std::string_view kConfigSendFileLine = "+OK Send file\r\n";
// The answer to an upload of which a part could not be carried out (instead
// of 7613, which would report a failure as success).
inline constexpr std::string_view kConfigFailedText = "-ERR upload applied except the parts that failed: %s";

// The text of id (the string table's when it has one), cut to
// kConfigReplyMax characters after formatting.
std::string ConfigText(int id);
std::string ConfigText(int id, std::string_view arg);
std::string ConfigText(int id, std::string_view arg1, std::string_view arg2);
std::string ConfigText(int id, long long number);
std::string ConfigText(int id, long long number1, long long number2);

enum class ConfigVerb { kVers, kUser, kPass, kSize, kQuit, kGetf, kSetf, kContinuation, kUnknown };

struct ConfigCommand {
    ConfigVerb verb = ConfigVerb::kUnknown;
    std::string text;       // the line (no line end), at most kConfigLineMax characters
    std::string argument;   // after the line's first blank ("" without one)
    std::string value;      // the argument's middle word (see ParseConfigLine)
};

// One line (without its line end). The value is the argument less the part
// up to and including its first blank, then less the part from its last
// blank: "USER admin" gives "admin", "X a b c" gives "b". A line whose fourth
// character is '-' is a continuation.
ConfigCommand ParseConfigLine(std::string_view line);

// The line as the transcript shows it: a PASS line hides its argument.
std::string ConfigLogLine(const ConfigCommand& command);

// Takes the first complete line (through its LF) off the front of pending:
// the line cut at its first CR, then to kConfigLineMax characters. False when
// no LF has arrived yet (pending unchanged).
bool TakeConfigLine(std::string& pending, std::string& line);

// Finds the end of an upload in the bytes after SETF. The data is everything
// before the first CR LF "." CR LF (the mark's line end belongs to the mark),
// or nothing when the data begins with "." CR LF; with bareLf the same for LF
// "." LF and "." LF. Bytes that may begin the mark are held back until the
// next piece tells, so the count does not depend on how the bytes arrive.
class UploadReader {
public:
    explicit UploadReader(bool bareLf) : bareLf_(bareLf) {}

    // Appends the data bytes of input to out and answers how many bytes of
    // input it used: all of it before the end, through the mark at the end
    // (what follows the mark is the client's next command).
    std::size_t Feed(std::string_view input, std::string& out);

    bool Ended() const { return ended_; }
    // Data bytes so far (appended to out).
    std::uint64_t Count() const { return count_; }

private:
    // held_ may still grow into a mark.
    bool MayBeginMark() const;
    bool IsMark() const;

    bool bareLf_;
    bool atStart_ = true;   // no data byte yet: "." CR LF alone ends an empty upload
    bool ended_ = false;
    std::string held_;
    std::uint64_t count_ = 0;
};

}  // namespace qn
