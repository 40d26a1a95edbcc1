// Lines "LinkText=HREF" turned into anchors.
#pragma once

#include "Sys/kvStringList.h"

namespace kv {

class TrkHREFStringList : public TStringList {
public:
    // Target gets, for each line with a text: an anchor to the HREF of the first line
    // of that text (without regard to case), or the text alone when that HREF is empty.
    void ToAnchors(TStringList& target) const;
};

}  // namespace kv
