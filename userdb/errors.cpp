// The library's version and the texts of its error ids (the same texts that the
// calling programs hold under these ids in their own string tables).
#include "foundation/qnuser.h"

namespace {

struct ErrorText {
    int id;
    const char* text;
};

// The ids have gaps (there is no 1335 and no 1338), so an entry's position says nothing about its
// id and the table has to be searched, not indexed. Each id must stay unique, because the search
// stops at the first match.
constexpr ErrorText kErrorTexts[] = {
    {1324, "Mailbox values can not contain a domain name."},
    {1325, "Mailbox and/or real name is already in use."},
    {1326, "Real name is missing or invalid."},
    {1327, "Mailbox value is missing or invalid."},
    {1328, "Mail directory is missing or invalid."},
    {1329, "Password is missing, invalid, or too long."},
    {1330, "Forwarding address data is missing or invalid"},
    {1331, "Postmaster must be an alias - not a real account."},
    {1332, "POP logon value is already in use."},
    {1333, "Count quota is missing or invalid"},
    {1334, "Disk quota is missing or invalid"},
    {1336, "The mail directory could not be created."},
    {1337, "The file directory could not be created."},
    {1339, "QN_UserRecord was invalid"},
    {1340, "QN_MessageInfo structure has no TO value."},
    {1341, "QN_MessageInfo structure has no FROM value."},
    {1342, "QN_MessageInfo structure has no BODY defined."},
    {1343, "QN_MessageInfo structure specified body file which doesn't exist."},
    {1344, "QN_MessageInfo structure specified attachment file which doesn't exist."},
    {1345, "RAW file directory was not present in Quillon.ini file."},
    {1346, "Can't generate a new raw file name."},
    {1347, "The RAW lock (.LCK) file could not be created."},
    {1348, "Can't create the RAW message file."},
    {1349, "QN_MessageInfo structure specifies a body file which could not be opened."},
};

}  // namespace

extern "C" {

QN_EXPORT int QN_GetVersion(void) { return QN_LIBRARY_VERSION; }

// Walks the table from the top and returns a pointer to a string literal, which lives as long as
// the library is loaded; the caller must neither free nor change it.
QN_EXPORT const char* QN_GetErrorText(int id) {
    for (const ErrorText& e : kErrorTexts)
        if (e.id == id) return e.text;
    // An id outside the table, such as 1335, gives an empty string instead of null, so the result
    // can be printed without a test.
    return "";
}

}  // extern "C"
