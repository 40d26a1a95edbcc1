/*
 * Exercises kv::TTable from outside: rows go in as a data packet, are walked with the cursor and
 * read through field objects, and are changed by Edit or Append, a field setter and Post. Many
 * expectations rest on one shared packet of three rows, so literal record numbers and values refer
 * to it. Posted changes gather in a change log, which the tests read through Delta or send to a
 * fake provider through ApplyUpdates. That provider hands out a settable packet and can be told to
 * report errors or to throw, which drives the reopening paths. The last test feeds randomly
 * damaged packets and accepts either a table that opens or the table's own error.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Data/kvTable.h"

namespace {

using kv::TDataSetState;
using kv::TFieldDef;
using kv::TFieldType;
using kv::TFieldValue;
using kv::TRowValues;
using kv::TTable;
using kv::TUpdateKind;

// Each entry gives name, type, size and whether a value is required. The order matters as well:
// the change log test reads row values by position, where 0 is the id and 2 is the locale. The
// sizes 64 and 5 are the limits that the Post test expects in its error messages.
const std::vector<TFieldDef> SiteFields = {
    {"id", TFieldType::ftString, 8, true},      {"name", TFieldType::ftString, 64, true},
    {"locale", TFieldType::ftString, 5, false}, {"isDefault", TFieldType::ftBoolean, 0, false},
    {"view", TFieldType::ftSmallint, 0, false}, {"registered", TFieldType::ftDateTime, 0, false},
};

// The writer takes pointers into the caller's rows, which stay valid because the packet is built
// before this returns. With no rows the packet carries the fields alone and opens as an empty
// table.
std::string Packet(const std::vector<TFieldDef>& fields, const std::vector<TRowValues>& rows) {
    std::vector<const TRowValues*> pointers;
    for (const auto& row : rows) pointers.push_back(&row);
    return kv::WriteDataPacket(fields, pointers);
}

// The rows are chosen to differ in the awkward places: booleans in three spellings, nulls written
// as {} in rows 2 and 3, and an empty but present locale in row 3. Rows 1 and 2 share the name
// "help", so only name and locale together tell them apart.
std::string SitesPacket() {
    return Packet(SiteFields, {
                                  {"0000000A", "help", "en-us", "true", "0", "20240131T08:05:09:0000"},
                                  {"0000000B", "help", "de-de", "FALSE", {}, {}},
                                  {"0000000C", "other", "", "True", "1", {}},
                              });
}

// Leaves the cursor on the last row with Eof set, so a caller must move it before reading a
// particular row. A null comes out as an empty text here, which is why the tests check IsNull
// separately.
std::vector<std::string> Column(TTable& table, const char* field) {
    std::vector<std::string> values;
    for (table.First(); !table.Eof(); table.Next()) values.push_back(table.FieldByName(field).AsString());
    return values;
}

// A provider over a packet of its own that records what it was sent.
class FakeProvider : public kv::ITableProvider {
public:
    // Read again at each GetRecords call, so changing it between calls changes what a reopened
    // table shows.
    std::string packet;
    std::vector<kv::TTableDelta> applied;
    // Returned by each ApplyUpdates call that does not throw. The tests fill it with an error
    // count followed by the messages.
    kv::TApplyResult answer;
    bool fail = false;

    // Applied deltas are not worked into the packet, so a reopened table shows the rows as they
    // were before any edit. The tests use this to tell a reload from a table that kept its own
    // rows.
    std::string GetRecords() override { return packet; }
    // The second argument is ignored. The throw comes before the recording, so a failed call adds
    // nothing to the applied list.
    kv::TApplyResult ApplyUpdates(const kv::TTableDelta& delta, int) override {
        if (fail) throw kv::EDatabaseError("disk full");
        applied.push_back(delta);
        return answer;
    }
};

TEST(Table, OpensWithTypedFieldsInPacketOrderAndKeepsNullsApartFromEmptyTexts) {
    TTable table;
    table.LoadFromPacket(SitesPacket());
    ASSERT_TRUE(table.Active());
    ASSERT_EQ(table.FieldCount(), 6);
    EXPECT_EQ(table.Fields(3).FieldName(), "isDefault");
    // Names are looked up without regard to case: the field was defined as "isDefault".
    EXPECT_EQ(table.FieldByName("ISDEFAULT").DataType(), TFieldType::ftBoolean);
    EXPECT_EQ(table.FieldByName("name").Size(), 64);
    EXPECT_TRUE(table.FieldByName("id").Required());
    EXPECT_THROW(table.FieldByName("nothing"), kv::EDatabaseError);

    EXPECT_EQ(table.RecordCount(), 3);
    EXPECT_EQ(Column(table, "id"), (std::vector<std::string>{"0000000A", "0000000B", "0000000C"}));
    // Booleans are read in any case and held as "TRUE"/"FALSE".
    EXPECT_EQ(Column(table, "isDefault"), (std::vector<std::string>{"TRUE", "FALSE", "TRUE"}));
    // Column left the cursor on the last row, so the single-row checks have to start from the
    // first again.
    table.First();
    EXPECT_EQ(table.FieldByName("view").AsInteger(), 0);
    EXPECT_FALSE(table.FieldByName("view").IsNull());
    ASSERT_TRUE(table.FieldByName("registered").AsDateTime());
    // The stored text 20240131T08:05:09:0000 splits into year, month, day, hour, minute, second
    // and the group after the last colon.
    EXPECT_EQ(*table.FieldByName("registered").AsDateTime(), (kv::TkvDateTime{2024, 1, 31, 8, 5, 9, 0}));
    table.Next();
    EXPECT_TRUE(table.FieldByName("view").IsNull());
    table.Next();
    EXPECT_FALSE(table.FieldByName("locale").IsNull());
    EXPECT_EQ(table.FieldByName("locale").AsString(), "");

    // Saved again, the packet reads back to the same rows.
    TTable again;
    again.LoadFromPacket(table.SavePacket());
    for (const char* field : {"id", "name", "locale", "isDefault", "view", "registered"})
        EXPECT_EQ(Column(again, field), Column(table, field)) << field;
    // Comparing columns cannot tell a null from an empty text, so the two rows where it matters
    // are checked by IsNull: the empty locale in row 3 and the null view in row 2.
    again.Last();
    EXPECT_FALSE(again.FieldByName("locale").IsNull());
    again.Prior();
    EXPECT_TRUE(again.FieldByName("view").IsNull());
}

TEST(Table, CursorMovesStopAtTheEndsAndCountRowsFromOne) {
    TTable table;
    table.LoadFromPacket(SitesPacket());
    // An opened table stands on row 1 with Bof already set, before any move has been made.
    EXPECT_TRUE(table.Bof());
    EXPECT_FALSE(table.Eof());
    EXPECT_EQ(table.RecNo(), 1);
    table.Prior();
    EXPECT_TRUE(table.Bof());
    EXPECT_EQ(table.RecNo(), 1);
    // Last sets Eof while row 3 stays current. Reaching row 3 with Next does not set it; only a
    // further Next does, otherwise the loop in Column would miss the last row.
    table.Last();
    EXPECT_TRUE(table.Eof());
    EXPECT_EQ(table.RecNo(), 3);
    table.Next();
    EXPECT_TRUE(table.Eof());
    EXPECT_EQ(table.RecNo(), 3);
    table.SetRecNo(2);
    EXPECT_EQ(table.FieldByName("locale").AsString(), "de-de");
    // Record numbers run from 1 to RecordCount, here 3. A number past that raises an error rather
    // than being pulled back to the last row.
    EXPECT_THROW(table.SetRecNo(4), kv::EDatabaseError);

    TTable empty;
    empty.LoadFromPacket(Packet(SiteFields, {}));
    // With no rows both ends are true at once and the record number is 0, a value no real row has.
    // Fields can still be read and are null, while Edit and Delete have no row to work on and
    // raise.
    EXPECT_TRUE(empty.Eof() && empty.Bof() && empty.IsEmpty());
    EXPECT_EQ(empty.RecNo(), 0);
    EXPECT_TRUE(empty.FieldByName("name").IsNull());
    EXPECT_THROW(empty.Edit(), kv::EDatabaseError);
    EXPECT_THROW(empty.Delete(), kv::EDatabaseError);

    TTable closed;
    EXPECT_THROW(closed.First(), kv::EDatabaseError);
    EXPECT_THROW(closed.Open(), kv::EDatabaseError);  // no provider
}

TEST(Table, LocateFindsTheFirstRowMatchingEveryFieldExactlyOrWithoutCase) {
    // Field names are separated by semicolons and matched to the values by position, so
    // "name;locale" needs two values.
    struct Case {
        const char* fields;
        std::vector<std::string> values;
        bool caseInsensitive;
        int recNo;  // 0: not found, the cursor stays on row 2
    } cases[] = {
        {"name", {"help"}, false, 1},
        {"name;locale", {"help", "de-de"}, false, 2},
        {"name;locale", {"HELP", "DE-DE"}, false, 0},
        {"name;locale", {"HELP", "DE-DE"}, true, 2},
        {"locale", {""}, false, 3},  // an empty text
        {"view", {""}, false, 2},    // a null reads as an empty text
        {"name", {"hel"}, true, 0},  // whole values only
        {"id", {"0000000c"}, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        TTable table;
        table.LoadFromPacket(SitesPacket());
        // Starting on row 2 shows that the search begins at the first row, since the first case
        // finds row 1 behind the cursor. Where row 2 itself is expected the record number proves
        // little, and the returned bool tells a match from a miss.
        table.SetRecNo(2);
        EXPECT_EQ(table.Locate(c.fields, c.values, c.caseInsensitive), c.recNo != 0);
        EXPECT_EQ(table.RecNo(), c.recNo != 0 ? c.recNo : 2);
    }
    TTable table;
    table.LoadFromPacket(SitesPacket());
    // Two fields with one value raise an error instead of matching on the name alone.
    EXPECT_THROW(table.Locate("name;locale", {"help"}), kv::EDatabaseError);
    EXPECT_THROW(table.Locate("nothing", {"x"}), kv::EDatabaseError);
}

TEST(Table, EventsRunInTheirOrderAroundAppendPostEditAndDelete) {
    FakeProvider provider;
    provider.packet = SitesPacket();
    TTable table;
    table.SetProvider(&provider);
    std::vector<std::string> log;
    // The returned handler holds the log by reference and the name as a pointer, which stays valid
    // because each name passed in is a string literal. The suffix records the table's state at the
    // moment the event runs.
    auto note = [&log](const char* what) {
        return [&log, what](TTable& t) { log.push_back(what + std::string(t.State() == TDataSetState::dsInsert ? "/insert" : "")); };
    };
    table.AfterOpen = note("AfterOpen");
    table.BeforeInsert = note("BeforeInsert");
    // The new row is not yet counted while this runs, so RecordCount is 3 and the name becomes
    // "newhelp-4".
    table.OnNewRecord = [&log](TTable& t) {
        log.push_back("OnNewRecord");
        t.FieldByName("id").SetAsString("0000000D");
        t.FieldByName("name").SetAsString("newhelp-" + std::to_string(t.RecordCount() + 1));
    };
    table.BeforePost = note("BeforePost");
    table.AfterPost = note("AfterPost");
    table.BeforeDelete = note("BeforeDelete");
    table.AfterDelete = note("AfterDelete");
    table.Open();
    // Attached after Open because the locale field is defined by the packet. It must be in place
    // before Append for the change below to be logged.
    table.FieldByName("locale").OnChange = [&log](kv::TField& f) { log.push_back("OnChange " + f.AsString()); };

    table.Append();
    EXPECT_FALSE(table.Modified());  // the new record's own values do not count
    EXPECT_EQ(table.FieldByName("name").AsString(), "newhelp-4");
    EXPECT_EQ(table.RecordCount(), 3);
    table.FieldByName("locale").SetAsString("fr-fr");
    EXPECT_TRUE(table.Modified());
    table.Post();
    EXPECT_FALSE(table.Modified());
    EXPECT_EQ(table.RecordCount(), 4);
    EXPECT_EQ(table.RecNo(), 4);
    table.First();
    // Deleting row 1 leaves the cursor on the row that moves up into its place, so the current id
    // becomes 0000000B.
    table.Delete();
    EXPECT_EQ(table.FieldByName("id").AsString(), "0000000B");

    // The suffix shows when the state changes: BeforeInsert runs before the table enters the
    // insert state, BeforePost while it is still in it, and AfterPost once it has left.
    EXPECT_EQ(log, (std::vector<std::string>{"AfterOpen", "BeforeInsert", "OnNewRecord", "OnChange fr-fr",
                                             "BeforePost/insert", "AfterPost", "BeforeDelete", "AfterDelete"}));
    // Writing needs an editing state.
    EXPECT_THROW(table.FieldByName("name").SetAsString("x"), kv::EDatabaseError);
}

TEST(Table, PostRefusesMissingRequiredValuesAndTextsLongerThanTheirField) {
    // The cases sit on both sides of each limit. Five two-byte characters take ten bytes yet fit
    // the locale's size of 5, and one more letter makes six and is refused. For the required name
    // a null is refused, while an empty text counts as a value and posts.
    struct Case {
        const char* field;
        TFieldValue value;
        const char* message;  // empty: posts
    } cases[] = {
        {"name", std::string(64, 'n'), ""},
        {"name", std::string(65, 'n'), "Field 'name' cannot hold more than 64 characters"},
        // Characters are counted, not bytes.
        {"locale", std::string("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), ""},
        {"locale", std::string("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x"), "Field 'locale' cannot hold more than 5 characters"},
        {"name", std::nullopt, "Field 'name' must have a value"},
        {"name", std::string(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        TTable table;
        table.LoadFromPacket(SitesPacket());
        table.Edit();
        // The setter accepts a null or a text that is too long; the check comes at Post. An error
        // raised here would fall outside the try block and fail the test.
        table.FieldByName(c.field).SetValue(c.value);
        if (*c.message) {
            // The message is compared as well as the type, so the exception is caught by hand.
            // ADD_FAILURE marks the test as failed if Post returns normally.
            try {
                table.Post();
                ADD_FAILURE() << "posted";
            } catch (const kv::EDatabaseError& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
            // Nothing was cut or stored; the row is still being edited.
            EXPECT_EQ(table.State(), TDataSetState::dsEdit);
            table.Cancel();
            EXPECT_EQ(table.FieldByName("name").AsString(), "help");
            EXPECT_EQ(table.ChangeCount(), 0);
        } else {
            table.Post();
            EXPECT_EQ(table.FieldByName(c.field).Value(), c.value);
        }
    }
}

TEST(Table, FieldValuesAreConvertedToTheFormOfTheirType) {
    TTable table;
    table.LoadFromPacket(SitesPacket());
    table.Edit();
    // A field object belongs to the table and reads or writes whichever row is current, so the
    // reference can be kept through all the sets below.
    kv::TField& isDefault = table.FieldByName("isDefault");
    isDefault.SetAsString("false");
    EXPECT_EQ(isDefault.AsString(), "FALSE");
    isDefault.SetAsBoolean(true);
    EXPECT_EQ(isDefault.AsString(), "TRUE");
    // Unlike the length check, a value that cannot be converted is refused by the setter itself,
    // before any Post.
    EXPECT_THROW(isDefault.SetAsString("yes"), kv::EConvertError);
    kv::TField& view = table.FieldByName("view");
    view.SetAsString("+12");
    EXPECT_EQ(view.AsString(), "12");
    // A small integer ends at 32767, so 40000 is a valid number that does not fit the type. The
    // next line shows that the whole text must be a number, not just its beginning.
    EXPECT_THROW(view.SetAsString("40000"), kv::EConvertError);
    EXPECT_THROW(view.SetAsString("1x"), kv::EConvertError);
    kv::TField& registered = table.FieldByName("registered");
    // The dashed form is accepted as input but held in the packed form, with the absent last group
    // filled as 0000.
    registered.SetAsString("2023-12-24T18:30:00");
    EXPECT_EQ(registered.AsString(), "20231224T18:30:00:0000");
    // 29 February exists in 2024, and the last part, 7, is padded to four digits. 30 February
    // below exists in no year and is refused.
    registered.SetAsDateTime({2024, 2, 29, 23, 59, 58, 7});
    EXPECT_EQ(registered.AsString(), "20240229T23:59:58:0007");
    EXPECT_THROW(registered.SetAsString("20230230"), kv::EConvertError);
}

TEST(Table, UniqueIndexesRefuseDuplicateKeysWithoutRegardToCaseAndLeaveTheOrder) {
    TTable table;
    table.LoadFromPacket(SitesPacket());
    table.AddIndex("PK_Name_Locale", "name;locale", kv::ixPrimary | kv::ixUnique | kv::ixCaseInsensitive);
    // The index only checks keys. Had it sorted the rows, the empty locale and "de-de" would come
    // before "en-us".
    EXPECT_EQ(Column(table, "locale"), (std::vector<std::string>{"en-us", "de-de", ""}));

    table.Append();
    table.FieldByName("id").SetAsString("0000000E");
    table.FieldByName("name").SetAsString("HELP");
    table.FieldByName("locale").SetAsString("EN-US");
    try {
        table.Post();
        ADD_FAILURE() << "posted";
    } catch (const kv::EDBClient& e) {
        EXPECT_EQ(e.ErrorCode(), kv::kvKeyViolationCode);
        // The literal pins the constant's value, so a change to the constant alone makes this test
        // fail.
        EXPECT_EQ(e.ErrorCode(), 9729);
        EXPECT_STREQ(e.what(), "Key violation.");
    }
    // The refused row is still being inserted, so correcting the locale and posting again is
    // enough.
    EXPECT_EQ(table.State(), TDataSetState::dsInsert);
    table.FieldByName("locale").SetAsString("fr-fr");
    table.Post();

    // A row keeps its own key; editing another row onto it fails, and OnPostError may
    // replace the message.
    table.First();
    table.Edit();
    // The id is not part of the key, so this post checks the unchanged name and locale against the
    // index, where the row must not collide with itself.
    table.FieldByName("id").SetAsString("0000000Z");
    table.Post();
    table.Next();
    table.Edit();
    // Row 2 is "help" with "de-de". This locale would give it the key of row 1, "help" with
    // "en-us", once case is ignored.
    table.FieldByName("locale").SetAsString("En-Us");
    int calls = 0;
    // The handler rewrites the message for a key violation only and counts each call, so the later
    // failure for another reason can be seen to reach it too.
    table.OnPostError = [&calls](TTable&, kv::TPostError& error) {
        ++calls;
        if (error.ErrorCode == kv::kvKeyViolationCode) error.Message = "A help site with the same name and locale already exists.";
    };
    try {
        table.Post();
        ADD_FAILURE() << "posted";
    } catch (const kv::EDBClient& e) {
        EXPECT_EQ(e.ErrorCode(), 9729);
        EXPECT_STREQ(e.what(), "A help site with the same name and locale already exists.");
    }
    EXPECT_EQ(calls, 1);
    // Other failures of the post reach the handler too; an unchanged message keeps its class.
    table.FieldByName("name").Clear();
    EXPECT_THROW(table.Post(), kv::EDatabaseError);
    EXPECT_EQ(calls, 2);
    // Choosing daAbort changes the exception that leaves Post: the same failure now surfaces as
    // EAbort.
    table.OnPostError = [](TTable&, kv::TPostError& error) { error.Action = kv::TDataAction::daAbort; };
    EXPECT_THROW(table.Post(), kv::EAbort);
    table.Cancel();

    // Indexes go with the table: reopened, the rows are checked by none.
    table.LoadFromPacket(table.SavePacket());
    table.Append();
    table.FieldByName("id").SetAsString("0000000F");
    table.FieldByName("name").SetAsString("help");
    // Row 1 still holds "help" and "en-us", so this post would be a key violation if the index
    // were still in force.
    table.FieldByName("locale").SetAsString("en-us");
    EXPECT_NO_THROW(table.Post());
}

TEST(Table, CancelInsideBeforePostEndsTheEditAndTheRaisedErrorEndsThePost) {
    TTable table;
    table.LoadFromPacket(SitesPacket());
    bool afterPost = false;
    table.BeforePost = [](TTable& t) {
        // Cancel has already dropped the new row and returned the table to browsing when the
        // exception is thrown. Post has to let it out without storing anything or running
        // AfterPost, which the checks below confirm.
        if (t.FieldByName("locale").AsString() == "xx-xx") {
            t.Cancel();
            throw kv::EDatabaseError("Default locale of the help site is already defined");
        }
    };
    table.AfterPost = [&afterPost](TTable&) { afterPost = true; };
    table.Append();
    table.FieldByName("id").SetAsString("0000000F");
    table.FieldByName("name").SetAsString("help");
    table.FieldByName("locale").SetAsString("xx-xx");
    EXPECT_THROW(table.Post(), kv::EDatabaseError);
    EXPECT_EQ(table.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(table.RecordCount(), 3);
    EXPECT_EQ(table.ChangeCount(), 0);
    EXPECT_FALSE(afterPost);
    // A post that raises without cancelling stays in its state.
    table.Edit();
    table.FieldByName("locale").SetAsString("xx-xx");
    // This handler throws without cancelling, so the entered values stay in the row and can be
    // corrected or cancelled by the caller.
    table.BeforePost = [](TTable&) { throw kv::EDatabaseError("Site name is empty."); };
    EXPECT_THROW(table.Post(), kv::EDatabaseError);
    EXPECT_EQ(table.State(), TDataSetState::dsEdit);
}

TEST(Table, CalculatedFieldsAreComputedPerRowWritableWhileEditingAndNeverStored) {
    TTable table;
    // Added while the table is closed. They take their places after the packet's six fields, at
    // positions 6 and 7.
    table.AddCalculatedField({"AccessRights", TFieldType::ftString, 0, false});
    table.AddCalculatedField({"Format", TFieldType::ftString, 128, false});
    // While set, OnCalcFields leaves AccessRights as it was written. OnChange holds it during its
    // own write to isDefault, so a recalculation in that moment cannot replace the text being
    // applied.
    bool guard = false;
    // Runs in a state of its own, in which calculated fields can be written without Edit, while
    // writing a stored field such as name still raises an error.
    table.OnCalcFields = [&guard](TTable& t) {
        EXPECT_EQ(t.State(), TDataSetState::dsCalcFields);
        if (!guard) t.FieldByName("AccessRights").SetAsString(t.FieldByName("isDefault").AsBoolean() ? "Administrator" : "");
        t.FieldByName("Format").SetAsString(t.FieldByName("name").AsString() + ".chm");
        EXPECT_THROW(t.FieldByName("name").SetAsString("x"), kv::EDatabaseError);
    };
    kv::TField& rights = table.FieldByName("AccessRights");
    rights.OnChange = [&guard](kv::TField& f) {
        guard = true;
        // The search looks for the field's text inside "Administrator", so any part of that word
        // counts and "Moderator" does not. The test for an empty text is needed because find
        // reports an empty string as found at position 0.
        f.DataSet().FieldByName("isDefault").SetAsBoolean(!f.AsString().empty() &&
                                                          std::string("Administrator").find(f.AsString()) != std::string::npos);
        guard = false;
    };
    table.LoadFromPacket(SitesPacket());
    ASSERT_EQ(table.FieldCount(), 8);
    EXPECT_EQ(table.Fields(6).FieldName(), "AccessRights");
    EXPECT_EQ(Column(table, "AccessRights"), (std::vector<std::string>{"Administrator", "", "Administrator"}));
    EXPECT_EQ(Column(table, "Format"), (std::vector<std::string>{"help.chm", "help.chm", "other.chm"}));
    EXPECT_THROW(rights.SetAsString("x"), kv::EDatabaseError);

    table.SetRecNo(2);
    table.Edit();
    // Row 2 starts with isDefault FALSE. Writing the calculated field runs OnChange, which sets
    // the stored field to TRUE, and that marks the row as modified.
    rights.SetAsString("Administrator");
    EXPECT_TRUE(table.FieldByName("isDefault").AsBoolean());
    EXPECT_TRUE(table.Modified());
    table.Post();
    EXPECT_EQ(rights.AsString(), "Administrator");
    table.Edit();
    // OnChange turns this into isDefault FALSE, and the recalculation then yields an empty text,
    // so the typed word does not survive the post.
    rights.SetAsString("Moderator");
    table.Post();
    EXPECT_EQ(rights.AsString(), "");
    EXPECT_FALSE(table.FieldByName("isDefault").AsBoolean());

    std::string packet = table.SavePacket();
    EXPECT_EQ(packet.find("AccessRights"), std::string::npos);
    EXPECT_EQ(packet.find("Format"), std::string::npos);
    ASSERT_EQ(table.Delta().Fields.size(), 6u);
    // The field objects and their handlers stay across reopening.
    table.LoadFromPacket(packet);
    EXPECT_EQ(&table.FieldByName("AccessRights"), &rights);
    EXPECT_TRUE(static_cast<bool>(rights.OnChange));
}

TEST(Table, TheChangeLogHoldsOneEntryPerRowWithItsFirstOldAndLastNewValues) {
    TTable table;
    table.LoadFromPacket(SitesPacket());
    // Each call is a complete edit and post, so two calls on one row give the log two posts to
    // fold into one entry.
    auto edit = [&table](int recNo, const char* locale) {
        table.SetRecNo(recNo);
        table.Edit();
        table.FieldByName("locale").SetAsString(locale);
        table.Post();
    };
    edit(1, "en-gb");
    edit(1, "en-au");
    edit(2, "de-at");
    edit(2, "de-de");  // back to where it was: no change
    table.Append();
    table.FieldByName("id").SetAsString("00000010");
    table.FieldByName("name").SetAsString("new");
    table.Post();
    // Editing a row that was itself inserted must stay one insert entry, carrying the later locale
    // "it-it".
    edit(4, "it-it");
    table.Append();
    table.FieldByName("id").SetAsString("00000011");
    table.FieldByName("name").SetAsString("gone");
    table.Post();
    table.Delete();  // inserted and deleted: no trace
    // The deleted row was changed first, yet its entry must carry the original empty locale as the
    // old value, not "x".
    edit(3, "x");
    table.SetRecNo(3);
    table.Delete();
    // Posting an unchanged edit logs nothing.
    table.First();
    table.Edit();
    table.Post();

    kv::TTableDelta delta = table.Delta();
    // What remains is the change to row 1, the insert and the delete, in that order, although the
    // deleted row stood before the inserted one. The change from "de-de" to "de-at" and back has
    // vanished.
    ASSERT_EQ(delta.Rows.size(), 3u);
    EXPECT_EQ(delta.Rows[0].Kind, TUpdateKind::ukModify);
    EXPECT_EQ(delta.Rows[0].OldValues[2], "en-us");
    EXPECT_EQ(delta.Rows[0].NewValues[2], "en-au");
    EXPECT_EQ(delta.Rows[1].Kind, TUpdateKind::ukInsert);
    EXPECT_TRUE(delta.Rows[1].OldValues.empty());
    EXPECT_EQ(delta.Rows[1].NewValues[2], "it-it");
    EXPECT_EQ(delta.Rows[2].Kind, TUpdateKind::ukDelete);
    EXPECT_EQ(delta.Rows[2].OldValues[0], "0000000C");
    EXPECT_EQ(delta.Rows[2].OldValues[2], "");
    table.MergeChangeLog();
    EXPECT_EQ(table.ChangeCount(), 0);
}

TEST(Table, ApplyUpdatesSendsTheLogAndReopensFromTheProviderWhenAnythingFails) {
    FakeProvider provider;
    provider.packet = SitesPacket();
    TTable table;
    table.SetProvider(&provider);
    table.Open();
    EXPECT_EQ(table.ApplyUpdates(0), 0);  // nothing to send
    EXPECT_TRUE(provider.applied.empty());

    table.Edit();
    table.FieldByName("locale").SetAsString("en-gb");
    // ApplyUpdates posts the pending edit first.
    EXPECT_EQ(table.ApplyUpdates(0), 0);
    ASSERT_EQ(provider.applied.size(), 1u);
    EXPECT_EQ(provider.applied[0].Rows.size(), 1u);
    EXPECT_EQ(table.ChangeCount(), 0);
    // The provider's packet still says "en-us", so seeing "en-gb" shows that a successful call
    // keeps the table's rows instead of reloading them.
    EXPECT_EQ(table.FieldByName("locale").AsString(), "en-gb");

    // A row that the provider could not apply fails the call and the table shows the
    // provider's rows again.
    provider.answer = {1, {"Record not found or changed by another user"}};
    table.Edit();
    table.FieldByName("locale").SetAsString("en-au");
    table.Post();
    try {
        table.ApplyUpdates(0);
        ADD_FAILURE() << "reported success";
    } catch (const kv::EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Record not found or changed by another user");
    }
    EXPECT_TRUE(table.Active());
    EXPECT_EQ(table.ChangeCount(), 0);
    // The rows come from the provider's packet again, so both the refused "en-au" and the "en-gb"
    // accepted earlier are gone.
    EXPECT_EQ(table.FieldByName("locale").AsString(), "en-us");

    // Now the provider throws instead of reporting a count. The outcome has to be the same: an
    // error for the caller and the provider's rows in the table.
    provider.fail = true;
    table.Edit();
    table.FieldByName("locale").SetAsString("en-au");
    table.Post();
    EXPECT_THROW(table.ApplyUpdates(0), kv::EDatabaseError);
    EXPECT_EQ(table.FieldByName("locale").AsString(), "en-us");

    // A provider that cannot give the rows again leaves the table closed.
    provider.fail = false;
    // One error without a message still has to fail the call.
    provider.answer = {1, {}};
    table.Edit();
    table.FieldByName("locale").SetAsString("en-nz");
    table.Post();
    provider.packet = "not a packet";
    EXPECT_THROW(table.ApplyUpdates(0), kv::EDatabaseError);
    EXPECT_FALSE(table.Active());
}

TEST(Table, DamagedPacketsRaiseTheTablesErrorOrOpen) {
    const std::string packet = SitesPacket();
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(24);
    for (int round = 0; round < 300; ++round) {
        std::string damaged = packet;
        // Every third round also cuts the packet to between 1 and size - 1 bytes. It never becomes
        // empty, which the modulo by its size on the next line depends on.
        if (round % 3 == 0) damaged.resize(1 + random() % (damaged.size() - 1));
        for (int i = 0; i < 4; ++i) damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
        TTable table;
        try {
            table.LoadFromPacket(damaged);
            // Reads each field of each row, so damage that shows only when a value is fetched is
            // met as well. An exception of another type is not caught below and fails the test.
            for (table.First(); !table.Eof(); table.Next())
                for (int f = 0; f < table.FieldCount(); ++f) (void)table.Fields(f).AsString();
        } catch (const kv::EDatabaseError&) {
            EXPECT_FALSE(table.Active());
        }
    }
}

}  // namespace
