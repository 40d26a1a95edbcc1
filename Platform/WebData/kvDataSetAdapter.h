// The dataset adapter: an adapter whose records are the rows of a table, whose fields
// are bound to the table's fields, and whose row actions browse, edit, insert and
// delete rows.
//
// The mode of a request ("Browse", "Edit", "Insert") travels with its forms and links
// (the action value), and so do the record keys of the row shown: the fields marked
// ffInKey, and those marked ffInOrigValues, each as a "__key." input or link field of
// the form "name.length.value". An action on a row finds that row again by the keys
// alone, so a later request served by another module set, over its own copy of the
// table, reaches the same row; keys that match no row (or a row whose ffInOrigValues
// fields changed meanwhile) are refused with an error in the adapter's errors, and the
// action changes nothing.
//
// Apply in mode Insert appends a row (the table's BeforeInsert and OnNewRecord run),
// gives it the posted values and posts it; in modes Edit and Browse it edits the row of
// the keys. A failed Apply leaves the table as it was and the form shows the posted
// values again. NewRow shows the values a new row starts with (OnNewRecord's).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "Data/kvTable.h"
#include "Web/kvAdapterDispatcher.h"
#include "Web/kvWebAdapters.h"

namespace kv::web {

// A row action that could not find its row, or a table the adapter lacks.
KV_DECLARE_EXCEPTION(EDataSetAdapterError, Exception);

inline constexpr const char* SRecordNotFound = "Record not found or changed by another user";

// Field flags, combined with "|".
enum TDataSetFieldFlag : unsigned { ffInKey = 1, ffInOrigValues = 2 };

class TDataSetAdapter;

// A field bound to a field of the adapter's table (DataSetField; its own name unless
// set). A Boolean table field is shown as a check box.
class TDataSetAdapterField : public TAdapterField {
public:
    TDataSetAdapterField(TDataSetAdapter& adapter, std::string name, std::string dataSetField = {},
                         unsigned flags = 0);
    std::string DataSetField;
    unsigned FieldFlags;
    void SetFieldFlags(unsigned flags);

    TDataSetAdapter& DataSetAdapter() const;
    // The table's field; EDatabaseError when the table has none of that name.
    TField& Field() const;
    std::string Value() override;
    // Writes the posted value into the table's field (OnUpdateValue, when set, instead).
    void UpdateValue(const TActionFieldValue& value) override;
};

// A field whose value is an image address (HREF).
class TDataSetAdapterImageField : public TDataSetAdapterField {
public:
    TDataSetAdapterImageField(TDataSetAdapter& adapter, std::string name, std::string dataSetField = {});
};

enum class TDataSetRowActionKind { DeleteRow, FirstRow, PrevRow, NextRow, LastRow, EditRow, NewRow, BrowseRow, Cancel, Apply, RefreshRow };

class TDataSetAdapterRowAction : public TAdapterAction {
public:
    TDataSetAdapterRowAction(TDataSetAdapter& adapter, TDataSetRowActionKind kind);
    TDataSetRowActionKind Kind() const noexcept { return kind_; }
    void ExecuteActionRequest(TActionRequest& request) override;

private:
    TDataSetRowActionKind kind_;
};

class TDataSetAdapter : public TAdapter {
public:
    static constexpr const char* ModeBrowse = "Browse";
    static constexpr const char* ModeEdit = "Edit";
    static constexpr const char* ModeInsert = "Insert";

    TDataSetAdapter(TWebModule& owner, std::string name);

    TTable* DataSet = nullptr;
    // Before the table is first used in a request (to refresh it, for one); the table is
    // opened after it when it is not open.
    std::function<void(TDataSetAdapter& sender)> OnPrepareDataSet;

    // Runs OnPrepareDataSet once per request; EDataSetAdapterError without a table.
    TTable& PrepareDataSet();
    // The keys of the table's current row (none in mode Insert).
    TWebFields CurrentKeys();
    // Moves the table to the row of the request's keys; EDataSetAdapterError when they
    // name none.
    void LocateRequestRow(TActionRequest& request);
    bool Iterating() const noexcept { return iterating_; }
    // In mode Insert: the value a new row starts with.
    std::string InsertValue(const std::string& dataSetField) const;

    bool StartIterator() override;
    bool NextIteration() override;
    void EndIterator() override;
    bool HasRecords() const override { return DataSet != nullptr; }
    void BeginRequest() override;

    TDataSetAdapterRowAction ActionDeleteRow, ActionFirstRow, ActionPrevRow, ActionNextRow, ActionLastRow,
        ActionEditRow, ActionNewRow, ActionBrowseRow, ActionCancel, ActionApply, ActionRefreshRow;

private:
    friend class TDataSetAdapterRowAction;
    void Execute(TDataSetRowActionKind kind, TActionRequest& request);
    void Apply(TActionRequest& request);
    void NewRow();
    void Navigate(TDataSetRowActionKind kind, TActionRequest& request);

    bool prepared_ = false;
    bool iterating_ = false;
    int shownRow_ = 0;  // the row current before the records were walked
    std::map<std::string, std::string> insertValues_;
};

}  // namespace kv::web
