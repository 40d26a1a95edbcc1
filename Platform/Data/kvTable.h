// The in-memory table: typed fields, rows in the order of its data packet, a cursor,
// editing states with their events, unique indexes, a change log, and the provider that
// fills the table and takes its changes back.
//
// Values are held as text in the packet form of their field's type (kvDataPacket.h):
// a Boolean is "TRUE" or "FALSE" (read in any case), a date-time is in the packet form
// of kvDateTime.h, integers are decimal. A null is distinct from an empty text.
//
// Fields: the data fields of the packet, in its order, then the calculated fields that
// the owner added; calculated fields are never stored or sent to the provider, and the
// field objects stay the same across reopening (handlers wired to them stay).
//
// Posting checks required fields, string lengths (a text longer than its field fails
// the post naming the field; nothing is cut) and the unique indexes, and puts the
// change into the change log; ApplyUpdates sends the log to the provider.
//
// A table is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Data/kvDataPacket.h"
#include "Data/kvDateTime.h"
#include "Sys/kvSysUtils.h"

namespace kv {

// The table's own error that carries an error code, as a key violation does.
class EDBClient : public EDatabaseError {
public:
    EDBClient(std::string message, int errorCode) : EDatabaseError(std::move(message)), errorCode_(errorCode) {}
    int ErrorCode() const noexcept { return errorCode_; }
    const char* ClassName() const noexcept override { return "EDBClient"; }

private:
    int errorCode_;
};

// The code of a key violation of a unique index (hexadecimal 2601).
inline constexpr int kvKeyViolationCode = 9729;

enum class TFieldKind { fkData, fkCalculated };
enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert, dsCalcFields };
enum class TDataAction { daFail, daAbort };
enum class TUpdateKind { ukModify, ukInsert, ukDelete };

// Options of an index, combined with "|".
enum TIndexOption : unsigned { ixPrimary = 1, ixUnique = 2, ixCaseInsensitive = 4 };

class TTable;

class TField {
public:
    TField(const TField&) = delete;
    TField& operator=(const TField&) = delete;

    const std::string& FieldName() const noexcept { return def_.Name; }
    TFieldType DataType() const noexcept { return def_.DataType; }
    int Size() const noexcept { return def_.Size; }
    bool Required() const noexcept { return def_.Required; }
    TFieldKind FieldKind() const noexcept { return kind_; }
    const TFieldDef& Def() const noexcept { return def_; }
    TTable& DataSet() const noexcept { return *table_; }

    // A key field of the table for its provider and access object.
    bool InKey = false;
    // Called after the field's value was written (not while calculated fields are
    // being computed).
    std::function<void(TField&)> OnChange;

    // The value of the current row (of the row being edited, in an editing state);
    // null when the table has no current row.
    const TFieldValue& Value() const;
    // The value the current row holds as stored, before the pending edit; null for a
    // row being inserted or without a current row.
    const TFieldValue& OldValue() const;
    bool IsNull() const { return !Value().has_value(); }
    std::string AsString() const;  // empty for a null
    bool AsBoolean() const;        // a Boolean field holding "TRUE"
    std::int64_t AsInteger() const;  // 0 for a null or a text that is no number
    std::optional<TkvDateTime> AsDateTime() const;

    // Writing needs the Edit or Insert state (a calculated field may also be written
    // while the calculated fields are computed). Text is converted to the field's form:
    // EConvertError for a text that the type cannot hold.
    void SetValue(TFieldValue value);
    void SetAsString(std::string_view text) { SetValue(std::string(text)); }
    void SetAsBoolean(bool value) { SetValue(std::string(value ? "TRUE" : "FALSE")); }
    void SetAsInteger(std::int64_t value) { SetValue(std::to_string(value)); }
    void SetAsDateTime(const TkvDateTime& value);
    void Clear() { SetValue(std::nullopt); }

private:
    friend class TTable;
    TField(TTable& table, TFieldDef def, TFieldKind kind) : table_(&table), def_(std::move(def)), kind_(kind) {}

    TTable* table_;
    TFieldDef def_;
    TFieldKind kind_;
    int slot_ = -1;  // index among the data or among the calculated values
};

// A row of the change log: the values before (modify, delete) and after (modify,
// insert) the change, one per data field.
struct TDeltaRow {
    TUpdateKind Kind = TUpdateKind::ukModify;
    TRowValues OldValues, NewValues;
};

struct TTableDelta {
    std::vector<TFieldDef> Fields;  // the data fields, in the order of the values
    std::vector<TDeltaRow> Rows;    // in the order of the first change of each row
};

struct TApplyResult {
    int ErrorCount = 0;
    std::vector<std::string> Errors;  // one message per row that could not be applied
};

// Fills a table and takes its changes.
class ITableProvider {
public:
    virtual ~ITableProvider() = default;
    // The data packet of all rows.
    virtual std::string GetRecords() = 0;
    // Applies the changes; the rows that failed are counted in the answer. With more
    // errors than MaxErrors (-1: no limit) nothing is applied.
    virtual TApplyResult ApplyUpdates(const TTableDelta& delta, int maxErrors) = 0;
};

// What OnPostError is told of a failed post; a handler may replace the message, which
// the post then fails with, or abort the post silently.
struct TPostError {
    const std::exception& Error;
    std::string Message;
    int ErrorCode = 0;  // the EDBClient code, 0 for other errors
    TDataAction Action = TDataAction::daFail;
};

// Raised by a post that OnPostError aborted.
KV_DECLARE_EXCEPTION(EAbort, Exception);

