// Owns the "Mailing List Editor" property sheet: its eight pages (Options,
// Members, Routing, (Un/Sub)scribe, Support Files, Notifications, Security,
// Digest) over the packets of list_packets.h, their checks, and after OK the
// save: the whole list file written in one atomic replace under its
// (possibly new) name, then the old name dropped. Used by the console's new
// and edit list commands. Never writes the list file on Cancel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "editors/accounts/list_packets.h"
#include "platform/ui/ui.h"

namespace qn {

// Control numbers of the pages.
constexpr int kListReplyCombo = 1628, kListDomainCombo = 1672, kListNameEdit = 1602, kListMaxSizeEdit = 1641,
              kListPrecedenceEdit = 1629, kListPrivateCheck = 1617, kListExpnCheck = 1623,
              kListSubjectNameCheck = 1638, kListThreadCheck = 1665, kListToUnchangedRadio = 1668,
              kListToMemberRadio = 1653, kListToListRadio = 1667, kListCaptionCheck = 1670;
constexpr int kListMemberCombo = 1604, kListNormalRadio = 1676, kListDigestRadio = 1605, kListReadOnlyRadio = 1606,
              kListPostOnlyRadio = 1601, kListPruneCheck = 1609, kListMemberView = 1600, kListCountLabel = 1636,
              kListAddButton = 1690, kListRemoveButton = 1691, kListDefaultButton = 1686,
              kListToDigestButton = 1687, kListToReadOnlyButton = 1688, kListToPostOnlyButton = 1689;
constexpr int kListCrackRadio = 1612, kListRouteRadio = 1611, kListUniqueIdCheck = 1625, kListIgnoreErrorsCheck = 1637,
              kListHostEdit = 1610, kListLimitEdit = 1666;
constexpr int kListSubscribeCheck = 1646, kListAuthSubscribeCheck = 1645, kListAuthAutoSubscribeCheck = 1681,
              kListUnsubscribeCheck = 1647, kListAuthUnsubscribeCheck = 1644, kListAuthAutoUnsubscribeCheck = 1680,
              kListTtlEdit = 1649;
constexpr int kListWelcomeEdit = 1613, kListKillEdit = 1615, kListHeaderEdit = 1622, kListFooterEdit = 1678,
              kListWelcomeBrowse = 1608, kListKillBrowse = 1614, kListHeaderBrowse = 1621, kListFooterBrowse = 1620,
              kListWelcomeEditButton = 1635, kListKillEditButton = 1634, kListHeaderEditButton = 1633,
              kListFooterEditButton = 1618;
constexpr int kListSubscribeNoteCheck = 1632, kListUnsubscribeNoteCheck = 1630, kListTooBigNoteCheck = 1642,
              kListInformCheck = 1643, kListStatusCheck = 1669, kListNotesToCombo = 1631, kListReturnsToCombo = 1624;
constexpr int kListModeratorCombo = 1607, kListModeratedCheck = 1616, kListPasswordPostCheck = 1640,
              kListMaxMembersEdit = 1671, kListPasswordEdit = 1639, kListClearPasswordCheck = 1700;
constexpr int kListCatalogCombo = 1650, kListFormatCombo = 1662, kListDigestCheck = 1655, kListForceCheck = 1654,
              kListHtmlCheck = 1679, kListArchiveCheck = 1651, kListNineCheck = 1660, kListTwelveCheck = 1661,
              kListThreeCheck = 1659, kListSixCheck = 1658, kListAmCheck = 1657, kListPmCheck = 1656,
              kListMessageCountEdit = 1652, kListLineCountEdit = 1664, kListEditMbfButton = 1663;

class ListEditor {
public:
    // address: the list's address, "" for a new list.
    ListEditor(ListEditorContext context, std::string address, plat::ui::Widget* owner);
    ~ListEditor();
    // Builds the sheet (automation and screenshots reach it before Run).
    plat::ui::PropertySheet& Sheet();
    // Modal: 1 when the list was saved, 0 when cancelled or not written.
    int Run();

    const ListEditorContext& Context() const { return context_; }
    const std::string& Address() const { return address_; }
    ListPackets& Packets() { return packets_; }
    bool IsEveryone() const;
    // A member added on the Members page: the welcome packet goes now when
    // the list's file exists, else after the save made it.
    void Welcome(const std::string& member);
    // The header or footer template for this list's mailbox name.
    std::string HeaderTemplate() const;

private:
    bool Save();

    ListEditorContext context_;
    std::string address_;
    plat::ui::Widget* owner_ = nullptr;
    ListPackets packets_;
    std::vector<std::unique_ptr<plat::ui::PropertyPage>> pages_;
    std::unique_ptr<plat::ui::PropertySheet> sheet_;
    std::vector<std::string> pendingWelcomes_;
};

// The suppression file's template.
std::string KillFileTemplate();

}  // namespace qn
