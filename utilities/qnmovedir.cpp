/*
 * Walks the user list by index and works out for each account where its mail should lie, by
 * emptying the directory in a copy of the record and letting the user library fill it in again.
 * Accounts already there only get an interrupted move finished; the others go through MoveMailDir,
 * which calls back to change the list. The library must be loaded before the walk and the run lock
 * held throughout it, and both are given up at the end.
 */
#include "utilities/qnmovedir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/app.h"
#include "foundation/helpers.h"
#include "foundation/string_table.h"
#include "foundation/userdb_api.h"
#include "platform/mutex.h"

namespace qn::util {

namespace {

constexpr std::string_view kRunMutexName = "QNMoveDir";

// Bounded by the field's size, so a value that fills its field with no ending zero is still read
// correctly.
std::string Field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

std::string Line(std::string_view format, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    const FormatArg args[] = {a, b, c};
    return FormatText(format, args, 3);
}

}  // namespace

int QNMoveDirMain(const std::string& appDir, std::ostream& out, const MoveTiming& timing) {
    // The library finds its installation through the environment.
    ::setenv(kAppDirEnv, appDir.c_str(), 1);
    int error = 0;
    if (!LoadUserLibrary(error, std::nullopt, true)) {
        out << "The user database library " << UserLibraryPath() << " could not be loaded (error " << error
            << "): no directory was moved.\r\n";
        return 1;
    }
    plat::NamedMutex running;
    // Held until the walk is over, because clearing away leftover staging folders is allowed only
    // while no other move runs.
    if (!plat::MakeRuntimeFolder(appDir) || !running.Create(plat::RuntimeFolder(appDir), kRunMutexName) ||
        !running.Lock(0)) {
        out << "Another QNMoveDir is running for " << appDir << ": no directory was moved.\r\n";
        UnloadUserLibrary();
        return 1;
    }
    const UserDbApi& db = UserDb();
    for (int idx = db.QN_GetFirstUser(); idx != -1; idx = db.QN_GetNextUser(idx)) {
        QN_UserRecord rec;
        if (!db.QN_GetUserInfo(idx, &rec)) continue;
        const std::string email = Field(rec.Email, sizeof(rec.Email));
        const std::string oldDir = Field(rec.MailDir, sizeof(rec.MailDir));
        // Changes only the local copy; the old directory has to be taken out before this.
        rec.MailDir[0] = '\0';
        db.QN_FilterUserInfo(&rec);
        const std::string newDir = Field(rec.MailDir, sizeof(rec.MailDir));
        if (newDir.empty() || oldDir.empty()) continue;
        // Directories differ by their exact spelling: the file system tells case apart.
        if (WithTrailingSlash(oldDir) == WithTrailingSlash(newDir)) {
            if (FinishInterruptedMove(newDir, timing))
                out << Line("Finished moving to %s for user %s\r\n", newDir, email);
            continue;
        }
        // The account is found again by its address at the switch: another
        // program may have changed the list meanwhile.
        auto switchOver = [&db, &email, &oldDir, &newDir] {
            const int at = db.QN_GetByEmail(email.c_str());
            char current[QN_MAILDIR_SIZE] = {};
            // An account that is gone or now points elsewhere refuses the switch, so its old tree
            // is not deleted.
            if (at < 0 || WithTrailingSlash(db.QN_GetMailDir(at, current)) != WithTrailingSlash(oldDir)) return false;
            return db.QN_SetMailDir(at, newDir.c_str());
        };
        const MoveResult moved = MoveMailDir(oldDir, newDir, switchOver, timing);
        if (moved.moved) out << Line("Moved %s to %s for user %s\r\n", oldDir, newDir, email);
        if (!moved.moved) out << Line("Error moving MailDir for %s!\r\n", email);
        if (!moved.why.empty()) out << "  " << moved.why << "\r\n";
    }
    running.Unlock();
    UnloadUserLibrary();
    return 0;
}

}  // namespace qn::util
