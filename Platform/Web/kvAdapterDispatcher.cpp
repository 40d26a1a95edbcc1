#include "Web/kvAdapterDispatcher.h"

#include <cctype>

#include "Text/kvText.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebEndUser.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebModules.h"
#include "Web/kvPageDispatcher.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebResponse.h"
#include "Web/kvWebSessions.h"
#include "Web/kvWebUserList.h"

namespace kv::web {

namespace {

constexpr std::size_t MaxKeys = 64;

bool IsNamePart(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
    return true;
}

// The posted fields: those of the body for a post, then those of the query.
std::vector<const TWebFields*> FieldSources(TWebRequest& request) {
    std::vector<const TWebFields*> sources;
    if (AsciiSameText(request.Method(), "POST")) sources.push_back(&request.ContentFields());
    sources.push_back(&request.QueryFields());
    return sources;
}

std::string FirstValue(TWebRequest& request, std::string_view name) {
    for (const TWebFields* f : FieldSources(request))
        if (f->IndexOfName(name) >= 0) return f->Values(name);
    return {};
}

std::string CurrentUser() {
    TWebSessionContext* s = CurrentSessionContext();
    return s && s->Current() ? s->Current()->EndUser() : std::string();
}

}  // namespace

std::string FormatParamLines(const TWebFields& params) {
    std::string lines;
    for (const auto& p : params) {
        if (!lines.empty()) lines += '\n';
        lines += p.Name + "=" + p.Value;
    }
    return lines;
}

TWebFields ParseParamLines(std::string_view lines) {
    TWebFields params;
    std::size_t pos = 0;
    while (pos <= lines.size() && params.Count() < 1000) {
        std::size_t end = lines.find('\n', pos);
        if (end == std::string_view::npos) end = lines.size();
        std::string_view line = lines.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
            std::size_t eq = line.find('=');
            if (eq == std::string_view::npos) params.Add(std::string(line), {});
            else params.Add(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        }
        pos = end + 1;
    }
    return params;
}

std::string FormatActionValue(const TActionValue& v) {
    std::string text = v.Module + "." + v.Adapter + "." + v.Action;
    std::string extra;
    auto add = [&](const char* name, const std::string& value) {
        if (value.empty()) return;
        extra += (extra.empty() ? "" : "&") + std::string(name) + "=" + HTTPEncode(value);
    };
    add("page", v.SuccessPage);
    add("errorpage", v.FailurePage);
    add("mode", v.Mode);
    add("params", FormatParamLines(v.Params));
    if (!extra.empty()) text += "?" + extra;
    return text;
}

bool ParseActionValue(std::string_view text, TActionValue& v) {
    if (text.size() > 65536) return false;
    std::string_view names = text.substr(0, text.find('?'));
    std::size_t a = names.find('.');
    std::size_t b = a == std::string_view::npos ? a : names.find('.', a + 1);
    if (b == std::string_view::npos) return false;
    v = TActionValue{};
    v.Module = std::string(names.substr(0, a));
    v.Adapter = std::string(names.substr(a + 1, b - a - 1));
    v.Action = std::string(names.substr(b + 1));
    if (!IsNamePart(v.Module) || !IsNamePart(v.Adapter) || !IsNamePart(v.Action)) return false;
    if (names.size() < text.size()) {
        TWebFields extra = ExtractQueryFields(text.substr(names.size() + 1));
        v.SuccessPage = extra.Values("page");
        v.FailurePage = extra.Values("errorpage");
        v.Mode = extra.Values("mode");
        v.Params = ParseParamLines(extra.Values("params"));
    }
    return true;
}

std::string FormatRecordKey(std::string_view name, std::string_view value) {
    return std::string(name) + "." + std::to_string(value.size()) + "." + std::string(value);
}

bool ParseRecordKey(std::string_view text, std::string& name, std::string& value) {
    std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::size_t pos = dot + 1;
    std::size_t length = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 9) {
        length = length * 10 + static_cast<std::size_t>(text[pos] - '0');
        ++pos;
        ++digits;
    }
    if (digits == 0 || pos >= text.size() || text[pos] != '.') return false;
    ++pos;
    if (text.size() - pos != length) return false;
    name = std::string(text.substr(0, dot));
    value = std::string(text.substr(pos));
    return true;
}

// --- TActionRequest ------------------------------------------------------------------

TActionRequest::TActionRequest(TWebRequest& request, TActionValue value) : request_(request), value_(std::move(value)) {
    for (const TWebFields* f : FieldSources(request))
        for (const auto& field : *f) {
            if (field.Name != KeyFieldName || static_cast<std::size_t>(keys_.Count()) >= MaxKeys) continue;
            std::string name, v;
            if (ParseRecordKey(field.Value, name, v) && keys_.IndexOfName(name) < 0) keys_.Add(name, v);
        }
}

TActionFieldValue TActionRequest::FieldValue(const std::string& inputName) const {
    TActionFieldValue v;
    for (const TWebFields* f : FieldSources(request_)) {
        for (const auto& field : *f)
            if (field.Name == inputName) {
                if (!IsValidUtf8(field.Value)) throw Exception(Format(SFieldNotUtf8, inputName.c_str()));
                v.Values.push_back(field.Value);
                v.Present = true;
            }
        if (v.Present) break;
    }
    if (AsciiSameText(request_.Method(), "POST"))
        for (const TUploadedFile& file : request_.Files())
            if (file.FieldName == inputName) {
                // A file's name is stored and listed like any other value.
                if (!IsValidUtf8(file.FileName)) throw Exception(Format(SFieldNotUtf8, inputName.c_str()));
                v.Files.push_back(&file);
                v.Present = true;
            }
    return v;
}

