#include "Web/kvPageProducer.h"

#include <iterator>
#include <memory>

#include "Web/kvLocateFileService.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebModules.h"

namespace kv::web {

TPageProducer::TPageProducer(TWebModule& owner) : owner_(owner) {}

TPageProducer::~TPageProducer() = default;

std::string TPageProducer::Content() {
    return TemplateText();
}

std::string TPageProducer::TemplateText() const {
    std::string file = HTMLFile;
    if (file.empty()) {
        if (!HTMLDoc.empty()) return HTMLDoc;
        if (auto* page = dynamic_cast<const TWebPageModule*>(&owner_)) file = page->PageInfo().TemplateFile;
        if (file.empty()) return {};
    }
    std::unique_ptr<std::istream> stream;
    TWebAppComponents* app = owner_.Owner().AppComponents();
    if (app && app->LocateFileService) stream = app->LocateFileService->FindStream(&owner_, file);
    if (!stream) throw EWebBrokerException(Format("Cannot find the page template \"%s\"", file.c_str()));
    std::string text((std::istreambuf_iterator<char>(*stream)), std::istreambuf_iterator<char>());
    if (stream->bad()) throw EWebBrokerException(Format("Cannot read the page template \"%s\"", file.c_str()));
    return text;
}

}  // namespace kv::web
