/*
 * Keeps the client's list directory and edits list files in the work directory. WorkGroupList
 * wraps a TGroupList built over its own ListFiles, while the free functions build a new ListFiles
 * from the store's AppDir() on each call and share no state with the class. Membership and removal
 * go through ResolvingFiles, which loads the alias file; settings and counts need no aliases and
 * use PlainFiles. Removal filters the text in memory, writes it to a work file and then swaps that
 * file in, so the list is never half written.
 */
#include "remoteconfig/workcopy/work_group_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"
#include "server/delivery/aliases.h"

namespace qn::rc {
namespace {

// The work directory's list files with the work alias file behind the
// membership test (loaded for the call, as the client keeps no table).
ListFiles ResolvingFiles(const Setup& setup) {
    ListEnvironment env;
    env.appDir = setup.AppDir();
    auto aliases = std::make_shared<AliasPacket>(AliasPacket::Load(setup));
    // The table is shared with the lambda because it must outlive this function: the returned
    // ListFiles goes on calling resolveAlias.
    env.resolveAlias = [aliases](std::string_view a) { return aliases->Resolve(a); };
    const std::string primary = setup.GetDomainName();
    env.primaryDomain = [primary] { return primary; };
    return ListFiles(std::move(env));
}

ListFiles PlainFiles(const std::string& workDir) {
    ListEnvironment env;
    env.appDir = workDir;
    return ListFiles(std::move(env));
}

bool IsMemberLine(std::string_view line) {
    return !line.empty() && line[0] != '#' && line[0] != ';' && line[0] != '\r';
}

}  // namespace

WorkGroupList::WorkGroupList(std::string workDir) : workDir_(WithTrailingSlash(std::move(workDir))) {
    // The directory is constructed from *files_, so files_ has to exist first. Clear() relies on
    // the same object when it builds a new directory.
    files_ = std::make_unique<ListFiles>(PlainFiles(workDir_));
    directory_ = std::make_unique<TGroupList>(*files_);
}

// Defined here because the header only forward-declares ListFiles and TGroupList, and unique_ptr
// needs the complete types to delete them.
WorkGroupList::~WorkGroupList() = default;

void WorkGroupList::LoadLists() { directory_->LoadLists(); }

bool WorkGroupList::DeleteList(std::string_view address) { return directory_->DeleteList(address); }

int WorkGroupList::FindList(std::string_view address) const {
    const std::vector<std::string>& names = directory_->Names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (EqualsNoCase(names[i], address)) return static_cast<int>(i);
    return -1;
}

int WorkGroupList::AddList(std::string_view address) { return directory_->AddList(address); }

// A fresh directory: DeleteList would remove the files too.
void WorkGroupList::Clear() { directory_ = std::make_unique<TGroupList>(*files_); }

const std::vector<std::string>& WorkGroupList::Names() const { return directory_->Names(); }
int WorkGroupList::Count() const { return directory_->Count(); }
TGroupList& WorkGroupList::Directory() { return *directory_; }
const ListFiles& WorkGroupList::Files() const { return *files_; }

bool IsListMember(const Setup& setup, std::string_view list, std::string_view address, bool& readOnly) {
    readOnly = false;
    return ResolvingFiles(setup).IsListMember(list, address, readOnly);
}

bool RemoveListMember(const Setup& setup, std::string& list, std::string_view address) {
    const ListFiles files = ResolvingFiles(setup);
    std::optional<std::string> path = files.PathOf(list);
    if (!path) return false;
    std::string base = plat::BaseOf(*path);
    list = base.substr(0, base.size() - kListExtension.size());
    bool readOnly = false;
    // This test resolves aliases but the loop below compares the address as given, so passing here
    // does not guarantee a removal; `removed` decides that.
    if (!files.IsListMember(list, address, readOnly)) return false;
    std::optional<std::string> text = plat::ReadFile(*path);
    if (!text) return false;

    // Line ends stay as they are; only the member's own lines go.
    std::string out;
    out.reserve(text->size());
    bool removed = false;
    std::size_t pos = 0;
    // Each pass takes one line with its line end. Removing "a@x" from "a@x\r\nb@x\r\n" first takes
    // positions 0 to 4 and drops them, then copies "b@x\r\n". A last line without '\n' runs to the
    // end of the text, and repeated entries of the address all go.
    while (pos < text->size()) {
        std::size_t lf = text->find('\n', pos);
        std::size_t end = lf == std::string::npos ? text->size() : lf + 1;
        std::string_view line(text->data() + pos, end - pos);
        pos = end;
        std::string_view bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
        if (IsMemberLine(bare) && EqualsNoCase(ParseMemberLine(bare).address, address)) {
            removed = true;
            continue;
        }
        out.append(line);
    }
    if (!removed) return false;

    const std::string work = path->substr(0, path->size() - kListExtension.size()) + std::string(kListWorkExtension);
    ::unlink(work.c_str());
    int fd = plat::OpenNoFollow(work, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = plat::WriteAll(fd, out);
    // close() stands on the left so that it runs even after a failed write; a close error also
    // counts as failure and stops the commit.
    ok = (::close(fd) == 0) && ok;
    // CommitTempFile syncs the copy before it takes the list's place.
    ok = ok && plat::CommitTempFile(work, *path);
    if (!ok) ::unlink(work.c_str());
    return ok;
}

int RemoveMemberFromAllLists(const Setup& setup, std::string_view address) {
    int count = 0;
    for (const std::string& name : plat::ListNoCase(setup.AppDir(), "*" + std::string(kListExtension))) {
        std::string list = name;
        CutAtLastChar(list, '.');
        if (RemoveListMember(setup, list, address)) ++count;
    }
    return count;
}

bool ReadListSetting(const Setup& setup, std::string_view list, std::string_view key, std::string& value) {
    return PlainFiles(setup.AppDir()).ReadListSetting(list, key, value);
}

int CountListMembers(const Setup& setup, std::string_view list) {
    return PlainFiles(setup.AppDir()).CountListMembers(list);
}

}  // namespace qn::rc
