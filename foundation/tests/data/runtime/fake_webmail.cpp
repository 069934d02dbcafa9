// A stand-in for the outside web mail library: the basic five functions, and
// the account-sync six only when built with QN_FAKE_WEBMAIL_SYNC.
#include <cstdint>

extern "C" {
// C linkage keeps the names unmangled and default visibility exports them even from a build that
// hides symbols, so they can be looked up by name. Arguments are ignored and answers are fixed.
__attribute__((visibility("default"))) int TW_RegisterWindow(std::uint32_t) { return 1; }
__attribute__((visibility("default"))) int TW_UnRegisterWindow(std::uint32_t) { return 1; }
__attribute__((visibility("default"))) int TW_GetStatus(void*) { return 1; }
__attribute__((visibility("default"))) int TW_GetSessionStatus(void*, int) { return 0; }
__attribute__((visibility("default"))) int TW_KillSession(void*) { return 1; }
#ifdef QN_FAKE_WEBMAIL_SYNC
// Five of these return bool and one int; a caller's function pointers must match.
__attribute__((visibility("default"))) bool TW_UserCreate(void*, const char*, const char*, const char*, void*) { return true; }
__attribute__((visibility("default"))) bool TW_UserDelete(void*) { return true; }
__attribute__((visibility("default"))) bool TW_UserRename(void*) { return true; }
__attribute__((visibility("default"))) bool TW_UserChange(void*, void*, const char*, const char*) { return true; }
// Nothing is remembered, so a user still counts as absent after TW_UserCreate returned true.
__attribute__((visibility("default"))) bool TW_UserExists(void*) { return false; }
__attribute__((visibility("default"))) int TW_UserDiskSpace(void*) { return 0; }
#endif
}
