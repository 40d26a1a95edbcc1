// Modules of a module set and the factories that make them.
//
// A module set (TWebModuleList) serves one request at a time. The request handler
// builds it from the registered factories: application modules and modules created
// "always" come with the set, page modules "on demand" when a request first names
// them; cached modules stay with the set for its next requests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Web/kvWebAppComponents.h"

namespace kv::web {

class TWebModuleList;
class TWebRequest;
class TWebResponse;
class TPageProducer;
class TAdapter;
class TAdapterAction;
class IImageProducer;

class TWebModule {
public:
    explicit TWebModule(TWebModuleList& owner);
    virtual ~TWebModule();
    TWebModule(const TWebModule&) = delete;
    TWebModule& operator=(const TWebModule&) = delete;

    TWebModuleList& Owner() const { return owner_; }
    // The request and the response that the module set serves now; raise
    // EWebBrokerException outside a request.
    TWebRequest& Request() const;
    TWebResponse& Response() const;

    // The application components this module carries; none by default.
    TWebAppComponents* WebAppComponents() { return appComponents_.get(); }

    std::string Name;
    // Run when the module set takes a request, and when it has answered it.
    std::function<void(TWebModule& sender)> OnActivate;
    std::function<void(TWebModule& sender)> OnDeactivate;
    virtual void Activate();
    virtual void Deactivate();

    // The adapters of the module, in the order they were made; an adapter adds itself
    // when it is made and leaves when it is freed.
    const std::vector<TAdapter*>& Adapters() const { return adapters_; }
    // The adapter of that name (compared without regard to ASCII case); none when absent.
    TAdapter* FindAdapter(std::string_view name) const;
    void AddAdapter(TAdapter* adapter) { adapters_.push_back(adapter); }
    void RemoveAdapter(TAdapter* adapter);

    // The image producers the module's templates name (Action.Image("DeleteImageProducer")),
    // not owned: a producer lives as long as the module that registers it.
    void AddImageProducer(std::string name, IImageProducer* producer);
    // The producer of that name (compared without regard to ASCII case); none when absent.
    IImageProducer* FindImageProducer(std::string_view name) const;

protected:
    std::unique_ptr<TWebAppComponents> appComponents_;

private:
    TWebModuleList& owner_;
    std::vector<TAdapter*> adapters_;
    std::vector<std::pair<std::string, IImageProducer*>> imageProducers_;
};

// A module without a page.
class TWebDataModule : public TWebModule {
public:
    using TWebModule::TWebModule;
};

// A data module that carries the application components.
class TWebAppDataModule : public TWebDataModule {
public:
    explicit TWebAppDataModule(TWebModuleList& owner);
};

// What a page module's registration says about its page.
struct TWebPageInfo {
    TWebPageInfo(std::string pageName = {}, std::string templateFile = {}, bool published = true)
        : PageName(std::move(pageName)), TemplateFile(std::move(templateFile)), Published(published) {}

    std::string PageName;
    std::string TemplateFile;  // found through the locate-file service; empty for none
    bool Published = true;     // listed among the application's pages
    std::string Caption;       // the page's title in menus and the script's Page.Title
    std::string Description;
    bool LoginRequired = false;  // a visitor without a user sees the login page instead
    std::string ViewAccess;      // the rights a user needs to view the page; empty: anyone
};

class TWebPageModule : public TWebModule {
public:
    TWebPageModule(TWebModuleList& owner, TWebPageInfo pageInfo);
    ~TWebPageModule() override;

    const TWebPageInfo& PageInfo() const { return pageInfo_; }

    // Renders the page's template into the response; none: the page has no content of
    // its own.
    std::unique_ptr<TPageProducer> PageProducer;

    // Before the page is produced. A handler that answers the request itself sets
    // Handled; the producer and the after-dispatch event are then left out.
    std::function<void(TWebPageModule& sender, const std::string& pageName, bool& handled)> OnBeforeDispatchPage;
    // After the producer has rendered the page into the response's content.
    std::function<void(TWebPageModule& sender, const std::string& pageName)> OnAfterDispatchPage;

    // The action run when a form is posted to the page without naming one; none: such
    // a post only shows the page.
    TAdapterAction* DefaultAction = nullptr;

    // Answers the request for the named page (its own name, or another name when it is
    // the application's default page).
    virtual void DispatchPage(const std::string& pageName);

private:
    TWebPageInfo pageInfo_;
};

// A page module that carries the application components.
class TWebAppPageModule : public TWebPageModule {
public:
    TWebAppPageModule(TWebModuleList& owner, TWebPageInfo pageInfo);
};

enum class TWebModuleKind { ApplicationPageModule, PageModule, ApplicationDataModule, DataModule };
enum class TWebModuleCreation { crOnDemand, crAlways };
enum class TWebModuleCaching { caCache, caDestroy };

class TWebModuleFactory {
public:
    using TCreator = std::function<std::unique_ptr<TWebModule>(TWebModuleList& owner, const TWebPageInfo& info)>;

    TWebModuleFactory(TWebModuleKind kind, TCreator creator, TWebPageInfo pageInfo, TWebModuleCreation creation,
                      TWebModuleCaching caching);

    TWebModuleKind Kind() const { return kind_; }
    bool IsPage() const {
        return kind_ == TWebModuleKind::ApplicationPageModule || kind_ == TWebModuleKind::PageModule;
    }
    const TWebPageInfo& PageInfo() const { return pageInfo_; }
    TWebModuleCreation Creation() const { return creation_; }
    TWebModuleCaching Caching() const { return caching_; }
    std::unique_ptr<TWebModule> Create(TWebModuleList& owner) const;