class TTable {
public:
    using TNotifyEvent = std::function<void(TTable&)>;
    using TErrorEvent = std::function<void(TTable&, TPostError&)>;

    TTable();
    ~TTable();
    TTable(const TTable&) = delete;
    TTable& operator=(const TTable&) = delete;

    // Structure.
    TField& AddCalculatedField(TFieldDef def);
    int FieldCount() const noexcept { return static_cast<int>(fields_.size()); }
    TField& Fields(int index) const;
    TField* FindField(std::string_view name) const;
    // EDatabaseError "Field 'x' not found" when there is none.
    TField& FieldByName(std::string_view name) const;
    std::vector<TFieldDef> DataFieldDefs() const;

    // Opening and closing.
    void SetProvider(ITableProvider* provider) noexcept { provider_ = provider; }
    ITableProvider* Provider() const noexcept { return provider_; }
    // Opens with the provider's packet; no-op when open.
    void Open();
    // Opens with the rows of a packet (a table that is open is closed first).
    void LoadFromPacket(std::string_view packet);
    // Drops rows, pending edit, change log and indexes.
    void Close();
    bool Active() const noexcept { return state_ != TDataSetState::dsInactive; }
    // The rows as they stand (posted changes included) as a data packet.
    std::string SavePacket() const;

    // Cursor. Moving posts a modified edit first and cancels an unmodified one.
    void First();
    void Next();
    void Prior();
    void Last();
    bool Eof() const noexcept { return eof_; }
    bool Bof() const noexcept { return bof_; }
    bool IsEmpty() const noexcept { return rows_.empty(); }
    int RecordCount() const noexcept { return static_cast<int>(rows_.size()); }
    // 1 for the first row; 0 without a current row.
    int RecNo() const noexcept { return current_ + 1; }
    void SetRecNo(int recNo);
    // Moves to the first row whose fields (names joined by ";") equal the values as
    // text (a null as an empty text), exactly or without regard to case; false, and
    // the cursor unmoved, when none does.
    bool Locate(std::string_view fieldNames, const std::vector<std::string>& values, bool caseInsensitive = false);

    // Editing.
    TDataSetState State() const noexcept;
    // A field of the row being edited was written (OnNewRecord's writes do not count).
    bool Modified() const noexcept { return modified_; }
    void Append();
    void Edit();
    void Post();
    void Cancel();
    void Delete();
    // Posts a modified edit, cancels an unmodified one.
    void CheckBrowseMode();

    // Indexes: kept while the table is open; they check posts and leave the row order
    // alone. A post that would give two rows the same key of a unique index raises
    // EDBClient "Key violation." with kvKeyViolationCode.
    void AddIndex(const std::string& name, std::string_view fieldNames, unsigned options);
    void DeleteIndex(const std::string& name);

    // Change log.
    int ChangeCount() const noexcept { return static_cast<int>(changes_.size()); }
    TTableDelta Delta() const;
    void MergeChangeLog() { changes_.clear(); }
    // Sends the change log to the provider and merges it. When the provider fails or a
    // row cannot be applied, the table is opened again from the provider (so it shows
    // what is stored) and EDatabaseError carries the first failure: a failure is never
    // answered as success. Answers 0.
    int ApplyUpdates(int maxErrors);

    // Events.
    TNotifyEvent AfterOpen, BeforeInsert, OnNewRecord, BeforePost, AfterPost, BeforeDelete, AfterDelete,
        OnCalcFields;
    TErrorEvent OnPostError;

private:
    friend class TField;
    struct TRow {
        std::uint64_t Id = 0;
        TRowValues Values;
    };
    struct TChange {
        std::uint64_t RowId = 0;
        TDeltaRow Row;
    };
    struct TIndex {
        std::string Name;
        std::vector<int> Slots;  // data slots of the key fields
        unsigned Options = 0;
    };

    void CheckActive() const;
    bool Editing() const noexcept {
        return state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert;
    }
    const TFieldValue& CurrentValue(const TField& field) const;
    const TFieldValue& StoredValue(const TField& field) const;
    void WriteValue(TField& field, TFieldValue value);
    void MoveTo(int index);
    void CalculateFields(bool clear);
    std::vector<int> SlotsOf(std::string_view fieldNames) const;
    void InternalPost();
    void CheckRow(const TRowValues& values) const;
    void CheckIndexes(const TRowValues& values, int ignoreRow) const;
    void LogChange(TUpdateKind kind, std::uint64_t rowId, const TRowValues* oldValues, const TRowValues* newValues);
    [[noreturn]] void FailPost(const std::exception& error, int code);

    std::vector<std::unique_ptr<TField>> fields_;  // data fields, then calculated ones
    int dataCount_ = 0;
    std::vector<TRow> rows_;
    TRowValues buffer_;  // the row being edited
    std::vector<TFieldValue> calculated_;
    std::vector<TIndex> indexes_;
    std::vector<TChange> changes_;
    ITableProvider* provider_ = nullptr;
    TDataSetState state_ = TDataSetState::dsInactive;
    bool calculating_ = false;
    bool modified_ = false;
    bool eof_ = true, bof_ = true;
    int current_ = -1;
    int savedCurrent_ = -1;  // the current row before an insert
    std::uint64_t nextRowId_ = 1;
};

// A field's text in the form of its type: Booleans "TRUE"/"FALSE" (read in any case),
// date-times in packet form (read in the tolerant packet form), integers in decimal
// (a small integer within -32768..32767). EConvertError naming the field otherwise.
std::string NormalizedFieldText(const TFieldDef& def, std::string_view text);

}  // namespace kv
