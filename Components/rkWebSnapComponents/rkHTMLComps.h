// A component of fixed HTML lines. The lines are template text: script blocks in them
// (<% %>, <%= %>) run through the page producer's script where the component stands.
#pragma once

#include "Sys/kvStringList.h"
#include "rkBaseHTMLComps.h"

namespace kv {

class TrkHTMLCode : public TrkBaseAttributesWebSnapComponent {
public:
    TStringList HTML;
    // Every line followed by CR LF (empty for no line), its script run.
    std::string GetHTML() override;
};

}  // namespace kv
