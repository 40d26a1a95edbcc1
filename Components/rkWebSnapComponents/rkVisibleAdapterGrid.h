// An adapter grid that writes nothing at all, not even an empty table, while hidden.
#pragma once

#include "Web/kvWebComponents.h"

namespace kv {

class TVisibleAdapterGrid : public web::TAdapterGrid {
public:
    using web::TAdapterGrid::TAdapterGrid;
    std::string Content(web::ILayout* parent) override {
        return Visible ? web::TAdapterGrid::Content(parent) : std::string();
    }
};

}  // namespace kv
