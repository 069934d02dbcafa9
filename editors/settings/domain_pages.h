// Owns the nine pages of the primary domain sheet after "Domain/ISP":
// Pre-Processing, Dequeue, Directories, Archival, Ports, DNS, Timers, Threads
// and Unknown Local Mail. Each is a PacketPage (packet_page.h): its packet
// fills from QUILLON.INI when the page is made, is checked when the page is
// left and writes every key of it on OK or Apply. Used by the console's primary-domain command and the
// first-run sheet (through RegisterDomainSheetPages). The Ports page is the
// only one that acts on the running server: it rebinds the listeners
// through the services it is given, never by a restart.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "editors/settings/packet_page.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

// What the pages need of the running server; every member may be empty.
struct DomainPageServices {
    // Sessions in progress (the Ports page asks before rebinding).
    std::function<int()> activeSessions;
    // Rebinds the listeners on the ports now stored; previous holds the
    // ports stored before (SmtpIn, PopIn, ImapIn, QNconfig, the web
    // configuration port). Answers what
    // could not be done ("" when every listener follows the new ports).
    std::function<std::string(const std::vector<std::string>& previous)> bindPorts;
    // Opens a text file in the console's editor window.
    std::function<void(const std::string& path)> openEditWindow;
};

// ---- Pre-Processing ----
constexpr int kPreLocalProgram = 1501, kPreRemoteProgram = 1502, kPreLocalWait = 1503, kPreRemoteWait = 1504,
              kPreLocalSkip = 1505, kPreLocalTerminate = 1506, kPreLocalHidden = 1507, kPreRemoteSkip = 1508,
              kPreRemoteTerminate = 1509, kPreRemoteHidden = 1510;

struct PrepostProcessPacket {
    std::string localProgram, remoteProgram, localWait, remoteWait;
    bool localSkip = false, localTerminate = false, localHidden = false;
    bool remoteSkip = false, remoteTerminate = false, remoteHidden = false;
    explicit PrepostProcessPacket(const Setup& s);
    std::vector<plat::ui::TransferField> Fields();
    static plat::ui::DialogTemplate Template(const Setup& s);
    void Correct(const Setup& s);
    void Save(const Setup& s) const;
};

using PrepostProcess = PacketPage<PrepostProcessPacket>;

// ---- Dequeue ----
constexpr int kDqSignal = 1521, kDqHeloFirst = 1522, kDqHide = 1523, kDqHost = 1524, kDqPort = 1525,
              kDqString = 1526;

struct DequeuePacket {
    bool signal = false, heloFirst = false, hide = true;
    std::string host, port, dequeueString;
    explicit DequeuePacket(const Setup& s);
    std::vector<plat::ui::TransferField> Fields();
    static plat::ui::DialogTemplate Template(const Setup& s);
    static PageSwitch<DequeuePacket> Switch();
    void Correct(const Setup& s);
    void Save(const Setup& s) const;
};

using DequeueSettings = PacketPage<DequeuePacket>;

// ---- Directories ----
constexpr int kDirFirst = 1541;   // eight edits 1541..1548, their Browse buttons 1551..1558
constexpr int kDirBrowseFirst = 1551;
constexpr int kDirCount = 8;
enum DirIndex { kDirRaw, kDirBad, kDirSmtpIn, kDirRemoteQ, kDirLocalQ, kDirDigestQ, kDirArchives, kDirLogs };

struct DirectoriesPacket {
    std::string paths[kDirCount];
    explicit DirectoriesPacket(const Setup& s);
    std::vector<plat::ui::TransferField> Fields();
    static plat::ui::DialogTemplate Template(const Setup& s);
    void Correct(const Setup& s);
    bool Leave(plat::ui::Dialog& page, const Setup& s);
    void Save(const Setup& s) const;
};

// The Browse buttons.
class Directories : public PacketPage<DirectoriesPacket> {
public:
    using PacketPage::PacketPage;
    bool OnCommand(plat::ui::Dialog& page, int id) override;
};

// ---- Archival ----
constexpr int kArcArchive = 1561, kArcListMail = 1562, kArcCollected = 1563, kArcLabel = 1564,
              kArcRecipients = 1565;

struct ArchiveSettingsPacket {
    bool archive = false, listMail = true, collected = false, label = true;
    std::string recipients;
    explicit ArchiveSettingsPacket(const Setup& s);
    std::vector<plat::ui::TransferField> Fields();
    static plat::ui::DialogTemplate Template(const Setup& s);
    static PageSwitch<ArchiveSettingsPacket> Switch();
    bool Leave(plat::ui::Dialog& page, const Setup& s);
    void Save(const Setup& s) const;
};

using ArchiveSettings = PacketPage<ArchiveSettingsPacket>;

// ---- Ports ----
constexpr int kPortSmtpIn = 1581, kPortSmtpOut = 1582, kPortPopIn = 1583, kPortPopOut = 1584, kPortImapIn = 1585,
              kPortDns = 1586, kPortConfig = 1587, kPortWeb = 1588, kPortDefaults = 1589, kPortBindNow = 1590;
// Five digits: every TCP port fits.
constexpr int kPortWidth = 6;

