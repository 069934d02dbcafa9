// Fuzz target for the USERLIST.DAT record reader that an uploaded account
// list goes through before the user library sees it: every record is
// exactly one record wide, a field never reaches past its column nor starts
// or ends with a blank or control character, and a record called whole
// holds no control character in any field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/userlist_record.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto records = qn::UserListRecords(text);
    Check(records.size() == size / qn::kUserLineSize);
    for (std::string_view record : records) {
        Check(record.size() == qn::kUserLineSize);
        const bool whole = qn::IsWholeUserRecord(record);
        for (const qn::UserListColumn& column : qn::kUserColumns) {
            const std::string field = qn::UserListField(record, column);
            Check(field.size() <= column.width);
            Check(field.empty() || (static_cast<unsigned char>(field.front()) > 32 &&
                                    static_cast<unsigned char>(field.back()) > 32));
            Check(record.substr(column.col, column.width).find(field) != std::string_view::npos);
            if (whole) Check(qn::IsRecordFieldText(field));
        }
    }
    return 0;
}
