// Owns the web configuration pages' values: the variables, lists and
// conditions the templates name, taken from the request's account record,
// the session, the web mail server's status and the file list. Every value
// is HTML-escaped except the markup the program builds itself (the page
// links, the file editor's body). Used by the web configuration program.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "webadmin/file_list.h"
#include "webadmin/template_engine.h"

namespace qn::admin {

struct PageState;

class HelmsiteRenderer : public TemplateRenderer {
public:
    HelmsiteRenderer(std::ostream& out, PageState& state) : TemplateRenderer(out), s_(state) {}

protected:
    void OnVariable(std::string_view name) override;
    void OnForEach(std::string_view name, std::string_view inner) override;
    bool OnIf(std::string_view condition) override;

private:
    std::string ViewLink(std::string_view view) const;
    bool ViewVariable(std::string_view name);
    void Text(std::string_view text);
    PageState& s_;
    // The current item of a list.
    std::string domain_;
    const void* twSession_ = nullptr;
    std::optional<FileListProgram> program_;
    std::optional<FileListFile> file_;
};

}  // namespace qn::admin
