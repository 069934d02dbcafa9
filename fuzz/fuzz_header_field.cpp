// Feeds bytes to the shared header-field reader as a message header: several
// field names, with and without address extraction, and the body offset.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "foundation/header_field.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::string value;
    for (const char* name : {"From:", "To:", "X-To ", "Subject:", "Content-Type:"}) {
        qn::ReadHeaderField(in, name, value, true, 256);
        qn::ReadHeaderField(in, name, value, false, 5000, true, true);
    }
    while (qn::ReadHeaderField(in, "Received:", value, true, 64, false)) {
    }
    (void)qn::FindBodyOffset(in);
    return 0;
}
