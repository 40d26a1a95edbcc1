// The new-row action of the help sites' dataset adapter: a new row whose defaults a
// rule of the table refuses shows the message in the adapter's errors, not the error
// page.
#pragma once

#include "WebData/kvDataSetAdapter.h"

namespace kv {

class TkvDataSetAdapterNewRowAction : public web::TDataSetAdapterRowAction {
public:
    explicit TkvDataSetAdapterNewRowAction(web::TDataSetAdapter& adapter)
        : web::TDataSetAdapterRowAction(adapter, web::TDataSetRowActionKind::NewRow) {}
    void ExecuteActionRequest(web::TActionRequest& request) override;
};

}  // namespace kv
