#include "kvDBAdapt.h"

namespace kv {

void TkvDataSetAdapterNewRowAction::ExecuteActionRequest(web::TActionRequest& request) {
    try {
        web::TDataSetAdapterRowAction::ExecuteActionRequest(request);
    } catch (const Exception& e) {
        Adapter().Errors.Add(e);
    }
}

}  // namespace kv