    // The name the made module gets ("SitesPageModule"), by which the set finds it;
    // empty: the module keeps the name its constructor gives.
    const std::string& ModuleName() const { return moduleName_; }
    TWebModuleFactory& Named(std::string moduleName) {
        moduleName_ = std::move(moduleName);
        return *this;
    }

private:
    TWebModuleKind kind_;
    TCreator creator_;
    TWebPageInfo pageInfo_;
    TWebModuleCreation creation_;
    TWebModuleCaching caching_;
    std::string moduleName_;
};

// Factories for a module class T, built from (TWebModuleList&) for data modules and
// from (TWebModuleList&, const TWebPageInfo&) for page modules.
template <class T>
TWebModuleFactory WebAppPageModuleFactory(TWebPageInfo info, TWebModuleCaching caching = TWebModuleCaching::caCache) {
    return TWebModuleFactory(
        TWebModuleKind::ApplicationPageModule,
        [](TWebModuleList& owner, const TWebPageInfo& i) {
            return std::unique_ptr<TWebModule>(std::make_unique<T>(owner, i));
        },
        std::move(info), TWebModuleCreation::crAlways, caching);
}
template <class T>
TWebModuleFactory WebPageModuleFactory(TWebPageInfo info, TWebModuleCreation creation = TWebModuleCreation::crOnDemand,
                                       TWebModuleCaching caching = TWebModuleCaching::caCache) {
    return TWebModuleFactory(
        TWebModuleKind::PageModule,
        [](TWebModuleList& owner, const TWebPageInfo& i) {
            return std::unique_ptr<TWebModule>(std::make_unique<T>(owner, i));
        },
        std::move(info), creation, caching);
}
template <class T>
TWebModuleFactory WebAppDataModuleFactory(TWebModuleCaching caching = TWebModuleCaching::caCache) {
    return TWebModuleFactory(
        TWebModuleKind::ApplicationDataModule,
        [](TWebModuleList& owner, const TWebPageInfo&) {
            return std::unique_ptr<TWebModule>(std::make_unique<T>(owner));
        },
        TWebPageInfo{}, TWebModuleCreation::crAlways, caching);
}
template <class T>
TWebModuleFactory WebDataModuleFactory(TWebModuleCreation creation = TWebModuleCreation::crAlways,
                                       TWebModuleCaching caching = TWebModuleCaching::caCache) {
    return TWebModuleFactory(
        TWebModuleKind::DataModule,
        [](TWebModuleList& owner, const TWebPageInfo&) {
            return std::unique_ptr<TWebModule>(std::make_unique<T>(owner));
        },
        TWebPageInfo{}, creation, caching);
}

// One module set.
class TWebModuleList {
public:
    // Creates the modules that come with every set, in the order of the factories.
    explicit TWebModuleList(std::vector<std::shared_ptr<const TWebModuleFactory>> factories);
    // Frees the modules, the last created first.
    ~TWebModuleList();
    TWebModuleList(const TWebModuleList&) = delete;
    TWebModuleList& operator=(const TWebModuleList&) = delete;

    int Count() const { return static_cast<int>(modules_.size()); }
    TWebModule& Items(int index) const { return *modules_.at(static_cast<std::size_t>(index)).module; }

    // The first module of class T, or none; a module created on demand is not made here.
    template <class T>
    T* FindModuleClass() const {
        for (const auto& m : modules_)
            if (auto* t = dynamic_cast<T*>(m.module.get())) return t;
        return nullptr;
    }

    // The page module of that name (compared without regard to ASCII case), created
    // when its factory makes it on demand; none when no factory names the page.
    TWebPageModule* FindPage(const std::string& pageName);
    // The module of that instance name (compared without regard to ASCII case), made
    // when its factory makes it on demand; none when no module or factory has the name.
    TWebModule* FindModule(const std::string& moduleName);
    // The page information of every registered page, in the order of the factories.
    std::vector<TWebPageInfo> PageInfos() const;
    // The page information of the named page; none when no factory names it.
    const TWebPageInfo* FindPageInfo(const std::string& pageName) const;
    // The page modules made so far, with their adapters (the script's globals).
    std::vector<TWebPageModule*> PageModules() const;

    // The name of the application's default page: that of the application page
    // module; empty when there is none.
    std::string DefaultPageName() const;
    // The application components: those of the first module that carries them.
    TWebAppComponents* AppComponents() const;

    // The request being served, set by the request handler around each request.
    TWebRequest* Request = nullptr;
    TWebResponse* Response = nullptr;

    // The script heap of the set, made by the first script page producer that runs in
    // it; a set serves one request at a time, so one heap serves all its producers.
    std::shared_ptr<void> ScriptHeap;

    // Activates the modules for a request, and deactivates them after it, then frees
    // the modules that are not cached.
    void Activate();
    void Deactivate();

private:
    struct Entry {
        std::shared_ptr<const TWebModuleFactory> factory;
        std::unique_ptr<TWebModule> module;
    };
    Entry& CreateModule(const std::shared_ptr<const TWebModuleFactory>& factory);
    TWebModule* CreateForRequest(const std::shared_ptr<const TWebModuleFactory>& factory);

    std::vector<std::shared_ptr<const TWebModuleFactory>> factories_;
    std::vector<Entry> modules_;
};

}  // namespace kv::web
