// The base of the page components that write a piece of HTML of their own: shown only
// while Visible, with a hook on the HTML (OnGetHTML), placed by a parent layout as one
// cell carrying the component's layout attributes.
#pragma once

#include <functional>
#include <string>

#include "Web/kvWebComponents.h"

namespace kv {

// Attributes of the cell a layout places a component in (each " name=\"value\"").
struct TLayoutAttributes {
    std::string CustomAttributes;
};

// The component's own HTML. {C2760BCF-9975-491A-9C6D-E1EC77890922}
class IrkComponentHTML {
public:
    virtual ~IrkComponentHTML() = default;
    virtual std::string GetHTML() = 0;
};

class TrkBaseAttributesWebSnapComponent : public web::TWebComponent, public IrkComponentHTML {
public:
    using TrkOnCheckVisible = std::function<void(web::TWebComponent& sender, bool& visible, bool& handled)>;
    using TrkOnGetHTML = std::function<void(web::TWebComponent& sender, std::string& html)>;

    TLayoutAttributes Attributes;
    // Told before each rendering; what it answers is not used (Visible decides).
    TrkOnCheckVisible OnCheckVisible;
    TrkOnGetHTML OnGetHTML;

    void Show() { Visible = true; }
    void Hide() { Visible = false; }

    // Empty while hidden; otherwise GetHTML through OnGetHTML, handed to the parent
    // layout as a cell when there is one.
    std::string Content(web::ILayout* parent) override;
    virtual void DoGetHTML(std::string& html);
};

}  // namespace kv
