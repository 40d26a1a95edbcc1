// Adapters: what a page module offers its pages as fields (values to show and edit)
// and actions (what a form or link can run), with an error list per request.
//
// An adapter belongs to a module and registers itself there; its fields and actions
// register with the adapter. Handlers are std::function members named as the events.
// Kinds: TAdapter (custom fields and actions, records through iterate events),
// TPagedAdapter (records in pages, GotoPage), TDefaultFieldsAdapter, TApplicationAdapter.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sys/kvSysUtils.h"
#include "Web/kvWebContent.h"
#include "Web/kvWebFields.h"

namespace kv::web {

class TWebModule;
class TAdapter;
class TAdapterField;
class TActionRequest;

// The errors of one request, in the order they came.
class TAdapterErrors {
public:
    struct Item {
        std::string Message;
        std::string ClassName;  // the exception's class; empty for a plain message
    };
    void Add(std::string message) { items_.push_back({std::move(message), {}}); }
    void Add(const Exception& e) { items_.push_back({e.Message(), e.ClassName()}); }
    int Count() const { return static_cast<int>(items_.size()); }
    const Item& Items(int index) const { return items_.at(static_cast<std::size_t>(index)); }
    void Clear() { items_.clear(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<Item> items_;
};

// Name=Value choices of a select or radio field, prepared at their first use in each
// request (OnPrepareStrings) and again after Reset.
class TValuesList {
public:
    struct Item {
        std::string Name;   // shown
        std::string Value;  // posted
    };
    std::function<void(TValuesList& sender)> OnPrepareStrings;

    void Add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }
    // Fixed items, kept across requests ("Moderator", "Administrator"): name = value.
    void SetFixed(const std::vector<std::string>& names);
    void Clear() { items_.clear(); }
    void Reset() { prepared_ = 0; }
    const std::vector<Item>& Items();
    // The shown name of a value; the value itself when no item has it.
    std::string NameOfValue(std::string_view value);

private:
    std::vector<Item> items_;
    std::uint64_t prepared_ = 0;  // serial of the request it was prepared in
};

enum class TAdapterFieldKind {
    Text,
    Boolean,       // a check box; "True"/"False", posted "on"
    MultiValue,    // several values at once (a multiple select)
    Password,      // an input that never shows the value
    Memo,          // a text area
    File,          // uploaded files
    Image,         // an image address
    Display,       // shown only
    NamedDisplay,  // shown only, under a name of its own
    UserName,      // the logged-in user's name
};

// The posted values of one field and the files posted under its name.
struct TActionFieldValue {
    std::vector<std::string> Values;
    std::vector<const TUploadedFile*> Files;
    bool Present = false;  // the request carried the field
    const std::string& First() const;
};

class TAdapterField {
public:
    TAdapterField(TAdapter& adapter, std::string name, TAdapterFieldKind kind = TAdapterFieldKind::Text);
    virtual ~TAdapterField();
    TAdapterField(const TAdapterField&) = delete;
    TAdapterField& operator=(const TAdapterField&) = delete;

    TAdapter& Adapter() const { return adapter_; }
    const std::string& Name() const { return name_; }
    TAdapterFieldKind Kind;
    std::string DisplayLabel;  // empty: the name
    std::string InputName;     // the name forms post the value under; the field's name unless set
    bool Required = false;
    bool ReadOnly = false;
    bool Visible = true;
    int DisplayWidth = 0;
    int MaxLength = 0;
    TValuesList* ValuesList = nullptr;
    bool InKey = false;  // its value is a key of the adapter's records

    std::function<void(TAdapterField& sender, std::string& value)> OnGetValue;
    std::function<void(TAdapterField& sender, std::vector<std::string>& values)> OnGetValues;
    // Answers HTML: the default is the escaped value (or the values list's name of it).
    std::function<void(TAdapterField& sender, std::string& html)> OnGetDisplayText;
    std::function<void(TAdapterField& sender, const TActionFieldValue& value)> OnUpdateValue;
    std::function<void(TAdapterField& sender, std::string& href)> OnGetHREF;  // Image fields
    std::function<void(TAdapterField& sender, const std::vector<const TUploadedFile*>& files)> OnValidateFiles;
    std::function<void(TAdapterField& sender, const std::vector<const TUploadedFile*>& files)> OnUploadFiles;

