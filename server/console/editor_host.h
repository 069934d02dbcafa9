// Owns nothing: `EditorHost` is what an editor the console opens may ask of
// the running server (its settings, the list directory, the live tables an
// editor's save makes it read again, the switches and timers a setting
// moves, and the console's own panes), so that the editors know the engine
// only through it. The console implements it over its Router (Console::
// Editors()); the editors get it in their EditorRequest (editors.h). Never
// outlives the Router it speaks for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/lists/group_list.h"

namespace qn {

class Setup;
class AliasPacket;
struct LocalDomainSource;
class StatusPane;
struct DeliveryServices;
struct NoticeServices;
struct LiveIpCache;

// A table the running server keeps in memory and reads again from its file
// once an editor saved it.
enum class LiveTable { Aliases, Relay, Suppressed, PriorityMail, PriorityExceptions, Translation, SpamExceptions, NoCache };

class EditorHost {
public:
    virtual ~EditorHost() = default;

    // ---- what the editors read ----
    virtual const std::string& AppDir() const = 0;
    virtual const Setup& GetSetup() const = 0;
    // The list files and directory (null parts before the set-up).
    virtual MailingLists Lists() const = 0;
    // The lists' notice writers (a welcome to a new member).
    virtual NoticeServices ListNotices() const = 0;
    // The live alias table (null before the set-up).
    virtual const AliasPacket* Aliases() const = 0;
    // The mail run's services (account templates, the gateway lookups).
    virtual const DeliveryServices& Delivery() const = 0;
    // Which domains are this server's own (the live domain tables).
    virtual const LocalDomainSource& LocalDomains() const = 0;
    // The live IP cache (null before the set-up).
    virtual LiveIpCache* IpCache() = 0;

    // ---- what a save changes in the running server ----
    virtual void Reload(LiveTable table) = 0;
    virtual void RetryIntervalSaved(int minutes) = 0;
    // The queue run's interval, and the send/receive schedule read again.
    virtual void ScheduleSaved(int queueRunMinutes) = 0;
    // Reopens the running listeners on the ports now stored (Router::RebindListeners).
    virtual std::string RebindListeners(const std::vector<std::string>& previous) = 0;
    virtual void RemoteConfigSettingsSaved() = 0;
    // [Special] EnableDiskCheck: whether the queues are counted (not: "N/A").
    virtual void DiskCheckSaved(bool counted) = 0;
    // The collection's count starts again at the next remote cycle.
    virtual void RoundfetchFrequencySaved() = 0;
    // The dial-up link: whether the server dialled the one that is up, its
    // hang-up, and the longest connection's timer started again.
    virtual bool DialupConnected() const = 0;
    virtual void HangUp(std::string_view reason) = 0;
    virtual void MaximizeConnectionSaved() = 0;
    virtual void WriteLog(std::string_view line) = 0;

    // ---- the console ----
    // A server line of the status tree (ServerNode, console_model.h).
    virtual void ShowServerStatus(int node, bool active) = 0;
    // The status tree's catalog list (null: no console).
    virtual StatusPane* Status() = 0;
    // The log pane's font after [Special] UseSmallFont changed.
    virtual void LogFontSaved(bool small) = 0;
    // A file in a new editor window of the console.
    virtual void OpenEditWindow(const std::string& path) = 0;
};

}  // namespace qn
