// Links that the engine hands out and is given back: the link prefix, the file key,
// "/", the kind name, "/", the path, then "?" and the query fields "window", "popup"
// and "lfn". One provider serves the whole process; the readers reach it through
// LinkSyntax().
#pragma once

#include <mutex>

#include "kvFormatIntf.h"

namespace kv {

inline constexpr const char* kDefaultLinkPrefix = "tavenor:///";
inline constexpr const char* kDefaultTopicPath = "id-default";
inline constexpr const char* kWindowNamePrefix = "tavenor-";
inline constexpr const char* kPopupWindowNamePrefix = "popup-tavenor-";

class TkvLinkSyntaxProvider final : public ComObject<IkvLinkSyntaxProvider> {
public:
    void GetPrefix(AnsiString& Prefix) override;
    void SetPrefix(const AnsiString& Prefix) override;
    void BuildLink(TkvLinkKind Kind, const WideString& FileKey, std::int32_t Lfn, const AnsiString& Window,
                   const AnsiString& Path, bool Popup, AnsiString& Link) override;
    bool ParseLink(const AnsiString& Link, TkvLinkKind& Kind, WideString& FileKey, std::int32_t& Lfn,
                   AnsiString& Window, AnsiString& Path, bool& Popup) override;
    void BuildMacroLink(const WideString& FileKey, std::int32_t Lfn, const AnsiString& Window, const AnsiString& Macro,
                        AnsiString& Link) override;
    void BuildTopicLink(const WideString& FileKey, std::int32_t Lfn, const AnsiString& Window, bool Popup,
                        const AnsiString& Path, AnsiString& Link) override;
    void BuildDefaultTopicLink(const WideString& FileKey, const AnsiString& Window, bool Popup,
                               AnsiString& Link) override;
    void BuildSearchLink(const AnsiString& FileKey, const AnsiString& Window, const AnsiString& Query,
                         AnsiString& Link) override;
    bool ChangeLinkWindow(AnsiString& Link, const AnsiString& Window) override;
    bool GetLinkWindow(const AnsiString& Link, AnsiString& Window) override;
    void GetLinkFileKey(const AnsiString& Link, WideString& FileKey) override;
    TkvLinkKind GetLinkKind(const AnsiString& Link) override;
    void GetLinkPath(const AnsiString& Link, AnsiString& Path) override;
    void MakeWindowName(const AnsiString& Name, AnsiString& WindowName) override;
    void MakePopupWindowName(const AnsiString& Name, AnsiString& WindowName) override;
    void StripWindowName(const AnsiString& WindowName, AnsiString& Name) override;
    bool IsWindowName(const AnsiString& Name) override;
    bool IsPopupWindowName(const AnsiString& Name) override;
    void ExtractLinkPath(const AnsiString& Link, AnsiString& Path) override;

private:
    AnsiString PrefixCopy();

    std::mutex lock_;
    AnsiString prefix_ = kDefaultLinkPrefix;
};

// Percent-decoding of link paths and query fields: "+" is a blank, "%%" is "%", "%"
// and two hexadecimal digits the byte of that value; the text ends at a NUL byte.
// False for a "%" that is not followed by two hexadecimal digits.
bool DecodeLinkText(std::string_view text, AnsiString& decoded);

// The process-wide provider that the readers build their links with. Set up by
// LinkSyntaxStartUp when kvCore loads, released by LinkSyntaxShutDown.
IkvLinkSyntaxProvider* LinkSyntax();
void LinkSyntaxStartUp();
// Reads a topic link through the process-wide provider: its link-file number and its
// path. False when Link is no well-formed link of kind lkTopic.
bool ParseTopicLink(const AnsiString& Link, std::int32_t& Lfn, AnsiString& Path);
void LinkSyntaxShutDown();

}  // namespace kv
