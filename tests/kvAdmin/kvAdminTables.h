// A table over one XML data file as the administration keeps it: the provider with the
// table's two transformation documents from kvResources, the table, and its access
// object; every post and delete writes the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kvDataSetAccess.h"
#include "kvProductCommon.h"
#include "kvXmlxform.h"

namespace kvadmintest {

enum class TableKind { Users, Nodes, Settings };

inline kv::TXmlTransformationPair Transformations(TableKind kind) {
    switch (kind) {
        case TableKind::Users: return kv::TkvCommonHelpers::UsersTransformations();
        case TableKind::Nodes: return kv::TkvCommonHelpers::NodesTransformations();
        case TableKind::Settings: break;
    }
    return kv::TkvCommonHelpers::SettingsTransformations();
}

struct FileTable {
    kv::TkvXMLTransformProvider provider;
    kv::TTable table;
    std::optional<kv::TkvDataSetAccess> access;

    FileTable(const std::filesystem::path& file, TableKind kind) {
        auto pair = Transformations(kind);
        provider.TransformRead().TransformationDom = pair[0];
        provider.TransformWrite().TransformationDom = pair[1];
        provider.SetXMLDataFile(file.string());
        table.SetProvider(&provider);
        table.AfterPost = table.AfterDelete = [](kv::TTable& t) { t.ApplyUpdates(0); };
        access.emplace(file, table);
    }
    ~FileTable() { access.reset(); }
    FileTable(const FileTable&) = delete;
    FileTable& operator=(const FileTable&) = delete;
};

using Rows = std::vector<std::vector<kv::TFieldValue>>;

// Every data field of every row, in order.
inline Rows AllRows(kv::TTable& table) {
    Rows rows;
    for (table.First(); !table.Eof(); table.Next()) {
        std::vector<kv::TFieldValue> row;
        for (int f = 0; f < table.FieldCount(); ++f)
            if (table.Fields(f).FieldKind() == kv::TFieldKind::fkData) row.push_back(table.Fields(f).Value());
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace kvadmintest
