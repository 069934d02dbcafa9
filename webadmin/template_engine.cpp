/*
 * Expands template text in one pass from left to right, writing to out_ as it goes. RenderView
 * loads a view's file and hands it to Render, which copies plain text and calls the hooks for
 * tags. A hook may call Render again for a block's inner text, because the position and the region
 * stack are local to each call.
 */
#include "webadmin/template_engine.h"

#include <vector>

#include "platform/files.h"

namespace qn::admin {

void TemplateRenderer::SetTemplateDir(std::string dir) {
    if (dir.size() > kTemplateDirMax) dir.resize(kTemplateDirMax);
    templateDir_ = std::move(dir);
}

void TemplateRenderer::RenderView(std::string_view view) {
    // A view name is a plain word: it never reaches outside the folder.
    for (char c : view)
        if (c == '/' || c == '\\' || c == '\0') return;
    if (view.empty() || view[0] == '.') return;
    std::optional<std::string> text = plat::ReadFile(plat::JoinPath(templateDir_, std::string(view) + ".html"));
    if (text) Render(*text);
}

void TemplateRenderer::OnVariable(std::string_view name) { out_ << name; }
void TemplateRenderer::OnForEach(std::string_view, std::string_view) {}
bool TemplateRenderer::OnIf(std::string_view) { return false; }

void TemplateRenderer::Render(std::string_view text) {
    bool shown = true;
    std::vector<bool> saved;   // the shown value before each open IF
    std::size_t pos = 0;
    for (;;) {
        // An opening mark without a closing one ends the loop, and the last line of the method
        // writes it as plain text.
        const std::size_t open = text.find("<$", pos);
        const std::size_t close = open == std::string_view::npos ? open : text.find("$>", open + 2);
        if (close == std::string_view::npos) break;
        if (shown) out_ << text.substr(pos, open - pos);
        const std::string_view body = text.substr(open + 2, close - open - 2);
        pos = close + 2;
        if (body.size() >= kTagBodyMax) continue;
        if (body.substr(0, 8) == "FOREACH ") {
            const std::string_view name = body.substr(8);
            const std::string endTag = "<$ENDEACH " + std::string(name) + "$>";
            // The first matching end tag closes the block, so a block nested in another of the
            // same name would end the outer one early.
            const std::size_t end = text.find(endTag, pos);
            if (end == std::string_view::npos) continue;   // dropped; the text after it renders once
            if (shown) OnForEach(name, text.substr(pos, end - pos));
            pos = end + endTag.size();
            continue;
        }
        if (body.substr(0, 3) == "IF " && static_cast<int>(saved.size()) < kMaxRegionDepth) {
            saved.push_back(shown);
            // Inside a hidden region OnIf is not asked and shown stays false.
            if (shown) shown = OnIf(body.substr(3));
            continue;
        }
        if (saved.empty()) {
            OnVariable(body);
        } else if (body == "ENDIF") {
            shown = saved.back();
            saved.pop_back();
        } else if (body == "ELSE") {
            // When the enclosing text is hidden, ELSE must not turn its branch on.
            if (saved.back()) shown = !shown;
        } else if (shown) {
            OnVariable(body);
        }
    }
    if (shown) out_ << text.substr(pos);
}

}  // namespace qn::admin
