/*
 * Rewrites one XML document into another by the rules of a transformation document, and pairs two
 * such transformations to read a file as a data packet and to write changes back.
 * RunTransformation takes a skeleton as the output tree; SelectEach and Select then walk the rules
 * beside the source, with SelectNode finding values and SelectOrCreate the places for them. The
 * kind of skeleton decides whether a result document is left besides the text. The provider loads
 * the output of read_ into tableCopy_, applies a delta to it and sends the merged table through
 * write_ to the file.
 */
#include "kvXmlxform.h"

#include <libxml/tree.h>

#include <memory>
#include <sstream>

#include "Data/kvXmlNodes.h"
#include "kvCommon.h"

namespace kv {

namespace {

// ---------------------------------------------------------------------------------------
// Documents

TXmlDocument ParseXmlText(std::string_view text) {
    std::istringstream stream{std::string(text)};
    return TkvCommonHelpers::LoadXmlDocument(stream);
}

TXmlDocument ParseXmlFile(const std::string& fileName) {
    return ParseXmlText(TkvFileHelpers::ReadFileText(fileName));
}

// The document's text in its encoding; one that names none is written in UTF-8 (not in
// ASCII with character references).
std::string DumpDocument(xmlDoc* doc, bool indent) {
    xmlChar* text = nullptr;
    int size = 0;
    const char* encoding = doc->encoding ? reinterpret_cast<const char*>(doc->encoding) : "UTF-8";
    xmlDocDumpFormatMemoryEnc(doc, &text, &size, encoding, indent ? 1 : 0);
    // libxml2 leaves the pointer null when it has no converter for the encoding.
    if (!text) {
        throw TranslateException(Format("Cannot write XML in the encoding \"%s\"", encoding));
    }
    std::string result(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
    xmlFree(text);
    return result;
}

std::string DumpNode(xmlNode* node) {
    std::unique_ptr<xmlBuffer, void (*)(xmlBuffer*)> buffer(xmlBufferCreate(), xmlBufferFree);
    if (!buffer) throw EOutOfMemory("Out of memory");
    // Level 0 and format 0 write the node without added indentation, and unlike a document dump
    // there is no XML declaration in front.
    xmlNodeDump(buffer.get(), node->doc, node, 0, 0);
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

// The result does not tell a missing attribute from an empty one; a caller that needs the
// difference has to use XmlAttributeText, as Select does for the date formats.
std::string Attribute(const xmlNode* node, const char* name) {
    std::string value;
    XmlAttributeText(node, name, value);
    return value;
}

bool IsBlankText(const xmlNode* node) {
    // A CDATA section has another node type, so it counts as content even when it holds only
    // blanks.
    if (node->type != XML_TEXT_NODE) return false;
    for (const xmlChar* c = node->content; c && *c; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') return false;
    return true;
}

// The first child that is not white space between elements.
xmlNode* FirstContentChild(const xmlNode* node) {
    xmlNode* child = node ? node->children : nullptr;
    while (child && IsBlankText(child)) child = child->next;
    return child;
}

// Asked before RemoveNode, so that the node a caller is still filling, or one above it, is not
// freed under it.
bool IsAncestorOrSelf(const xmlNode* node, const xmlNode* of) {
    for (const xmlNode* n = of; n; n = n->parent)
        if (n == node) return true;
    return false;
}

void RemoveNode(xmlNode* node) {
    // xmlFreeNode frees the subtree but does not detach it; without the unlinking, parent and
    // siblings would keep pointers to freed memory.
    xmlUnlinkNode(node);
    xmlFreeNode(node);
}

// ---------------------------------------------------------------------------------------
// Paths

enum class TStepKind { Child, Indexed, First, Parent };

// Index counts from 0 among the children of that name and matters only for Indexed.
struct TStep {
    TStepKind Kind = TStepKind::Child;
    std::string Name;
    std::size_t Index = 0;
};

struct TPath {
    std::vector<TStep> Steps;
    std::string Attribute;  // empty: the path ends at an element
};

// "row[2]" is the third row, "row[*]" the first one, and a plain "row" any row under which the
// rest of the path can be found. Brackets around anything but "*" or a number from 0 up stay part
// of the name: "row[x]" is a Child step named "row[x]".
TStep ParseStep(std::string_view text) {
    if (text == "..") return {TStepKind::Parent, {}, 0};
    auto open = text.find('[');
    if (open == std::string_view::npos || text.back() != ']') return {TStepKind::Child, std::string(text), 0};
    std::string name(text.substr(0, open));
    std::string_view inner = text.substr(open + 1, text.size() - open - 2);
    if (inner == "*") return {TStepKind::First, name, 0};
    std::int32_t index = StrToIntDef(inner, -1);
    if (index < 0) return {TStepKind::Child, std::string(text), 0};
    return {TStepKind::Indexed, name, static_cast<std::size_t>(index)};
}

// "A\B[1]\C@x" gives the steps A, B with index 1 and C, and the attribute x. Empty pieces are
// dropped, so a leading or doubled backslash changes nothing.
TPath ParsePath(std::string_view path) {
    std::vector<std::string_view> texts;
    for (std::size_t begin = 0; begin <= path.size();) {
        std::size_t end = std::min(path.find('\\', begin), path.size());
        if (end > begin) texts.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    TPath result;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string_view text = texts[i];
        // Only the last piece can name an attribute. "@x" alone adds no step and so means an
        // attribute of the starting node itself.
        if (i + 1 == texts.size()) {
            if (auto at = text.find('@'); at != std::string_view::npos) {
                result.Attribute = std::string(text.substr(at + 1));
                text = text.substr(0, at);
            }
        }
        if (!text.empty()) result.Steps.push_back(ParseStep(text));
    }
    return result;
}

// A first step that names the node the path starts from is skipped.
std::size_t FirstStep(const TPath& path, const xmlNode* start) {
    // Lets a path be written from the root's own name: "XmlTransformation\Transform", started at
    // an XmlTransformation element, begins with Transform. A step with an index is not skipped,
    // even when its name is the same.
    if (path.Steps.empty() || !start || !start->name) return 0;
    const TStep& s = path.Steps.front();
    return s.Kind == TStepKind::Child && s.Name == reinterpret_cast<const char*>(start->name) ? 1 : 0;
}

bool IsElementNamed(const xmlNode* node, const std::string& name) {
    return node->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(node->name);
}

// The index is counted down only at children of the right name, so other elements and text between
// them do not shift it. The parent must not be null.
xmlNode* ChildNamed(xmlNode* parent, const std::string& name, std::size_t index) {
    for (xmlNode* n = parent->children; n; n = n->next)
        if (IsElementNamed(n, name) && index-- == 0) return n;
    return nullptr;
}

xmlNode* AttributeNode(xmlNode* node, const std::string& name) {
    if (!node || node->type != XML_ELEMENT_NODE) return nullptr;
    // An xmlAttr shares only its leading members, such as type, name, children and parent, with
    // xmlNode. Whoever receives the result must look at its type before using it as an element.
    for (xmlAttr* a = node->properties; a; a = a->next)
        if (name == reinterpret_cast<const char*>(a->name)) return reinterpret_cast<xmlNode*>(a);
    return nullptr;
}

// Null when the path leads nowhere, also when ".." climbs above the document.
xmlNode* Resolve(xmlNode* node, const TPath& path, std::size_t step) {
    if (!node) return nullptr;
    if (step == path.Steps.size()) return path.Attribute.empty() ? node : AttributeNode(node, path.Attribute);
    const TStep& s = path.Steps[step];
    switch (s.Kind) {
        case TStepKind::Parent: return Resolve(node->parent, path, step + 1);
        case TStepKind::Indexed: return Resolve(ChildNamed(node, s.Name, s.Index), path, step + 1);
        case TStepKind::First: return Resolve(ChildNamed(node, s.Name, 0), path, step + 1);
        case TStepKind::Child: break;
    }
    // A plain name is tried on each child of that name until the rest of the path, the attribute
    // included, is found too. If the first a has no b and the second has one, "a\b" finds the
    // second's b, while "a[*]\b" finds nothing.
    for (xmlNode* n = node->children; n; n = n->next) {
        if (!IsElementNamed(n, s.Name)) continue;
        if (xmlNode* found = Resolve(n, path, step + 1)) return found;
    }
    return nullptr;
}

xmlNode* SelectNode(xmlNode* start, const TPath& path) { return Resolve(start, path, FirstStep(path, start)); }
xmlNode* SelectNode(xmlNode* start, std::string_view path) { return SelectNode(start, ParsePath(path)); }

// Follows the path from the destination node, appending the elements that are missing;
// answers the element and the attribute part.
std::pair<xmlNode*, std::string> SelectOrCreate(xmlNode* start, const TPath& path) {
    xmlNode* node = start;
    for (std::size_t i = FirstStep(path, start); i < path.Steps.size(); ++i) {
        const TStep& s = path.Steps[i];
        if (!node) break;
        if (s.Kind == TStepKind::Parent) {
            // Climbing above the top leaves null, which ends the loop and reaches the caller as a
            // null element.
            node = node->parent;
            continue;
        }
        // Unlike Resolve, a plain name settles on the first child of that name and does not try
        // its siblings, so missing elements further down the path are made under that first one.
        xmlNode* child = ChildNamed(node, s.Name, s.Kind == TStepKind::Indexed ? s.Index : 0);
        if (!child) child = xmlNewChild(node, nullptr, reinterpret_cast<const xmlChar*>(s.Name.c_str()), nullptr);
        node = child;
    }
    return {node, path.Attribute};
}

void PutValue(xmlNode* start, const TPath& path, const std::string& value) {
    auto [element, attribute] = SelectOrCreate(start, path);
    // A path with ".." can end at the document node or at nothing, and neither can take a value.
    if (!element || element->type != XML_ELEMENT_NODE) return;
    const auto* text = reinterpret_cast<const xmlChar*>(value.c_str());
    // An attribute's old value is replaced, but element text is added behind what the element
    // already holds. The text node takes the value literally; characters such as "&" are escaped
    // when the tree is written.
    if (!attribute.empty())
        xmlSetProp(element, reinterpret_cast<const xmlChar*>(attribute.c_str()), text);
    else
        xmlAddChild(element, xmlNewDocText(element->doc, text));
}

// ---------------------------------------------------------------------------------------
// Values

// The value's result in a comma text of "name=result" items (names without regard to
// case); an item equal to the value leaves it; empty otherwise.
std::string MappedValue(const std::string& value, std::string_view map) {
    // With the map "1=yes,2=no,other" the value 2 gives no, other stays other, and 3 gives an
    // empty text, for which SelectWith then puts the default.
    TStringList items;
    items.SetCommaText(map);
    if (int i = items.IndexOfName(value); i >= 0) return items.ValueFromIndex(i);
    if (int i = items.IndexOf(value); i >= 0) return items[i];
    return {};
}

// The order counts: the first of these that a rule carries decides its conversion, and the others
// are not read.
const char* const DateTimeAttributes[] = {"Format_DateTime", "Format_Date", "Format_Time"};

TkvDateTimePart DateTimePartOf(const std::string& attribute) {
    if (attribute == "Format_Date") return TkvDateTimePart::Date;
    if (attribute == "Format_Time") return TkvDateTimePart::Time;
    return TkvDateTimePart::DateTime;
}

std::string SourceDeclaredEncoding(xmlDoc* source) {
    if (source->encoding) return reinterpret_cast<const char*>(source->encoding);
    for (xmlNode* n = source->children; n; n = n->next) {
        // Looks for an XML declaration that is present as a processing instruction among the
        // document's top nodes.
        if (n->type != XML_PI_NODE || !n->name || std::string_view(reinterpret_cast<const char*>(n->name)) != "xml")
            continue;
        std::string text = XmlNodeText(n);
        auto at = text.find("encoding=\"");
        if (at == std::string::npos) continue;
        // Steps over the 10 characters of encoding=" so that the name up to the closing quote
        // remains, ISO-8859-1 for example.
        at += 10;
        return text.substr(at, text.find('"', at) - at);
    }
    return {};
}

}  // namespace

// A Select rule's attributes, read once and then used for every row of its row set. DestText is
// kept beside the parsed path because SelectWith looks at its first character.
struct TkvXMLTransform::TSelectAttributes {
    TPath From, Dest;
    std::string DestText, Id, Value, Optional, Default, MapValues, DateTimeKind, DateTimePattern;
};

// ---------------------------------------------------------------------------------------
// TkvXMLTransform

void TkvXMLTransform::ClearResults() {
    resultDom_.reset();
    skeletonCopy_.reset();
    resultText_.clear();
}

// The file name goes before the text and the text before the document; a transformation file
// likewise goes before a rules document already in memory. Files are parsed anew at each call, so
// a change on disk is seen.
std::string TkvXMLTransform::TransformSource() {
    TXmlDocument source;
    if (!SourceFileName.empty())
        source = ParseXmlFile(SourceFileName);
    else if (!SourceText.empty())
        source = ParseXmlText(SourceText);
    else if (SourceDocument)
        source = SourceDocument;
    else
        throw TranslateException("XMLDataFile must be specified");
    TXmlDocument rules = !TransformationFile.empty() ? ParseXmlFile(TransformationFile) : TransformationDom;
    if (!rules) throw TranslateException("TransformationFile must be specified");
    RunTransformation(source.get(), rules.get());
    return resultText_;
}

std::string TkvXMLTransform::TransformText(std::string_view sourceText, const std::string& transformationFile) {
    // No earlier output may pass for this call's.
    ClearResults();
    TXmlDocument source;
    if (!sourceText.empty()) source = ParseXmlText(sourceText);
    TXmlDocument rules = !transformationFile.empty()   ? ParseXmlFile(transformationFile)
                         : !TransformationFile.empty() ? ParseXmlFile(TransformationFile)
                                                       : TransformationDom;
    // Tested before the empty source is answered, so missing rules are reported even when there is
    // nothing to transform.
    if (!rules) throw TranslateException("TransformationFile must be specified");
    if (!source) return {};
    RunTransformation(source.get(), rules.get());
    return resultText_;
}

void TkvXMLTransform::RunTransformation(xmlDoc* source, xmlDoc* transformation) {
    ClearResults();
    sourceEncoding_ = SourceDeclaredEncoding(source);
    xmlNode* rules = xmlDocGetRootElement(transformation);
    rulesVersion_ = Attribute(rules, "Version");
    if (!rulesVersion_.empty()) {
        // Only the part before the first point counts: "1.5" gives 1 and is accepted, "0.9" gives
        // 0 and is refused. INT32_MIN stands for text that is not a number. Rules without a
        // version are accepted.
        std::string major = rulesVersion_.substr(0, rulesVersion_.find('.'));
        std::int32_t number = StrToIntDef(major, INT32_MIN);
        if (number == INT32_MIN) throw EConvertError(Format("'%s' is not a valid integer value", major.c_str()));
        if (number < 1) throw TranslateException("Version of Transformation File not supported");
    }
    xmlNode* transform = SelectNode(rules, "XmlTransformation\\Transform");
    // Sets the direction for ConvertDateTime: formatted text into packet form for "ToCds", packet
    // form into formatted text otherwise.
    toPacket_ = transform && Attribute(transform, "Direction") == "ToCds";

    xmlNode* skeleton = SelectNode(rules, "XmlTransformation\\Skeleton");
    xmlNode* first = FirstContentChild(skeleton);
    xmlNode* destination = nullptr;
    if (first && first->type == XML_ELEMENT_NODE) {
        // The whole Skeleton element is copied, so the rules stay unchanged for another run, and
        // the output grows as a child of that copy. Its own document gives the copied tree an
        // owner that frees it.
        skeletonCopy_ = TXmlDocument(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")), xmlFreeDoc);
        destination = xmlDocCopyNode(skeleton, skeletonCopy_.get(), 1);
        xmlDocSetRootElement(skeletonCopy_.get(), destination);
    } else if (first && first->type == XML_CDATA_SECTION_NODE) {
        // A CDATA skeleton is parsed as a complete document and becomes the result document
        // itself. Only this branch sets resultDom_, which WriteResult later goes by.
        resultDom_ = ParseXmlText(XmlNodeText(first));
        destination = xmlDocGetRootElement(resultDom_.get());
    } else {
        throw TranslateException("Skeleton of Transformation File must hold an element or a CDATA section");
    }

    xmlNode* sourceRoot = xmlDocGetRootElement(source);
    // Instructions at this level run once each, so they get no cache. Without a Transform element
    // the skeleton is written as it stands.
    if (transform)
        for (xmlNode* n = transform->children; n; n = n->next) TransformNode(n, sourceRoot, nullptr, 0, destination);

    if (resultDom_) {
        resultText_ = DumpDocument(resultDom_.get(), false);
    } else if (xmlNode* top = FirstContentChild(destination)) {
        // Takes the first child of the copied Skeleton element, which leaves the wrapper out of
        // the output. Without such a child the text stays empty.
        resultText_ = DumpNode(top);
    }
}

void TkvXMLTransform::TransformNode(xmlNode* instruction, xmlNode* source, TAttributeCache* cache, std::size_t index,
                                    xmlNode* destination) {
    // Text and comments between the rules are passed over, and so are elements with other names;
    // names are compared with regard to case.
    if (instruction->type != XML_ELEMENT_NODE) return;
    std::string_view name = reinterpret_cast<const char*>(instruction->name);
    if (name == "SelectEach")
        SelectEach(instruction, source, destination);
    else if (name == "Select")
        Select(instruction, source, cache, index, destination);
}

void TkvXMLTransform::SelectEach(xmlNode* instruction, xmlNode* source, xmlNode* destination) {
    const std::string from = Attribute(instruction, "from"), dest = Attribute(instruction, "dest"),
                      id = Attribute(instruction, "id");
    xmlNode* sourceRow = SelectNode(source, from);
    // The destination row is found or made before it is known whether the source has rows. Without
    // source rows it is removed again, unless the path led to the destination itself or to a node
    // above it.
    xmlNode* destinationRow = SelectOrCreate(destination, ParsePath(dest)).first;
    if (!destinationRow) return;
    if (!sourceRow) {
        // The skeleton's template row goes when the source has no rows.
        if (!IsAncestorOrSelf(destinationRow, destination)) RemoveNode(destinationRow);
        return;
    }
    const std::string rowName = reinterpret_cast<const char*>(sourceRow->name);
    // Copied before the callbacks and the first row change anything, so each later row starts from
    // the skeleton's state. With three source rows the first fills the skeleton's own row and the
    // other two fill copies of the template.
    std::unique_ptr<xmlNode, void (*)(xmlNode*)> rowTemplate(xmlCopyNode(destinationRow, 1), xmlFreeNode);
    if (BeforeEachRowSet) BeforeEachRowSet(*this, id, destinationRow, sourceRow);
    // Lives for this row set only; a nested SelectEach makes its own each time it runs.
    TAttributeCache attributeCache;
    for (;;) {
        if (BeforeEachRow) BeforeEachRow(*this, id, destinationRow, sourceRow);
        std::size_t i = 0;
        // i counts text nodes too, so an instruction has the same cache slot for every row.
        for (xmlNode* child = instruction->children; child; child = child->next, ++i)
            TransformNode(child, sourceRow, &attributeCache, i, destinationRow);
        if (AfterEachRow) AfterEachRow(*this, id, destinationRow, sourceRow);
        do {
            // Further rows are the later siblings with the first row's name; elements of other
            // names between them are skipped.
            sourceRow = sourceRow->next;
        } while (sourceRow && !IsElementNamed(sourceRow, rowName));
        xmlNode* parent = destinationRow->parent;
        // A destination row that is the root of its document cannot be repeated, as a document has
        // one root element; only the first source row is used then.
        if (!sourceRow || !parent || parent->type == XML_DOCUMENT_NODE) break;
        destinationRow = xmlAddChild(parent, xmlDocCopyNode(rowTemplate.get(), parent->doc, 1));
        if (!destinationRow) throw EOutOfMemory("Out of memory");
    }
    // sourceRow is null here when the rows ran out, so a handler must not count on it.
    if (AfterEachRowSet) AfterEachRowSet(*this, id, destinationRow, sourceRow);
}

void TkvXMLTransform::Select(xmlNode* instruction, xmlNode* source, TAttributeCache* cache, std::size_t index,
                             xmlNode* destination) {
    // A slot is empty when the rule has not run in this row set yet, which is so for the first
    // row.
    if (!cache || index >= cache->size() || !(*cache)[index]) {
        auto read = std::make_unique<TSelectAttributes>();
        TSelectAttributes& r = *read;
        r.From = ParsePath(Attribute(instruction, "from"));
        r.DestText = Attribute(instruction, "dest");
        r.Dest = ParsePath(r.DestText);
        r.Id = Attribute(instruction, "id");
        r.Value = Attribute(instruction, "value");
        r.Optional = Attribute(instruction, "Optional");
        r.Default = Attribute(instruction, "Default");
        r.MapValues = Attribute(instruction, "Map_Values");
        for (const char* kind : DateTimeAttributes) {
            // An attribute that is present but empty still sets the kind; the pattern is then left
            // to EffectiveDateTimePattern.
            if (XmlAttributeText(instruction, kind, r.DateTimePattern)) {
                r.DateTimeKind = kind;
                break;
            }
        }
        if (!cache) {
            SelectWith(r, source, destination);
            return;
        }
        // The slots between stay null, as they belong to children that are not Select rules: a
        // first rule at index 3 makes four slots and fills the last.
        if (cache->size() <= index) cache->resize(index + 1);
        (*cache)[index] = std::move(read);
    }
    SelectWith(*(*cache)[index], source, destination);
}

void TkvXMLTransform::SelectWith(const TSelectAttributes& a, xmlNode* source, xmlNode* destination) {
    // A fixed value in the rule goes before the source's text. OnTranslate is called only for a
    // rule with an id whose source node exists, and before default, mapping and date conversion.
    std::string value = a.Value;
    if (xmlNode* found = SelectNode(source, a.From)) {
        if (value.empty()) value = XmlNodeText(found);
        if (!a.Id.empty() && OnTranslate) OnTranslate(*this, a.Id, destination, value, found);
    }
    if (value.empty()) value = a.Default;
    const bool optional = !a.Optional.empty();
    if (!value.empty()) {
        if (!a.MapValues.empty()) {
            // The default is mapped when it replaces an empty value, but not when it replaces an
            // unmapped one. With the map "1=yes" and the default 1, an empty value gives yes,
            // while 7 is not in the map and gives 1.
            value = MappedValue(value, a.MapValues);
            if (value.empty()) value = a.Default;
        }
        if (!a.DateTimeKind.empty()) value = ConvertDateTime(value, a);
        // A date that cannot be read comes back empty. A rule that is not optional still writes
        // that empty text, so its attribute or element is there in the output.
        if (!value.empty() || !optional) PutValue(destination, a.Dest, value);
    } else if (!optional) {
        PutValue(destination, a.Dest, {});
    }
    // An optional value that came out empty takes the skeleton's element with it.
    if (optional && value.empty() && !a.DestText.empty() && a.DestText.front() != '@') {
        // SelectNode makes nothing, so an element that is not there stays absent. A path such as
        // "b@x" ends at an attribute, which the type test leaves alone, and the destination being
        // filled is not removed either.
        xmlNode* element = SelectNode(destination, a.Dest);
        if (element && element->type == XML_ELEMENT_NODE && !IsAncestorOrSelf(element, destination))
            RemoveNode(element);
    }
}

std::string TkvXMLTransform::ConvertDateTime(const std::string& value, const TSelectAttributes& a) const {
    const TkvDateTimePart part = DateTimePartOf(a.DateTimeKind);
    // Text that does not fit the pattern gives an empty result instead of an error, and SelectWith
    // then treats the value as empty.
    if (toPacket_) {
        auto parsed = ParseDateTimeText(value, EffectiveDateTimePattern(a.DateTimePattern, part),
                                        part != TkvDateTimePart::Time);
        return parsed ? PacketDateTimeText(*parsed, part) : std::string();
    }
    auto parsed = ParsePacketDateTime(value);
    if (!parsed) return {};
    if (part == TkvDateTimePart::Time)
        return FormatDateTimeText(EffectiveDateTimePattern(a.DateTimePattern, part), *parsed);
    // Date and date-time rules share this path, so a date rule can also show a time. Under the
    // default pattern a value at exactly 00:00:00.000 is written as a date alone; one second later
    // it is written with its time.
    std::string_view pattern = EffectiveDateTimePattern(a.DateTimePattern, TkvDateTimePart::DateTime);
    if (pattern == kvDefaultDateTimeFormat && parsed->Hour == 0 && parsed->Minute == 0 && parsed->Second == 0 &&
        parsed->Millisecond == 0)
        pattern = kvDefaultDateFormat;
    return FormatDateTimeText(pattern, *parsed);
}

// ---------------------------------------------------------------------------------------
// TkvXMLTransformProvider

TkvXMLTransformProvider::TkvXMLTransformProvider() {
    read_.Name = "DataTransformRead";
    write_.Name = "DataTransformWrite";
}

std::string TkvXMLTransformProvider::GetRecords() {
    std::string packet = read_.TransformSource();
    // The copy kept here lets a later ApplyUpdates work without reading the file again.
    if (CacheData) tableCopy_.LoadFromPacket(packet);
    return packet;
}

TApplyResult TkvXMLTransformProvider::ApplyUpdates(const TTableDelta& delta, int maxErrors) {
    TApplyResult result;
    try {
        // Without a usable copy the source is read afresh, so the delta's old values are compared
        // with the file's present state.
        if (!CacheData || !tableCopy_.Active()) tableCopy_.LoadFromPacket(read_.TransformSource());
        result = Resolve(delta, maxErrors);
        // A negative maxErrors means no limit. With 0 the first failing row already stops the
        // write; with 2, two failing rows are reported and the others are saved. Closing the copy
        // drops the changes applied so far, and the next call loads it again.
        if (maxErrors >= 0 && result.ErrorCount > maxErrors) {
            tableCopy_.Close();
            return result;
        }
        tableCopy_.MergeChangeLog();
        write_.TransformText(tableCopy_.SavePacket(), {});
        WriteResult();
    } catch (...) {
        // Changes that did not reach the file must not stay in a cached copy, or later calls would
        // build on them.
        tableCopy_.Close();
        throw;
    }
    if (!CacheData) tableCopy_.Close();
    return result;
}

bool TkvXMLTransformProvider::LocateWhereAll(const std::vector<TField*>& fields, const TRowValues& oldValues) {
    for (tableCopy_.First(); !tableCopy_.Eof(); tableCopy_.Next()) {
        bool same = true;
        // A null entry is a column the copy lacks or does not store, and it is left out of the
        // comparison. The caller has made sure that both lists have the same length.
        for (std::size_t i = 0; i < fields.size() && same; ++i)
            same = !fields[i] || fields[i]->Value() == oldValues[i];
        if (same) return true;
    }
    return false;
}

TApplyResult TkvXMLTransformProvider::Resolve(const TTableDelta& delta, int maxErrors) {
    std::vector<TField*> fields;
    // Keeps one entry for each column of the delta, null where there is no data field, so that the
    // same position fits the old and the new values of each row.
    for (const TFieldDef& def : delta.Fields) {
        TField* field = tableCopy_.FindField(def.Name);
        fields.push_back(field && field->FieldKind() == TFieldKind::fkData ? field : nullptr);
    }
    TApplyResult result;
    for (const TDeltaRow& row : delta.Rows) {
        try {
            if (row.Kind == TUpdateKind::ukInsert) {
                tableCopy_.Append();
                for (std::size_t i = 0; i < fields.size(); ++i)
                    if (fields[i] && i < row.NewValues.size()) fields[i]->SetValue(row.NewValues[i]);
                tableCopy_.Post();
                continue;
            }
            // The row is looked for by its old values, so one that was changed or deleted in the
            // meantime is not found and counts as an error instead of being overwritten.
            if (row.OldValues.size() != fields.size() || !LocateWhereAll(fields, row.OldValues))
                throw EDatabaseError("Record not found or changed by another user");
            if (row.Kind == TUpdateKind::ukDelete) {
                tableCopy_.Delete();
                continue;
            }
            tableCopy_.Edit();
            // Only columns whose value differs from the old one are set.
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (fields[i] && i < row.NewValues.size() && row.NewValues[i] != row.OldValues[i])
                    fields[i]->SetValue(row.NewValues[i]);
            tableCopy_.Post();
        } catch (const Exception& e) {
            // Leaves the half-entered row so that the next one can be worked on. Exceptions of
            // other types are not caught here and end the whole call in ApplyUpdates.
            tableCopy_.Cancel();
            result.Errors.push_back(e.Message());
            if (++result.ErrorCount > maxErrors && maxErrors >= 0) break;
        }
    }
    return result;
}

void TkvXMLTransformProvider::WriteResult() {
    // Without a result document the text is written instead, and an empty text leaves the file as
    // it is.
    if (const TXmlDocument& dom = write_.ResultDom()) {
        // The file keeps the encoding it declared, unless the writing skeleton names one.
        const std::string& encoding = read_.SourceEncoding();
        // The document frees its encoding string itself, so it gets a copy made with libxml2's
        // allocator.
        if (!dom->encoding && !encoding.empty()) dom->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>(encoding.c_str()));
        if (!XMLDataFile().empty()) TkvFileHelpers::WriteFileText(XMLDataFile(), DumpDocument(dom.get(), true));
    } else if (!write_.ResultText().empty()) {
        TStringList lines;
        lines.SetText(write_.ResultText());
        TkvFileHelpers::WriteFileText(XMLDataFile(), lines.Text());
    }
}

}  // namespace kv