    std::string Label() const { return DisplayLabel.empty() ? name_ : DisplayLabel; }
    virtual std::string Value();
    virtual std::vector<std::string> Values();
    virtual std::string DisplayText();
    std::string HREF();
    // True when the value (or one of the values) is that text.
    bool IsEqual(std::string_view value);
    bool CanModify() const { return !ReadOnly && Kind != TAdapterFieldKind::Display && Kind != TAdapterFieldKind::NamedDisplay; }
    // Takes the posted value: OnUpdateValue, and for a file field OnValidateFiles then
    // OnUploadFiles.
    virtual void UpdateValue(const TActionFieldValue& value);

private:
    TAdapter& adapter_;
    std::string name_;
};

class TAdapterAction {
public:
    TAdapterAction(TAdapter& adapter, std::string name);
    virtual ~TAdapterAction();
    TAdapterAction(const TAdapterAction&) = delete;
    TAdapterAction& operator=(const TAdapterAction&) = delete;

    TAdapter& Adapter() const { return adapter_; }
    const std::string& Name() const { return name_; }
    // Renames the action (set up at module creation; links and forms use the new name).
    void SetName(std::string name) { name_ = std::move(name); }
    std::string DisplayLabel;  // empty: the name
    bool Visible = true;
    bool Enabled = true;
    // The rights a user needs to run the action, checked through the user list; empty:
    // anyone; "N/A": nobody, and the action is hidden.
    std::string ExecuteAccess;

    std::function<void(TAdapterAction& sender, TActionRequest& request)> OnExecute;
    // Adds the action's params (name=value) for the current record to links and forms.
    std::function<void(TAdapterAction& sender, TWebFields& params)> OnGetParams;
    std::function<void(TAdapterAction& sender, TActionRequest& request)> OnBeforeExecute;
    // Runs whenever OnBeforeExecute ran, also when the action raised.
    std::function<void(TAdapterAction& sender, TActionRequest& request)> OnAfterExecute;
    // May name the page that answers the request.
    std::function<void(TAdapterAction& sender, TActionRequest& request, std::string& pageName)> OnBeforeGetResponse;
    std::function<void(TAdapterAction& sender, bool& enabled)> OnGetEnabled;

    std::string Label() const { return DisplayLabel.empty() ? name_ : DisplayLabel; }
    bool IsVisible() const { return Visible && ExecuteAccess != "N/A"; }
    bool IsEnabled();
    // True when the logged-in user may run it.
    bool CanExecute() const;
    // The params of the action for the current record.
    TWebFields Params();

    // The value of an "__action" field that runs the action ("Module.Adapter.Action",
    // then the pages, mode and params), and a link to the current page that runs it.
    std::string AsFieldValue(const std::string& successPage = {}, const std::string& failurePage = {});
    std::string AsHREF(const std::string& successPage = {}, const std::string& failurePage = {});
    std::string LinkToPage(const std::string& page, const std::string& errorPage = {}) { return AsHREF(page, errorPage); }

    // Runs the action on the request (OnExecute; implemented actions override).
    virtual void ExecuteActionRequest(TActionRequest& request);

private:
    TAdapter& adapter_;
    std::string name_;
};

enum class TIterateRecordsAction { Start, Next, End };

class TAdapter {
public:
    TAdapter(TWebModule& owner, std::string name);
    virtual ~TAdapter();
    TAdapter(const TAdapter&) = delete;
    TAdapter& operator=(const TAdapter&) = delete;

    TWebModule& Owner() const { return owner_; }
    const std::string& Name() const { return name_; }
    // The name actions are addressed by: the module's name, else its page's name.
    std::string ModuleName() const;

