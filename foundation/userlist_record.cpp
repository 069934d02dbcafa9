/*
 * Cuts account list text into fixed-size views, reads trimmed columns from them and tests records
 * for control characters.
 */
#include "foundation/userlist_record.h"

namespace qn {

// The views point into text, which must outlive them; 500 bytes give records at 0 and 237.
std::vector<std::string_view> UserListRecords(std::string_view text) {
    std::vector<std::string_view> records;
    for (std::size_t at = 0; at + kUserLineSize <= text.size(); at += kUserLineSize)
        records.push_back(text.substr(at, kUserLineSize));
    return records;
}

std::string UserListField(std::string_view record, const UserListColumn& column) {
    // substr throws past the end, so a column beyond a short record reads as empty.
    std::string_view v = column.col < record.size() ? record.substr(column.col, column.width) : std::string_view();
    std::size_t b = 0, e = v.size();
    while (b < e && static_cast<unsigned char>(v[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(v[e - 1]) <= 32) --e;
    return std::string(v.substr(b, e - b));
}

bool IsWholeUserRecord(std::string_view record) {
    return record.size() == kUserLineSize && IsRecordFieldText(record.substr(0, kUserRecordChars)) &&
           record.substr(kUserRecordChars) == "\r\n";
}

bool IsRecordFieldText(std::string_view value) {
    // Without the cast, bytes from 0x80 up would be refused where char is signed.
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace qn
