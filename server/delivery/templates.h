// Owns the two text engines that turn administrator-edited files into mail:
// the account macros (new-account values, welcome and information files) and
// the message template engine (mailbox formats, refusals, receipts,
// auto-responses, digests). Used by local delivery, the RAW converter's
// callers and the system mailbox. Directives and escapes are taken only from
// the template's own text: a value inserted from a message or an account can
// never start a directive, add a line break or become an escape.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "server/delivery/delivery_services.h"
#include "foundation/qnuser.h"

namespace qn {

class Rfc822;

constexpr std::size_t kAccountLineMax = 500;      // an expanded account-template line
constexpr std::size_t kAccountTemplateLine = 256; // a line read from an account template
constexpr std::size_t kTemplateLineMax = 5000;    // a line read from a message template
constexpr std::size_t kTemplateBodyBlock = 5000;  // $BODY$ copies in blocks of this size
inline constexpr std::string_view kHideLine = "__HIDE-THIS-LINE!__";

// Expands the account macros of line (single pass: inserted values are not
// scanned again). account may be null: only the file, include and
// primary-domain macros expand. An $INCLUDE <file>$ is expanded into
// outputFile (when given) before the line.
std::string ExpandAccountMacros(const DeliveryServices& s, std::string line, const QN_UserRecord* account,
                                const std::string* outputFile);
// Appends each expanded non-comment line of templatePath to outputPath;
// outputPath, or "" when the template cannot be opened.
std::string ExpandAccountTemplateFile(const DeliveryServices& s, const std::string& templatePath,
                                      const std::string& outputPath, const QN_UserRecord* account);
// Fills mailbox, password and mail directory from [Templates].
void ApplyAccountTemplates(const DeliveryServices& s, QN_UserRecord& account);

struct TemplateOptions {
    bool formatName = false;     // templ names a format: app dir + templ + ".mbf"
    bool spoolRaw = false;       // spool the result as a RAW message back to the sender
    bool keepSource = true;      // otherwise the message file is deleted
    bool stripX = false;         // leave "X-" lines out of $HEADERS$
    bool useEntryReplyTo = false;
    bool autoReplied = false;    // the spooled answer says it was made automatically (RFC 3834)
    bool stripFrom = false;      // leave ">from " lines out of $HEADERS$
    int anchor = 0;              // HTML digest entry number (0: none)
    bool dropReturnPath = false; // leave "Return-Path:" fields out of $HEADERS$ (final delivery writes its own)
};

// Texts a caller already holds, so that rendering reads no file for them:
// the template's text and the message file's text, each as that file holds
// it now. A null one is read from its file (the message file at most once
// per render, and only when the template asks for its lines).
struct TemplateTexts {
    std::shared_ptr<const std::string> templ;
    std::shared_ptr<const std::string> message;
};

// Renders message through the template into text (no file written): false
// when the template cannot be opened. %SetAttachment% lands in attachment.
// Touches only files and the settings store, so it may run on a worker with
// a services table holding no more than setup and domainIp.
bool RenderMessageTemplate(const DeliveryServices& s, Rfc822& message, const std::string& templ,
                           const TemplateOptions& options, std::string& text, std::string* attachment = nullptr,
                           const TemplateTexts& texts = {});
// The same, written to out as it goes: a message of any size is never held
// whole (the message file is read in pieces unless texts holds it).
bool RenderMessageTemplate(const DeliveryServices& s, Rfc822& message, const std::string& templ,
                           const TemplateOptions& options, std::ostream& out, std::string* attachment = nullptr,
                           const TemplateTexts& texts = {});

// RenderMessageTemplate straight into the file open as fd, after head, in
// pieces; enciphered when encrypt, unless the text already is. Written;
// NoTemplate when the template cannot be opened; WriteFailed (errno set)
// when a write failed. The file's content is then unfinished.
enum class RenderedFile { Written, NoTemplate, WriteFailed };
RenderedFile RenderMessageTemplateToFile(const DeliveryServices& s, Rfc822& message, const std::string& templ,
                                         const TemplateOptions& options, int fd, std::string_view head, bool encrypt,
                                         const TemplateTexts& texts = {});

// The file RenderMessageTemplate reads for templ (looked up without regard to case).
std::string MessageTemplatePath(const DeliveryServices& s, const std::string& templ, const TemplateOptions& options);
// Renders message through the template into a new work file in the SMTP
// inbound directory. The work path, or "" when the work file or the
// template cannot be opened (the empty work file is then removed).
std::string ApplyMessageTemplate(const DeliveryServices& s, Rfc822& message, const std::string& templ,
                                 const TemplateOptions& options);

}  // namespace qn
