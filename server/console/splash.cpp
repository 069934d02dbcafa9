/*
 * Reads a bitmap file into one memory block and answers questions about it straight from the
 * little-endian header bytes, without converting them to a struct. The first four bytes of the
 * block give the header's size, and each accessor uses it to choose between the 12-byte layout and
 * the larger ones. Apart from that, it places and drives the splash dialog, which runs without a
 * loop of its own and therefore processes events itself.
 */
#include "server/console/splash.h"

#include <fstream>

namespace qn {
namespace {

std::uint32_t Le32(const DibBlock& b, std::size_t at) {
    // A field that reaches past the end of the block reads as 0, so the accessors also work on a
    // block that is too short.
    if (at + 4 > b.size()) return 0;
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t Le16(const DibBlock& b, std::size_t at) {
    if (at + 2 > b.size()) return 0;
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

std::optional<DibBlock> LoadDibFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::uint8_t head[kDibFileHeaderSize];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
    if (head[0] != 'B' || head[1] != 'M') return std::nullopt;
    std::uint32_t fileSize = head[2] | (head[3] << 8) | (head[4] << 16) | (static_cast<std::uint32_t>(head[5]) << 24);
    // A size of 14 or less would leave an empty block or make the subtraction below wrap round.
    if (fileSize <= kDibFileHeaderSize) return std::nullopt;
    DibBlock block(fileSize - kDibFileHeaderSize);
    std::size_t done = 0;
    while (done < block.size()) {
        std::size_t piece = std::min(kDibReadPiece, block.size() - done);
        if (!in.read(reinterpret_cast<char*>(block.data() + done), static_cast<std::streamsize>(piece)))
            return std::nullopt;   // shorter than its header says
        done += piece;
    }
    std::uint32_t header = GetDibHeaderSize(block);
    // Larger headers need at least 16 bytes because GetDibBitsOffset reads the bit count at
    // offsets 14 and 15.
    if (header < 12 || (header > 12 && header < 16)) return std::nullopt;
    return block;
}

std::uint32_t GetDibHeaderSize(const DibBlock& dib) { return Le32(dib, 0); }

std::uint16_t GetDibWidth(const DibBlock& dib) {
    return GetDibHeaderSize(dib) == 12 ? Le16(dib, 4) : static_cast<std::uint16_t>(Le32(dib, 4));
}

std::uint16_t GetDibHeight(const DibBlock& dib) {
    return GetDibHeaderSize(dib) == 12 ? Le16(dib, 6) : static_cast<std::uint16_t>(Le32(dib, 8));
}

std::size_t GetDibBitsOffset(const DibBlock& dib) {
    std::uint32_t header = GetDibHeaderSize(dib);
    std::size_t table = 0;
    if (header == 12) {
        unsigned bits = Le16(dib, 10);
        // The 12-byte header has 3-byte colours: at 8 bits the table takes 3 * 256 = 768 bytes and
        // the pixels start at 780.
        if (bits != 24 && bits < 16) table = 3u * (1u << bits);
    } else {
        unsigned bits = Le16(dib, 14);
        // The count of used colours lies at offsets 32 to 35, so a shorter header has none. A
        // 40-byte header with 8 bits and a count of 0 gets the full table: 40 + 4 * 256 = 1064.
        std::uint32_t used = header >= 36 ? Le32(dib, 32) : 0;
        if (used) table = 4u * used;
        else if (bits != 24 && bits < 16) table = 4u * (1u << bits);
    }
    return header + table;
}

Placement SplashPlacement(int screenWidth, int screenHeight, int windowWidth, int windowHeight) {
    int top = kSplashWorkTopOffset;
    int workHeight = screenHeight - top;
    // On a 1024 x 768 screen a 468 x 273 window gets x = 278 and y = 30 + (738 - 273) / 2 = 262. A
    // window 760 high would get y = 19 and end at 779, below the screen, so the plain centre, y =
    // 4, is used.
    Placement p{(screenWidth - windowWidth) / 2, top + (workHeight - windowHeight) / 2};
    if (p.x >= 0 && p.y >= 0 && p.x + windowWidth <= screenWidth && p.y + windowHeight <= screenHeight) return p;
    return {(screenWidth - windowWidth) / 2, (screenHeight - windowHeight) / 2};
}

Splash::Splash() {
    plat::ui::DialogTemplate t;
    t.resource = 2200;
    t.frameless = true;
    t.body = plat::ui::Column({plat::ui::Picture(kSplashPicture, kSplashWidth, kSplashHeight),
                               plat::ui::Label("Unlocking POP Mailboxes", kSplashTextId)});
    dialog_ = plat::ui::Tk().CreateDialog(t, nullptr);
    dialog_->Center();
    dialog_->Show(plat::ui::ShowState::Normal);
    plat::ui::Tk().ProcessEvents();
}

void Splash::SetText(const std::string& text) {
    dialog_->SetText(kSplashTextId, text);
    // Start-up does not return to the loop between its steps: paint now.
    plat::ui::Tk().ProcessEvents();
}

std::string Splash::Text() const { return dialog_->Text(kSplashTextId); }

}  // namespace qn