const std::string& TActionRequest::Param(std::string_view name) const {
    static const std::string empty;
    for (const auto& p : value_.Params)
        if (AsciiSameText(p.Name, name)) return p.Value;
    return empty;
}

// --- TAdapterDispatcher --------------------------------------------------------------

bool TAdapterDispatcher::CanViewPage(TWebModuleList& modules, const std::string& pageName) {
    TWebAppComponents* app = modules.AppComponents();
    const TWebPageInfo* info = modules.FindPageInfo(pageName);
    if (!info) return false;
    if (app && app->PageDispatcher && !app->PageDispatcher->CanViewPage(pageName)) return false;
    if (info->ViewAccess.empty()) return true;
    std::string user = CurrentUser();
    if (user.empty()) return true;  // a login comes first; NeedsLogin answers that
    return app && app->UserList && app->UserList->CheckAccessRights(user, info->ViewAccess);
}

bool TAdapterDispatcher::NeedsLogin(TWebModuleList& modules, const std::string& pageName) {
    TWebAppComponents* app = modules.AppComponents();
    const TWebPageInfo* info = modules.FindPageInfo(pageName);
    if (!info || !app || !app->EndUserAdapter) return false;
    bool required = info->LoginRequired || !info->ViewAccess.empty();
    if (app->PageDispatcher) required = app->PageDispatcher->IsLoginRequired(pageName, required);
    return required && CurrentUser().empty();
}

bool TAdapterDispatcher::MayReadBody(TWebModuleList& modules, const std::string& pageName) {
    TWebAppComponents* app = modules.AppComponents();
    if (!app || !app->EndUserAdapter) return true;
    if (!modules.FindPageInfo(pageName)) return false;
    // The check of the login first: it may log the user in from a remembered login.
    if (NeedsLogin(modules, pageName) || CurrentUser().empty()) return false;
    return CanViewPage(modules, pageName);
}

void TAdapterDispatcher::DispatchActions(TWebModuleList& modules, TWebRequest& request, TWebResponse& response,
                                         std::string& pageName) {
    std::string text = FirstValue(request, ActionFieldName);
    TActionValue value;
    TAdapterAction* action = nullptr;
    if (text.empty()) {
        // A form posted to a page without naming an action runs the page's default one.
        if (!AsciiSameText(request.Method(), "POST") || request.ContentFields().Count() == 0) return;
        TWebPageModule* page = modules.FindPage(pageName);
        if (!page || !page->DefaultAction) return;
        action = page->DefaultAction;
        value.Module = action->Adapter().ModuleName();
        value.Adapter = action->Adapter().Name();
        value.Action = action->Name();
    } else {
        if (!ParseActionValue(text, value)) throw EWebRequestRefused(400, "The request names no valid action");
        TWebModule* module = modules.FindModule(value.Module);
        if (!module) module = modules.FindPage(value.Module);
        TAdapter* adapter = module ? module->FindAdapter(value.Adapter) : nullptr;
        action = adapter ? adapter->FindAction(value.Action) : nullptr;
        if (!action) throw EWebRequestRefused(400, "The request names an unknown action");
    }
    TAdapter& adapter = action->Adapter();
    if (auto* page = dynamic_cast<TWebPageModule*>(&adapter.Owner())) {
        const std::string& owning = page->PageInfo().PageName;
        if (!CanViewPage(modules, owning) || NeedsLogin(modules, owning))
            throw EWebRequestRefused(403, "You are not allowed to use this page");
    }
    if (!action->IsVisible() || !action->CanExecute())
        throw EWebRequestRefused(403, "You are not allowed to run this action");
    // Pages of the answer are pages of this application, or the issuing page.
    if (!value.SuccessPage.empty() && !modules.FindPageInfo(value.SuccessPage)) value.SuccessPage.clear();
    if (!value.FailurePage.empty() && !modules.FindPageInfo(value.FailurePage)) value.FailurePage.clear();

    TActionRequest actionRequest(request, value);
    TWebSessionContext* session = CurrentSessionContext();
    std::string token = FirstValue(request, TokenFieldName);
    TWebAppComponents* app = modules.AppComponents();
    const bool valid = adapter.SessionFreeToken && app && app->SignFormToken
                           ? TSessionFreeFormToken::Check(request, token, app->SignFormToken)
                           : session && session->Current() && !token.empty() && SameToken(token, session->Current()->Token());
    if (!valid) {
        adapter.Errors.Add(ExpiredFormMessage);
        response.StatusCode = 403;
        return;  // the issuing page answers, nothing changed
    }
    if (!value.Mode.empty()) adapter.Mode = value.Mode;
    Execute(*action, actionRequest);

    std::string answer = actionRequest.ResponsePage;
    if (answer.empty()) answer = adapter.Errors.Count() == 0 ? value.SuccessPage : value.FailurePage;
    if (!answer.empty() && modules.FindPageInfo(answer)) pageName = answer;
}

void TAdapterDispatcher::Execute(TAdapterAction& action, TActionRequest& request) {
    TAdapter& adapter = action.Adapter();
    try {
        if (action.OnBeforeExecute) action.OnBeforeExecute(action, request);
        try {
            action.ExecuteActionRequest(request);
        } catch (...) {
            if (action.OnAfterExecute) action.OnAfterExecute(action, request);
            throw;
        }
        if (action.OnAfterExecute) action.OnAfterExecute(action, request);
    } catch (const EWebRequestRefused&) {
        throw;
    } catch (const Exception& e) {
        adapter.Errors.Add(e);
    }
    std::string page;
    if (action.OnBeforeGetResponse) {
        action.OnBeforeGetResponse(action, request, page);
        if (!page.empty()) request.ResponsePage = page;
    }
}

}  // namespace kv::web
