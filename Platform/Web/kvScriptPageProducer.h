// Page producers with server-side script.
//
// TScriptPageProducer makes a page from its template in three passes: include
// directives (<!-- #include file="name" -->, found through the locate-file service,
// nested at most MaxIncludeDepth deep, a cycle refused), transparent tags (<#NAME
// a=b>, answered by OnHTMLTag or HandleTag; unknown ones vanish), then one script
// pass (kvWebScript.h) over the result. TAdapterPageProducer adds the tags
// <#STYLES>, <#WARNINGS> and <#SERVERSCRIPT>, the last writing its components.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Web/kvPageProducer.h"
#include "Web/kvWebComponents.h"
#include "Web/kvWebFields.h"
#include "Web/kvWebScript.h"

namespace kv::web {

class TScriptPageProducer : public TPageProducer {
public:
    static constexpr int MaxIncludeDepth = 8;

    explicit TScriptPageProducer(TWebModule& owner);

    std::function<void(TScriptPageProducer& sender, const std::string& tagName, const TWebFields& params,
                       std::string& replaceText)>
        OnHTMLTag;

    std::string Content() override;

    // The template with its includes put in, and where its lines came from.
    std::string ExpandIncludes(const std::string& text, const std::string& name, TScriptLineMap& lines);

protected:
    // A tag's replacement; the default asks OnHTMLTag.
    virtual std::string HandleTag(const std::string& tagName, const TWebFields& params);
    std::string TemplateName() const;

private:
    void Expand(const std::string& text, const std::string& name, int depth, std::vector<std::string>& stack,
                std::string& out, TScriptLineMap& lines);
};

class TAdapterPageProducer : public TScriptPageProducer {
public:
    explicit TAdapterPageProducer(TWebModule& owner);

    // The style sheet <#STYLES> links (its address); empty: none.
    std::string StylesFile;
    // Inline rules <#STYLES> writes in a <style> block.
    std::string Styles;
    // The components <#SERVERSCRIPT> writes, in order.
    TContainerComponent Components;
    std::function<void(TAdapterPageProducer& sender)> OnBeforeGetContent;

    std::string Content() override;

protected:
    std::string HandleTag(const std::string& tagName, const TWebFields& params) override;
};

}  // namespace kv::web
