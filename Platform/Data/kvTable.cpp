#include "Data/kvTable.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "Text/kvText.h"

namespace kv {

namespace {

const TFieldValue NullValue;

bool ParseInteger(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t& value) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty() && value >= low && value <= high;
}

bool NoDate(const TkvDateTime& v) { return v.Year == 0 && v.Month == 0 && v.Day == 0; }

std::string PacketText(const TkvDateTime& value) {
    return PacketDateTimeText(value, NoDate(value) ? TkvDateTimePart::Time : TkvDateTimePart::DateTime);
}

// A stored text that the type cannot hold reads as a null (a Boolean as "FALSE"), so
// that one bad value in a file does not keep the whole table from opening.
TFieldValue LoadedValue(const TFieldDef& def, TFieldValue value) {
    if (!value || def.DataType == TFieldType::ftString) return value;
    try {
        return NormalizedFieldText(def, *value);
    } catch (const EConvertError&) {
        if (def.DataType == TFieldType::ftBoolean) return std::string("FALSE");
        return std::nullopt;
    }
}

std::string KeyText(const TFieldValue& value, bool caseInsensitive) {
    if (!value) return {};
    return caseInsensitive ? Utf8FoldCase(*value) : *value;
}

}  // namespace

std::string NormalizedFieldText(const TFieldDef& def, std::string_view text) {
    switch (def.DataType) {
        case TFieldType::ftString:
            return std::string(text);
        case TFieldType::ftBoolean:
            if (AsciiSameText(text, "true")) return "TRUE";
            if (AsciiSameText(text, "false")) return "FALSE";
            throw EConvertError(Format("'%.*s' is not a valid boolean value for field '%s'", static_cast<int>(text.size()),
                                       text.data(), def.Name.c_str()));
        case TFieldType::ftDateTime:
            if (auto value = ParsePacketDateTime(text)) return PacketText(*value);
            throw EConvertError(Format("'%.*s' is not a valid date and time for field '%s'", static_cast<int>(text.size()),
                                       text.data(), def.Name.c_str()));
        case TFieldType::ftSmallint:
        case TFieldType::ftInteger:
        case TFieldType::ftLargeint: {
            std::int64_t low = std::numeric_limits<std::int64_t>::min(), high = std::numeric_limits<std::int64_t>::max();
            if (def.DataType == TFieldType::ftSmallint) low = -32768, high = 32767;
            if (def.DataType == TFieldType::ftInteger) low = INT32_MIN, high = INT32_MAX;
            std::int64_t value = 0;
            if (ParseInteger(text, low, high, value)) return std::to_string(value);
            throw EConvertError(Format("'%.*s' is not a valid integer value for field '%s'", static_cast<int>(text.size()),
                                       text.data(), def.Name.c_str()));
        }
    }
    return std::string(text);
}

// ---------------------------------------------------------------------------------------
// TField

const TFieldValue& TField::Value() const { return table_->CurrentValue(*this); }
const TFieldValue& TField::OldValue() const { return table_->StoredValue(*this); }

std::string TField::AsString() const {
    const TFieldValue& value = Value();
    return value ? *value : std::string();
}

bool TField::AsBoolean() const {
    const TFieldValue& value = Value();
    return value && AsciiSameText(*value, "TRUE");
}

std::int64_t TField::AsInteger() const {
    const TFieldValue& value = Value();
    std::int64_t number = 0;
    if (!value || !ParseInteger(*value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                number))
        return 0;
    return number;
}

std::optional<TkvDateTime> TField::AsDateTime() const {
    const TFieldValue& value = Value();
    if (!value) return std::nullopt;
    return ParsePacketDateTime(*value);
}

void TField::SetValue(TFieldValue value) { table_->WriteValue(*this, std::move(value)); }

void TField::SetAsDateTime(const TkvDateTime& value) { SetValue(PacketText(value)); }

// ---------------------------------------------------------------------------------------
// Structure

TTable::TTable() = default;
TTable::~TTable() = default;

