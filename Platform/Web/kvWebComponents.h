// Page components rendered in C++: the pieces an adapter page producer puts where its
// template says <#SERVERSCRIPT>.
//
// A component writes its HTML; one inside a layout (a layout group, a form's field
// group) hands its pieces to the layout, which places them in table cells. Every value,
// display text of data, option, hidden input and grid cell is HTML-escaped, and every
// attribute is written in double quotes. Display texts of fields are HTML already (see
// TAdapterField::DisplayText). Script in THTMLCode blocks runs where the block stands,
// for the grid row that is current.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Web/kvImageProducer.h"
#include "Web/kvWebAdapters.h"

namespace kv::web {

// Places fields, buttons and tables of a component into a table of its own.
class ILayout {
public:
    virtual ~ILayout() = default;
    virtual void LayoutField(const std::string& captionHtml, const std::string& controlHtml,
                             const std::string& captionAttributes) = 0;
    // A piece of one cell, and a piece spanning the row; the attributes (each
    // " name=\"value\"") go into the cell's tag.
    virtual void LayoutButton(const std::string& html, const std::string& cellAttributes = {}) = 0;
    virtual void LayoutTable(const std::string& html, const std::string& cellAttributes = {}) = 0;
};

// Rows of cells, a row broken after Columns cells (a field is a caption cell and a
// control cell).
class TFormLayout : public ILayout {
public:
    explicit TFormLayout(int columns = 1) : columns_(columns < 1 ? 1 : columns) {}
    void LayoutField(const std::string& captionHtml, const std::string& controlHtml,
                     const std::string& captionAttributes) override;
    void LayoutButton(const std::string& html, const std::string& cellAttributes = {}) override;
    void LayoutTable(const std::string& html, const std::string& cellAttributes = {}) override;
    // The table, with the attributes (each " name=\"value\"") in its tag; empty when no
    // cell was placed.
    std::string Table(const std::string& attributes) const;

private:
    void Cell(const std::string& html, int span);
    int columns_;
    int inRow_ = 0;
    std::string rows_;
    bool any_ = false;
};

class TWebComponent {
public:
    virtual ~TWebComponent() = default;
    std::string Name;
    bool Visible = true;
    // Writes the component, or hands its pieces to the parent layout (and answers "").
    virtual std::string Content(ILayout* parent) = 0;
};

class TContainerComponent : public TWebComponent {
public:
    template <class T, class... A>
    T& Add(A&&... args) {
        auto c = std::make_unique<T>(std::forward<A>(args)...);
        T& ref = *c;
        children_.push_back(std::move(c));
        return ref;
    }
    const std::vector<std::unique_ptr<TWebComponent>>& Children() const { return children_; }
    // The children one after the other.
    std::string Content(ILayout* parent) override { return Visible ? ChildrenContent(parent) : std::string(); }

protected:
    std::string ChildrenContent(ILayout* layout);

private:
    std::vector<std::unique_ptr<TWebComponent>> children_;
};

// HTML text of its own; its script blocks (<% %>, <%= %>) run through the producer's
// script when it is written.
class THTMLCode : public TWebComponent {
public:
    explicit THTMLCode(std::string html = {}) : HTML(std::move(html)) {}
    std::string HTML;
    std::string Content(ILayout* parent) override;
};

// A table of its children.
class TLayoutGroup : public TContainerComponent {
public:
    int DisplayColumns = 1;
    int CellPadding = -1;    // -1: left out
    std::string Width;       // "100%", "400"
    std::string StyleRule;   // class
    std::string CustomAttributes;
    std::string Content(ILayout* parent) override;
};

// The adapter form: a form that posts to the current page, with the session's token
// (or, for the adapters that ask for it, a token that needs no session).
class TAdapterForm : public TContainerComponent {
public:
    std::string FormName;
    std::string StyleRule;
    std::string CustomAttributes;
    bool Multipart = false;  // for file fields
    std::string Content(ILayout* parent) override;

private:
    // True when a field or command group of the form is on an adapter with
    // SessionFreeToken: the form then carries that token instead of the session's.
    bool SessionFreeTokenForm() const;
};

enum class TInputKind { Default, Text, Password, Select, Radio, CheckBox, TextArea, File, Hidden, Display };
enum class THideOption { Never, Always, WhenNotVisible };

struct TFieldColumn {
    TAdapterField* Field = nullptr;
    std::string Caption;  // empty: the field's label
    std::string CaptionStyle;
    std::string StyleRule;
    int DisplayWidth = 0;
    int MaxLength = 0;
    TInputKind InputKind = TInputKind::Default;
    std::string CustomAttributes;  // written as they are (authored: " onChange=\"...\"")
    THideOption Hide = THideOption::Never;
};

// The fields of an adapter, as inputs (mode "Edit", "Insert") or display texts
// ("Browse"); without columns, every field of the adapter.
class TAdapterFieldGroup : public TWebComponent {
public:
    explicit TAdapterFieldGroup(TAdapter* adapter = nullptr) : Adapter(adapter) {}
    TAdapter* Adapter;
    std::string Mode;  // empty: the adapter's mode
    std::vector<TFieldColumn> Columns;
    int DisplayColumns = 1;
    std::string Content(ILayout* parent) override;
    // The control of one column (an input, or the display text).
    static std::string Control(const TFieldColumn& column, bool display);
};

enum class TCommandKind { Submit, Anchor, Image };
enum class TCommandHide { Never, WhenNotVisible, WhenNotEnabled };

struct TCommandButton {
    TAdapterAction* Action = nullptr;
    std::string ActionName;  // found in the group's adapter when Action is none
    std::string Caption;     // empty: the action's label
    std::string StyleRule;
    std::string PageName;       // the success page
    std::string ErrorPageName;  // the failure page
    TCommandKind Kind = TCommandKind::Submit;
    TCommandHide Hide = TCommandHide::WhenNotVisible;
    IImageProducer* ImageProducer = nullptr;
    std::string ImageName;  // empty: the action's name
};

// Buttons or links that run actions.
class TAdapterCommandGroup : public TWebComponent {
public:
    explicit TAdapterCommandGroup(TAdapter* adapter = nullptr) : Adapter(adapter) {}
    TAdapter* Adapter;
    std::vector<TCommandButton> Commands;
    std::string Content(ILayout* parent) override;
    static std::string Command(TAdapter* adapter, const TCommandButton& command);
};

struct TGridColumn {
    TAdapterField* Field = nullptr;
    std::string Caption;
    std::string StyleRule;
    std::unique_ptr<TWebComponent> Cell;  // instead of the field: written for each row
};

// A table of the adapter's records: a heading row, one row per record (class
// RowStyle + row index mod 2), the command column last.
class TAdapterGrid : public TWebComponent {
public:
    explicit TAdapterGrid(TAdapter* adapter = nullptr) : Adapter(adapter) {}
    TAdapter* Adapter;
    std::vector<TGridColumn> Columns;
    int Border = 0;
    int CellPadding = -1;
    std::string Width;
    std::string HeadingStyle;
    std::string RowStyle;
    std::string CommandCaption;
    std::unique_ptr<TWebComponent> CommandColumn;  // a command group or layout group per row
    std::string Content(ILayout* parent) override;
};

// Writes an attribute ` name="value"` with the value escaped; nothing for an empty one.
std::string HtmlAttribute(const char* name, const std::string& value);

// The hook through which THTMLCode runs its script: set by the producer that renders.
using TScriptFragmentRunner = std::function<std::string(const std::string& html)>;
TScriptFragmentRunner& CurrentScriptFragmentRunner();

}  // namespace kv::web
