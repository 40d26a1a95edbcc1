// A layout group written as a table of its own: name, style, class, custom attributes,
// cell padding and width on the table tag, its pieces laid out in DisplayColumns
// columns, and its alignment on the cell that a parent layout puts it in.
#pragma once

#include <string>

#include "WebSnapUtils.h"
#include "Web/kvWebComponents.h"
#include "rkBaseHTMLComps.h"

namespace kv {

enum class THorizAlign { haDefault, haLeft, haRight, haCenter };
enum class TVertAlign { haDefault, haTop, haMiddle, haBottom, haBaseline };

// " VAlign=\"top\"", " Align=\"left\"", ...; empty for haDefault.
std::string AlignmentText(TVertAlign align);
std::string AlignmentText(THorizAlign align);

class TrkLayoutGroup : public web::TLayoutGroup {
public:
    TrkLayoutGroup() {
        CellPadding = 0;
        DisplayColumns = 0;
    }
    std::string Style;
    THorizAlign HorizAlignment = THorizAlign::haDefault;
    TrkHTMLWidth HTMLWidth;
    TVertAlign VertAlignment = TVertAlign::haTop;

    std::string Content(web::ILayout* parent) override;
    // The components it lays out: those of the platform's group and every component
    // of this library.
    virtual bool AcceptsComponent(const web::TWebComponent& component) const;
    // The attributes of the cell a parent layout puts the group in: the alignments.
    virtual TLayoutAttributes GetLayoutAttributes() const;
    virtual std::string RenderGroup(web::ILayout* parent);

private:
    std::string TableAttributes() const;
};

}  // namespace kv
