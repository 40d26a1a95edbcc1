/*
 * Splits a multipart body into named fields and files. ParseMultipartContent walks the body from
 * delimiter to delimiter with FindDelimiter and hands each stretch between two of them to
 * ParsePart, which reads the header lines and sorts the part by name, file name and content type.
 * The parser object reads the body first and parses a view of it, so it has to hold the body as
 * long as the file contents are used. Start-up registers a factory under a fixed name, and
 * shutdown removes it by that name.
 */
#include "kvMultipartContentParser.h"

#include <cstring>
#include <optional>
#include <string>

#include "Text/kvText.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebRequest.h"

namespace kv {

namespace {

constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kParserName = "kvAdmin multipart/form-data";
constexpr std::size_t npos = std::string_view::npos;

[[noreturn]] void Malformed(const char* what) {
    throw web::EWebRequestRefused(400, std::string("The form data of the request is malformed: ") + what);
}

// memmem takes lengths, so zero bytes in uploaded data do not end the search. The position
// returned counts from the start of text, not from `from`.
std::size_t Find(std::string_view text, std::string_view what, std::size_t from) {
    if (from > text.size()) return npos;
    const void* hit = ::memmem(text.data() + from, text.size() - from, what.data(), what.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : npos;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view Unquote(std::string_view s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

// Splits at the first "=", so later ones stay in the value: ` name="a=b"` gives name and a=b. An
// empty piece, as after a trailing ";", adds nothing. Quotes go before decoding, so quotes written
// as %22 stay part of the value.
void AddParam(web::TWebFields& params, std::string_view piece) {
    piece = TrimBlanks(piece);
    if (piece.empty()) return;
    std::size_t eq = piece.find('=');
    if (eq == npos) {
        params.Add(std::string(piece), {});
        return;
    }
    std::string_view value = Unquote(TrimBlanks(piece.substr(eq + 1)));
    params.Add(std::string(TrimBlanks(piece.substr(0, eq))), web::HTTPDecode(value, false));
}

struct TPartHeaders {
    std::string ContentType;
    std::string Disposition;
    bool HasContentType = false;
    bool HasDisposition = false;
};

// Header lines "Name: value", the first Content-Type and Content-Disposition taken.
TPartHeaders ReadPartHeaders(std::string_view block) {
    TPartHeaders headers;
    while (!block.empty()) {
        std::size_t end = block.find(kLineBreak);
        std::string_view line = block.substr(0, end);
        // The last line has no line break after it, because the caller cuts the block before the
        // blank line; it empties the block and so ends the loop.
        block = end == npos ? std::string_view() : block.substr(end + kLineBreak.size());
        std::size_t colon = line.find(':');
        if (colon == npos) continue;
        std::string_view name = TrimBlanks(line.substr(0, colon));
        std::string_view value = TrimBlanks(line.substr(colon + 1));
        if (AsciiSameText(name, "Content-Type") && !headers.HasContentType) {
            headers.ContentType = value;
            headers.HasContentType = true;
        } else if (AsciiSameText(name, "Content-Disposition") && !headers.HasDisposition) {
            headers.Disposition = value;
            headers.HasDisposition = true;
        }
    }
    return headers;
}

void ParsePart(std::string_view part, TMultipartContent& content) {
    std::string_view block;
    std::string_view data;
    // A line break right at the start is the blank line itself. Such a part has no disposition, so
    // its name stays empty and it is dropped below.
    if (part.starts_with(kLineBreak)) {
        data = part.substr(kLineBreak.size());  // a part without header lines
    } else {
        std::size_t end = Find(part, "\r\n\r\n", 0);
        if (end == npos) return;  // no header block: nothing to name the part by
        block = part.substr(0, end);
        data = part.substr(end + 4);
    }
    TPartHeaders headers = ReadPartHeaders(block);
    web::TWebFields disposition = ReadContentTypeParams(headers.Disposition);
    std::string name = disposition.Values("name");
    std::string fileName = disposition.Values("filename");
    if (name.empty()) return;
    // A file input sent without a chosen file has an empty file name and a content type, so it
    // becomes neither a file nor a field. Field data is copied into a string here, while file data
    // is passed on as a view.
    if (!fileName.empty())
        content.Files.push_back({std::move(name), std::move(fileName), headers.ContentType, data});
    else if (!headers.HasContentType)
        content.Fields.Add(std::move(name), std::string(data));
}

// A delimiter: CR LF (or the start of the body), "--", the boundary, then "--" for the
// closing one, else optional blanks and CR LF. At is where it starts, Next where the
// part after it starts. A match followed by anything else is content.
struct TDelimiter {
    std::size_t At;
    std::size_t Next;
    bool Closing;
};

std::optional<TDelimiter> FindDelimiter(std::string_view body, std::string_view delimiter, std::size_t from) {
    // The delimiter without its leading CR LF, which is the form it has when it opens the body.
    const std::string_view dashBoundary = delimiter.substr(kLineBreak.size());
    std::size_t at = from == 0 && body.starts_with(dashBoundary) ? 0 : Find(body, delimiter, from);
    while (at != npos) {
        // The position just behind the boundary. With the boundary B, a match at 0 that opens the
        // body gives 0 + 3, and a match at 20 gives 20 + 2 + 3 = 25. It is at most the body's
        // size, so the substr calls below cannot throw.
        std::size_t after = at + (at == 0 && body.starts_with(dashBoundary) ? 0 : kLineBreak.size()) +
                            dashBoundary.size();
        if (body.substr(after, 2) == "--") return TDelimiter{at, body.size(), true};
        while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
        if (body.substr(after, kLineBreak.size()) == kLineBreak) return TDelimiter{at, after + kLineBreak.size(), false};
        // The boundary was only the beginning of longer text, such as "--Bx" for the boundary B,
        // so the search goes on one byte later.
        at = Find(body, delimiter, at + 1);
    }
    return std::nullopt;
}

}  // namespace

web::TWebFields ReadContentTypeParams(std::string_view header) {
    web::TWebFields params;
    std::size_t start = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < header.size(); ++i) {
        // A ";" between quotes does not split, so a file name such as "a;b.txt" stays whole. After
        // an unclosed quote the rest of the header is one piece.
        if (header[i] == '"') quoted = !quoted;
        else if (header[i] == ';' && !quoted) {
            AddParam(params, header.substr(start, i - start));
            start = i + 1;
        }
    }
    AddParam(params, header.substr(start));
    return params;
}

TMultipartContent ParseMultipartContent(std::string_view contentType, std::string_view body, int maxFields) {
    TMultipartContent content;
    const std::string boundary = ReadContentTypeParams(contentType).Values("boundary");
    if (boundary.empty()) return content;
    const std::string delimiter = "\r\n--" + boundary;
    std::optional<TDelimiter> d = FindDelimiter(body, delimiter, 0);
    if (!d) Malformed("no boundary line");
    while (!d->Closing) {
        const std::size_t start = d->Next;
        d = FindDelimiter(body, delimiter, start);
        if (!d) Malformed("the body ends before its closing boundary line");
        // The part ends where the CR LF of the next delimiter starts, so that line break is not
        // part of the content. The search began at start, so the length cannot be negative.
        ParsePart(body.substr(start, d->At - start), content);
        // Tested after each part, so parsing stops at the first one too many. Dropped parts do not
        // count: with a limit of 2, the third part that is kept is refused.
        if (content.Fields.Count() + static_cast<int>(content.Files.size()) > maxFields)
            throw web::EWebRequestRefused(413, Format("The request holds more than %d form fields", maxFields));
    }
    return content;  // what follows the closing delimiter is ignored
}

bool IsMultipartRequest(const web::TWebRequest& request) {
    constexpr std::string_view kType = "multipart/form-data";
    std::string_view type = request.ContentType();
    return type.size() >= kType.size() && AsciiSameText(type.substr(0, kType.size()), kType);
}

// Members are initialised in the order of their declaration, body_ before content_, and the
// parsing needs that because it reads the view of body_. When reading or parsing throws, no parser
// comes into being and the body already read is released.
TMultipartContentParser::TMultipartContentParser(web::TWebRequest& request, const web::TContentLimits& limits,
                                                 const TUploadBodyOptions& options)
    : body_(ReadUploadBody(request, limits.MaxUpload, options)),
      content_(ParseMultipartContent(request.ContentType(), body_->View(), limits.MaxFields)) {}

void kvMultipartContentParserStartUp(std::function<std::filesystem::path()> spoolFolder, std::size_t spoolThreshold) {
    web::RegisterContentParser(
        {std::string(kParserName), [](const web::TWebRequest& request) { return TMultipartContentParser::AcceptsRequest(request); },
         [spoolFolder, spoolThreshold](web::TWebRequest& request, const web::TContentLimits& limits) {
             // Runs whenever a parser is made, also for a body that then stays in memory.
             TUploadBodyOptions options{spoolFolder(), spoolThreshold};
             return std::unique_ptr<web::TAbstractContentParser>(
                 std::make_unique<TMultipartContentParser>(request, limits, options));
         }});
}

void kvMultipartContentParserShutDown() { web::UnregisterContentParser(std::string(kParserName)); }

}  // namespace kv
