// Page producers: render a page from its template.
//
// TPageProducer copies the template as it is. Server-side script in templates is left
// to producers derived from it, which override Content.
#pragma once

#include <string>

namespace kv::web {

class TWebModule;

class TPageProducer {
public:
    explicit TPageProducer(TWebModule& owner);
    virtual ~TPageProducer();
    TPageProducer(const TPageProducer&) = delete;
    TPageProducer& operator=(const TPageProducer&) = delete;

    TWebModule& Owner() const { return owner_; }

    // The template: the file HTMLFile names, found through the application's
    // locate-file service; else the text HTMLDoc; else, in a page module, the
    // template file of its page.
    std::string HTMLFile;
    std::string HTMLDoc;
    // The language of the template's server-side script ("JScript").
    std::string ScriptEngine;

    // The rendered page.
    virtual std::string Content();

protected:
    // The template's text; empty when there is none. Raises EWebBrokerException when a
    // named template file cannot be found.
    std::string TemplateText() const;

private:
    TWebModule& owner_;
};

}  // namespace kv::web
