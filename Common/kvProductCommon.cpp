#include "kvProductCommon.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include "Sys/kvFileWrite.h"
#include "Sys/kvPaths.h"
#include "kvCommon.h"
#include "kvResAPI.h"
#include "kvXPath.h"

namespace fs = std::filesystem;

namespace kv {

namespace {

// ---------------------------------------------------------------------------------------
// Process-wide state: the data folder and the two lookup evaluators.

std::mutex stateLock;
std::optional<fs::path> dataFolder;  // unset: the default beside the module
std::shared_ptr<TkvXPathEvaluator> nodesEvaluator;
std::shared_ptr<TkvXPathEvaluator> settingsEvaluator;

fs::path DefaultDataFolder() { return TkvHelpers::ModuleFolder() / "Data" / ""; }

fs::path WithTrailingSeparator(fs::path folder) {
    if (folder.has_filename()) folder /= "";
    return folder;
}

fs::path DataFile(const char* name, unsigned mode = 0666) {
    fs::path file = TkvCommonHelpers::DataFolder() / name;
    TkvCommonHelpers::EnsureDataFile(file, mode);
    return file;
}

// The evaluator over a data file, made on first use over the file's path at that moment.
std::shared_ptr<TkvXPathEvaluator> Evaluator(std::shared_ptr<TkvXPathEvaluator>& slot, fs::path (*file)()) {
    {
        std::lock_guard guard(stateLock);
        if (slot) return slot;
    }
    // The file name is taken outside the lock: making it may write the data file.
    fs::path fileName = file();
    std::lock_guard guard(stateLock);
    if (!slot) slot = std::make_shared<TkvXPathEvaluator>(fileName);
    return slot;
}


// ---------------------------------------------------------------------------------------
// The help-site table: every node element with the attributes that the lookups read,
// answered by one cached query whatever the names asked for, and indexed by name.

enum NodeAttribute { aName, aLocale, aIsDefault, aFolder, aFileName, aSkin };
const std::vector<std::string> kNodeAttributes = {"name", "locale", "isDefault", "folder", "fileName", "skin"};

// Upper case by the simple case mapping of every code point, so that names compare
// without regard to case in any script.
std::u16string UpperText(std::u16string_view text) {
    std::u16string upper;
    upper.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        UChar32 c;
        U16_NEXT(text.data(), i, text.size(), c);
        c = u_toupper(c);
        if (U_IS_BMP(c)) {
            upper.push_back(static_cast<char16_t>(c));
        } else {
            upper.push_back(static_cast<char16_t>(U16_LEAD(c)));
            upper.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    }
    return upper;
}

// Whether the text in upper case is the given upper-case text, without making a copy.
bool EqualsUpper(std::u16string_view text, std::u16string_view upper) {
    std::size_t i = 0, j = 0;
    while (i < text.size() && j < upper.size()) {
        UChar32 a, b;
        U16_NEXT(text.data(), i, text.size(), a);
        U16_NEXT(upper.data(), j, upper.size(), b);
        if (u_toupper(a) != b) return false;
    }
    return i == text.size() && j == upper.size();
}

bool Matches(const std::optional<std::u16string>& attribute, const std::u16string& upperValue) {
    return attribute && EqualsUpper(*attribute, upperValue);
}

using NodeList = std::vector<const TkvAttributeRow*>;

// The nodes of kvNodes.xml with their names in upper case as an index, made again when
// the evaluator answers a new table (the file changed). Its size follows the file, not
// the names asked for.
struct SiteTable {
    std::shared_ptr<const TkvAttributeRows> Rows;
    std::unordered_map<std::u16string, NodeList> ByName;  // each list in document order

    const NodeList* Named(const std::u16string& upperName) const {
        auto it = ByName.find(upperName);
        return it == ByName.end() ? nullptr : &it->second;
    }
};

std::mutex siteTableLock;
std::shared_ptr<const SiteTable> siteTable;

std::shared_ptr<const SiteTable> Sites() {
    auto rows = TkvCommonHelpers::NodesEvaluator()->EvaluateAttributes("/nodes/node", kNodeAttributes);
    std::lock_guard guard(siteTableLock);
    if (siteTable && siteTable->Rows == rows) return siteTable;
    auto table = std::make_shared<SiteTable>();
    table->Rows = rows;
    for (const auto& row : *rows)
        if (row[aName]) table->ByName[UpperText(*row[aName])].push_back(&row);
    siteTable = table;
    return table;
}

// A site asked for by name and locale (upper case), and the three ways a node of that
// name can answer for it, tried in turn: by locale, by isDefault, the first node.
struct SiteQuery {
    SiteQuery(std::string_view name, std::string_view locale)
        : Table(Sites()), Nodes(Table->Named(UpperText(AnsiToWide(name)))), Locale(UpperText(AnsiToWide(locale))) {}