TField& TTable::AddCalculatedField(TFieldDef def) {
    if (FindField(def.Name)) throw EDatabaseError(Format("Duplicate field name '%s'", def.Name.c_str()));
    auto field = std::unique_ptr<TField>(new TField(*this, std::move(def), TFieldKind::fkCalculated));
    field->slot_ = static_cast<int>(fields_.size()) - dataCount_;
    fields_.push_back(std::move(field));
    calculated_.resize(fields_.size() - static_cast<std::size_t>(dataCount_));
    return *fields_.back();
}

TField& TTable::Fields(int index) const {
    if (index < 0 || index >= FieldCount()) throw EDatabaseError(Format("Field index out of range (%d)", index));
    return *fields_[static_cast<std::size_t>(index)];
}

TField* TTable::FindField(std::string_view name) const {
    for (const auto& field : fields_)
        if (AsciiSameText(field->FieldName(), name)) return field.get();
    return nullptr;
}

TField& TTable::FieldByName(std::string_view name) const {
    if (TField* field = FindField(name)) return *field;
    throw EDatabaseError(Format("Field '%.*s' not found", static_cast<int>(name.size()), name.data()));
}

std::vector<TFieldDef> TTable::DataFieldDefs() const {
    std::vector<TFieldDef> defs;
    for (int i = 0; i < dataCount_; ++i) defs.push_back(fields_[static_cast<std::size_t>(i)]->Def());
    return defs;
}

std::vector<int> TTable::SlotsOf(std::string_view fieldNames) const {
    std::vector<int> slots;
    std::size_t start = 0;
    while (start <= fieldNames.size()) {
        std::size_t end = std::min(fieldNames.find(';', start), fieldNames.size());
        std::string_view name = fieldNames.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        TField& field = FieldByName(name);
        if (field.FieldKind() != TFieldKind::fkData)
            throw EDatabaseError(Format("Field '%s' is not a data field", field.FieldName().c_str()));
        slots.push_back(field.slot_);
    }
    return slots;
}

// ---------------------------------------------------------------------------------------
// Opening and closing

void TTable::CheckActive() const {
    if (!Active()) throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

void TTable::Open() {
    if (Active()) return;
    if (!provider_) throw EDatabaseError("Missing data provider or data packet");
    LoadFromPacket(provider_->GetRecords());
}

void TTable::LoadFromPacket(std::string_view text) {
    TDataPacket packet = ReadDataPacket(text);
    Close();
    // The field objects of names held before are kept, with their handlers.
    std::vector<std::unique_ptr<TField>> fields;
    for (TFieldDef& def : packet.Fields) {
        auto same = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) {
            return f && f->FieldKind() == TFieldKind::fkData && f->FieldName() == def.Name;
        });
        std::unique_ptr<TField> field;
        if (same != fields_.end()) {
            field = std::move(*same);
            field->def_ = std::move(def);
        } else {
            field.reset(new TField(*this, std::move(def), TFieldKind::fkData));
        }
        field->slot_ = static_cast<int>(fields.size());
        fields.push_back(std::move(field));
    }
    dataCount_ = static_cast<int>(fields.size());
    for (auto& field : fields_) {
        if (!field || field->FieldKind() != TFieldKind::fkCalculated) continue;
        field->slot_ = static_cast<int>(fields.size()) - dataCount_;
        fields.push_back(std::move(field));
    }
    fields_ = std::move(fields);
    calculated_.assign(fields_.size() - static_cast<std::size_t>(dataCount_), std::nullopt);

    rows_.reserve(packet.Rows.size());
    for (TRowValues& values : packet.Rows) {
        for (int i = 0; i < dataCount_; ++i)
            values[static_cast<std::size_t>(i)] =
                LoadedValue(fields_[static_cast<std::size_t>(i)]->Def(), std::move(values[static_cast<std::size_t>(i)]));
        rows_.push_back({nextRowId_++, std::move(values)});
    }
    state_ = TDataSetState::dsBrowse;
    MoveTo(rows_.empty() ? -1 : 0);
    bof_ = true;
    eof_ = rows_.empty();
    if (AfterOpen) AfterOpen(*this);
}

void TTable::Close() {
    state_ = TDataSetState::dsInactive;
    calculating_ = false;
    modified_ = false;
    rows_.clear();
    buffer_.clear();
    std::fill(calculated_.begin(), calculated_.end(), std::nullopt);
    indexes_.clear();
    changes_.clear();
    current_ = savedCurrent_ = -1;
    eof_ = bof_ = true;
}

