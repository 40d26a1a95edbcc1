// The adapter dispatcher: runs the action a request names, before its page is made.
//
// A form or link names the action in the field "__action": "Module.Adapter.Action",
// optionally followed by "?" and URL-encoded fields: "page" (the success page),
// "errorpage" (the failure page), "mode" (the adapter's mode) and "params" (the
// action's params as name=value lines). Record keys come in fields named "__key." of
// the value "name.length.value" ("id.8.0000ABCD"), the anti-forgery token in
// "__token". A form posted without "__action" runs its page's default action.
//
// The dispatcher refuses (403) an action of a page the visitor may not view; an action
// without the session's token (for an adapter with SessionFreeToken: without the token
// of the browser's form cookie, TSessionFreeFormToken) does not run: its adapter gets
// an error and the issuing page answers, with status 403. Exceptions of the project's family raised by the
// action go to its adapter's errors; others go on to the application's handler. The
// answer is the page the action's OnBeforeGetResponse chose, else the success page
// when there are no errors, else the failure page (both default to the issuing page),
// made in the same request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Web/kvWebAdapters.h"
#include "Web/kvWebFields.h"

namespace kv::web {

class TWebModuleList;
class TWebRequest;
class TWebResponse;
class TWebPageModule;

struct TActionValue {
    std::string Module;
    std::string Adapter;
    std::string Action;
    std::string SuccessPage;
    std::string FailurePage;
    std::string Mode;
    TWebFields Params;
};

std::string FormatActionValue(const TActionValue& value);
// False for a value that does not name module, adapter and action.
bool ParseActionValue(std::string_view text, TActionValue& value);

// Params as name=value lines and back.
std::string FormatParamLines(const TWebFields& params);
TWebFields ParseParamLines(std::string_view lines);

// "name.length.value", and back (false for a malformed key).
std::string FormatRecordKey(std::string_view name, std::string_view value);
bool ParseRecordKey(std::string_view text, std::string& name, std::string& value);

// The name of the fields that carry the action, the record keys and the token.
inline constexpr const char* ActionFieldName = "__action";
inline constexpr const char* KeyFieldName = "__key.";
inline constexpr const char* TokenFieldName = "__token";
inline constexpr const char* SFieldNotUtf8 = "The field '%s' holds text that is not valid UTF-8.";

// What an action runs on: the request's posted values (its form fields, then its query
// fields), the record keys, the params and the uploaded files.
class TActionRequest {
public:
    TActionRequest(TWebRequest& request, TActionValue value);

    TWebRequest& Request() const { return request_; }
    const TActionValue& Action() const { return value_; }
    // The posted values and files of an input name; a value that is no well-formed
    // UTF-8 text raises SFieldNotUtf8 naming the input, so that no action takes it.
    TActionFieldValue FieldValue(const std::string& inputName) const;
    const TWebFields& Keys() const { return keys_; }
    const TWebFields& Params() const { return value_.Params; }
    const std::string& Param(std::string_view name) const;

    // The page that answers, when OnBeforeGetResponse chose one.
    std::string ResponsePage;

private:
    TWebRequest& request_;
    TActionValue value_;
    TWebFields keys_;
};

class TAdapterDispatcher {
public:
    // The message an adapter gets for an action without the session's token.
    static constexpr const char* ExpiredFormMessage =
        "The form has expired or did not come from this site. Please try again.";

    // Runs the action the request names, if any, and answers the page to make
    // (pageName unchanged when no action ran). Sets response status 403 for an action
    // without a valid token; raises EWebRequestRefused for a refused or unknown one.
    void DispatchActions(TWebModuleList& modules, TWebRequest& request, TWebResponse& response, std::string& pageName);

    // The page checks of the dispatch: whether the visitor may view the page (403 when
    // not); whether a user must log in first.
    static bool CanViewPage(TWebModuleList& modules, const std::string& pageName);
    static bool NeedsLogin(TWebModuleList& modules, const std::string& pageName);
    // Whether a body that did not come whole with the request may be read for the page:
    // in an application with logins only for a logged-in user who may view it.
    static bool MayReadBody(TWebModuleList& modules, const std::string& pageName);

private:
    void Execute(TAdapterAction& action, TActionRequest& request);
};

}  // namespace kv::web
