#include "kvCHMSitemap.h"

#include <optional>

namespace kv {

namespace {

enum class TagKind { List, Item, Object, Parameter, Other };

struct Tag {
    TagKind Kind = TagKind::Other;
    bool Closing = false;
};

char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// True when Text begins with Word (ASCII) without regard to case.
bool StartsWithWord(std::u16string_view Text, std::string_view Word) {
    if (Text.size() < Word.size()) return false;
    for (std::size_t i = 0; i < Word.size(); ++i)
        if (AsciiUpper(Text[i]) != AsciiUpper(static_cast<char16_t>(Word[i]))) return false;
    return true;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f'; }

// The tag whose name starts at Pos (just after its "<").
Tag Classify(std::u16string_view Text, std::size_t Pos) {
    Tag tag;
    if (Text.size() - Pos < 3) return tag;
    std::u16string_view name = Text.substr(Pos);
    if (name.front() == u'/') {
        tag.Closing = true;
        name.remove_prefix(1);
    }
    if (StartsWithWord(name, "UL"))
        tag.Kind = TagKind::List;
    else if (StartsWithWord(name, "LI"))
        tag.Kind = TagKind::Item;
    else if (StartsWithWord(name, "OBJ"))
        tag.Kind = TagKind::Object;
    else if (StartsWithWord(name, "PAR"))
        tag.Kind = TagKind::Parameter;
    return tag;
}

// The text of the tag that starts at Pos, up to and including its ">" (or to the end
// of Text); Pos moves past it.
std::u16string_view TakeTagText(std::u16string_view Text, std::size_t& Pos) {
    const std::size_t end = Text.find(u'>', Pos);
    const std::size_t stop = end == std::u16string_view::npos ? Text.size() : end + 1;
    std::u16string_view tag = Text.substr(Pos, stop - Pos);
    Pos = stop;
    return tag;
}

// The value of the attribute Word (its name, ASCII) of the tag text TagText, which
// starts with the tag's name. False when the tag has no such attribute.
bool AttributeValue(std::u16string_view TagText, std::string_view Word, std::u16string_view& Value) {
    const std::size_t need = Word.size() + 2;  // the name, "=" and the double quote
    for (std::size_t at = 0; at < TagText.size() && TagText.size() - at >= need; ++at) {
        if (at != 0 && !IsBlank(TagText[at - 1])) continue;
        if (!StartsWithWord(TagText.substr(at), Word) || TagText[at + Word.size()] != u'=' ||
            TagText[at + Word.size() + 1] != u'"')
            continue;
        const std::size_t start = at + need;
        std::size_t end = TagText.find(u'"', start);
        if (end == std::u16string_view::npos) {
            end = TagText.size();
            if (end > start && TagText[end - 1] == u'>') --end;
        }
        Value = TagText.substr(start, end - start);
        return true;
    }
    return false;
}

// Moves Pos to just after the next "<"; false when there is none (Pos then ends the
// text).
bool NextTag(std::u16string_view Text, std::size_t& Pos) {
    const std::size_t lt = Text.find(u'<', Pos);
    if (lt == std::u16string_view::npos) {
        Pos = Text.size();
        return false;
    }
    Pos = lt + 1;
    return true;
}

// The parameters of the object whose opening tag ends before Pos, up to the object's
// closing tag or the end of the text.
void ReadParameters(std::u16string_view Text, std::size_t& Pos, std::vector<TkvSitemapParam>& Params) {
    while (NextTag(Text, Pos)) {
        const Tag tag = Classify(Text, Pos);
        if (tag.Kind == TagKind::Object && tag.Closing) return;
        if (tag.Kind != TagKind::Parameter || tag.Closing) continue;
        const std::u16string_view param = TakeTagText(Text, Pos);
        TkvSitemapParam p;
        if (AttributeValue(param, "name", p.Name) && AttributeValue(param, "value", p.Value)) Params.push_back(p);
    }
}

}  // namespace

bool SitemapSameText(std::u16string_view A, std::string_view B) {
    return A.size() == B.size() && StartsWithWord(A, B);
}

void ScanSitemap(std::u16string_view Text, TkvSitemapHandler& Handler) {
    std::size_t pos = 0;
    std::vector<TkvSitemapParam> params;
    while (NextTag(Text, pos)) {
        const Tag tag = Classify(Text, pos);
        switch (tag.Kind) {
            case TagKind::Object: {
                if (tag.Closing) break;
                const std::u16string_view object = TakeTagText(Text, pos);
                std::u16string_view type;
                if (!AttributeValue(object, "type", type) || !SitemapSameText(type, "text/sitemap")) break;
                params.clear();
                ReadParameters(Text, pos, params);
                Handler.SitemapObject(params);
                break;
            }
            case TagKind::Item:
                if (!tag.Closing) Handler.ItemOpened();
                break;
            case TagKind::List:
                if (tag.Closing)
                    Handler.ListClosed();
                else
                    Handler.ListOpened();
                break;
            case TagKind::Parameter:
            case TagKind::Other:
                break;
        }
    }
}

namespace {

// Builds the keywords of an index: the keyword of the item whose list is open heads the
// keywords of the items in it.
class TIndexBuilder final : public TkvSitemapHandler {
public:
    explicit TIndexBuilder(std::vector<TkvSitemapKeyword>& Keywords) : keywords_(Keywords) {}

    void ListOpened() override {
        if (current_) heads_.push_back(*current_);
        current_.reset();
    }
    void ListClosed() override {
        current_.reset();
        if (!heads_.empty()) heads_.pop_back();
    }
    void ItemOpened() override { current_.reset(); }
    void SitemapObject(const std::vector<TkvSitemapParam>& Params) override {
        TkvSitemapKeyword keyword;
        bool named = false;
        std::u16string title;
        for (const TkvSitemapParam& p : Params) {
            if (SitemapSameText(p.Name, "name")) {
                if (named)
                    title = p.Value;
                else
                    keyword.Keyword = p.Value;
                named = true;
            } else if (SitemapSameText(p.Name, "local")) {
                keyword.Topics.push_back({std::move(title), std::u16string(p.Value)});
                title.clear();
            }
        }
        if (!heads_.empty()) keyword.Keyword = heads_.back() + u", " + keyword.Keyword;
        // The full keyword heads the items of a list that follows.
        current_ = keyword.Keyword;
        keywords_.push_back(std::move(keyword));
    }

private:
    std::vector<TkvSitemapKeyword>& keywords_;
    std::optional<std::u16string> current_;
    std::vector<std::u16string> heads_;
};

}  // namespace

std::vector<TkvSitemapKeyword> ScanSitemapIndex(std::u16string_view Text) {
    std::vector<TkvSitemapKeyword> keywords;
    TIndexBuilder builder(keywords);
    ScanSitemap(Text, builder);
    return keywords;
}

}  // namespace kv