std::string TTable::SavePacket() const {
    std::vector<const TRowValues*> rows;
    rows.reserve(rows_.size());
    for (const TRow& row : rows_) rows.push_back(&row.Values);
    return WriteDataPacket(DataFieldDefs(), rows);
}

// ---------------------------------------------------------------------------------------
// Values

TDataSetState TTable::State() const noexcept { return calculating_ ? TDataSetState::dsCalcFields : state_; }

const TFieldValue& TTable::CurrentValue(const TField& field) const {
    auto slot = static_cast<std::size_t>(field.slot_);
    if (field.FieldKind() == TFieldKind::fkCalculated) return slot < calculated_.size() ? calculated_[slot] : NullValue;
    if (Editing()) return buffer_[slot];
    if (current_ >= 0) return rows_[static_cast<std::size_t>(current_)].Values[slot];
    return NullValue;
}

const TFieldValue& TTable::StoredValue(const TField& field) const {
    if (field.FieldKind() == TFieldKind::fkCalculated || state_ == TDataSetState::dsInsert || current_ < 0) return NullValue;
    return rows_[static_cast<std::size_t>(current_)].Values[static_cast<std::size_t>(field.slot_)];
}

void TTable::WriteValue(TField& field, TFieldValue value) {
    CheckActive();
    bool data = field.FieldKind() == TFieldKind::fkData;
    if (data ? !Editing() || calculating_ : !Editing() && !calculating_)
        throw EDatabaseError("Dataset not in edit or insert mode");
    if (value) value = NormalizedFieldText(field.Def(), *value);
    (data ? buffer_ : calculated_)[static_cast<std::size_t>(field.slot_)] = std::move(value);
    if (calculating_) return;
    if (data) {
        modified_ = true;
        CalculateFields(false);
    }
    if (field.OnChange) field.OnChange(field);
}

void TTable::CalculateFields(bool clear) {
    if (clear) std::fill(calculated_.begin(), calculated_.end(), std::nullopt);
    if (!OnCalcFields || (current_ < 0 && !Editing())) return;
    calculating_ = true;
    try {
        OnCalcFields(*this);
    } catch (...) {
        calculating_ = false;
        throw;
    }
    calculating_ = false;
}

// ---------------------------------------------------------------------------------------
// Cursor

void TTable::MoveTo(int index) {
    current_ = rows_.empty() ? -1 : std::clamp(index, 0, RecordCount() - 1);
    CalculateFields(true);
}

void TTable::CheckBrowseMode() {
    CheckActive();
    if (!Editing()) return;
    if (modified_)
        Post();
    else
        Cancel();
}

void TTable::First() {
    CheckBrowseMode();
    MoveTo(0);
    bof_ = true;
    eof_ = rows_.empty();
}

void TTable::Last() {
    CheckBrowseMode();
    MoveTo(RecordCount() - 1);
    eof_ = true;
    bof_ = rows_.empty();
}

void TTable::Next() {
    CheckBrowseMode();
    if (current_ + 1 < RecordCount()) {
        MoveTo(current_ + 1);
        bof_ = eof_ = false;
    } else {
        eof_ = true;
        bof_ = rows_.empty();
    }
}

void TTable::Prior() {
    CheckBrowseMode();
    if (current_ > 0) {
        MoveTo(current_ - 1);
        bof_ = eof_ = false;
    } else {
        bof_ = true;
        eof_ = rows_.empty();
    }
}

void TTable::SetRecNo(int recNo) {
    CheckBrowseMode();
    if (recNo < 1 || recNo > RecordCount()) throw EDatabaseError("Record not found");
    MoveTo(recNo - 1);
    bof_ = eof_ = false;
}

