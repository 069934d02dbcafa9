// Feeds bytes to the content filter's rule reader as a rule file, and each
// line of them to the condition and action value parsers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

// The reader needs only the INI layer and the helpers of its library.
#include "server/filter/sifter_rules.cpp"

namespace {

// The rule file the reader is given; removed when the fuzzer ends.
struct ScratchFile {
    std::string path = "/tmp/fuzz_sifter_rules_" + std::to_string(::getpid()) + ".ini";
    ~ScratchFile() { std::remove(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchFile scratch;
    const std::string& path = scratch.path;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    plat::IniForget(path);
    for (const qn::RuleClass& rule : qn::ReadRules(path)) {
        for (const qn::ActionClass& a : rule.actions) (void)a.Items();
        (void)rule.Covers(0);
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        qn::RuleClass rule;
        rule.AddCondition(line);
        rule.AddAction(line);
        (void)rule.actions.back().Items();
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    return 0;
}
