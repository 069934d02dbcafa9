// Owns the "Gateway Editor" property sheet: the pages Domain Settings, ETRN
// Dequeue, Mail Forwarding and POP Access over one section of the gateway
// file, their checks, and the save: every page that was shown writes its own
// keys, all of them (a rename's copy and removal included) in one atomic
// rewrite of the file. Used by the console's new and edit gateway commands.
// Never writes the gateway file on Cancel; the POP access button acts on the
// user database at once, as the administrator asked.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "platform/ui/ui.h"

namespace qn {

// Control numbers of the pages.
constexpr int kGwFormatCombo = 2310, kGwNameEdit = 2313, kGwDirEdit = 2307, kGwBrowseButton = 2312,
              kGwAutoExtractCheck = 2305;
constexpr int kGwEtrnHostEdit = 2325, kGwNewIpEdit = 2320, kGwIpList = 2317, kGwEtrnCheck = 2326,
              kGwSpecificHostRadio = 2324, kGwAnyHostRadio = 2323, kGwHonorRadio = 2322, kGwIgnoreRadio = 2321,
              kGwAddIpButton = 2319, kGwRemoveIpButton = 2318;
constexpr int kGwForwardHostCheck = 2330, kGwForwardAddressCheck = 2328, kGwForwardHostEdit = 2329,
              kGwForwardAddressEdit = 2327, kGwForwardAsEdit = 2302, kGwForwardPortEdit = 2303,
              kGwKeepCopyCheck = 2304;
constexpr int kGwMailboxEdit = 2316, kGwPasswordEdit = 2315, kGwCreateAccountButton = 2314;

constexpr std::size_t kGatewayNameChars = 30;
constexpr std::size_t kGatewayDirChars = 90;
constexpr std::size_t kGatewayFullNameChars = 30;

// The account the POP access page makes or updates for the gateway's store.
struct GatewayAccountRequest {
    std::string fullName;    // "Gateway for <name>", cut to 30 characters
    std::string mailbox;
    std::string password;    // "" keeps an existing account's password
    std::string mailDir;     // the store directory
    std::string format;      // the store's mailbox format
};
struct GatewayAccountResult {
    bool created = false;    // false: an existing account was updated
    int error = 0;           // the user library's error number (0: done)
    std::string errorText;
    std::string address;     // of a created account
};

struct DeliveryServices;

// The full name of a gateway's POP access account: "Gateway for <gateway>", cut to the field.
std::string GatewayAccountName(const std::string& gateway);

// The POP access account of a gateway: the primary domain's account named by
// the request's full name is updated, else one is made from the account
// templates. addressTaken says whether a new account's address is already in
// use (an account, a list, ...); errorText words a user-library error.
GatewayAccountResult MakeGatewayAccount(const std::string& primaryDomain, const DeliveryServices& delivery,
                                        const GatewayAccountRequest& r,
                                        const std::function<bool(const std::string& address)>& addressTaken,
                                        const std::function<std::string(int error)>& errorText);

struct GatewayEditorContext {
    std::string appDir;          // ends with '/'
    std::string gatewayFile;     // full path of the gateway file
    std::string primaryDomain;
    std::vector<std::string> formats;   // mailbox-format names (upper case)
    // The primary or a secondary domain (LAN domains not counted).
    std::function<bool(const std::string& domain)> isLocalDomain;
    // The mailbox of the primary domain's account whose mail directory is dir ("" when none).
    std::function<std::string(const std::string& dir)> mailboxForDir;
    // A mailbox of the primary domain already taken.
    std::function<bool(const std::string& mailbox)> mailboxInUse;
    std::function<GatewayAccountResult(const GatewayAccountRequest&)> createOrUpdateAccount;
    // A renamed gateway's POP access account (full name from) takes the full
    // name to; true when it did or there is none.
    std::function<bool(const std::string& from, const std::string& to)> renameAccount;
    // Stands in for the folder browser (tests); unset: the toolkit's.
    std::function<std::optional<std::string>()> browse;
    // A copy of another machine's files: the store folder is text only (none is tested or created).
    bool workCopy = false;
};

// The keys of one gateway as the pages show them (editor defaults for missing keys).
struct GatewayPackets {
    // Domain Settings
    plat::ui::ListData formats;
    std::string name, dir;
    bool autoExtract = false;
    // ETRN Dequeue
    std::string etrnHost, newIp;
    plat::ui::ListData ips;
    bool etrn = false, specificHost = true, anyHost = false, honor = true, ignore = false;
    // Mail Forwarding
    bool forwardToHost = false, forwardToAddress = false;
    std::string forwardHost, forwardAddress, forwardAs, forwardPort = "25";
    bool keepCopy = true;
    // POP Access
    std::string mailbox, password;

    void Read(const GatewayEditorContext& c, const std::string& gateway);
};

class GatewayEditor {
public:
    // name: the gateway's section, "" for a new gateway.
    GatewayEditor(GatewayEditorContext context, std::string name, plat::ui::Widget* owner);
    ~GatewayEditor();
    plat::ui::PropertySheet& Sheet();
    // Modal: 1 when something was saved, 0 otherwise.
    int Run();

    const GatewayEditorContext& Context() const { return context_; }
    GatewayPackets& Packets() { return packets_; }
    const std::string& OriginalName() const { return original_; }
    // The sheet's shared state.
    std::string name, dir, format = "RFC822";

    // The pages queue their keys here; the last page shown commits them.
    plat::IniBatch& Batch() { return batch_; }
    void PageApplied(const plat::ui::PropertyPage* page);
    void SetCaption();

private:
    GatewayEditorContext context_;
    std::string original_;
    plat::ui::Widget* owner_ = nullptr;
    GatewayPackets packets_;
    plat::IniBatch batch_;
    bool saved_ = false;
    bool commitFailed_ = false;
    std::vector<std::unique_ptr<plat::ui::PropertyPage>> pages_;
    std::unique_ptr<plat::ui::PropertySheet> sheet_;
};

// The mailbox-format names of the application directory ("*.MBF", upper case, without extension).
std::vector<std::string> GatewayFormats(const std::string& appDir);

}  // namespace qn
