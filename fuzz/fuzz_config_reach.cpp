// Fuzz target for what a supervisor's upload reaches: the input, split at its
// first NUL, is an uploaded and a stored USERLIST.DAT (then Roundfetch file).
// Withholding keeps a list's size; a list sent back withheld keeps every
// whole record; no check reads past a record or crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// The checks need nothing else of their library.
#include "server/config/config_reach.cpp"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view uploaded = input.substr(0, nul);
    const std::string_view stored = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    const std::vector<std::string> higher = {"alice@d.test"};

    const std::string withheld = qn::WithholdUserListPasswords(stored);
    Check(withheld.size() == stored.size());
    // No mail root: every new directory is refused, without a look at the disk.
    qn::UserListCheck list = qn::CheckSupervisorUserList(uploaded, stored, higher, "");
    Check(list.refusal.empty() || list.text.empty());
    qn::UserListCheck back = qn::CheckSupervisorUserList(withheld, stored, {}, "");
    Check(!back.refusal.empty() || back.text.size() == stored.size() / qn::kUserLineSize * qn::kUserLineSize);

    qn::WithholdRoundfetchPasswords(stored);
    qn::CheckSupervisorRoundfetch(uploaded, stored, higher, "d.test");
    return 0;
}
