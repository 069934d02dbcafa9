// Owns the start-up splash window (`Splash`: a picture and one line of
// progress text, placed in the middle of the work area) and the reader of
// Windows bitmap files for the console's background picture (`LoadDibFile`
// and the header accessors). Used by the console view during start-up and by
// the background commands. Never keeps a file open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace qn {

constexpr int kSplashTextId = 1050;
constexpr int kSplashPicture = 105;
constexpr int kSplashWidth = 468;    // 312 x 182 dialog units at 1.5 pixels each
constexpr int kSplashHeight = 273;
constexpr int kSplashWorkTopOffset = 30;
constexpr std::size_t kDibFileHeaderSize = 14;
constexpr std::size_t kDibReadPiece = 32768;

// A bitmap file without its 14-byte file header.
using DibBlock = std::vector<std::uint8_t>;
std::optional<DibBlock> LoadDibFile(const std::string& path);
std::uint32_t GetDibHeaderSize(const DibBlock& dib);
std::uint16_t GetDibWidth(const DibBlock& dib);
std::uint16_t GetDibHeight(const DibBlock& dib);
// Offset of the pixel rows in the block: header + colour table.
std::size_t GetDibBitsOffset(const DibBlock& dib);

// Where the splash goes: the middle of the work area (its top raised by 30),
// or the middle of the screen when it does not fit there.
struct Placement {
    int x = 0, y = 0;
};
Placement SplashPlacement(int screenWidth, int screenHeight, int windowWidth, int windowHeight);

class Splash {
public:
    Splash();
    void SetText(const std::string& text);
    std::string Text() const;
    plat::ui::Dialog& Window() { return *dialog_; }
private:
    std::unique_ptr<plat::ui::Dialog> dialog_;
};

}  // namespace qn
