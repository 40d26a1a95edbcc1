#include "Data/kvDataPacket.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "Data/kvXmlNodes.h"

namespace kv {

namespace {

struct TTypeName {
    TFieldType Type;
    std::string_view Name;
};
constexpr TTypeName TypeNames[] = {
    {TFieldType::ftString, "string"},   {TFieldType::ftBoolean, "boolean"}, {TFieldType::ftDateTime, "dateTime"},
    {TFieldType::ftSmallint, "i2"},     {TFieldType::ftInteger, "i4"},      {TFieldType::ftLargeint, "i8"},
};

TFieldType FieldTypeOf(std::string_view name) {
    for (const auto& t : TypeNames)
        if (t.Name == name) return t.Type;
    return TFieldType::ftString;
}

bool IsName(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

const xmlNode* Child(const xmlNode* parent, const char* name) {
    if (!parent) return nullptr;
    for (const xmlNode* n = parent->children; n; n = n->next)
        if (IsName(n, name)) return n;
    return nullptr;
}

TFieldDef ReadFieldDef(const xmlNode* field) {
    TFieldDef def;
    std::string text;
    XmlAttributeText(field, "attrname", def.Name);
    if (XmlAttributeText(field, "fieldtype", text)) def.DataType = FieldTypeOf(text);
    if (XmlAttributeText(field, "WIDTH", text)) def.Size = std::max(0, StrToIntDef(text, 0));
    def.Required = XmlAttributeText(field, "required", text) && (text == "true" || text == "TRUE");
    return def;
}

void AppendEscaped(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // Kept as written: a parser would turn raw line breaks and tabs into blanks.
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            case '\t': out += "&#9;"; break;
            default: out.push_back(c);
        }
    }
}

}  // namespace

std::string_view FieldTypeName(TFieldType type) {
    for (const auto& t : TypeNames)
        if (t.Type == type) return t.Name;
    return "string";
}

TDataPacket ReadDataPacket(std::string_view text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX))
        throw EDatabaseError("Invalid data packet");
    XmlInitOnce();
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root || !IsName(root, "DATAPACKET")) throw EDatabaseError("Invalid data packet");

    TDataPacket packet;
    std::unordered_map<std::string, std::size_t> columns;
    if (const xmlNode* fields = Child(Child(root, "METADATA"), "FIELDS")) {
        for (const xmlNode* n = fields->children; n; n = n->next) {
            if (!IsName(n, "FIELD")) continue;
            TFieldDef def = ReadFieldDef(n);
            if (def.Name.empty() || columns.count(def.Name)) continue;
            columns.emplace(def.Name, packet.Fields.size());
            packet.Fields.push_back(std::move(def));
        }
    }
    if (const xmlNode* rows = Child(root, "ROWDATA")) {
        for (const xmlNode* n = rows->children; n; n = n->next) {
            if (!IsName(n, "ROW")) continue;
            TRowValues values(packet.Fields.size());
            for (const xmlAttr* a = n->properties; a; a = a->next) {
                auto column = columns.find(reinterpret_cast<const char*>(a->name));
                if (column != columns.end()) values[column->second] = XmlNodeText(reinterpret_cast<const xmlNode*>(a));
            }
            packet.Rows.push_back(std::move(values));
        }
    }
    return packet;
}

std::string WriteDataPacket(const std::vector<TFieldDef>& fields, const std::vector<const TRowValues*>& rows) {
    std::string out = "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
    for (const TFieldDef& def : fields) {
        out += "<FIELD attrname=\"";
        AppendEscaped(out, def.Name);
        out += "\" fieldtype=\"";
        out += FieldTypeName(def.DataType);
        out += '"';
        if (def.DataType == TFieldType::ftString && def.Size > 0) out += " WIDTH=\"" + std::to_string(def.Size) + '"';
        if (def.Required) out += " required=\"true\"";
        out += "/>";
    }
    out += "</FIELDS><PARAMS/></METADATA><ROWDATA>";
    for (const TRowValues* row : rows) {
        out += "<ROW";
        for (std::size_t i = 0; i < fields.size() && i < row->size(); ++i) {
            if (!(*row)[i]) continue;
            out += ' ';
            AppendEscaped(out, fields[i].Name);
            out += "=\"";
            AppendEscaped(out, *(*row)[i]);
            out += '"';
        }
        out += "/>";
    }
    out += "</ROWDATA></DATAPACKET>";
    return out;
}

}  // namespace kv
