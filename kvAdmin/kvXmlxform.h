// Tables kept in XML files. TkvXMLTransform interprets a transformation document: a
// skeleton of the output and a list of instructions that select nodes of a source
// document and copy their values into the skeleton (file to data packet, or back).
// TkvXMLTransformProvider stands between a table and its file: it reads the whole file
// into a data packet, and applies a table's changes by reading the file again, applying
// them to a copy and writing the whole file back through the writing document, in the
// encoding that the file declared.
//
// Paths in instructions: steps separated by "\" (empty steps skipped); a first step
// equal to the name of the node the path starts from is skipped; "name" is a child
// element (when selecting, every child of that name is tried until the rest of the path
// resolves), "name[n]" the n-th such child from 0, "name[*]" the first, ".." the parent;
// "@attr" on the last step, after a name or alone, an attribute.
//
// Dates and times: "Format_Date", "Format_DateTime" and "Format_Time" name a pattern of
// kvDateTime.h; an empty pattern or "Default Format" is the fixed default form there
// (a date-time at midnight written without a pattern is written as its date).
//
// Documents are parsed without network access, DTD loading or entity expansion.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Data/kvTable.h"
#include "kvProductCommon.h"

struct _xmlNode;

namespace kv {

KV_DECLARE_EXCEPTION(TranslateException, Exception);

class TkvXMLTransform {
public:
    using TTranslateEvent = std::function<void(TkvXMLTransform& sender, const std::string& id, _xmlNode* destination,
                                               std::string& value, _xmlNode* source)>;
    using TRowEvent = std::function<void(TkvXMLTransform& sender, const std::string& id, _xmlNode* destinationRow,
                                         _xmlNode* sourceRow)>;

    std::string Name;
    // The transformation document: a file, else a parsed document.
    std::string TransformationFile;
    TXmlDocument TransformationDom;
    // The source of TransformSource: a file, else a text, else a parsed document.
    std::string SourceFileName;
    std::string SourceText;
    TXmlDocument SourceDocument;

    // Of the last run: the encoding that the source declared (empty when none), whether
    // the document's Direction was "ToCds", its Version, the output document (when the
    // skeleton was given as text) and the output text.
    const std::string& SourceEncoding() const noexcept { return sourceEncoding_; }
    bool ToPacket() const noexcept { return toPacket_; }
    const std::string& RulesVersion() const noexcept { return rulesVersion_; }
    const TXmlDocument& ResultDom() const noexcept { return resultDom_; }
    const std::string& ResultText() const noexcept { return resultText_; }

    TTranslateEvent OnTranslate;
    TRowEvent BeforeEachRow, AfterEachRow, BeforeEachRowSet, AfterEachRowSet;

    // Transforms the source and answers ResultText. TranslateException "XMLDataFile
    // must be specified" without a source, "TransformationFile must be specified"
    // without a transformation document; EDOMParseError for a text that does not parse.
    std::string TransformSource();
    // Transforms the source text with the named transformation file (else the
    // document's own); an empty source text answers an empty text.
    std::string TransformText(std::string_view sourceText, const std::string& transformationFile);
    void RunTransformation(_xmlDoc* source, _xmlDoc* transformation);

private:
    // The attributes of a Select (its paths parsed), read once per SelectEach.
    struct TSelectAttributes;
    using TAttributeCache = std::vector<std::unique_ptr<TSelectAttributes>>;

    void ClearResults();
    void TransformNode(_xmlNode* instruction, _xmlNode* source, TAttributeCache* cache, std::size_t index,
                       _xmlNode* destination);
    void SelectEach(_xmlNode* instruction, _xmlNode* source, _xmlNode* destination);
    void Select(_xmlNode* instruction, _xmlNode* source, TAttributeCache* cache, std::size_t index,
                _xmlNode* destination);
    void SelectWith(const TSelectAttributes& attributes, _xmlNode* source, _xmlNode* destination);
    std::string ConvertDateTime(const std::string& value, const TSelectAttributes& attributes) const;

    std::string sourceEncoding_;
    bool toPacket_ = false;
    std::string rulesVersion_;
    TXmlDocument resultDom_;
    TXmlDocument skeletonCopy_;  // holds the copied skeleton element of the last run
    std::string resultText_;
};

class TkvXMLTransformProvider : public ITableProvider {
public:
    TkvXMLTransformProvider();

    TkvXMLTransform& TransformRead() noexcept { return read_; }
    TkvXMLTransform& TransformWrite() noexcept { return write_; }
    // The table's file: the source of TransformRead.
    const std::string& XMLDataFile() const noexcept { return read_.SourceFileName; }
    void SetXMLDataFile(std::string fileName) { read_.SourceFileName = std::move(fileName); }
    // Keep TableCopy filled between calls.
    bool CacheData = false;
    TTable& TableCopy() noexcept { return tableCopy_; }

    // The data packet of the whole file.
    std::string GetRecords() override;
    // Reads the file into TableCopy, applies the changes, finding each changed or
    // deleted row by all its old values, and writes the whole file through
    // TransformWrite. A row that no longer matches counts as an error with the message
    // "Record not found or changed by another user"; with more errors than MaxErrors
    // (-1: no limit) the file is left as it is.
    TApplyResult ApplyUpdates(const TTableDelta& delta, int maxErrors) override;

private:
    TApplyResult Resolve(const TTableDelta& delta, int maxErrors);
    bool LocateWhereAll(const std::vector<TField*>& fields, const TRowValues& oldValues);
    void WriteResult();

    TkvXMLTransform read_, write_;
    TTable tableCopy_;
};

}  // namespace kv
