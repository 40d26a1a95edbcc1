#include "Web/kvWebComponents.h"

#include "Text/kvText.h"
#include "Web/kvAdapterDispatcher.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebSessions.h"

namespace kv::web {

namespace {

std::string HiddenInput(const std::string& name, const std::string& value) {
    return "<input type=\"hidden\"" + HtmlAttribute("name", name) + " value=\"" + HtmlEscape(value) + "\">";
}

// The hidden inputs of the current record's keys.
std::string KeyInputs(TAdapter& adapter) {
    std::string html;
    for (const auto& k : adapter.RecordKeys()) html += HiddenInput(KeyFieldName, FormatRecordKey(k.Name, k.Value));
    return html;
}

std::string SizeAttributes(const TFieldColumn& c) {
    int width = c.DisplayWidth ? c.DisplayWidth : c.Field->DisplayWidth;
    int max = c.MaxLength ? c.MaxLength : c.Field->MaxLength;
    std::string a;
    if (width > 0) a += " size=\"" + std::to_string(width) + "\"";
    if (max > 0) a += " maxlength=\"" + std::to_string(max) + "\"";
    return a;
}

TInputKind KindOf(const TFieldColumn& c) {
    if (c.InputKind != TInputKind::Default) return c.InputKind;
    switch (c.Field->Kind) {
        case TAdapterFieldKind::Boolean:
            return TInputKind::CheckBox;
        case TAdapterFieldKind::Password:
            return TInputKind::Password;
        case TAdapterFieldKind::Memo:
            return TInputKind::TextArea;
        case TAdapterFieldKind::File:
            return TInputKind::File;
        case TAdapterFieldKind::MultiValue:
            return TInputKind::Select;
        case TAdapterFieldKind::Display:
        case TAdapterFieldKind::NamedDisplay:
        case TAdapterFieldKind::Image:
        case TAdapterFieldKind::UserName:
            return TInputKind::Display;
        default:
            return c.Field->ValuesList ? TInputKind::Select : TInputKind::Text;
    }
}

std::string Choices(const TFieldColumn& c, bool radio) {
    TAdapterField& f = *c.Field;
    std::string html;
    for (const TValuesList::Item& item : f.ValuesList ? f.ValuesList->Items() : std::vector<TValuesList::Item>{}) {
        bool on = f.IsEqual(item.Value);
        if (radio)
            html += "<input type=\"radio\"" + HtmlAttribute("name", f.InputName) + " value=\"" + HtmlEscape(item.Value) +
                    "\"" + (on ? " checked" : "") + c.CustomAttributes + ">" + HtmlEscape(item.Name) + " ";
        else
            html += "<option value=\"" + HtmlEscape(item.Value) + "\"" + (on ? " selected" : "") + ">" +
                    HtmlEscape(item.Name) + "</option>";
    }
    return html;
}

bool Hidden(const TFieldColumn& c) {
    return c.Hide == THideOption::Always || (c.Hide == THideOption::WhenNotVisible && !c.Field->Visible);
}

// A component's HTML: handed to the parent layout as a table cell when there is one.
std::string Placed(ILayout* parent, const std::string& html) {
    if (!parent) return html;
    parent->LayoutTable(html);
    return {};
}

}  // namespace

std::string HtmlAttribute(const char* name, const std::string& value) {
    if (value.empty()) return {};
    return std::string(" ") + name + "=\"" + HtmlEscape(value) + "\"";
}

TScriptFragmentRunner& CurrentScriptFragmentRunner() {
    thread_local TScriptFragmentRunner runner;
    return runner;
}

// --- TFormLayout ---------------------------------------------------------------------

void TFormLayout::Cell(const std::string& html, int span) {
    if (inRow_ == 0) rows_ += "<tr>";
    rows_ += html;
    any_ = true;
    inRow_ += span;
    if (inRow_ >= columns_) {
        rows_ += "</tr>\n";
        inRow_ = 0;
    }
}

void TFormLayout::LayoutField(const std::string& captionHtml, const std::string& controlHtml,
                              const std::string& captionAttributes) {
    Cell("<td" + captionAttributes + ">" + captionHtml + "</td><td>" + controlHtml + "</td>", 1);
}

void TFormLayout::LayoutButton(const std::string& html, const std::string& cellAttributes) {
    Cell("<td" + cellAttributes + ">" + html + "</td>", 1);
}

void TFormLayout::LayoutTable(const std::string& html, const std::string& cellAttributes) {
    Cell("<td colspan=\"" + std::to_string(columns_ * 2) + "\"" + cellAttributes + ">" + html + "</td>", columns_);
}

std::string TFormLayout::Table(const std::string& attributes) const {
    if (!any_) return {};
    return "<table" + attributes + ">\n" + rows_ + (inRow_ ? "</tr>\n" : "") + "</table>\n";
}

// --- containers ----------------------------------------------------------------------

std::string TContainerComponent::ChildrenContent(ILayout* layout) {
    std::string html;
    for (const auto& c : children_)
        if (c->Visible) html += c->Content(layout);
    return html;
}

std::string THTMLCode::Content(ILayout* parent) {
    if (!Visible) return {};
    TScriptFragmentRunner& run = CurrentScriptFragmentRunner();
    std::string html = run ? run(HTML) : HTML;
    return Placed(parent, html);
}

std::string TLayoutGroup::Content(ILayout* parent) {
    if (!Visible) return {};
    TFormLayout layout(DisplayColumns);
    std::string loose = ChildrenContent(&layout);
    std::string attributes = HtmlAttribute("class", StyleRule) + HtmlAttribute("width", Width);
    if (CellPadding >= 0) attributes += " cellpadding=\"" + std::to_string(CellPadding) + "\"";
    attributes += CustomAttributes;
    std::string html = loose + layout.Table(attributes);
    return Placed(parent, html);
}

bool TAdapterForm::SessionFreeTokenForm() const {
    for (const auto& child : Children()) {
        TAdapter* adapter = nullptr;
        if (auto* fields = dynamic_cast<const TAdapterFieldGroup*>(child.get())) adapter = fields->Adapter;
        else if (auto* commands = dynamic_cast<const TAdapterCommandGroup*>(child.get())) adapter = commands->Adapter;
        if (adapter && adapter->SessionFreeToken) return true;
    }
    return false;
}

std::string TAdapterForm::Content(ILayout* parent) {
    if (!Visible) return {};
    TWebContext* c = WebContext();
    std::string action = c && c->Request ? c->Request->ScriptName() + "/" + c->PageName : std::string();
    std::string html = "<form method=\"post\"" + HtmlAttribute("name", FormName) + HtmlAttribute("action", action) +
                       HtmlAttribute("class", StyleRule) + (Multipart ? " enctype=\"multipart/form-data\"" : "") +
                       CustomAttributes + ">\n";
    TWebAppComponents* app = c && c->Modules ? c->Modules->AppComponents() : nullptr;
    if (SessionFreeTokenForm() && app && app->SignFormToken && c->Request && c->Response)
        html += HiddenInput(TokenFieldName, TSessionFreeFormToken::Issue(*c->Request, *c->Response, app->SignFormToken)) + "\n";
    else if (c && c->Session)
        html += HiddenInput(TokenFieldName, c->Session->Ensure().Token()) + "\n";
    html += ChildrenContent(nullptr);
    html += "</form>\n";
    return Placed(parent, html);
}

// --- field group ---------------------------------------------------------------------

std::string TAdapterFieldGroup::Control(const TFieldColumn& c, bool display) {
    TAdapterField& f = *c.Field;
    TInputKind kind = display ? TInputKind::Display : KindOf(c);
    std::string name = HtmlAttribute("name", f.InputName);
    std::string cls = HtmlAttribute("class", c.StyleRule);
    switch (kind) {
        case TInputKind::Display:
            return f.DisplayText();
        case TInputKind::Hidden:
            return HiddenInput(f.InputName, f.Value());
        case TInputKind::Password:
            return "<input type=\"password\"" + name + cls + SizeAttributes(c) + c.CustomAttributes + ">";
        case TInputKind::CheckBox:
            return "<input type=\"checkbox\"" + name + " value=\"on\"" + cls + (f.Value() == "True" ? " checked" : "") +
                   c.CustomAttributes + ">";
        case TInputKind::TextArea:
            return "<textarea" + name + cls + c.CustomAttributes + ">" + HtmlEscape(f.Value()) + "</textarea>";
        case TInputKind::File:
            return "<input type=\"file\"" + name + cls + c.CustomAttributes + ">";
        case TInputKind::Radio:
            return Choices(c, true);
        case TInputKind::Select:
            return "<select" + name + cls + (f.Kind == TAdapterFieldKind::MultiValue ? " multiple" : "") +
                   c.CustomAttributes + ">" + Choices(c, false) + "</select>";
        default:
            return "<input type=\"text\"" + name + " value=\"" + HtmlEscape(f.Value()) + "\"" + cls + SizeAttributes(c) +
                   c.CustomAttributes + ">";
    }
}

std::string TAdapterFieldGroup::Content(ILayout* parent) {
    if (!Visible || !Adapter) return {};
    std::vector<TFieldColumn> columns = Columns;
    if (columns.empty())
        for (TAdapterField* f : Adapter->Fields()) {
            TFieldColumn c;
            c.Field = f;
            columns.push_back(std::move(c));
        }
    std::string mode = Mode.empty() ? Adapter->Mode : Mode;
    bool display = AsciiSameText(mode, "Browse");
    TFormLayout own(DisplayColumns);
    ILayout* layout = parent ? parent : &own;
    std::string hidden = KeyInputs(*Adapter);
    for (const TFieldColumn& c : columns) {
        if (!c.Field) continue;
        if (Hidden(c)) continue;
        if (KindOf(c) == TInputKind::Hidden) {
            hidden += Control(c, false);
            continue;
        }
        bool shown = display || !c.Field->CanModify();
        std::string caption = HtmlEscape(c.Caption.empty() ? c.Field->Label() : c.Caption);
        layout->LayoutField(caption, Control(c, shown), HtmlAttribute("class", c.CaptionStyle));
    }
    if (parent) {
        if (!hidden.empty()) parent->LayoutTable(hidden);
        return {};
    }
    return hidden + own.Table({});
}

// --- command group -------------------------------------------------------------------

std::string TAdapterCommandGroup::Command(TAdapter* adapter, const TCommandButton& b) {
    TAdapterAction* action = b.Action ? b.Action : adapter ? adapter->FindAction(b.ActionName) : nullptr;
    if (!action) return {};
    if (!action->IsVisible() && b.Hide != TCommandHide::Never) return {};
    bool enabled = action->IsEnabled() && action->CanExecute();
    if (!enabled && b.Hide == TCommandHide::WhenNotEnabled) return {};
    std::string caption = HtmlEscape(b.Caption.empty() ? action->Label() : b.Caption);
    std::string cls = HtmlAttribute("class", b.StyleRule);
    std::string image;
    if (b.ImageProducer) {
        TImageObject img{b.ImageProducer, b.ImageName.empty() ? action->Name() : b.ImageName,
                         b.Caption.empty() ? action->Label() : b.Caption,
                         enabled ? TImageEvent::Normal : TImageEvent::Disabled};
        image = img.Address();
    }
    std::string face = image.empty() ? caption : "<img" + HtmlAttribute("src", image) + " alt=\"" + caption + "\" border=\"0\">";
    if (b.Kind == TCommandKind::Anchor || (b.Kind == TCommandKind::Image && !enabled)) {
        if (!enabled) return "<span" + cls + ">" + face + "</span>";
        return "<a" + HtmlAttribute("href", action->AsHREF(b.PageName, b.ErrorPageName)) + cls + ">" + face + "</a>";
    }
    return "<button type=\"submit\"" + HtmlAttribute("name", ActionFieldName) +
           HtmlAttribute("value", action->AsFieldValue(b.PageName, b.ErrorPageName)) + cls +
           (enabled ? "" : " disabled") + ">" + face + "</button>";
}

std::string TAdapterCommandGroup::Content(ILayout* parent) {
    if (!Visible) return {};
    std::string html;
    for (const TCommandButton& b : Commands) {
        std::string one = Command(Adapter, b);
        if (one.empty()) continue;
        if (parent) parent->LayoutButton(one);
        else html += one + "\n";
    }
    return html;
}

// --- grid ----------------------------------------------------------------------------

std::string TAdapterGrid::Content(ILayout* parent) {
    if (!Visible || !Adapter) return {};
    std::string attributes = HtmlAttribute("width", Width) + " border=\"" + std::to_string(Border) + "\"";
    if (CellPadding >= 0) attributes += " cellpadding=\"" + std::to_string(CellPadding) + "\"";
    std::string html = "<table" + attributes + ">\n<tr" + HtmlAttribute("class", HeadingStyle) + ">";
    for (const TGridColumn& c : Columns)
        html += "<th>" + HtmlEscape(!c.Caption.empty() ? c.Caption : c.Field ? c.Field->Label() : std::string()) + "</th>";
    if (CommandColumn) html += "<th>" + HtmlEscape(CommandCaption) + "</th>";
    html += "</tr>\n";
    int row = 0;
    // The adapter's iteration makes each record current while its row is written, so
    // that fields, commands and script blocks of the row see that record.
    for (bool more = Adapter->StartIterator(); more && row < 1000000; more = Adapter->NextIteration(), ++row) {
        std::string cls = RowStyle.empty() ? std::string() : RowStyle + std::to_string(row % 2);
        html += "<tr" + HtmlAttribute("class", cls) + ">";
        for (const TGridColumn& c : Columns) {
            std::string cell = c.Cell ? c.Cell->Content(nullptr) : c.Field ? c.Field->DisplayText() : std::string();
            html += "<td" + HtmlAttribute("class", c.StyleRule) + ">" + cell + "</td>";
        }
        if (CommandColumn) html += "<td>" + CommandColumn->Content(nullptr) + "</td>";
        html += "</tr>\n";
    }
    Adapter->EndIterator();
    html += "</table>\n";
    return Placed(parent, html);
}

}  // namespace kv::web
