// Feeds bytes to the web servers' request-head reader: the search for the
// blank line, the head parser and the path decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webserver/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string_view head = bytes;
    if (auto end = qn::web::FindHeadEnd(bytes)) head = bytes.substr(0, end->headLength);
    qn::web::RequestHead r = qn::web::ParseRequestHead(head.substr(0, qn::web::kMaxHeadBytes));
    if (r.status == qn::web::kStatusOk && (r.path.empty() || r.path[0] != '/')) __builtin_trap();
    (void)qn::web::DecodeRequestPath(bytes);
    return 0;
}
