#include "Web/kvWebModules.h"

#include "Text/kvText.h"
#include "Web/kvWebAdapters.h"
#include "Web/kvPageProducer.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebResponse.h"

namespace kv::web {

namespace {
const std::string& AdapterName(const TAdapter& a) {
    return a.Name();
}
}  // namespace

TWebModule::TWebModule(TWebModuleList& owner) : owner_(owner) {}

TWebModule::~TWebModule() = default;

TWebRequest& TWebModule::Request() const {
    if (!owner_.Request) throw EWebBrokerException("No request is being served");
    return *owner_.Request;
}

TWebResponse& TWebModule::Response() const {
    if (!owner_.Response) throw EWebBrokerException("No request is being served");
    return *owner_.Response;
}

TAdapter* TWebModule::FindAdapter(std::string_view name) const {
    for (TAdapter* a : adapters_)
        if (AsciiSameText(AdapterName(*a), name)) return a;
    return nullptr;
}

void TWebModule::RemoveAdapter(TAdapter* adapter) {
    std::erase(adapters_, adapter);
}

void TWebModule::AddImageProducer(std::string name, IImageProducer* producer) {
    imageProducers_.emplace_back(std::move(name), producer);
}

IImageProducer* TWebModule::FindImageProducer(std::string_view name) const {
    for (const auto& [n, producer] : imageProducers_)
        if (AsciiSameText(n, name)) return producer;
    return nullptr;
}

void TWebModule::Activate() {
    for (TAdapter* a : adapters_) a->BeginRequest();
    if (OnActivate) OnActivate(*this);
}

void TWebModule::Deactivate() {
    if (OnDeactivate) OnDeactivate(*this);
}

TWebAppDataModule::TWebAppDataModule(TWebModuleList& owner) : TWebDataModule(owner) {
    appComponents_ = std::make_unique<TWebAppComponents>();
}

TWebPageModule::TWebPageModule(TWebModuleList& owner, TWebPageInfo pageInfo)
    : TWebModule(owner), pageInfo_(std::move(pageInfo)) {}

TWebPageModule::~TWebPageModule() = default;

void TWebPageModule::DispatchPage(const std::string& pageName) {
    bool handled = false;
    if (OnBeforeDispatchPage) OnBeforeDispatchPage(*this, pageName, handled);
    if (handled) return;
    if (PageProducer && !Response().Sent()) Response().SetContent(PageProducer->Content());
    if (OnAfterDispatchPage) OnAfterDispatchPage(*this, pageName);
}

TWebAppPageModule::TWebAppPageModule(TWebModuleList& owner, TWebPageInfo pageInfo)
    : TWebPageModule(owner, std::move(pageInfo)) {
    appComponents_ = std::make_unique<TWebAppComponents>();
}

TWebModuleFactory::TWebModuleFactory(TWebModuleKind kind, TCreator creator, TWebPageInfo pageInfo,
                                     TWebModuleCreation creation, TWebModuleCaching caching)
    : kind_(kind),
      creator_(std::move(creator)),
      pageInfo_(std::move(pageInfo)),
      creation_(creation),
      caching_(caching) {
    // Application modules come with every module set.
    if (kind_ == TWebModuleKind::ApplicationPageModule || kind_ == TWebModuleKind::ApplicationDataModule)
        creation_ = TWebModuleCreation::crAlways;
}

std::unique_ptr<TWebModule> TWebModuleFactory::Create(TWebModuleList& owner) const {
    std::unique_ptr<TWebModule> module = creator_(owner, pageInfo_);
    if (!moduleName_.empty()) module->Name = moduleName_;
    return module;
}

TWebModuleList::TWebModuleList(std::vector<std::shared_ptr<const TWebModuleFactory>> factories)
    : factories_(std::move(factories)) {
    try {
        for (const auto& f : factories_)
            if (f->Creation() == TWebModuleCreation::crAlways) CreateModule(f);
    } catch (...) {
        while (!modules_.empty()) modules_.pop_back();
        throw;
    }
}

TWebModuleList::~TWebModuleList() {
    while (!modules_.empty()) modules_.pop_back();
}

TWebModuleList::Entry& TWebModuleList::CreateModule(const std::shared_ptr<const TWebModuleFactory>& factory) {
    std::unique_ptr<TWebModule> module = factory->Create(*this);
    modules_.push_back({factory, std::move(module)});
    return modules_.back();
}

TWebPageModule* TWebModuleList::FindPage(const std::string& pageName) {
    for (const auto& m : modules_)
        if (m.factory->IsPage() && AsciiSameText(m.factory->PageInfo().PageName, pageName))
            return dynamic_cast<TWebPageModule*>(m.module.get());
    for (const auto& f : factories_)
        if (f->IsPage() && AsciiSameText(f->PageInfo().PageName, pageName))
            return dynamic_cast<TWebPageModule*>(CreateForRequest(f));
    return nullptr;
}

TWebModule* TWebModuleList::CreateForRequest(const std::shared_ptr<const TWebModuleFactory>& factory) {
    TWebModule* module = CreateModule(factory).module.get();
    // A module set that serves a request activates what it creates for it.
    if (Request) module->Activate();
    return module;
}

TWebModule* TWebModuleList::FindModule(const std::string& moduleName) {
    if (moduleName.empty()) return nullptr;
    for (const auto& m : modules_)
        if (AsciiSameText(m.module->Name, moduleName)) return m.module.get();
    for (const auto& f : factories_) {
        if (!AsciiSameText(f->ModuleName(), moduleName)) continue;
        bool made = false;
        for (const auto& m : modules_) made = made || m.factory == f;
        if (!made) return CreateForRequest(f);
    }
    return nullptr;
}

std::vector<TWebPageInfo> TWebModuleList::PageInfos() const {
    std::vector<TWebPageInfo> pages;
    for (const auto& f : factories_)
        if (f->IsPage()) pages.push_back(f->PageInfo());
    return pages;
}

const TWebPageInfo* TWebModuleList::FindPageInfo(const std::string& pageName) const {
    for (const auto& f : factories_)
        if (f->IsPage() && AsciiSameText(f->PageInfo().PageName, pageName)) return &f->PageInfo();
    return nullptr;
}

std::vector<TWebPageModule*> TWebModuleList::PageModules() const {
    std::vector<TWebPageModule*> pages;
    for (const auto& m : modules_)
        if (auto* p = dynamic_cast<TWebPageModule*>(m.module.get())) pages.push_back(p);
    return pages;
}

std::string TWebModuleList::DefaultPageName() const {
    for (const auto& f : factories_)
        if (f->Kind() == TWebModuleKind::ApplicationPageModule) return f->PageInfo().PageName;
    return {};
}

TWebAppComponents* TWebModuleList::AppComponents() const {
    for (const auto& m : modules_)
        if (TWebAppComponents* c = m.module->WebAppComponents()) return c;
    return nullptr;
}

void TWebModuleList::Activate() {
    // Modules that come with every set but are not cached were freed after the last
    // request: make them again.
    for (const auto& f : factories_) {
        if (f->Creation() != TWebModuleCreation::crAlways) continue;
        bool present = false;
        for (const auto& m : modules_) present = present || m.factory == f;
        if (!present) CreateModule(f);
    }
    for (std::size_t i = 0; i < modules_.size(); ++i) modules_[i].module->Activate();
}

void TWebModuleList::Deactivate() {
    for (std::size_t i = 0; i < modules_.size(); ++i) modules_[i].module->Deactivate();
    for (std::size_t i = modules_.size(); i-- > 0;)
        if (modules_[i].factory->Caching() == TWebModuleCaching::caDestroy)
            modules_.erase(modules_.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace kv::web
