// Feeds bytes to the shared header-field reader as a message header: several
// field names, with and without address extraction, and the body offset; the
// block in hand split once (HeaderIndex) must give what the stream reader gives.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "foundation/header_field.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    const qn::HeaderIndex index(text);
    std::string value, fromStream, fromIndex;
    for (const char* name : {"From:", "To:", "X-To ", "Subject:", "Content-Type:"}) {
        qn::ReadHeaderField(in, name, value, true, 256);
        qn::ReadHeaderField(in, name, value, false, 5000, true, true);
        // The block in hand, split once, must answer as the stream reader does.
        for (const std::size_t maxLen : {std::size_t{64}, std::size_t{5000}}) {
            const bool a = qn::ReadHeaderField(in, name, fromStream, true, maxLen);
            const bool b = index.Read(name, fromIndex, true, maxLen);
            if (a != b || fromStream != fromIndex) __builtin_trap();
        }
    }
    while (qn::ReadHeaderField(in, "Received:", value, true, 64, false)) {
    }
    (void)qn::FindBodyOffset(in);
    return 0;
}
