// The content parser of "multipart/form-data" requests (the uploads of the
// administration): reads the body once (kvUploadBody: bounded, large bodies spooled)
// and splits it into the request's form fields and uploaded files, whose contents are
// views into the body, valid while the request lives.
//
// ParseMultipartContent is the whole format, a pure function of the content type and
// the body. Parts are delimited by CR LF, "--" and the boundary (the first one may open
// the body); the last delimiter ends in "--". A part holds header lines, a blank line
// and its content. Of each part: one without a name is dropped; with a file name it is
// a file; without one it is a field when it has no content type, and dropped when it
// has one. A body without a delimiter, a delimiter line that does not end with CR LF,
// or a body that ends before its closing delimiter is malformed: 400, nothing kept. A
// content type without a boundary gives no fields and no files.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "Web/kvWebContent.h"
#include "Web/kvWebFields.h"
#include "kvUploadBody.h"

namespace kv {

struct TMultipartContent {
    web::TWebFields Fields;
    web::TUploadedFiles Files;
};

// The parameters of a Content-Type or Content-Disposition value as name=value fields:
// split at ";" outside double quotes, blanks trimmed, surrounding quotes removed,
// values percent-decoded. The leading value ("form-data") is a field without "=".
web::TWebFields ReadContentTypeParams(std::string_view header);

// The fields and files of a multipart body; more than maxFields of them together are
// refused (413), a malformed body is refused (400).
TMultipartContent ParseMultipartContent(std::string_view contentType, std::string_view body, int maxFields);

// Whether the request's content type starts with "multipart/form-data", any case.
bool IsMultipartRequest(const web::TWebRequest& request);

class TMultipartContentParser : public web::TAbstractContentParser {
public:
    TMultipartContentParser(web::TWebRequest& request, const web::TContentLimits& limits,
                            const TUploadBodyOptions& options);
    static bool AcceptsRequest(const web::TWebRequest& request) { return IsMultipartRequest(request); }

    const web::TWebFields& ContentFields() const override { return content_.Fields; }
    const web::TUploadedFiles& Files() const override { return content_.Files; }
    bool BodySpooled() const { return body_ && body_->Spooled(); }

private:
    std::unique_ptr<TUploadBody> body_;
    TMultipartContent content_;
};

// Registers the parser with the framework's content parsers; the spool folder is asked
// for at each spooled request (the data folder may be set after start-up).
void kvMultipartContentParserStartUp(std::function<std::filesystem::path()> spoolFolder,
                                     std::size_t spoolThreshold = TUploadBodyOptions().SpoolThreshold);
void kvMultipartContentParserShutDown();

}  // namespace kv
