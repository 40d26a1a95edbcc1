// Help-file texts and links as parts of a page: what is kept, what becomes a
// character reference.
#include <gtest/gtest.h>

#include "Text/kvText.h"
#include "kvShellHtml.h"

namespace {

TEST(kvShellHtml, HelpTextsKeepTheirCharacterReferencesAndEscapeTheRest) {
    struct Case {
        std::u16string text, html;
    } cases[] = {
        {u"plain text", u"plain text"},
        {u"A &amp; B", u"A &amp; B"},           // as HTML Help compilers store it
        {u"A & B", u"A &amp; B"},               // as WinHelp stores it
        {u"operator<", u"operator&lt;"},
        {u"a > b", u"a &gt; b"},
        {u"say \"hi\"", u"say &quot;hi&quot;"},
        {u"<script>x</script>", u"&lt;script&gt;x&lt;/script&gt;"},
        {u"&copy; &#169; &#xA9; &#XA9; &nbsp;x", u"&copy; &#169; &#xA9; &#XA9; &nbsp;x"},
        {u"&h2o;", u"&h2o;"},                   // a name is a letter, then letters and digits
        {u"&", u"&amp;"},
        {u"&;", u"&amp;;"},
        {u"&#;", u"&amp;#;"},
        {u"&#x;", u"&amp;#x;"},
        {u"&#12a;", u"&amp;#12a;"},
        {u"&#xG1;", u"&amp;#xG1;"},
        {u"&2x;", u"&amp;2x;"},
        {u"&amp", u"&amp;amp"},                 // no ";": no reference
        {u"&am p;", u"&amp;am p;"},
        {u"&&amp;", u"&amp;&amp;"},
        {u"fish & chips;", u"fish &amp; chips;"},
        {u"it's", u"it's"},
        {u"Gr\u00F6\u00DFe \u65E5\u672C", u"Gr\u00F6\u00DFe \u65E5\u672C"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        std::u16string body = u"[";
        kv::AppendHelpText(body, c.text);
        EXPECT_EQ(body, u"[" + c.html) << kv::WideToUtf8(c.text);
    }
}

TEST(kvShellHtml, LinksKeepTheirBytesButCannotLeaveTheirAttribute) {
    struct Case {
        std::u16string link, html;
    } cases[] = {
        {u"/kvShell.dll/help/__kvTopics/html/a.htm?window=main&lfn=-1",
         u"/kvShell.dll/help/__kvTopics/html/a.htm?window=main&lfn=-1"},
        {u"/x/__kvTopics/a&amp;b.htm?lfn=-1", u"/x/__kvTopics/a&amp;b.htm?lfn=-1"},
        {u"/x/__kvTopics/a\" onmouseover=\"alert(1).htm", u"/x/__kvTopics/a&quot; onmouseover=&quot;alert(1).htm"},
        {u"/x/__kvTopics/<b>.htm", u"/x/__kvTopics/&lt;b&gt;.htm"},
        {u"/x/__kvTopics/it's.htm", u"/x/__kvTopics/it's.htm"},
    };
    for (const Case& c : cases) {
        std::u16string body;
        kv::AppendLinkAttribute(body, c.link);
        EXPECT_EQ(body, c.html) << kv::WideToUtf8(c.link);
    }
}

TEST(kvShellHtml, NumbersAreDecimal) {
    for (const auto& [value, text] : std::vector<std::pair<std::int64_t, std::u16string>>{
             {0, u"0"}, {7, u"7"}, {-1, u"-1"}, {2147483647, u"2147483647"}, {-53687091200, u"-53687091200"}}) {
        std::u16string body = u"n=";
        kv::AppendDecimal(body, value);
        EXPECT_EQ(body, u"n=" + text);
    }
}

}  // namespace