bool TTable::Locate(std::string_view fieldNames, const std::vector<std::string>& values, bool caseInsensitive) {
    CheckBrowseMode();
    std::vector<int> slots = SlotsOf(fieldNames);
    if (slots.empty() || slots.size() != values.size())
        throw EDatabaseError("Locate needs one value for each of its fields");
    std::vector<std::string> wanted;
    for (const std::string& value : values) wanted.push_back(caseInsensitive ? Utf8FoldCase(value) : value);
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        const TRowValues& row = rows_[r].Values;
        bool match = true;
        for (std::size_t k = 0; k < slots.size() && match; ++k)
            match = KeyText(row[static_cast<std::size_t>(slots[k])], caseInsensitive) == wanted[k];
        if (!match) continue;
        MoveTo(static_cast<int>(r));
        bof_ = eof_ = false;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Editing

void TTable::Append() {
    CheckBrowseMode();
    if (BeforeInsert) BeforeInsert(*this);
    savedCurrent_ = current_;
    buffer_.assign(static_cast<std::size_t>(dataCount_), std::nullopt);
    state_ = TDataSetState::dsInsert;
    modified_ = false;
    try {
        CalculateFields(true);
        if (OnNewRecord) OnNewRecord(*this);
    } catch (...) {
        Cancel();
        throw;
    }
    modified_ = false;
    bof_ = eof_ = false;
}

void TTable::Edit() {
    CheckActive();
    if (Editing()) return;
    if (rows_.empty()) throw EDatabaseError("Cannot perform this operation on an empty dataset");
    buffer_ = rows_[static_cast<std::size_t>(current_)].Values;
    state_ = TDataSetState::dsEdit;
    modified_ = false;
}

void TTable::Cancel() {
    CheckActive();
    if (!Editing()) return;
    if (state_ == TDataSetState::dsInsert) current_ = savedCurrent_;
    state_ = TDataSetState::dsBrowse;
    buffer_.clear();
    modified_ = false;
    MoveTo(current_);
}

void TTable::Post() {
    CheckActive();
    if (!Editing()) return;
    if (BeforePost) BeforePost(*this);
    // BeforePost may have cancelled the edit.
    if (!Editing()) return;
    try {
        InternalPost();
    } catch (const EDBClient& e) {
        FailPost(e, e.ErrorCode());
    } catch (const Exception& e) {
        FailPost(e, 0);
    }
    state_ = TDataSetState::dsBrowse;
    buffer_.clear();
    modified_ = false;
    MoveTo(current_);
    bof_ = eof_ = false;
    if (AfterPost) AfterPost(*this);
}

void TTable::FailPost(const std::exception& error, int code) {
    if (!OnPostError) throw;
    TPostError info{error, error.what(), code};
    OnPostError(*this, info);
    if (info.Action == TDataAction::daAbort) throw EAbort("Operation aborted");
    if (info.Message == error.what()) throw;
    if (code != 0) throw EDBClient(info.Message, code);
    throw EDatabaseError(info.Message);
}

void TTable::CheckRow(const TRowValues& values) const {
    for (int i = 0; i < dataCount_; ++i) {
        const TFieldDef& def = fields_[static_cast<std::size_t>(i)]->Def();
        const TFieldValue& value = values[static_cast<std::size_t>(i)];
        if (def.Required && !value) throw EDatabaseError(Format("Field '%s' must have a value", def.Name.c_str()));
        if (value && def.DataType == TFieldType::ftString && def.Size > 0 &&
            Utf8Length(*value) > static_cast<std::size_t>(def.Size))
            throw EDatabaseError(
                Format("Field '%s' cannot hold more than %d characters", def.Name.c_str(), def.Size));
    }
}

void TTable::CheckIndexes(const TRowValues& values, int ignoreRow) const {
    for (const TIndex& index : indexes_) {
        if (!(index.Options & ixUnique)) continue;
        bool ci = index.Options & ixCaseInsensitive;
        std::vector<std::string> key;
        for (int slot : index.Slots) key.push_back(KeyText(values[static_cast<std::size_t>(slot)], ci));
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            if (static_cast<int>(r) == ignoreRow) continue;
            const TRowValues& row = rows_[r].Values;
            bool same = true;
            for (std::size_t k = 0; k < key.size() && same; ++k)
                same = KeyText(row[static_cast<std::size_t>(index.Slots[k])], ci) == key[k];
            if (same) throw EDBClient("Key violation.", kvKeyViolationCode);
        }
    }
}

