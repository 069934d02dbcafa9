// Owns the page templates' tag language and its rendering: text with tags
// between "<$" and "$>" that name a variable, open a repeated block ("FOREACH
// name" ... "ENDEACH name") or a conditional region ("IF cond", "ELSE",
// "ENDIF", nested at most 32 deep). A derived renderer supplies the values
// through three hooks. Used by the web configuration program; never reads
// anything but the template files of its folder.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace qn::admin {

// Tag bodies of this length or more are no tags: they vanish.
constexpr std::size_t kTagBodyMax = 80;
constexpr int kMaxRegionDepth = 32;
constexpr std::size_t kTemplateDirMax = 259;

class TemplateRenderer {
public:
    explicit TemplateRenderer(std::ostream& out) : out_(out) {}
    virtual ~TemplateRenderer() = default;

    // Writes text with its tags expanded.
    void Render(std::string_view text);
    // Renders "<template dir>/<view>.html"; nothing when it cannot be read.
    void RenderView(std::string_view view);
    void SetTemplateDir(std::string dir);

protected:
    // A variable: the default writes its name.
    virtual void OnVariable(std::string_view name);
    // A repeated block: the default writes nothing. Items call Render(inner).
    virtual void OnForEach(std::string_view name, std::string_view inner);
    // A condition: the default is false.
    virtual bool OnIf(std::string_view condition);

    std::ostream& out_;

private:
    std::string templateDir_;
};

}  // namespace qn::admin