    enum Step { ByLocale, ByDefault, ByName };
    Step FirstStep() const { return Locale.empty() ? ByDefault : ByLocale; }

    bool InStep(const TkvAttributeRow& row, Step step) const {
        switch (step) {
            case ByLocale:
                return Matches(row[aLocale], Locale);
            case ByDefault:
                return row[aIsDefault] && *row[aIsDefault] == u"TRUE";
            case ByName:
                return true;
        }
        return false;
    }
    // The attribute of the first node of the step that has it; null when none has.
    const std::u16string* First(Step step, NodeAttribute attribute) const {
        if (Nodes)
            for (const TkvAttributeRow* row : *Nodes)
                if ((*row)[attribute] && InStep(*row, step)) return &*(*row)[attribute];
        return nullptr;
    }

    std::shared_ptr<const SiteTable> Table;
    const NodeList* Nodes;  // the nodes of the name; null when there are none
    std::u16string Locale;
};

// The help file of the nodes of one step: the data folder, the first stored folder and
// the first stored file name; empty when there is no file name or the stored values
// would lead out of the data folder.
std::u16string HelpFileOf(const SiteQuery& query, SiteQuery::Step step) {
    const std::u16string* fileName = query.First(step, aFileName);
    if (!fileName || fileName->empty()) return {};
    std::string file = WideToUtf8(*fileName);
    if (!TkvCommonHelpers::IsContainedPath(file)) return {};
    fs::path path = TkvCommonHelpers::DataFolder();
    if (const std::u16string* folder = query.First(step, aFolder)) {
        std::string relative = TkvFileHelpers::NormalizeSlashes(WideToUtf8(*folder));
        while (!relative.empty() && relative.back() == '/') relative.pop_back();
        if (!relative.empty()) {
            if (!TkvCommonHelpers::IsContainedPath(relative)) return {};
            path /= relative;
        }
    }
    path /= TkvFileHelpers::NormalizeSlashes(file);
    return Utf8ToWide(path.string());
}

// ---------------------------------------------------------------------------------------
// Paths

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One round of percent-decoding; a "%" without two hexadecimal digits stays.
std::string PercentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = HexValue(text[i + 1]);
            int low = HexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

bool IsPlainRelativePath(std::string_view path) {
    if (path.empty()) return false;
    if (path.find('\0') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// XML documents

void InitXml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

struct ParserContextFree {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

std::string TrimmedMessage(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

TXmlTransformationPair Transformations(const char* read, const char* write) {
    auto readStream = ResourceToStream(read);
    auto writeStream = ResourceToStream(write);
    return {TkvCommonHelpers::LoadXmlDocument(*readStream), TkvCommonHelpers::LoadXmlDocument(*writeStream)};
}

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The extension of a file name (either separator), lower case, with its ".".
std::string ExtensionOf(std::string_view fileName) {
    std::string name = TkvFileHelpers::NormalizeSlashes(fileName);
    return AsciiLower(fs::path(name).extension().string());
}

std::unique_ptr<TStringList> Lines(std::initializer_list<const char*> lines) {
    auto list = std::make_unique<TStringList>();
    for (const char* line : lines) list->Add(line);
    return list;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Paths and files

fs::path TkvCommonHelpers::ModuleFolder() { return TkvHelpers::ModuleFolder(); }

fs::path TkvCommonHelpers::DataFolder() {
    std::lock_guard guard(stateLock);
    if (!dataFolder) dataFolder = DefaultDataFolder();
    return *dataFolder;
}

void TkvCommonHelpers::SetDataFolder(std::u16string_view wideFolder) {
    fs::path folder = NativePath(wideFolder);
    std::lock_guard guard(stateLock);
    // An empty folder would put the data files into whatever folder the process runs
    // in: it stands for the default.
    dataFolder = folder.empty() ? DefaultDataFolder() : WithTrailingSeparator(folder);
}

fs::path TkvCommonHelpers::UsersFile() { return DataFile("kvUsers.xml", 0600); }
fs::path TkvCommonHelpers::NodesFile() { return DataFile("kvNodes.xml"); }
fs::path TkvCommonHelpers::SettingsFile() { return DataFile("kvSettings.xml"); }

void TkvCommonHelpers::EnsureDataFile(const fs::path& fileName, unsigned mode) {
    std::error_code ec;
    if (fs::symlink_status(fileName, ec).type() != fs::file_type::not_found && !ec) return;
    std::string bytes = ResourceToStream(fileName.string())->str();
    if (bytes.empty()) return;
    fs::create_directories(fileName.parent_path(), ec);
    if (ec)
        throw EFCreateError(
            Format("Cannot create file \"%s\". %s", fileName.string().c_str(), ec.message().c_str()));
    WriteNewFile(fileName, bytes, mode);
}

fs::path TkvCommonHelpers::ThemesFolder() { return DataFolder() / ".themes" / ""; }
fs::path TkvCommonHelpers::LogFolder() { return DataFolder() / ".log" / ""; }

bool TkvCommonHelpers::IsContainedPath(std::string_view path) {
    // Decoded again as long as decoding changes the text, so that no depth of
    // percent-encoding hides a separator or a ".." segment.
    std::string form(path);
    for (std::size_t round = 0; round <= path.size(); ++round) {
        if (!IsPlainRelativePath(form)) return false;
        std::string decoded = PercentDecoded(form);
        if (decoded == form) return true;
        form = std::move(decoded);
    }
    return true;
}

bool TkvCommonHelpers::WriteNewFile(const fs::path& fileName, std::string_view bytes, unsigned mode) {
    std::error_code ec = WriteWholeFile(fileName, bytes, TFileWriteMode::NoReplace, mode);
    if (ec == std::errc::file_exists) return false;
    if (ec) throw EFCreateError(Format("Cannot create file \"%s\". %s", fileName.string().c_str(), ec.message().c_str()));
    return true;
}

// ---------------------------------------------------------------------------------------
// XML documents

TXmlDocument TkvCommonHelpers::LoadXmlDocument(std::istream& stream) {
    InitXml();
    std::string bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    std::unique_ptr<xmlParserCtxt, ParserContextFree> context(xmlNewParserCtxt());
    if (!context) throw EOutOfMemory("Out of memory");
    xmlDoc* doc = nullptr;
    if (!bytes.empty() && bytes.size() <= static_cast<std::size_t>(INT32_MAX))
        doc = xmlCtxtReadMemory(context.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc && context->wellFormed) return TXmlDocument(doc, xmlFreeDoc);
    if (doc) xmlFreeDoc(doc);

    const xmlError* error = xmlCtxtGetLastError(context.get());
    std::string reason = error && error->message ? TrimmedMessage(error->message)
                         : bytes.empty()         ? "Document is empty"
                                                 : "Document is too large";
    int line = error ? error->line : 0;
    int position = error ? error->int2 : 0;
    std::string message = "XML Parse Error:\n\r" + Format("Reason: %s", reason.c_str()) + "\n\r";
    if (line > 0) message += Format("Error on line %d, position %d", line, position);
    throw EDOMParseError(message);
}

TXmlTransformationPair TkvCommonHelpers::UsersTransformations() {
    return Transformations("kvUsers2Dp.xtr", "kvUsers2Xml.xtr");
}
TXmlTransformationPair TkvCommonHelpers::NodesTransformations() {
    return Transformations("kvNodes2Dp.xtr", "kvNodes2Xml.xtr");
}
TXmlTransformationPair TkvCommonHelpers::SettingsTransformations() {
    return Transformations("kvSettings2Dp.xtr", "kvSettings2Xml.xtr");
}

// ---------------------------------------------------------------------------------------
// Help-site lookups

std::shared_ptr<TkvXPathEvaluator> TkvCommonHelpers::NodesEvaluator() {
    return Evaluator(nodesEvaluator, &TkvCommonHelpers::NodesFile);
}

std::shared_ptr<TkvXPathEvaluator> TkvCommonHelpers::SettingsEvaluator() {
    return Evaluator(settingsEvaluator, &TkvCommonHelpers::SettingsFile);
}

std::u16string TkvCommonHelpers::NodeHelpFile(std::string_view name, std::string_view locale) {
    SiteQuery query(name, locale);
    for (int step = query.FirstStep(); step <= SiteQuery::ByName; ++step) {
        std::u16string file = HelpFileOf(query, static_cast<SiteQuery::Step>(step));
        if (!file.empty()) return file;
    }
    return {};
}

std::string TkvCommonHelpers::NodeName(std::string_view name, std::string_view locale) {
    if (name.empty()) {
        const std::string main = MainHelpSiteName();
        return main.empty() ? std::string() : NodeName(main, locale);
    }
    SiteQuery query(name, locale);
    for (int step = query.FirstStep(); step <= SiteQuery::ByName; ++step)
        if (const std::u16string* stored = query.First(static_cast<SiteQuery::Step>(step), aName))
            return WideToAnsi(*stored);
    return {};
}

std::string TkvCommonHelpers::NodeSkin(std::string_view name, std::string_view locale) {
    SiteQuery query(name, locale);
    for (int step = query.FirstStep(); step <= SiteQuery::ByName; ++step) {
        const std::u16string* skin = query.First(static_cast<SiteQuery::Step>(step), aSkin);
        if (skin && !skin->empty()) return WideToAnsi(*skin);
    }
    return "0";
}

std::unique_ptr<TStringList> TkvCommonHelpers::NodeLocales(std::string_view name) {
    SiteQuery query(name, {});
    auto locales = std::make_unique<TStringList>();
    if (query.Nodes)
        for (const TkvAttributeRow* row : *query.Nodes)
            if ((*row)[aLocale]) locales->Add(WideToAnsi(*(*row)[aLocale]));
    return locales;
}

std::unique_ptr<TStringList> TkvCommonHelpers::NodeNames() {
    return NodesEvaluator()->EvaluateList("/nodes/node/@name", TDuplicates::dupIgnore);
}

int TkvCommonHelpers::NodeCount() {
    auto rows = Sites()->Rows;
    return static_cast<int>(
        std::count_if(rows->begin(), rows->end(), [](const TkvAttributeRow& row) { return row[aName].has_value(); }));
}

std::string TkvCommonHelpers::MainHelpSiteName() {
    // The setting's id compared without regard to ASCII case; the query is fixed text.
    static const std::string query =
        "/settings/setting[translate(string(@id),'abcdefghijklmnopqrstuvwxyz','ABCDEFGHIJKLMNOPQRSTUVWXYZ')="
        "'MAINHELPSITE']/@value";
    std::u16string value = SettingsEvaluator()->EvaluateString(query);
    if (!value.empty() && Sites()->Named(UpperText(value))) return WideToAnsi(value);
    return WideToAnsi(NodesEvaluator()->EvaluateString("/nodes/node[1]/@name"));
}

std::string TkvCommonHelpers::NodePath(std::string_view name, std::string_view locale) {
    std::string path(name);
    if (!locale.empty()) path.append("_").append(locale);
    return path + "/";
}

std::unique_ptr<TStringList> TkvCommonHelpers::SplitNodePath(std::string_view path) {
    // Pieces end at "_", at line breaks and at the end of the text (a NUL ends it
    // early); text inside a pair of quotes is not cut, and the quotes stay.
    auto pieces = std::make_unique<TStringList>();
    path = path.substr(0, path.find('\0'));
    auto isLineBreak = [](char c) { return c == '\r' || c == '\n'; };
    auto isQuote = [](char c) { return c == '\'' || c == '"'; };
    std::size_t tail = 0;
    char quote = 0;
    for (;;) {
        while (tail < path.size() && (path[tail] == '/' || isLineBreak(path[tail]))) ++tail;
        std::size_t head = tail;
        for (;;) {
            while (tail < path.size() &&
                   (quote ? !isQuote(path[tail]) : !(path[tail] == '_' || isLineBreak(path[tail]) || isQuote(path[tail]))))
                ++tail;
            if (tail < path.size() && isQuote(path[tail])) {
                if (quote == path[tail])
                    quote = 0;
                else if (!quote)
                    quote = path[tail];
                ++tail;
            } else {
                break;
            }
        }
        if (tail > head) pieces->Add(std::string(path.substr(head, tail - head)));
        if (tail >= path.size()) break;
        ++tail;
    }
    return pieces;
}

// ---------------------------------------------------------------------------------------
// Help files

std::unique_ptr<TStringList> TkvCommonHelpers::SupportedExtensions() { return Lines({".hlp", ".chm", ".hxs"}); }

bool TkvCommonHelpers::IsSupportedHelpFile(std::string_view fileName) {
    std::string extension = ExtensionOf(fileName);
    return extension == ".hlp" || extension == ".chm" || extension == ".hxs";
}

std::string TkvCommonHelpers::HelpFormatName(std::string_view extension) {
    static const struct {
        std::initializer_list<const char*> extensions;
        const char* name;
    } formats[] = {
        {{".hlp", ".cnt", ".ftg", ".als", ".ohc", ".ohi", ".ohl", ".ohp", ".ohx", ".toc"}, "Microsoft WinHelp"},
        {{".chm"}, "Microsoft HTML Help 1.x"},
        {{".hxs", ".hxi", ".hxa", ".hxc", ".hxt", ".hxk"}, "Microsoft Help 2.x"},
    };
    std::string lower = AsciiLower(extension);
    for (const auto& format : formats)
        for (const char* known : format.extensions)
            if (lower == known) return format.name;
    return {};
}

std::string TkvCommonHelpers::HelpFormatInfoSetting(std::string_view extension) {
    const std::string format = HelpFormatName(extension);
    if (format == "Microsoft WinHelp") return "HelpFormatInfoWinHelp";
    if (format == "Microsoft HTML Help 1.x") return "HelpFormatInfoHTMLHelp";
    if (format == "Microsoft Help 2.x") return "HelpFormatInfoHelp2";
    return {};
}

std::string TkvCommonHelpers::HelpFormatInfoLink(std::string_view extension) {
    const std::string id = HelpFormatInfoSetting(extension);
    if (id.empty()) return {};
    // The id is one of three fixed names: the query is fixed text.
    return WideToAnsi(SettingsEvaluator()->EvaluateString("/settings/setting[@id='" + id + "']/@value"));
}

// ---------------------------------------------------------------------------------------
// Themes

std::unique_ptr<TStringList> TkvCommonHelpers::BuiltInThemes() {
    return Lines({"Soaring Blue=0", "Classic Layout=1"});
}

std::unique_ptr<TStringList> TkvCommonHelpers::ThemeList() {
    auto themes = BuiltInThemes();
    auto folders = TkvFileHelpers::ListFolders(ThemesFolder(), "kv_*", 0, faAnyFile);
    for (int i = 0; i < folders->Count(); ++i) {
        std::string folder = fs::path((*folders)[i]).filename().string();
        themes->Add(folder.substr(std::min<std::size_t>(3, folder.size())) + "=" + folder);
    }
    return themes;
}

bool TkvCommonHelpers::IsListedTheme(std::string_view themeId) {
    if (themeId.empty()) return false;
    std::unique_ptr<TStringList> themes = ThemeList();
    for (int i = 0; i < themes->Count(); ++i)
        if (themes->ValueFromIndex(i) == themeId) return true;
    return false;
}

bool TkvCommonHelpers::IsCustomTheme(std::string_view themeId) {
    // The id read as a signed 64-bit whole number; text that is none counts as -1.
    std::string_view digits = themeId;
    while (!digits.empty() && digits[0] == ' ') digits.remove_prefix(1);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 19) return true;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return true;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return true;
    return negative && value == 1;
}

std::string TkvCommonHelpers::NewCustomThemeId() {
    fs::path themes = ThemesFolder();
    // Bounded by the number of folders that exist: each taken number is one of them.
    for (int n = ThemeList()->Count();; ++n) {
        std::string candidate = "kv_custom" + std::to_string(n);
        std::error_code ec;
        if (!fs::exists(themes / candidate, ec)) return candidate;
    }
}

// ---------------------------------------------------------------------------------------
// Start-up and shut-down

void ProductCommonStartUp() {
    std::lock_guard guard(stateLock);
    dataFolder = DefaultDataFolder();
}

void ProductCommonShutDown() {
    // The evaluators go once the lock is released (and their last user is done).
    std::shared_ptr<TkvXPathEvaluator> nodes, settings;
    std::lock_guard guard(stateLock);
    nodes.swap(nodesEvaluator);
    settings.swap(settingsEvaluator);
    dataFolder.reset();
    std::lock_guard tableGuard(siteTableLock);
    siteTable.reset();
}

}  // namespace kv