void TTable::InternalPost() {
    CheckRow(buffer_);
    bool inserting = state_ == TDataSetState::dsInsert;
    CheckIndexes(buffer_, inserting ? -1 : current_);
    if (inserting) {
        TRow row{nextRowId_++, buffer_};
        LogChange(TUpdateKind::ukInsert, row.Id, nullptr, &row.Values);
        rows_.push_back(std::move(row));
        current_ = RecordCount() - 1;
        return;
    }
    TRow& row = rows_[static_cast<std::size_t>(current_)];
    if (row.Values == buffer_) return;
    LogChange(TUpdateKind::ukModify, row.Id, &row.Values, &buffer_);
    row.Values = buffer_;
}

void TTable::Delete() {
    CheckActive();
    if (state_ == TDataSetState::dsInsert) {
        Cancel();
        return;
    }
    CheckBrowseMode();
    if (rows_.empty()) throw EDatabaseError("Cannot perform this operation on an empty dataset");
    if (BeforeDelete) BeforeDelete(*this);
    TRow& row = rows_[static_cast<std::size_t>(current_)];
    LogChange(TUpdateKind::ukDelete, row.Id, &row.Values, nullptr);
    rows_.erase(rows_.begin() + current_);
    MoveTo(current_);
    eof_ = bof_ = rows_.empty();
    if (AfterDelete) AfterDelete(*this);
}

// ---------------------------------------------------------------------------------------
// Indexes

void TTable::AddIndex(const std::string& name, std::string_view fieldNames, unsigned options) {
    CheckActive();
    TIndex index{name, SlotsOf(fieldNames), options};
    if (index.Slots.empty()) throw EDatabaseError(Format("Index '%s' names no field", name.c_str()));
    DeleteIndex(name);
    indexes_.push_back(std::move(index));
}

void TTable::DeleteIndex(const std::string& name) {
    std::erase_if(indexes_, [&](const TIndex& index) { return AsciiSameText(index.Name, name); });
}

// ---------------------------------------------------------------------------------------
// Change log

void TTable::LogChange(TUpdateKind kind, std::uint64_t rowId, const TRowValues* oldValues,
                       const TRowValues* newValues) {
    auto held = std::find_if(changes_.begin(), changes_.end(), [&](const TChange& c) { return c.RowId == rowId; });
    if (held == changes_.end()) {
        changes_.push_back({rowId, {kind, oldValues ? *oldValues : TRowValues(), newValues ? *newValues : TRowValues()}});
        return;
    }
    TDeltaRow& delta = held->Row;
    if (kind == TUpdateKind::ukDelete) {
        // A row inserted since the last merge leaves no trace; a changed one is
        // deleted with the values it had before.
        if (delta.Kind == TUpdateKind::ukInsert) {
            changes_.erase(held);
        } else {
            delta.Kind = TUpdateKind::ukDelete;
            delta.NewValues.clear();
        }
        return;
    }
    delta.NewValues = *newValues;
    if (delta.Kind == TUpdateKind::ukModify && delta.NewValues == delta.OldValues) changes_.erase(held);
}

TTableDelta TTable::Delta() const {
    TTableDelta delta{DataFieldDefs(), {}};
    for (const TChange& change : changes_) delta.Rows.push_back(change.Row);
    return delta;
}

int TTable::ApplyUpdates(int maxErrors) {
    CheckBrowseMode();
    if (changes_.empty()) return 0;
    if (!provider_) throw EDatabaseError("Missing data provider or data packet");
    // After a failure the table shows what the provider holds again; a table that does
    // not reopen stays closed.
    auto reload = [this] {
        Close();
        try {
            Open();
        } catch (...) {
            Close();
        }
    };
    std::string failure;
    try {
        TApplyResult result = provider_->ApplyUpdates(Delta(), maxErrors);
        if (result.ErrorCount == 0) {
            MergeChangeLog();
            return 0;
        }
        failure = result.Errors.empty() ? Format("%d changes could not be applied", result.ErrorCount)
                                        : result.Errors.front();
    } catch (...) {
        reload();
        throw;
    }
    reload();
    throw EDatabaseError(failure);
}

}  // namespace kv
