// The data packet: the XML text form in which a table's rows travel between a table and
// its provider.
//
//   <DATAPACKET Version="2.0">
//     <METADATA><FIELDS>
//       <FIELD attrname="login" fieldtype="string" WIDTH="64" required="true"/> ...
//     </FIELDS><PARAMS/></METADATA>
//     <ROWDATA><ROW login="..." .../> ...</ROWDATA>
//   </DATAPACKET>
//
// Field types: "string", "boolean", "dateTime", "i2", "i4", "i8" (another type reads as
// a string). A row attribute carries one field's value; a missing attribute is a null.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sys/kvSysUtils.h"

namespace kv {

// Errors of the table and its packets.
KV_DECLARE_EXCEPTION(EDatabaseError, Exception);

enum class TFieldType { ftString, ftBoolean, ftDateTime, ftSmallint, ftInteger, ftLargeint };

struct TFieldDef {
    std::string Name;
    TFieldType DataType = TFieldType::ftString;
    int Size = 0;  // characters of a string field; 0: no limit
    bool Required = false;
};

// A field's value: its text in the packet form of its type, or null.
using TFieldValue = std::optional<std::string>;
using TRowValues = std::vector<TFieldValue>;

struct TDataPacket {
    std::vector<TFieldDef> Fields;
    std::vector<TRowValues> Rows;  // one value per field, in field order
};

std::string_view FieldTypeName(TFieldType type);
// Parses a packet (no network, no DTD, no entity expansion). A text that does not
// parse or has no DATAPACKET element raises EDatabaseError.
TDataPacket ReadDataPacket(std::string_view text);
// The packet text of the fields and rows; each row holds one value per field.
std::string WriteDataPacket(const std::vector<TFieldDef>& fields, const std::vector<const TRowValues*>& rows);

}  // namespace kv
