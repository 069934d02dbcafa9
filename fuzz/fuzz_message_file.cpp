// Feeds bytes to the message-file reader and the MIME part parser as one
// stored message file, then walks every part: header, its parameters,
// section lookup; and to the body-text decoders.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "foundation/codecs.h"
#include "foundation/message_file.h"

namespace {

// The file each input is written to; removed when the fuzzer exits.
struct Scratch {
    Scratch() {
        // Memory-backed when possible: rewriting a disk file thousands of times
        // a second makes the file system flush on every close.
        path = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/qn-fuzz-msg-XXXXXX" : "/tmp/qn-fuzz-msg-XXXXXX";
        int fd = ::mkstemp(path.data());
        if (fd >= 0) ::close(fd);
    }
    ~Scratch() { std::remove(path.c_str()); }
    std::string path;
};

const std::string& ScratchPath() {
    static const Scratch scratch;
    return scratch.path;
}

void Walk(const std::string& path, const qn::message& part) {
    qn::EmailHeader header(path, part);
    (void)qn::GetBoundaryParam(header.Get("Content-Type"));
    (void)qn::ParseMimeValue(header.Get("Content-Type"));
    (void)qn::ParseMimeValue(header.Get("Content-Disposition"));
    for (const qn::message& child : part.children) Walk(path, child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = ScratchPath();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    qn::message root;
    if (!root.Parse(path, 0, static_cast<std::uint32_t>(size))) return 0;
    Walk(path, root);
    for (const char* section : {"1", "2", "1.1", "1.2.1", "2.1", "0", "1.1.1", "1.3.2", "1.1.1.1"})
        (void)root.FindPart(section);

    qn::MessageFile lines(path, root.bodyStart, static_cast<std::uint32_t>(size));
    std::string line;
    while (lines.GetLine(line, 64)) {
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)qn::GetBoundaryParam(bytes);
    (void)qn::ParseMimeValue(bytes);
    // The body text SEARCH compares: both transfer decodings, a charset that maps.
    (void)qn::DecodeBodyText(bytes, "quoted-printable", "iso-8859-1");
    (void)qn::DecodeBodyText(bytes, "base64", "utf-8");
    return 0;
}
