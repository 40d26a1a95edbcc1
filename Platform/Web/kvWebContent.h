// The content of a request body: the content-parser registry, the URL-encoded parser
// built in, the bounded reading of a body, and the uploaded files a parser yields.
//
// A request asks the registry for a parser on the first use of its form fields or
// files: the classes are tried from the last registered to the first, and the
// URL-encoded parser takes what none of them accepts. A parser reads the body through
// ReadBoundedContent, which refuses (413) a body over the limit before reading it when
// its length is declared, and once it passes the limit when it is not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Web/kvWebFields.h"

namespace kv::web {

class TWebRequest;

// A file of a request, its content a view into the body its parser holds.
struct TUploadedFile {
    std::string FieldName;
    std::string FileName;
    std::string ContentType;
    std::string_view Content;
};
using TUploadedFiles = std::vector<TUploadedFile>;

// The bounds of a request's content, set by the application.
struct TContentLimits {
    std::uint64_t MaxUrlEncoded = 1u << 20;         // bytes of a URL-encoded body
    std::uint64_t MaxUpload = 256ull << 20;         // bytes of any other body (uploads)
    int MaxFields = 10000;                          // form fields of one body
};

class TAbstractContentParser {
public:
    virtual ~TAbstractContentParser();
    virtual const TWebFields& ContentFields() const = 0;
    virtual const TUploadedFiles& Files() const = 0;
};

struct TContentParserClass {
    std::string Name;
    std::function<bool(const TWebRequest& request)> CanParse;
    std::function<std::unique_ptr<TAbstractContentParser>(TWebRequest& request, const TContentLimits& limits)> Create;
};

// Registers a parser class; done at start-up. A class of a name registered already
// replaces it.
void RegisterContentParser(TContentParserClass parserClass);
void UnregisterContentParser(const std::string& name);
// The parser for the request: the last registered class that accepts it, else the
// URL-encoded parser.
std::unique_ptr<TAbstractContentParser> CreateContentParser(TWebRequest& request, const TContentLimits& limits);

// The parser of "application/x-www-form-urlencoded" bodies (and of any body no other
// class accepts): its fields, at most limits.MaxFields of them.
class TContentParser : public TAbstractContentParser {
public:
    TContentParser(TWebRequest& request, const TContentLimits& limits);
    const TWebFields& ContentFields() const override { return fields_; }
    const TUploadedFiles& Files() const override { return files_; }

private:
    TWebFields fields_;
    TUploadedFiles files_;
};

// The body of the request, at most `limit` bytes of it; raises EWebRequestRefused (413)
// for a longer one: before reading when its length is declared, once the bytes read
// pass the limit when it is not. Never reads past a declared length.
std::string ReadBoundedContent(TWebRequest& request, std::uint64_t limit);
// Raises the refusal (413) of a body longer than `limit` bytes, naming the limit.
[[noreturn]] void RefuseTooLarge(std::uint64_t limit);

}  // namespace kv::web
