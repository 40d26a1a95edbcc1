#include "Web/kvWebContent.h"

#include <algorithm>
#include <mutex>

#include "Sys/kvSysUtils.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebRequest.h"

namespace kv::web {

namespace {

struct TRegistry {
    std::mutex mutex;
    std::vector<TContentParserClass> classes;
};

TRegistry& Registry() {
    static TRegistry registry;
    return registry;
}

}  // namespace

TAbstractContentParser::~TAbstractContentParser() = default;

void RegisterContentParser(TContentParserClass parserClass) {
    TRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.classes, [&](const TContentParserClass& c) { return c.Name == parserClass.Name; });
    r.classes.push_back(std::move(parserClass));
}

void UnregisterContentParser(const std::string& name) {
    TRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.classes, [&](const TContentParserClass& c) { return c.Name == name; });
}

std::unique_ptr<TAbstractContentParser> CreateContentParser(TWebRequest& request, const TContentLimits& limits) {
    std::vector<TContentParserClass> classes;
    {
        TRegistry& r = Registry();
        std::lock_guard lock(r.mutex);
        classes = r.classes;
    }
    for (auto it = classes.rbegin(); it != classes.rend(); ++it)
        if (it->CanParse && it->CanParse(request)) return it->Create(request, limits);
    return std::make_unique<TContentParser>(request, limits);
}

TContentParser::TContentParser(TWebRequest& request, const TContentLimits& limits) {
    // The body's limit bounds the work of splitting it; the count is checked after.
    fields_ = ExtractQueryFields(ReadBoundedContent(request, limits.MaxUrlEncoded));
    if (fields_.Count() > limits.MaxFields)
        throw EWebRequestRefused(413, Format("The request holds more than %d form fields", limits.MaxFields));
}

void RefuseTooLarge(std::uint64_t limit) {
    throw EWebRequestRefused(413, Format("The request body is larger than %llu bytes",
                                         static_cast<unsigned long long>(limit)));
}

std::string ReadBoundedContent(TWebRequest& request, std::uint64_t limit) {
    const bool known = request.ContentLengthKnown();
    const std::uint64_t declared = request.ContentLength();
    if (known && declared > limit) RefuseTooLarge(limit);
    const std::uint64_t bound = known ? declared : limit;
    std::string body;
    if (known) body.reserve(static_cast<std::size_t>(declared));
    char buffer[65536];
    while (body.size() < bound || !known) {
        std::size_t want = sizeof buffer;
        if (known) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, bound - body.size()));
        std::size_t got = request.ReadClient(buffer, want);
        if (got == 0) break;
        if (!known && body.size() + got > limit) RefuseTooLarge(limit);
        body.append(buffer, got);
    }
    return body;
}

}  // namespace kv::web