    const std::vector<TAdapterField*>& Fields() const { return fields_; }
    const std::vector<TAdapterAction*>& Actions() const { return actions_; }
    TAdapterField* FindField(std::string_view name) const;
    TAdapterAction* FindAction(std::string_view name) const;

    TAdapterErrors Errors;
    // The forms of this adapter carry a token that needs no session, and its actions
    // accept only that one (when the application signs such tokens): for a form that
    // visitors post before they have a session, the login form.
    bool SessionFreeToken = false;
    std::string Mode;         // of this request ("Browse", "Edit", "Insert"); set from the request
    std::string DefaultMode;  // the mode of a request that names none

    // The records: Start before the first, Next to move on; eof answers that none is
    // current. An adapter without records answers eof at once.
    std::function<void(TAdapter& sender, TIterateRecordsAction action, bool& eof)> OnIterateRecords;
    // The keys of the current record, carried by row links and forms ("__key.").
    std::function<void(TAdapter& sender, TWebFields& keys)> OnGetRecordKeys;
    // Before the fields take the posted values.
    std::function<void(TAdapter& sender, TActionRequest& request)> OnBeforeUpdateFields;

    virtual bool StartIterator();  // true: a record is current
    virtual bool NextIteration();
    virtual void EndIterator();
    virtual bool HasRecords() const { return static_cast<bool>(OnIterateRecords); }
    TWebFields RecordKeys();

    // Gives every modifiable field present in the request its posted value.
    virtual void UpdateFieldsFromRequest(TActionRequest& request);
    // At the start of each request of its module: no errors, the default mode.
    virtual void BeginRequest();

    void AddField(TAdapterField* field) { fields_.push_back(field); }
    void RemoveField(TAdapterField* field);
    void AddAction(TAdapterAction* action) { actions_.push_back(action); }
    void RemoveAction(TAdapterAction* action);

private:
    TWebModule& owner_;
    std::string name_;
    std::vector<TAdapterField*> fields_;
    std::vector<TAdapterAction*> actions_;
    bool iterating_ = false;
};

// An adapter whose fields are its defaults (made by the derived class); field groups
// without columns show them.
class TDefaultFieldsAdapter : public TAdapter {
public:
    using TAdapter::TAdapter;
};

// The application's title, for pages and script (Application.Title).
class TApplicationAdapter : public TAdapter {
public:
    TApplicationAdapter(TWebModule& owner, std::string name = "ApplicationAdapter");
    std::string Title;
    TAdapterField TitleField;
};

// Records shown a page at a time. The record events walk all records; the adapter
// shows those of page PageIndex (0 first), PageSize at a time (0: all).
class TPagedAdapter : public TAdapter {
public:
    TPagedAdapter(TWebModule& owner, std::string name);

    int PageSize = 0;
    int PageIndex = 0;
    std::function<void(TPagedAdapter& sender, bool& eof)> OnGetFirstRecord;
    std::function<void(TPagedAdapter& sender, bool& eof)> OnGetNextRecord;
    std::function<void(TPagedAdapter& sender, bool& eof)> OnGetEOF;
    std::function<void(TPagedAdapter& sender, int& count)> OnGetRecordCount;
    std::function<void(TPagedAdapter& sender, int& index)> OnGetRecordIndex;
    // Params of the row actions for the current record ("recId").
    std::function<void(TPagedAdapter& sender, TWebFields& params)> OnGetActionParams;

    int RecordCount();
    int PageCount();
    int RecordIndex();  // of the current record; -1 when none

    bool StartIterator() override;
    bool NextIteration() override;
    bool HasRecords() const override { return static_cast<bool>(OnGetFirstRecord); }
    void BeginRequest() override;

    // Runs with the param "page" (0 first, kept within the pages).
    class TGotoPageAction : public TAdapterAction {
    public:
        explicit TGotoPageAction(TPagedAdapter& adapter);
        void ExecuteActionRequest(TActionRequest& request) override;
        // A link to that page.
        std::string PageHREF(int page);
    };
    TGotoPageAction GotoPage;

private:
    bool Eof();
    int shown_ = 0;  // records of the page passed so far
};

}  // namespace kv::web
