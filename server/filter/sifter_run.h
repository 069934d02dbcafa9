// Owns one message's pass through the content filter: the message as the
// tests see it (`MessageClass`), the per-message rule state, the macros, the
// action operations and the resumption after a held "run process" wait.
// Internal to the filter engine (sifter_engine.cpp, sifter_actions.cpp,
// sifter_process.cpp); never used by other modules. A run keeps the rules
// and settings it started with alive, so a rebuilt engine never pulls them
// from under a held message.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/filter/sifter_engine.h"
#include "server/filter/sifter_rules.h"

namespace qn {

struct SifterSettings {
    std::string appDir;
    std::string ruleFile;
    std::string badMessages, raw, smtpInbound, localQ, remoteQ;   // each ends with '/'
    std::string domainName, domainIp, idString;
    SifterEnvironment env;
};

struct MessageClass {
    std::string path;
    std::uint64_t size = 0;
    int queue = 0;
    std::vector<std::string> headers;   // unfolded header lines
    std::vector<std::string> body;      // body lines
    bool hasAttachments = false;
    bool isSigned = false;
    bool deleted = false;
    bool sawContentType = false;
    std::string contentType;            // the first Content-Type header line
    std::string partBoundary;           // its boundary
};

class FilterRun : public std::enable_shared_from_this<FilterRun> {
public:
    enum class State { Done, Held };

    FilterRun(std::shared_ptr<const SifterSettings> settings, std::shared_ptr<const std::vector<RuleClass>> rules,
              std::string path, int queue, std::size_t reportSize);

    // Reads the first kFilterReadBytes of the file; false when it cannot be opened.
    bool Load();
    void Evaluate();
    // Runs the actions from where the run stands; Held when a program was started.
    State RunActions();
    // Called on the loop when the held program's wait is over.
    void Resume();

    const std::string& Report() const { return report_; }
    std::string& Report() { return report_; }
    MessageClass& Message() { return message_; }
    const SifterSettings& Settings() const { return *settings_; }
    // Called once the run has finished after a hold: whether the message still
    // exists, and the report lines added after the first hold.
    void SetOnHeldEnd(std::function<void(bool, const std::string&)> f) { onHeldEnd_ = std::move(f); }

    // Macros (case-insensitive tokens from '$' to '$'). forArgument: values
    // taken from the message lose every character below code 32.
    std::string ExpandMacros(std::string_view text, bool forArgument = false) const;
    std::string GetHeaderValue(std::string_view name) const;

    // Appends "> R:<n>, <text>\n" when it fits the report.
    void Say(const RuleClass& rule, std::string_view text);

private:
    void EvaluateHeaders();
    void EvaluateBody();
    void Settle();
    void TestLine(ConditionClass& c, bool& matched, std::string_view value) const;
    bool TestAttachmentName(const ConditionClass& c, std::string_view line) const;
    void NoteContentType(std::string_view line, bool header);
    // One action; false when it ended the rule's visit (stop, or the position reached the end).
    bool Execute(const RuleClass& rule, const ActionClass& a);
    bool ExecuteOne(const RuleClass& rule, const ActionClass& a, std::size_t ruleCount);

    // Actions (sifter_actions.cpp). Each answers whether it succeeded.
    bool DeleteMessage();
    bool CopyMessageTo(const std::string& address);
    bool MoveToBadQueue();
    bool AddHeader(const ActionClass& a);
    bool RemoveHeader(const ActionClass& a);
    bool RemoveAttachments();
    bool RemoveSignature();
    bool AddFooter(const ActionClass& a);
    bool SendNote(const ActionClass& a);
    bool SendToSms(const ActionClass& a);
    // Starts the program (its report line first); true when the run must wait for it.
    bool RunProcess(const RuleClass& rule, const ActionClass& a);
    // Replaces the message's bytes (atomic replace); false leaves the file as it was.
    bool Rewrite(const std::string& bytes);

    std::shared_ptr<const SifterSettings> settings_;
    std::shared_ptr<const std::vector<RuleClass>> rules_;
    MessageClass message_;
    std::vector<bool> results_;
    std::vector<std::vector<bool>> matched_;
    std::size_t reportSize_;
    std::string report_;
    std::size_t position_ = 0;       // rule visited
    std::size_t nextAction_ = 0;     // action of that rule
    bool inRule_ = false;
    const RuleClass* current_ = nullptr;
    bool held_ = false;
    std::size_t heldReportStart_ = 0;
    std::function<void(bool, const std::string&)> onHeldEnd_;
    bool rewriteFailed_ = false;   // the last rewrite could not read or replace the file
};

// Holds a started program until it ends or its wait is over, then resumes
// the run on the message loop (sifter_process.cpp). terminate: end the
// program when the wait is over. False when the program could not be started.
struct ProcessRequest {
    std::vector<std::string> argv;
    std::string workDir;
    int waitMs = 0;
    bool terminate = false;
};
bool StartHeldProcess(const ProcessRequest& request, std::shared_ptr<FilterRun> run, int& error);

// The message lock the hold keeps while the program runs.
bool HoldMessage(const std::string& path);
void ReleaseMessage(const std::string& path);

// Splits a command line into arguments at blanks; double quotes group
// (they are removed), as a shell-less program line is split.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Quoted-printable form of text (one line, no line end), for footers added to such parts.
std::string QuotedPrintableLine(std::string_view text);

}  // namespace qn
