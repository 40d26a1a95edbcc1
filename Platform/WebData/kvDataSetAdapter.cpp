/*
 * Serves web pages from a table: an action request moves or changes the table, and the fields then
 * read their text from the row left current. Execute dispatches on the action kind, and the
 * branches that need an existing row go through LocateRequestRow first. What a field shows depends
 * on Mode, on iterating_ and on insertValues_, the snapshot that NewRow takes. BeginRequest clears
 * the snapshot, the walk and the prepared mark, so it must run before a request first uses the
 * table. StartIterator and EndIterator bracket a walk over the rows and keep the current row
 * across it.
 */
#include "WebData/kvDataSetAdapter.h"

#include "Text/kvText.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebRequest.h"

namespace kv::web {

namespace {

const char* ActionName(TDataSetRowActionKind kind) {
    // Indexed by the enum's value, so both lists must keep the same order: EditRow has the value 5
    // and picks the sixth name.
    static const char* const names[] = {"DeleteRow", "FirstRow", "PrevRow", "NextRow", "LastRow", "EditRow",
                                        "NewRow",    "BrowseRow", "Cancel", "Apply",   "RefreshRow"};
    return names[static_cast<int>(kind)];
}

std::string FieldText(const TField& field) {
    // A null Boolean gives an empty text, which keeps it distinct from "False".
    if (field.DataType() == TFieldType::ftBoolean) return field.IsNull() ? std::string() : field.AsBoolean() ? "True" : "False";
    return field.AsString();
}

// The fields the keys of a row are made of: those marked ffInKey, and (with
// origValues) those marked ffInOrigValues.
std::vector<TDataSetAdapterField*> KeyFields(const TDataSetAdapter& adapter, unsigned flags) {
    std::vector<TDataSetAdapterField*> fields;
    // One shared bit is enough: ffInKey | ffInOrigValues is 3 and picks fields with either flag,
    // and a field with both comes once.
    for (TAdapterField* f : adapter.Fields())
        if (auto* d = dynamic_cast<TDataSetAdapterField*>(f); d && (d->FieldFlags & flags)) fields.push_back(d);
    return fields;
}

// The posted value of an input while a failed action's form is shown again.
const std::string* PostedValue(const TDataSetAdapter& adapter, const std::string& inputName) {
    // During a walk every row would otherwise show the one posted text, so posted values count
    // only outside it, and only after an error.
    if (adapter.Errors.Count() == 0 || adapter.Iterating()) return nullptr;
    TWebContext* c = WebContext();
    if (!c || !c->Request || !AsciiSameText(c->Request->Method(), "POST")) return nullptr;
    const TWebFields& fields = c->Request->ContentFields();
    int i = fields.IndexOfName(inputName);
    // A value that is no UTF-8 text was refused: the stored value shows.
    return i < 0 || !IsValidUtf8(fields.ValueFromIndex(i)) ? nullptr : &fields.ValueFromIndex(i);
}

}  // namespace

// --- fields --------------------------------------------------------------------------

TDataSetAdapterField::TDataSetAdapterField(TDataSetAdapter& adapter, std::string name, std::string dataSetField,
                                           unsigned flags)
    : TAdapterField(adapter, name), DataSetField(dataSetField.empty() ? name : std::move(dataSetField)), FieldFlags(0) {
    SetFieldFlags(flags);
}

void TDataSetAdapterField::SetFieldFlags(unsigned flags) {
    FieldFlags = flags;
    // InKey mirrors the flag; writing FieldFlags directly would leave it stale.
    InKey = (flags & ffInKey) != 0;
}

TDataSetAdapter& TDataSetAdapterField::DataSetAdapter() const {
    // The cast holds because the constructor accepts only a TDataSetAdapter as owner.
    return static_cast<TDataSetAdapter&>(Adapter());
}

TField& TDataSetAdapterField::Field() const {
    return DataSetAdapter().PrepareDataSet().FieldByName(DataSetField);
}

std::string TDataSetAdapterField::Value() {
    TDataSetAdapter& adapter = DataSetAdapter();
    std::string value;
    // The order matters: what the visitor typed wins over the starting value of a new row, and
    // that wins over the table's current row.
    if (const std::string* posted = PostedValue(adapter, InputName)) {
        value = *posted;
    } else if (AsciiSameText(adapter.Mode, TDataSetAdapter::ModeInsert) && !adapter.Iterating()) {
        // The table holds no pending row by now, since NewRow cancelled it; reading the field
        // would show some existing row instead.
        value = adapter.InsertValue(DataSetField);
    } else {
        value = FieldText(Field());
    }
    if (OnGetValue) OnGetValue(*this, value);
    return value;
}

void TDataSetAdapterField::UpdateValue(const TActionFieldValue& value) {
    // Uploads and fields with their own handler go to the base class, and the table's field is not
    // written here.
    if (OnUpdateValue || Kind == TAdapterFieldKind::File) {
        TAdapterField::UpdateValue(value);
        return;
    }
    TField& field = Field();
    if (field.DataType() == TFieldType::ftBoolean) {
        // An unticked check box posts nothing.
        field.SetAsBoolean(value.Present && !value.Values.empty() && value.First() != "False" && value.First() != "FALSE");
        return;
    }
    // A field missing from the form keeps its value in the row, so a form may show only some of
    // the fields.
    if (value.Present) field.SetAsString(value.First());
}

TDataSetAdapterImageField::TDataSetAdapterImageField(TDataSetAdapter& adapter, std::string name,
                                                     std::string dataSetField)
    : TDataSetAdapterField(adapter, std::move(name), std::move(dataSetField)) {
    Kind = TAdapterFieldKind::Image;
    OnGetHREF = [this](TAdapterField&, std::string& href) { href = Value(); };
}

// --- actions -------------------------------------------------------------------------

TDataSetAdapterRowAction::TDataSetAdapterRowAction(TDataSetAdapter& adapter, TDataSetRowActionKind kind)
    : TAdapterAction(adapter, ActionName(kind)), kind_(kind) {}

void TDataSetAdapterRowAction::ExecuteActionRequest(TActionRequest& request) {
    // Runs before the base class; when it throws, the base part is skipped and the exception
    // reaches the caller.
    static_cast<TDataSetAdapter&>(Adapter()).Execute(kind_, request);
    TAdapterAction::ExecuteActionRequest(request);
}

// --- adapter -------------------------------------------------------------------------

TDataSetAdapter::TDataSetAdapter(TWebModule& owner, std::string name)
    : TAdapter(owner, std::move(name)),
      ActionDeleteRow(*this, TDataSetRowActionKind::DeleteRow),
      ActionFirstRow(*this, TDataSetRowActionKind::FirstRow),
      ActionPrevRow(*this, TDataSetRowActionKind::PrevRow),
      ActionNextRow(*this, TDataSetRowActionKind::NextRow),
      ActionLastRow(*this, TDataSetRowActionKind::LastRow),
      ActionEditRow(*this, TDataSetRowActionKind::EditRow),
      ActionNewRow(*this, TDataSetRowActionKind::NewRow),
      ActionBrowseRow(*this, TDataSetRowActionKind::BrowseRow),
      ActionCancel(*this, TDataSetRowActionKind::Cancel),
      ActionApply(*this, TDataSetRowActionKind::Apply),
      ActionRefreshRow(*this, TDataSetRowActionKind::RefreshRow) {
    DefaultMode = ModeBrowse;
    Mode = ModeBrowse;
    OnGetRecordKeys = [this](TAdapter&, TWebFields& keys) {
        for (const auto& k : CurrentKeys()) keys.Add(k.Name, k.Value);
    };
}

TTable& TDataSetAdapter::PrepareDataSet() {
    if (!DataSet) throw EDataSetAdapterError("The adapter " + Name() + " has no table");
    if (!prepared_) {
        // Set before the handler runs, so that a handler which itself reaches PrepareDataSet gets
        // the table back instead of recursing.
        prepared_ = true;
        if (OnPrepareDataSet) OnPrepareDataSet(*this);
        DataSet->Open();
        // Boolean table fields are check boxes.
        for (TAdapterField* f : Fields())
            if (auto* d = dynamic_cast<TDataSetAdapterField*>(f); d && d->Kind == TAdapterFieldKind::Text)
                if (TField* field = DataSet->FindField(d->DataSetField); field && field->DataType() == TFieldType::ftBoolean)
                    d->Kind = TAdapterFieldKind::Boolean;
    }
    return *DataSet;
}

void TDataSetAdapter::BeginRequest() {
    TAdapter::BeginRequest();
    prepared_ = false;
    iterating_ = false;
    insertValues_.clear();
    // Drops an edit that an earlier request left pending, so that it cannot leak into this one.
    if (DataSet && DataSet->Active()) DataSet->Cancel();
}

TWebFields TDataSetAdapter::CurrentKeys() {
    TWebFields keys;
    // A row not yet stored has no keys, but rows listed by a walk in mode Insert still get theirs.
    if (AsciiSameText(Mode, ModeInsert) && !iterating_) return keys;
    TTable& table = PrepareDataSet();
    if (table.RecNo() == 0) return keys;
    // Named by the table's field and written with AsString, because LocateRequestRow looks them up
    // by that name and compares the same form of text.
    for (TDataSetAdapterField* f : KeyFields(*this, ffInKey | ffInOrigValues)) keys.Add(f->DataSetField, f->Field().AsString());
    return keys;
}

std::string TDataSetAdapter::InsertValue(const std::string& dataSetField) const {
    auto it = insertValues_.find(dataSetField);
    if (it != insertValues_.end()) return it->second;
    return {};
}

void TDataSetAdapter::LocateRequestRow(TActionRequest& request) {
    TTable& table = PrepareDataSet();
    table.CheckBrowseMode();
    std::vector<TDataSetAdapterField*> keyFields = KeyFields(*this, ffInKey);
    if (keyFields.empty()) throw EDataSetAdapterError("The adapter " + Name() + " has no key fields");
    std::string names;
    std::vector<std::string> values;
    for (TDataSetAdapterField* f : keyFields) {
        // All key fields must have come: part of a key could match a different row.
        if (request.Keys().IndexOfName(f->DataSetField) < 0) throw EDataSetAdapterError(SRecordNotFound);
        // Names and values grow in step: key fields A and B with 7 and 2 give "A;B" and the list
        // 7, 2.
        names += (names.empty() ? "" : ";") + f->DataSetField;
        values.push_back(request.Keys().Values(f->DataSetField));
    }
    if (!table.Locate(names, values)) throw EDataSetAdapterError(SRecordNotFound);
    for (TDataSetAdapterField* f : KeyFields(*this, ffInOrigValues)) {
        // Locate has already matched this field as part of the key.
        if (f->FieldFlags & ffInKey) continue;
        int i = request.Keys().IndexOfName(f->DataSetField);
        // If the page was made when the field read "10" and the row now reads "12", the request is
        // refused before anything is written.
        if (i >= 0 && request.Keys().ValueFromIndex(i) != f->Field().AsString()) throw EDataSetAdapterError(SRecordNotFound);
    }
}

bool TDataSetAdapter::StartIterator() {
    TTable& table = PrepareDataSet();
    table.CheckBrowseMode();
    // Must be read before First moves the table; EndIterator returns to this row.
    shownRow_ = table.RecNo();
    table.First();
    // False for an empty table, so no row is read and the fields keep their behaviour outside a
    // walk.
    iterating_ = !table.Eof();
    return iterating_;
}

bool TDataSetAdapter::NextIteration() {
    if (!iterating_) return false;
    DataSet->Next();
    iterating_ = !DataSet->Eof();
    return iterating_;
}

// The row shown before the walk (the one an action found) is current again.
void TDataSetAdapter::EndIterator() {
    iterating_ = false;
    // The bounds skip the return when there was no current row (0) or when the table now has fewer
    // rows than that number.
    if (DataSet && DataSet->Active() && shownRow_ > 0 && shownRow_ <= DataSet->RecordCount()) DataSet->SetRecNo(shownRow_);
}

void TDataSetAdapter::NewRow() {
    TTable& table = PrepareDataSet();
    table.CheckBrowseMode();
    // The row is appended only to collect its starting values, then cancelled below; a visitor who
    // leaves the form leaves no row behind.
    table.Append();
    insertValues_.clear();
    for (int i = 0; i < table.FieldCount(); ++i) insertValues_[table.Fields(i).FieldName()] = FieldText(table.Fields(i));
    table.Cancel();
    Mode = ModeInsert;
}

void TDataSetAdapter::Apply(TActionRequest& request) {
    TTable& table = PrepareDataSet();
    try {
        if (AsciiSameText(Mode, ModeInsert)) {
            table.CheckBrowseMode();
            table.Append();
        } else {
            LocateRequestRow(request);
            table.Edit();
        }
        UpdateFieldsFromRequest(request);
        table.Post();
    } catch (...) {
        // Discards the half-written row. Mode is not reset on this path, so the form comes back in
        // the mode it was posted in.
        if (table.Active()) table.Cancel();
        throw;
    }
    Mode = ModeBrowse;
}

void TDataSetAdapter::Navigate(TDataSetRowActionKind kind, TActionRequest& request) {
    TTable& table = PrepareDataSet();
    // Moves are relative to the row the visitor saw; without keys they start from the table's
    // current row.
    if (request.Keys().Count() > 0) LocateRequestRow(request);
    switch (kind) {
        case TDataSetRowActionKind::FirstRow:
            table.First();
            break;
        case TDataSetRowActionKind::PrevRow:
            table.Prior();
            break;
        case TDataSetRowActionKind::NextRow:
            table.Next();
            // Stepping past the end goes back to the last row: with 3 rows, NextRow on row 3 stays
            // on row 3.
            if (table.Eof()) table.Last();
            break;
        // Stands for LastRow, the one other kind Execute passes here.
        default:
            table.Last();
            break;
    }
}

void TDataSetAdapter::Execute(TDataSetRowActionKind kind, TActionRequest& request) {
    TTable& table = PrepareDataSet();
    switch (kind) {
        case TDataSetRowActionKind::DeleteRow:
            LocateRequestRow(request);
            table.Delete();
            break;
        case TDataSetRowActionKind::FirstRow:
        case TDataSetRowActionKind::PrevRow:
        case TDataSetRowActionKind::NextRow:
        case TDataSetRowActionKind::LastRow:
            Navigate(kind, request);
            break;
        case TDataSetRowActionKind::EditRow:
            LocateRequestRow(request);
            // Changed only once the row is found, so a refused request keeps its mode.
            Mode = ModeEdit;
            break;
        case TDataSetRowActionKind::BrowseRow:
            LocateRequestRow(request);
            Mode = ModeBrowse;
            break;
        case TDataSetRowActionKind::NewRow:
            NewRow();
            break;
        case TDataSetRowActionKind::Cancel:
            table.Cancel();
            Mode = ModeBrowse;
            // A cancelled new row sends no keys, and the table then stays where it is.
            if (request.Keys().Count() > 0) LocateRequestRow(request);
            break;
        case TDataSetRowActionKind::Apply:
            Apply(request);
            break;
        case TDataSetRowActionKind::RefreshRow:
            table.Close();
            table.Open();
            // The row is looked up again by its keys, as its position may differ after reopening.
            if (request.Keys().Count() > 0) LocateRequestRow(request);
            break;
    }
}

}  // namespace kv::web
