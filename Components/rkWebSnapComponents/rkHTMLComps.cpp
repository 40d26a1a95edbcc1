#include "rkHTMLComps.h"

namespace kv {

std::string TrkHTMLCode::GetHTML() {
    std::string text = HTML.Text();
    const web::TScriptFragmentRunner& run = web::CurrentScriptFragmentRunner();
    return run && !text.empty() ? run(text) : text;
}

}  // namespace kv
