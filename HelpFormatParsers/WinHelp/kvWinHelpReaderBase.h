// What the parts of a WinHelp help file need from the reader that owns them: its
// stream and file name, its |SYSTEM data, its keyword reader and the help files that
// its contents file links. The WinHelp reader and its linked files implement it; the
// parts keep a plain reference to their reader, which owns them and outlives them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kvAliasFileStream.h"
#include "kvFormatIntf.h"
#include "kvWinHelpFileSystem.h"

namespace kv {

class THSystemFile;
class TWinHelpKeywordReader;

class TkvWinHelpReaderBase {
public:
    TkvWinHelpReaderBase() = default;
    TkvWinHelpReaderBase(const TkvWinHelpReaderBase&) = delete;
    TkvWinHelpReaderBase& operator=(const TkvWinHelpReaderBase&) = delete;

    // The stream on the help file, open only while an internal file is read.
    virtual TkvReaderStream& HelpStream() = 0;
    // The help file's name as the reader was opened with it.
    virtual WideString HelpFileName() = 0;
    // The |SYSTEM object, built on first need; raises when the file has none.
    virtual THSystemFile& GetSystemFile() = 0;
    // The keyword reader, built on first need.
    virtual TWinHelpKeywordReader& GetKeywordReader() = 0;
    // The help files that the contents file links, in its order.
    virtual std::int32_t LinkedFileCount() = 0;
    virtual TkvWinHelpReaderBase& LinkedFile(std::int32_t Index) = 0;
    // The contents tree; false when the help file has none.
    virtual bool GetContentsTree(ComPtr<IHelpTopicTree>& Tree) = 0;

    // Reads the whole internal file Name; false, with Data empty, when it is absent.
    bool ReadHelpInternalFile(std::string_view Name, std::string& Data) {
        return ReadInternalFile(HelpStream(), Name, Data);
    }

protected:
    ~TkvWinHelpReaderBase() = default;
};

}  // namespace kv