struct PortSettingsPacket {
    std::string smtpIn, smtpOut, popIn, popOut, imapIn, dns, config, web;
    explicit PortSettingsPacket(const Setup& s);
    std::vector<plat::ui::TransferField> Fields();
    static plat::ui::DialogTemplate Template(const Setup& s);
    void Save(const Setup& s) const;
    // "" when the ports can be used, else why not (naming the field).
    std::string Check();
};

// Rebinds the listeners when their ports changed.
class PortSettings : public PacketPage<PortSettingsPacket> {
public:
    PortSettings(const Setup& s, DomainPageServices services) : PacketPage(s), services_(std::move(services)) {}
    void SetupWindow(plat::ui::Dialog&) override { portsChanged_ = false; }
    bool OnCommand(plat::ui::Dialog& page, int id) override;
    void OnChange(plat::ui::Dialog& page, int id) override;
    bool KillActive(plat::ui::Dialog& page) override;
    void CmDefaults(plat::ui::Dialog& page);
    void BindPorts(plat::ui::Dialog& page);
    bool PortsChanged() const { return portsChanged_; }
private:
    DomainPageServices services_;
    bool portsChanged_ = false;
};

// ---- DNS ----
constexpr int kDnsPrimary = 1601, kDnsBackup = 1602, kDnsHosts = 1603, kDnsAttempts = 1604, kDnsUseSystem = 1605,
              kDnsNextMx = 1606, kDnsImmediate = 1607, kDnsUseMx = 1608, kDnsUseMxA = 1609, kDnsEditMxCache = 1610,
              kDnsEditHosts = 1611, kDnsBrowse = 1612;

struct DNSSettingsPacket {
    std::string primary, backup, hostsFile, attempts;
    bool useSystem = true, nextMx = false, immediate = false, useMx = true, useMxA = true;
    bool workCopy = false;   // no hosts-file field
    explicit DNSSettingsPacket(const Setup& s);
    std::vector<plat::ui::TransferField> Fields();
    static plat::ui::DialogTemplate Template(const Setup& s);
    static PageSwitch<DNSSettingsPacket> Switch();
    bool Leave(plat::ui::Dialog& page, const Setup& s);
    void Save(const Setup& s) const;
};

// Browse, and the two files opened in the console's editor window.
class DNSSettings : public PacketPage<DNSSettingsPacket> {
public:
    DNSSettings(const Setup& s, DomainPageServices services) : PacketPage(s), services_(std::move(services)) {}
    bool OnCommand(plat::ui::Dialog& page, int id) override;
private:
    DomainPageServices services_;
};

// ---- Timers ----
constexpr int kTmConnect = 1621, kTmProtocol = 1622, kTmDns = 1623, kTmARecord = 1624, kTmTcp = 1625, kTmImap = 1626,
              kTmHops = 1627, kTmNoop = 1628, kTmLatency = 1629, kTmLatencyGroup = 1630;

struct TimeSettingsPacket {
    std::string connect, protocol, dns, aRecord, tcp, imap, hops;
    bool imapNoop = true;
    int latency = 2;
    explicit TimeSettingsPacket(const Setup& s);
    std::vector<plat::ui::TransferField> Fields();
    static plat::ui::DialogTemplate Template(const Setup& s);
    bool Leave(plat::ui::Dialog& page, const Setup& s);
    void Save(const Setup& s) const;
};

// The latency slider's value in its group's title.
class TimeSettings : public PacketPage<TimeSettingsPacket> {
public:
    using PacketPage::PacketPage;
    void SetupWindow(plat::ui::Dialog& page) override { ShowLatency(page); }
    void OnChange(plat::ui::Dialog& page, int id) override;
    static void ShowLatency(plat::ui::Dialog& page);
};

// ---- Threads ----
constexpr int kThOutSmtp = 1641, kThInSmtp = 1642, kThOutPop = 1643, kThInPop = 1644, kThPerThread = 1645,
              kThSmtpThreading = 1646, kThPopThreading = 1647;

struct ThreadSettingsPacket {
    std::string outSmtp, inSmtp, outPop, inPop, perThread;
    bool smtpThreading = true, popThreading = true;
    explicit ThreadSettingsPacket(const Setup& s);
    std::vector<plat::ui::TransferField> Fields();
    static plat::ui::DialogTemplate Template(const Setup& s);
    bool Leave(plat::ui::Dialog& page, const Setup& s);
    void Save(const Setup& s) const;
};

using ThreadSettings = PacketPage<ThreadSettingsPacket>;

// ---- Unknown Local Mail ----
constexpr int kUuRouteBack = 1661, kUuPostmaster = 1662, kUuBad = 1663, kUuForward = 1664, kUuHost = 1665,
              kUuAddress = 1666, kUuPort = 1667;

struct UnknownUserPacket {
    bool routeBack = false, postmaster = true, bad = true, forward = false;
    std::string host, address, port;
    explicit UnknownUserPacket(const Setup& s);
    std::vector<plat::ui::TransferField> Fields();
    static plat::ui::DialogTemplate Template(const Setup& s);
    static PageSwitch<UnknownUserPacket> Switch();
    bool Leave(plat::ui::Dialog& page, const Setup& s);
    void Save(const Setup& s) const;
};

using UnknownUserSettings = PacketPage<UnknownUserPacket>;

// The nine pages in sheet order (after "Domain/ISP").
std::vector<std::unique_ptr<plat::ui::PropertyPage>> MakeDomainPages(const Setup& setup, DomainPageServices services);

}  // namespace qn
