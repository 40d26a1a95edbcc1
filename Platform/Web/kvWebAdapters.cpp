#include "Web/kvWebAdapters.h"

#include <algorithm>

#include "Text/kvText.h"
#include "Web/kvAdapterDispatcher.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebEndUser.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebSessions.h"
#include "Web/kvWebUserList.h"

namespace kv::web {

namespace {

std::uint64_t RequestSerial() {
    TWebContext* c = WebContext();
    return c ? c->Serial : 0;
}

template <class T>
T* FindByName(const std::vector<T*>& items, std::string_view name) {
    for (T* item : items)
        if (AsciiSameText(item->Name(), name)) return item;
    return nullptr;
}

}  // namespace

// --- TValuesList ---------------------------------------------------------------------

void TValuesList::SetFixed(const std::vector<std::string>& names) {
    items_.clear();
    for (const std::string& n : names) Add(n, n);
}

const std::vector<TValuesList::Item>& TValuesList::Items() {
    std::uint64_t serial = RequestSerial();
    if (OnPrepareStrings && (prepared_ == 0 || prepared_ != serial)) {
        items_.clear();
        prepared_ = serial == 0 ? 1 : serial;
        OnPrepareStrings(*this);
    }
    return items_;
}

std::string TValuesList::NameOfValue(std::string_view value) {
    for (const Item& i : Items())
        if (i.Value == value) return i.Name;
    return std::string(value);
}

// --- TAdapterField -------------------------------------------------------------------

const std::string& TActionFieldValue::First() const {
    static const std::string empty;
    return Values.empty() ? empty : Values.front();
}

TAdapterField::TAdapterField(TAdapter& adapter, std::string name, TAdapterFieldKind kind)
    : Kind(kind), InputName(name), adapter_(adapter), name_(std::move(name)) {
    adapter_.AddField(this);
}

TAdapterField::~TAdapterField() {
    adapter_.RemoveField(this);
}

std::string TAdapterField::Value() {
    std::string value;
    if (Kind == TAdapterFieldKind::UserName) {
        if (TWebSessionContext* s = CurrentSessionContext(); s && s->Current()) value = s->Current()->EndUser();
    }
    if (OnGetValue) OnGetValue(*this, value);
    if (Kind == TAdapterFieldKind::Boolean && value != "True") value = value == "on" || value == "1" ? "True" : "False";
    return value;
}

std::vector<std::string> TAdapterField::Values() {
    std::vector<std::string> values;
    if (OnGetValues) {
        OnGetValues(*this, values);
    } else {
        std::string v = Value();
        if (!v.empty()) values.push_back(std::move(v));
    }
    return values;
}

std::string TAdapterField::DisplayText() {
    std::string html;
    if (Kind == TAdapterFieldKind::Password) {
        // never shown
    } else if (Kind == TAdapterFieldKind::MultiValue) {
        for (const std::string& v : Values()) {
            if (!html.empty()) html += ", ";
            html += HtmlEscape(ValuesList ? ValuesList->NameOfValue(v) : v);
        }
    } else {
        std::string v = Value();
        html = HtmlEscape(ValuesList ? ValuesList->NameOfValue(v) : v);
    }
    if (OnGetDisplayText) OnGetDisplayText(*this, html);
    return html;
}

std::string TAdapterField::HREF() {
    std::string href;
    if (OnGetHREF) OnGetHREF(*this, href);
    return href;
}

bool TAdapterField::IsEqual(std::string_view value) {
    for (const std::string& v : Values())
        if (v == value) return true;
    return false;
}

void TAdapterField::UpdateValue(const TActionFieldValue& value) {
    if (Kind == TAdapterFieldKind::File) {
        if (OnValidateFiles) OnValidateFiles(*this, value.Files);
        if (OnUploadFiles) OnUploadFiles(*this, value.Files);
        return;
    }
    if (!OnUpdateValue) return;
    if (Kind == TAdapterFieldKind::Boolean) {
        // An unticked check box posts nothing.
        TActionFieldValue b;
        b.Present = true;
        b.Values.push_back(value.Present && !value.Values.empty() && value.First() != "False" ? "True" : "False");
        OnUpdateValue(*this, b);
        return;
    }
    if (value.Present) OnUpdateValue(*this, value);
}

// --- TAdapterAction ------------------------------------------------------------------

TAdapterAction::TAdapterAction(TAdapter& adapter, std::string name) : adapter_(adapter), name_(std::move(name)) {
    adapter_.AddAction(this);
}

TAdapterAction::~TAdapterAction() {
    adapter_.RemoveAction(this);
}

bool TAdapterAction::IsEnabled() {
    bool enabled = Enabled;
    if (OnGetEnabled) OnGetEnabled(*this, enabled);
    return enabled;
}

bool TAdapterAction::CanExecute() const {
    if (ExecuteAccess.empty()) return true;
    if (ExecuteAccess == "N/A") return false;
    TWebAppComponents* app = adapter_.Owner().Owner().AppComponents();
    TWebSessionContext* s = CurrentSessionContext();
    if (!app || !app->UserList || !s || !s->Current() || s->Current()->EndUser().empty()) return false;
    return app->UserList->CheckAccessRights(s->Current()->EndUser(), ExecuteAccess);
}

TWebFields TAdapterAction::Params() {
    TWebFields params;
    if (auto* paged = dynamic_cast<TPagedAdapter*>(&adapter_); paged && paged->OnGetActionParams && paged->RecordIndex() >= 0)
        paged->OnGetActionParams(*paged, params);
    if (OnGetParams) OnGetParams(*this, params);
    return params;
}

std::string TAdapterAction::AsFieldValue(const std::string& successPage, const std::string& failurePage) {
    TActionValue v;
    v.Module = adapter_.ModuleName();
    v.Adapter = adapter_.Name();
    v.Action = name_;
    v.SuccessPage = successPage;
    v.FailurePage = failurePage;
    v.Mode = adapter_.Mode;
    v.Params = Params();
    return FormatActionValue(v);
}

std::string TAdapterAction::AsHREF(const std::string& successPage, const std::string& failurePage) {
    TWebContext* c = WebContext();
    std::string href;
    if (c && c->Request) href = c->Request->ScriptName() + "/" + c->PageName;
    href += "?" + std::string(ActionFieldName) + "=" + HTTPEncode(AsFieldValue(successPage, failurePage));
    for (const auto& k : adapter_.RecordKeys())
        href += "&" + HTTPEncode(KeyFieldName) + "=" + HTTPEncode(FormatRecordKey(k.Name, k.Value));
    if (c && c->Session) href += "&" + std::string(TokenFieldName) + "=" + c->Session->Ensure().Token();
    return href;
}

void TAdapterAction::ExecuteActionRequest(TActionRequest& request) {
    if (OnExecute) OnExecute(*this, request);
}

// --- TAdapter ------------------------------------------------------------------------

TAdapter::TAdapter(TWebModule& owner, std::string name) : owner_(owner), name_(std::move(name)) {
    owner_.AddAdapter(this);
}

TAdapter::~TAdapter() {
    owner_.RemoveAdapter(this);
}

std::string TAdapter::ModuleName() const {
    if (!owner_.Name.empty()) return owner_.Name;
    if (auto* page = dynamic_cast<const TWebPageModule*>(&owner_)) return page->PageInfo().PageName;
    return {};
}

TAdapterField* TAdapter::FindField(std::string_view name) const {
    return FindByName(fields_, name);
}

TAdapterAction* TAdapter::FindAction(std::string_view name) const {
    return FindByName(actions_, name);
}

void TAdapter::RemoveField(TAdapterField* field) {
    std::erase(fields_, field);
}

void TAdapter::RemoveAction(TAdapterAction* action) {
    std::erase(actions_, action);
}

bool TAdapter::StartIterator() {
    bool eof = true;
    if (OnIterateRecords) OnIterateRecords(*this, TIterateRecordsAction::Start, eof);
    iterating_ = !eof;
    return !eof;
}

bool TAdapter::NextIteration() {
    bool eof = true;
    if (OnIterateRecords && iterating_) OnIterateRecords(*this, TIterateRecordsAction::Next, eof);
    iterating_ = !eof;
    return !eof;
}

void TAdapter::EndIterator() {
    bool eof = true;
    if (OnIterateRecords) OnIterateRecords(*this, TIterateRecordsAction::End, eof);
    iterating_ = false;
}

TWebFields TAdapter::RecordKeys() {
    TWebFields keys;
    if (OnGetRecordKeys) OnGetRecordKeys(*this, keys);
    return keys;
}

void TAdapter::UpdateFieldsFromRequest(TActionRequest& request) {
    if (OnBeforeUpdateFields) OnBeforeUpdateFields(*this, request);
    for (TAdapterField* f : std::vector<TAdapterField*>(fields_))
        if (f->CanModify()) f->UpdateValue(request.FieldValue(f->InputName));
}

void TAdapter::BeginRequest() {
    Errors.Clear();
    Mode = DefaultMode;
}

// --- TApplicationAdapter -------------------------------------------------------------

TApplicationAdapter::TApplicationAdapter(TWebModule& owner, std::string name)
    : TAdapter(owner, std::move(name)), TitleField(*this, "Title", TAdapterFieldKind::Display) {
    TitleField.OnGetValue = [this](TAdapterField&, std::string& v) { v = Title; };
}

// --- TPagedAdapter -------------------------------------------------------------------

TPagedAdapter::TPagedAdapter(TWebModule& owner, std::string name) : TAdapter(owner, std::move(name)), GotoPage(*this) {}

int TPagedAdapter::RecordCount() {
    int count = 0;
    if (OnGetRecordCount) OnGetRecordCount(*this, count);
    return std::max(count, 0);
}

int TPagedAdapter::PageCount() {
    if (PageSize <= 0) return 1;
    int count = RecordCount();
    return std::max(1, (count + PageSize - 1) / PageSize);
}

int TPagedAdapter::RecordIndex() {
    int index = -1;
    if (OnGetRecordIndex) OnGetRecordIndex(*this, index);
    return index;
}

bool TPagedAdapter::Eof() {
    bool eof = true;
    if (OnGetEOF) OnGetEOF(*this, eof);
    return eof;
}

bool TPagedAdapter::StartIterator() {
    if (!OnGetFirstRecord) return false;
    bool eof = false;
    OnGetFirstRecord(*this, eof);
    if (OnGetEOF) eof = Eof();
    // Records of the pages before are passed over; the count bounds the walk.
    long skip = PageSize > 0 ? static_cast<long>(PageIndex) * PageSize : 0;
    for (long i = 0; i < skip && !eof; ++i) {
        if (OnGetNextRecord) OnGetNextRecord(*this, eof); else eof = true;
        if (OnGetEOF) eof = Eof();
    }
    shown_ = eof ? 0 : 1;
    return !eof;
}

bool TPagedAdapter::NextIteration() {
    if (PageSize > 0 && shown_ >= PageSize) return false;
    bool eof = true;
    if (OnGetNextRecord) OnGetNextRecord(*this, eof);
    if (OnGetEOF) eof = Eof();
    if (!eof) ++shown_;
    return !eof;
}

void TPagedAdapter::BeginRequest() {
    TAdapter::BeginRequest();
    // A page shown to one visitor is not the next one's: GotoPage sets it per request.
    PageIndex = 0;
    shown_ = 0;
}

TPagedAdapter::TGotoPageAction::TGotoPageAction(TPagedAdapter& adapter) : TAdapterAction(adapter, "GotoPage") {}

void TPagedAdapter::TGotoPageAction::ExecuteActionRequest(TActionRequest& request) {
    auto& paged = static_cast<TPagedAdapter&>(Adapter());
    int page = 0;
    const std::string& p = request.Param("page");
    for (char c : p) {
        if (c < '0' || c > '9' || page > 100000000) break;
        page = page * 10 + (c - '0');
    }
    paged.PageIndex = std::clamp(page, 0, paged.PageCount() - 1);
    TAdapterAction::ExecuteActionRequest(request);
}

std::string TPagedAdapter::TGotoPageAction::PageHREF(int page) {
    auto previous = OnGetParams;
    OnGetParams = [page](TAdapterAction&, TWebFields& params) { params.SetValue("page", std::to_string(page)); };
    std::string href;
    try {
        href = AsHREF();
    } catch (...) {
        OnGetParams = previous;
        throw;
    }
    OnGetParams = previous;
    return href;
}

}  // namespace kv::web
